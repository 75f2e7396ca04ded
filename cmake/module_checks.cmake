# Module boundaries that the build enforces, and the checks that every header and source compiles
# on its own. tessary_module_checks() runs once at the end of the top-level CMakeLists, when every
# target and link is known.
#
# What "declared" means: a file of module M may include the headers of M, of every module that M
# links (DEPS and PRIVATE_DEPS), and of the modules those reach through their public DEPS, as
# CMake itself hands include paths down. The same rule holds for the tests and tools: a test may
# include the headers of what its DEPS reach. Includes are "folder/header.hpp" below src/; a
# header belongs to a module as tessary_module describes (cmake/tessary.cmake). Every include form
# is read: quoted (beside the file, with ../ steps, or below src/) and in angle brackets (below
# src/); an include through a macro (`#include HEADER`) fails, since only the preprocessor knows
# what it names.
#
# Beyond what is declared, the folders of src/ are ranked (TESSARY_FOLDER_RANKS below), and the
# check also fails
# - an include or a declared link that runs upward, to a folder of a higher rank;
# - an include or link between two folders of one sealed rank (two engines, two features), unless
#   the pair is listed in TESSARY_SIBLING_PAIRS;
# - an include or link from a folder of an engine-free rank (connections, features, mcp) into an
#   engine's folder, and a link from one to a driver library: engine code lives in the engine's
#   folder and is reached through the capability slots of its Connector descriptor;
# - a cycle in the declared links between modules;
# - an include of another folder's private header: an `internal.hpp` or `*_internal.hpp`, or any
#   header below a `detail/` folder, belongs to the folder it lies in (tests/<folder> may include
#   those of src/<folder>, the code it tests);
# - a kind named (`Source::k...`, a `using enum` of `Source`, an alias), made from a number (any cast
#   to the enumeration), its number taken, the kind assumed where none is given named, or a kind's
#   name compared or tested (also once held in a variable) in a file of src/ outside src/wire,
#   src/sources and src/lib/connectors.cpp: code elsewhere asks the Connector descriptor instead of
#   naming a kind (the forms: docs/architecture.md, section 4);
# - an engine folder without its line in the table of engines (TESSARY_ENGINE_TABLE), or a line there
#   whose folder holds no engine;
# - a folder of src/ with modules but without a rank.
# tests/ and tools/ are outside the ranks: they are checked against what they declare, and for
# private headers.
#
# The target module_includes runs the check (cmake/check_module_includes.cmake) in every build
# whose sources or CMakeLists changed; a wrong include or a wrong-way arrow fails the build. An
# exception that no longer matches anything is reported as a warning, so that its line goes.
# tests/module_checks runs the check over small fixture trees.
# The targets compile_alone (each header of src/ compiled alone, syntax only) and
# compile_alone_sources (each source of src/ and of the benchmarks compiled alone without the
# precompiled header, optimised as the Release configuration does) are not part of the default
# build; CI builds both.

# The ranks, lowest first. A folder may include and link its own rank and lower ones.
set(TESSARY_RANKS
  runtime wire sql platform stores query_analysis sources engine connections features mcp lib)

# Ranks whose folders stand side by side and never reach one another: each engine is one folder,
# each feature one module over the capability slots.
set(TESSARY_SEALED_RANKS engine features)

# Ranks whose folders never reach an engine's folder nor link a driver library. The driver
# libraries are found, not listed: every library outside the project that an engine's module links
# (with the library whose headers alone it stands for, deps.cmake), but those that every layer may
# link, which the modules of the lowest rank and the precompiled header link.
set(TESSARY_ENGINE_FREE_RANKS connections features mcp)

# Every folder of src/ that holds modules, with its rank. A folder below a listed one belongs to
# the deepest listed folder above it (sources/postgres/tls is sources/postgres). src/pch holds no
# module: the precompiled header includes third-party headers only. The engine folders of
# src/sources are added below: each folder of src/sources that this table does not list is an
# engine (tessary_engine_folders).
set(TESSARY_FOLDER_RANKS
  runtime                 runtime
  wire                    wire
  presentation            wire
  sql                     sql
  platform                platform
  workspace               stores
  settings                stores
  saved_queries           stores
  sql_files               stores
  vault                   stores
  saved_connections       stores
  sqlite                  stores
  connection_transport    stores
  providers               stores
  query_analysis          query_analysis
  # The knowledge store checks the SQL of the definitions it keeps with the read-only gate.
  knowledge               query_analysis
  dashboard_filter        query_analysis
  sources                 sources
  sources/capabilities    sources
  sources/dispatch        sources
  sources/aws             sources
  connections             connections
  query_sessions          features
  query_recovery          features
  table_browse            features
  table_views             features
  table_metadata          features
  schema_changes          features
  table_edits             features
  connection_activity     features
  workbench               features
  transfer_import         features
  transfer_export         features
  export                  features
  file_import             features
  batch_import            features
  ai_context              features
  ask                     features
  conversations           features
  mcp                     mcp
  lib                     lib)
tessary_engine_folders(_engine_folders)
foreach(_engine IN LISTS _engine_folders)
  list(APPEND TESSARY_FOLDER_RANKS sources/${_engine} engine)
endforeach()

# Pairs of sibling folders of a sealed rank that may reach one another ("from>to").
set(TESSARY_SIBLING_PAIRS
  # A browse reads the table's metadata first (its columns and keys) through table_metadata.
  "table_browse>table_metadata"
  # A saved view's columns, filters and sort are checked as a browse request checks them.
  "table_views>table_browse"
  # Saving the layout copies changed and closed Query documents into query recovery, in the same
  # transaction.
  "workbench>query_recovery"
  # Query assistance focuses the captured schema and checks proposals with the AI context helpers.
  "ask>ai_context"
  # Conversation results read the runs' AI event records.
  "conversations>ask"
  # An ask's plan is the conversations' plan record; an executed answer keeps its result as the
  # run's conversation snapshot.
  "ask>conversations")

# Places of src/ that may name a kind (`Source::k...`): below a folder "dir/", or one file.
set(TESSARY_KIND_NAMING_PLACES wire/ sources/ lib/connectors.cpp)
# The file of src/ that holds the table of engines (one line `{"<folder>", engines::...}` per engine,
# its folder below src/sources): every engine folder has a line, and every line's folder holds an
# engine.
set(TESSARY_ENGINE_TABLE lib/connectors.cpp)
# The headers that hold the kinds' enumerators (below src/): their include folder is on the path of
# the modules of those places only (the module that compiles a file place), and no other file of
# src/ includes them.
set(TESSARY_KIND_HEADERS wire/source_kinds.hpp)

# Arrows between top-level folders of src/ that point the wrong way although the ranks allow
# them: no module of the first folder links a module of the second, and no file of it includes
# one of its headers.
set(TESSARY_WRONG_WAY_ARROWS
  "platform>lib"
  "sql_files>lib"
  "connections>knowledge"
  "sources>settings"
  "sql>wire"
  "vault>workspace")

include(${CMAKE_CURRENT_LIST_DIR}/module_exceptions.cmake)

# Folders of src/ that compile_alone leaves out while work reshapes them.
set(TESSARY_COMPILE_ALONE_PENDING)

set(_TESSARY_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_module_includes.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/kind_places.cmake)

# The targets that `target` links, aliases resolved; `prop` is LINK_LIBRARIES (everything it
# links) or INTERFACE_LINK_LIBRARIES (what it hands to its users).
function(_tessary_linked out target prop)
  get_target_property(libs ${target} ${prop})
  set(result "")
  foreach(lib IN LISTS libs)
    # Private links of a static library ($<LINK_ONLY:...>) give their users no include path.
    if(lib MATCHES "^\\$<" OR lib MATCHES "^::@" OR NOT TARGET "${lib}")
      continue()
    endif()
    get_target_property(aliased ${lib} ALIASED_TARGET)
    if(aliased)
      set(lib ${aliased})
    endif()
    list(APPEND result ${lib})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# `target` and everything it hands to its users, transitively.
function(_tessary_public_closure out target)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    _tessary_linked(next ${t} INTERFACE_LINK_LIBRARIES)
    list(APPEND queue ${next})
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The modules whose headers `target` may include (display names, without "tessary_").
function(_tessary_allowed out target modules)
  set(allowed "")
  if(target IN_LIST modules)
    list(APPEND allowed ${target})
  endif()
  _tessary_linked(direct ${target} LINK_LIBRARIES)
  foreach(d IN LISTS direct)
    _tessary_public_closure(reach ${d})
    foreach(r IN LISTS reach)
      if(r IN_LIST modules)
        list(APPEND allowed ${r})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  list(TRANSFORM allowed REPLACE "^tessary_" "")
  set(${out} ${allowed} PARENT_SCOPE)
endfunction()

# Every directory below `dir` (itself included) that has targets, recursively.
function(_tessary_directory_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tessary_directory_targets(more ${sub})
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The sources of `target` below `root` (absolute paths).
function(_tessary_target_sources out target root)
  _tessary_abs_sources(srcs ${target})
  set(result "")
  foreach(s IN LISTS srcs)
    if(s MATCHES "\\.(cpp|hpp|h|inc)$" AND s MATCHES "^${root}/")
      list(APPEND result ${s})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# An object library `name` that checks `units` syntax only with the flags of `module`, built by
# the target `group`.
function(_tessary_compile_alone module name group units options)
  if(NOT units)
    return()
  endif()
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${units})
  get_target_property(libs ${module} LINK_LIBRARIES)
  list(FILTER libs EXCLUDE REGEX "^::@")
  target_link_libraries(${name} PRIVATE ${libs})
  foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    get_target_property(values ${module} ${prop})
    if(values)
      set_property(TARGET ${name} APPEND PROPERTY ${prop} ${values})
    endif()
  endforeach()
  target_compile_options(${name} PRIVATE ${options} -fno-sanitize=all)
  set_target_properties(${name} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON CXX_COMPILER_LAUNCHER "")
  add_dependencies(${group} ${name})
endfunction()

# `lib` with its alias resolved.
function(_tessary_resolved out lib)
  get_target_property(aliased ${lib} ALIASED_TARGET)
  if(aliased)
    set(lib ${aliased})
  endif()
  set(${out} ${lib} PARENT_SCOPE)
endfunction()

# Sets driver_libraries in the caller (the driver libraries, aliases resolved) and, for each,
# driver_engines_<library as a C identifier>: the engine modules that link it.
function(_tessary_driver_libraries modules)
  list(GET TESSARY_RANKS 0 lowest)
  _tessary_linked(base tessary_pch_deps INTERFACE_LINK_LIBRARIES)
  set(found "")
  foreach(m IN LISTS modules)
    _tessary_linked(libs ${m} LINK_LIBRARIES)
    list(REMOVE_ITEM libs tessary_pch_deps ${modules})
    _tessary_rank_of(rank "${folder_${m}}")
    if(rank STREQUAL lowest)
      list(APPEND base ${libs})
    elseif(rank STREQUAL "engine")
      string(REPLACE "tessary_" "" name ${m})
      foreach(lib IN LISTS libs)
        set(family ${lib})
        get_target_property(twin ${lib} TESSARY_HEADERS_TWIN)
        if(twin)
          _tessary_resolved(twin ${twin})
          list(APPEND family ${twin})
        endif()
        foreach(f IN LISTS family)
          list(APPEND found ${f})
          string(MAKE_C_IDENTIFIER "${f}" id)
          list(APPEND engines_${id} ${name})
        endforeach()
      endforeach()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(drivers "")
  foreach(lib IN LISTS found)
    if(NOT lib IN_LIST base)
      list(APPEND drivers ${lib})
      string(MAKE_C_IDENTIFIER "${lib}" id)
      list(REMOVE_DUPLICATES engines_${id})
      list(SORT engines_${id})
      list(JOIN engines_${id} ", " shown)
      set(driver_engines_${id} "${shown}" PARENT_SCOPE)
    endif()
  endforeach()
  set(driver_libraries ${drivers} PARENT_SCOPE)
endfunction()

# Writes the include roots (cmake/tessary.cmake) from the owners of the headers (files_<module>
# in the caller) and puts the private and kinds' folders on the paths that may see them. A
# forwarding header includes the real one by a path relative to itself, so that a clone at
# another folder compiles the same text.
function(_tessary_include_roots modules)
  set(src ${PROJECT_SOURCE_DIR}/src)
  set(written "")
  file(MAKE_DIRECTORY ${TESSARY_KINDS_ROOT})
  foreach(m IN LISTS modules)
    string(REPLACE "tessary_" "" name ${m})
    file(MAKE_DIRECTORY ${TESSARY_INCLUDE_ROOTS}/${name})
    set(private_${m} "")
    foreach(h IN LISTS files_${m})
      if(NOT h MATCHES "\\.(hpp|h|inc)$")
        continue()
      endif()
      file(RELATIVE_PATH rel ${src} ${h})
      if(rel IN_LIST TESSARY_KIND_HEADERS)
        set(root ${TESSARY_KINDS_ROOT})
      elseif("src/${rel}" MATCHES "[/_]internal\\.hpp$" OR "src/${rel}" MATCHES "/detail/")
        set(root ${TESSARY_INCLUDE_ROOTS}/${name}.private)
        set(private_${m} ${root})
      else()
        set(root ${TESSARY_INCLUDE_ROOTS}/${name})
      endif()
      set(forward ${root}/${rel})
      cmake_path(GET forward PARENT_PATH forward_dir)
      file(RELATIVE_PATH back ${forward_dir} ${h})
      file(CONFIGURE OUTPUT ${forward}
           CONTENT "// src/${rel} of module ${name}: generated by cmake/module_checks.cmake.\n#pragma once\n#include \"${back}\"\n"
           @ONLY)
      list(APPEND written ${forward})
    endforeach()
  endforeach()
  # A header that moved or went leaves no forwarder behind.
  file(GLOB_RECURSE old ${TESSARY_INCLUDE_ROOTS}/*)
  foreach(f IN LISTS old)
    if(NOT f IN_LIST written)
      file(REMOVE ${f})
    endif()
  endforeach()

  foreach(m IN LISTS modules)
    get_target_property(dir ${m} TESSARY_MODULE_DIR)
    file(RELATIVE_PATH rel ${src} ${dir})
    _tessary_ranked_folder(folder_${m} "${rel}")
  endforeach()
  foreach(m IN LISTS modules)
    # The module of a file that may name a kind sees the enumerators.
    set(roots "")
    foreach(f IN LISTS srcs_${m})
      file(RELATIVE_PATH f_rel ${src} ${f})
      tessary_may_name_kinds(names_kinds "${f_rel}" ${TESSARY_KIND_NAMING_PLACES})
      if(names_kinds)
        list(APPEND roots ${TESSARY_KINDS_ROOT})
        break()
      endif()
    endforeach()
    # The private headers of the modules of its own folder that it declares, itself among them.
    foreach(a IN LISTS allowed_${m})
      if(private_tessary_${a} AND folder_tessary_${a} STREQUAL folder_${m})
        list(APPEND roots ${private_tessary_${a}})
      endif()
    endforeach()
    if(roots)
      set_property(TARGET ${m} APPEND PROPERTY INCLUDE_DIRECTORIES ${roots})
    endif()
  endforeach()
  foreach(m IN LISTS modules)
    set(private_${m} "${private_${m}}" PARENT_SCOPE)
    set(folder_${m} "${folder_${m}}" PARENT_SCOPE)
  endforeach()
endfunction()

# The include folders of a test or tool target below `dir_rel` (tests/... or tools/...) that the
# modules it links do not hand it: the kinds' enumerators, and for tests/<folder> the private
# headers of the modules of src/<folder> it links (their own code, which it tests).
function(_tessary_test_roots target dir_rel allowed)
  set(roots ${TESSARY_KINDS_ROOT})
  if(dir_rel MATCHES "^tests/(.*)$")
    _tessary_ranked_folder(folder "${CMAKE_MATCH_1}")
    if(folder)
      foreach(a IN LISTS allowed)
        if(private_tessary_${a} AND folder_tessary_${a} STREQUAL folder)
          list(APPEND roots ${private_tessary_${a}})
        endif()
      endforeach()
    endif()
  endif()
  set_property(TARGET ${target} APPEND PROPERTY INCLUDE_DIRECTORIES ${roots})
endfunction()

function(tessary_module_checks)
  set(src ${PROJECT_SOURCE_DIR}/src)
  get_property(modules GLOBAL PROPERTY TESSARY_MODULES)

  # Which modules each folder declares.
  set(module_dirs "")
  foreach(m IN LISTS modules)
    get_target_property(dir ${m} TESSARY_MODULE_DIR)
    list(APPEND module_dirs ${dir})
    list(APPEND mods_${dir} ${m})
    _tessary_target_sources(srcs_${m} ${m} ${src})
  endforeach()
  list(REMOVE_DUPLICATES module_dirs)

  # The owner of every header: the deepest folder with modules above it; in a folder with several
  # modules, the one compiling the source of the same name or naming it in HEADERS.
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${src}/*.hpp ${src}/*.h ${src}/*.inc)
  list(SORT headers)
  foreach(h IN LISTS headers)
    set(home "")
    foreach(dir IN LISTS module_dirs)
      string(LENGTH "${dir}" len)
      string(LENGTH "${home}" home_len)
      if(h MATCHES "^${dir}/" AND len GREATER home_len)
        set(home ${dir})
      endif()
    endforeach()
    if(NOT home)
      continue()
    endif()
    set(owner "")
    set(candidates ${mods_${home}})
    list(LENGTH candidates count)
    if(count EQUAL 1)
      set(owner ${candidates})
    else()
      cmake_path(GET h STEM stem)
      cmake_path(GET h PARENT_PATH h_dir)
      file(RELATIVE_PATH h_rel ${home} ${h})
      foreach(m IN LISTS candidates)
        get_target_property(named ${m} TESSARY_MODULE_HEADERS)
        if(h_rel IN_LIST named)
          list(APPEND owner ${m})
          continue()
        endif()
        foreach(s IN LISTS srcs_${m})
          cmake_path(GET s STEM s_stem)
          cmake_path(GET s PARENT_PATH s_dir)
          if(s_stem STREQUAL stem AND s_dir STREQUAL h_dir)
            list(APPEND owner ${m})
            break()
          endif()
        endforeach()
      endforeach()
      list(REMOVE_DUPLICATES owner)
      list(LENGTH owner owners)
      if(NOT owners EQUAL 1)
        file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${h})
        message(FATAL_ERROR "${shown}: ${owners} modules of its folder claim it; name it in the "
                            "HEADERS of exactly one module (tessary_module)")
      endif()
    endif()
    list(APPEND files_${owner} ${h})
  endforeach()

  # What each module may include: its own headers and those of what it declares (as the check
  # below reads them, and as the include roots hand them on).
  foreach(m IN LISTS modules)
    _tessary_allowed(allowed_${m} ${m} "${modules}")
  endforeach()
  _tessary_include_roots("${modules}")
  _tessary_driver_libraries("${modules}")

  # The graph file that the include check reads: owners first, then one check per target.
  set(graph "")
  set(checked "")
  foreach(m IN LISTS modules)
    string(REPLACE "tessary_" "" name ${m})
    get_target_property(dir ${m} TESSARY_MODULE_DIR)
    file(RELATIVE_PATH rel ${src} ${dir})
    string(APPEND graph "set(DIR_${name} ${rel})\n")
    set(files_${m} ${srcs_${m}} ${files_${m}})
    list(REMOVE_DUPLICATES files_${m})
    foreach(f IN LISTS files_${m})
      file(RELATIVE_PATH f_rel ${PROJECT_SOURCE_DIR} ${f})
      string(APPEND graph "set(OWNER_${f_rel} ${name})\n")
    endforeach()
  endforeach()
  foreach(m IN LISTS modules)
    string(REPLACE "tessary_" "" name ${m})
    _tessary_linked(direct ${m} LINK_LIBRARIES)
    set(declared "")
    foreach(d IN LISTS direct)
      if(d IN_LIST modules)
        string(REPLACE "tessary_" "" d ${d})
        list(APPEND declared ${d})
      endif()
    endforeach()
    # Driver libraries as the CMakeLists names them (before aliases resolve).
    get_target_property(raw ${m} LINK_LIBRARIES)
    set(drivers "")
    foreach(lib IN LISTS raw)
      if(lib MATCHES "^\\$<" OR NOT TARGET "${lib}")
        continue()
      endif()
      _tessary_resolved(resolved ${lib})
      if(resolved IN_LIST driver_libraries)
        list(APPEND drivers ${lib})
        string(MAKE_C_IDENTIFIER "${lib}" id)
        string(MAKE_C_IDENTIFIER "${resolved}" resolved_id)
        string(APPEND graph "set(DRIVER_OF_${id} \"${driver_engines_${resolved_id}}\")\n")
      endif()
    endforeach()
    list(JOIN declared " " declared)
    list(JOIN drivers " " drivers)
    string(APPEND graph "tessary_declared(${name} MODULES ${declared} LIBRARIES ${drivers})\n")
    list(JOIN allowed_${m} " " allowed)
    foreach(f IN LISTS files_${m})
      file(RELATIVE_PATH f_rel ${PROJECT_SOURCE_DIR} ${f})
      string(APPEND graph "tessary_check(${f_rel} ${name} MODULE ${allowed})\n")
      list(APPEND checked ${f})
    endforeach()
  endforeach()

  # Tests and tools: their own sources, against what their DEPS reach.
  set(others "")
  get_property(top_dirs DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(dir IN LISTS top_dirs)
    if(dir MATCHES "^${PROJECT_SOURCE_DIR}/(tests|tools)/")
      _tessary_directory_targets(found ${dir})
      list(APPEND others ${found})
    endif()
  endforeach()
  foreach(t IN LISTS others)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "UTILITY" OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    file(RELATIVE_PATH dir_rel ${PROJECT_SOURCE_DIR} ${dir})
    string(REGEX REPLACE "/.*" "" top ${dir_rel})
    _tessary_target_sources(srcs ${t} ${PROJECT_SOURCE_DIR}/${top})
    if(NOT srcs)
      continue()
    endif()
    _tessary_allowed(allowed ${t} "${modules}")
    _tessary_test_roots(${t} "${dir_rel}" "${allowed}")
    list(JOIN allowed " " allowed)
    foreach(f IN LISTS srcs)
      file(RELATIVE_PATH f_rel ${PROJECT_SOURCE_DIR} ${f})
      string(APPEND graph "tessary_check(${f_rel} ${t} TARGET ${allowed})\n")
      list(APPEND checked ${f})
    endforeach()
  endforeach()

  # The rules and their exceptions, then the graph.
  set(rules "")
  foreach(pair
      "RANKS;TESSARY_RANKS" "SEALED;TESSARY_SEALED_RANKS" "ENGINE_FREE;TESSARY_ENGINE_FREE_RANKS"
      "FOLDER_RANKS;TESSARY_FOLDER_RANKS" "SIBLING_PAIRS;TESSARY_SIBLING_PAIRS"
      "KIND_NAMING;TESSARY_KIND_NAMING_PLACES" "KIND_HEADERS;TESSARY_KIND_HEADERS"
      "ENGINE_TABLE;TESSARY_ENGINE_TABLE"
      "WRONG_WAY;TESSARY_WRONG_WAY_ARROWS"
      "ARROW_EXCEPTIONS;TESSARY_ARROW_EXCEPTIONS" "INCLUDE_EXCEPTIONS;TESSARY_INCLUDE_EXCEPTIONS"
      "LINK_EXCEPTIONS;TESSARY_LINK_EXCEPTIONS" "KIND_EXCEPTIONS;TESSARY_KIND_NAME_EXCEPTIONS")
    list(GET pair 0 key)
    list(GET pair 1 var)
    list(JOIN ${var} " " value)
    string(APPEND rules "set(${key} ${value})\n")
  endforeach()
  set(graph_file ${CMAKE_BINARY_DIR}/module_graph.cmake)
  file(CONFIGURE OUTPUT ${graph_file}
       CONTENT "# Generated by cmake/module_checks.cmake. Do not edit.\n${rules}tessary_ranks()\n${graph}"
       @ONLY)

  set(stamp ${CMAKE_BINARY_DIR}/module_includes.stamp)
  set(script ${_TESSARY_CHECK_SCRIPT})
  list(REMOVE_DUPLICATES checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DGRAPH=${graph_file} -DSTAMP=${stamp}
            -P ${script}
    DEPENDS ${script} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/kind_places.cmake ${graph_file} ${checked} ${headers}
    COMMENT "Checking that every module includes only the modules it declares"
    VERBATIM)
  add_custom_target(module_includes ALL DEPENDS ${stamp})

  # compile_alone: every header of src/ compiled alone, each in a generated source that includes
  # only that header (but those that their own source includes first, below), syntax only.
  # compile_alone_sources: every source of src/ and of the benchmarks compiled alone, without the
  # precompiled header, and optimised as the Release configuration compiles it: GCC's flow warnings
  # (maybe-uninitialized, format-truncation and the like) come only from an optimised compile of
  # one file at a time (a unity batch inlines otherwise and hides some of them, and the sanitizers
  # hide others). Both without the sanitizers, with the flags of the header's or source's own module
  # (its links, include folders, definitions and options), one object library per module and kind.
  add_custom_target(compile_alone)
  add_custom_target(compile_alone_sources)
  separate_arguments(optimised UNIX_COMMAND "${CMAKE_CXX_FLAGS_RELEASE} -g0")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC gives its flow warnings from the front end and the tree passes, before the code is
    # lowered to RTL; the RTL passes below only schedule, allocate and rearrange the code, so
    # leaving them out changes no warning and takes a tenth off each of these compiles. Jump
    # threading stays on: its flag also drives the tree pass, which decides what is reached.
    list(APPEND optimised -fno-schedule-insns -fno-schedule-insns2 -fno-gcse -fno-reorder-blocks
         -fno-reorder-blocks-and-partition -fno-peephole2 -fno-caller-saves -fno-cse-follow-jumps
         -fno-rerun-cse-after-loop -fno-if-conversion -fno-if-conversion2 -fno-cprop-registers
         -fno-crossjumping -fno-ipa-ra -fno-split-wide-types -fno-ree -fno-shrink-wrap)
  endif()
  foreach(m IN LISTS modules)
    get_target_property(dir ${m} TESSARY_MODULE_DIR)
    file(RELATIVE_PATH rel ${src} ${dir})
    string(REGEX REPLACE "/.*" "" folder ${rel})
    if(folder IN_LIST TESSARY_COMPILE_ALONE_PENDING)
      continue()
    endif()
    set(header_units "")
    set(source_units "")
    foreach(f IN LISTS files_${m})
      if(f MATCHES "\\.(hpp|h)$")
        file(RELATIVE_PATH inc ${src} ${f})
        # A header that its own source includes first compiles alone as that source's first
        # lines, which compile_alone_sources checks with the same flags (and CI checks whenever
        # the header changed, the source depending on it).
        string(REGEX REPLACE "\\.(hpp|h)$" ".cpp" own ${f})
        if(own IN_LIST files_${m})
          file(STRINGS ${own} first REGEX "^[ \t]*#[ \t]*include" LIMIT_COUNT 1)
          if(first MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"" AND CMAKE_MATCH_1 STREQUAL inc)
            continue()
          endif()
        endif()
        set(tu ${CMAKE_BINARY_DIR}/compile_alone/${inc}.cpp)
        file(CONFIGURE OUTPUT ${tu} CONTENT "#include \"${inc}\"\n" @ONLY)
        list(APPEND header_units ${tu})
      elseif(f MATCHES "\\.cpp$")
        list(APPEND source_units ${f})
      endif()
    endforeach()
    _tessary_compile_alone(${m} ${m}_alone compile_alone "${header_units}" -fsyntax-only)
    _tessary_compile_alone(${m} ${m}_alone_sources compile_alone_sources "${source_units}" "${optimised}")
  endforeach()
  # Each benchmark executable's sources (read whether or not the benchmarks are built).
  file(GLOB bench_dirs LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/bench/*)
  foreach(dir IN LISTS bench_dirs)
    if(NOT EXISTS ${dir}/CMakeLists.txt)
      continue()
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type STREQUAL "EXECUTABLE")
        continue()
      endif()
      get_target_property(units ${t} SOURCES)
      list(TRANSFORM units PREPEND ${dir}/ REGEX "^[^/]")
      _tessary_compile_alone(${t} ${t}_alone_sources compile_alone_sources "${units}" "${optimised}")
    endforeach()
  endforeach()
endfunction()
