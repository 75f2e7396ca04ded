# Helpers shared by every module, test and tool.

# Adds every direct child folder of `dir` that has a CMakeLists.txt. A module with nested modules
# (sources/<engine>) adds its own children the same way.
# tessary_add_subdirs(<dir> [EXCLUDE_FROM_ALL]): every folder of <dir> with a CMakeLists.
function(tessary_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child} ${ARGN})
    endif()
  endforeach()
endfunction()

# The engine folders: every folder of src/sources with a CMakeLists of its own but those of the
# sources core, which the rank table lists (TESSARY_FOLDER_RANKS, cmake/module_checks.cmake, read
# before any folder is added). Each builds the module <folder>_source; the connectors module links
# them all and the module check ranks them as engines, so a new engine is its folder alone.
function(tessary_engine_folders out)
  if(NOT DEFINED TESSARY_FOLDER_RANKS)
    message(FATAL_ERROR "tessary_engine_folders needs the rank table: include cmake/module_checks.cmake first")
  endif()
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}/src/sources
       ${PROJECT_SOURCE_DIR}/src/sources/*)
  set(found)
  foreach(child IN LISTS children)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/src/sources/${child}/CMakeLists.txt)
      continue()
    endif()
    # A folder the table lists with a rank of its own is part of the core.
    _tessary_rank_of(rank sources/${child})
    if(rank AND NOT rank STREQUAL "engine")
      continue()
    endif()
    list(APPEND found ${child})
  endforeach()
  list(SORT found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/unity_exceptions.cmake)

# tessary_headers_twin(<headers> <library>): <headers> is <library>'s headers alone, for code that
# loads the library at run time. Each names the other (TESSARY_HEADERS_TWIN), so that an engine
# linking either makes both driver libraries of the module check (cmake/module_checks.cmake).
function(tessary_headers_twin headers library)
  set_target_properties(${headers} PROPERTIES TESSARY_HEADERS_TWIN ${library})
  get_target_property(aliased ${library} ALIASED_TARGET)
  if(aliased)
    set(library ${aliased})
  endif()
  set_target_properties(${library} PROPERTIES TESSARY_HEADERS_TWIN ${headers})
endfunction()

# Include roots: a module sees its own headers and those of the modules it declares, nothing else
# of src/. Each module's headers are reached through a folder of its own in the build tree,
# include_roots/<module>, which holds one forwarding header per header at its path below src/
# ("wire/source.hpp"); the module hands that folder to its users as CMake hands on any include
# folder, through DEPS and not through PRIVATE_DEPS. A module's private headers (internal.hpp,
# *_internal.hpp, detail/) are in include_roots/<module>.private, on the path of the modules of its
# own folder that declare it and of the tests of that folder; the kinds' enumerators
# (TESSARY_KIND_HEADERS) are in include_roots/kinds, on the path of the places that may name a
# kind and of the tests, tools and benchmarks. tessary_module_checks() (cmake/module_checks.cmake)
# writes the folders once every module is known. An include of anything else fails in the compiler.
set(TESSARY_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include_roots)
set(TESSARY_KINDS_ROOT ${TESSARY_INCLUDE_ROOTS}/kinds)

# Unity builds (option TESSARY_UNITY, on in CI): the sources of a module, or of one test, are
# compiled in batches of a few files each. The files that cannot share a batch are named in
# cmake/unity_exceptions.cmake.
function(_tessary_unity target)
  if(NOT TESSARY_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TESSARY_UNITY_BATCH})
  get_target_property(srcs ${target} SOURCES)
  set(i 0)
  list(LENGTH TESSARY_UNITY_ALONE n)
  while(i LESS n)
    list(GET TESSARY_UNITY_ALONE ${i} file)
    math(EXPR i "${i} + 2")
    set(path ${PROJECT_SOURCE_DIR}/${file})
    foreach(s IN LISTS srcs)
      if(NOT IS_ABSOLUTE ${s})
        set(s ${CMAKE_CURRENT_SOURCE_DIR}/${s})
      endif()
      cmake_path(NORMAL_PATH s)
      if(s STREQUAL path)
        set_source_files_properties(${s} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        set_property(GLOBAL APPEND PROPERTY TESSARY_UNITY_ALONE_USED ${file})
      endif()
    endforeach()
  endwhile()
endfunction()

# tessary_module(<name> SOURCES ... [HEADERS ...] [DEPS public targets...] [PRIVATE_DEPS targets...])
# Builds the static library tessary_<name> (alias tessary::<name>), whose include path holds its own
# headers and those of the modules it links (include roots, above).
# A module's headers are found beside its sources (cmake/module_checks.cmake): every header of a
# folder with one module, else the header named like one of the module's sources. HEADERS names
# the others (headers and included bodies) of a folder that holds several modules.
function(tessary_module name)
  cmake_parse_arguments(M "" "" "SOURCES;HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tessary_${name} STATIC ${M_SOURCES})
  add_library(tessary::${name} ALIAS tessary_${name})
  set_property(GLOBAL APPEND PROPERTY TESSARY_MODULES tessary_${name})
  set_target_properties(tessary_${name} PROPERTIES TESSARY_MODULE_DIR ${CMAKE_CURRENT_SOURCE_DIR}
                                                   TESSARY_MODULE_HEADERS "${M_HEADERS}")
  target_include_directories(tessary_${name} PUBLIC ${TESSARY_INCLUDE_ROOTS}/${name})
  target_link_libraries(tessary_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS} tessary_pch_deps)
  target_precompile_headers(tessary_${name} REUSE_FROM tessary_pch)
  _tessary_unity(tessary_${name})
endfunction()

# A target of the tests' own code: the tests' options and precompiled header (CMakeLists.txt).
# That header holds GoogleTest's, compiled with its definitions: a target that reuses it takes
# them too, else the compiler refuses the header.
function(tessary_test_code target)
  target_compile_options(${target} PRIVATE ${TESSARY_TEST_OPTIONS})
  target_link_libraries(${target} PRIVATE GTest::gtest)
  target_precompile_headers(${target} REUSE_FROM tessary_test_pch)
endfunction()

# tessary_test(<name> SOURCES ... [DEPS targets...] [TIMEOUT seconds] [LABELS ...] [OWN_MAIN]
#              [CONNECTORS])
# GoogleTest sources registered with ctest under <name>; OWN_MAIN when the test defines main().
# CONNECTORS fills the Connector descriptor table from the application's engine list before the
# tests run (for tests that use the connection manager without the application).
#
# <name> is an object library (target_compile_definitions, add_dependencies and the like work on
# it as on a binary). Linking is the costly part of a build with the sanitizers, so the tests of
# one rank of the architecture (cmake/module_checks.cmake; tests/<folder> has the rank of
# src/<folder>) share one binary, build/tests/tests_<rank>, made by tessary_test_binaries() at
# the end of the configure. ctest runs that binary once per <name>, with a filter for the suites
# of <name>'s sources, so `ctest -R <name>` selects the same tests and `ctest -j` spreads them.
# A test keeps a binary of its own, build/tests/<name>, when it defines main() (OWN_MAIN), sets
# sanitizer options for its process (__asan_default_options), has link options of its own, or
# shares a suite name with another test of its rank.
function(tessary_test name)
  cmake_parse_arguments(T "OWN_MAIN;CONNECTORS" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  set(deps ${T_DEPS} tessary_test_support GTest::gmock GTest::gtest tessary_pch_deps)
  if(T_CONNECTORS)
    list(APPEND T_SOURCES ${PROJECT_SOURCE_DIR}/tests/support/connectors_environment.cpp)
    list(APPEND deps tessary::connectors)
  endif()
  add_library(${name} OBJECT ${T_SOURCES})
  # The link options every target starts with (the sanitizers'): any others are the test's own.
  get_target_property(base_link_options ${name} LINK_OPTIONS)
  set_target_properties(${name} PROPERTIES TESSARY_TEST_BASE_LINK_OPTIONS "${base_link_options}")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${TESSARY_KINDS_ROOT})
  target_link_libraries(${name} PRIVATE ${deps})
  tessary_test_code(${name})
  _tessary_unity(${name})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES TESSARY_TEST_DEPS "${deps}" TESSARY_TEST_FOLDER "${folder}"
                                           TESSARY_TEST_OWN_MAIN "${T_OWN_MAIN}")
  set_property(GLOBAL APPEND PROPERTY TESSARY_TESTS ${name})
  # The binary and the filter are known once every test is: tessary_test_binaries() sets them.
  # The report's test cases are what scripts/ci counts as run.
  add_test(NAME ${name}
    COMMAND $<TARGET_PROPERTY:${name},TESSARY_TEST_BINARY>
            --gtest_filter=$<TARGET_PROPERTY:${name},TESSARY_TEST_FILTER>
            --gtest_output=xml:${CMAKE_BINARY_DIR}/gtest-reports/${name}.xml)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_CONNECTORS)
    # The descriptor table is filled for this test's runs only, not for the others of its binary.
    set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION TESSARY_TEST_CONNECTORS=set:1)
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# The deepest folder of TESSARY_FOLDER_RANKS at or above `path` (below src/), or "".
function(_tessary_ranked_folder out path)
  set(best "")
  list(LENGTH TESSARY_FOLDER_RANKS n)
  set(i 0)
  while(i LESS n)
    list(GET TESSARY_FOLDER_RANKS ${i} dir)
    math(EXPR i "${i} + 2")
    string(LENGTH "${dir}" len)
    string(LENGTH "${best}" best_len)
    if((path STREQUAL dir OR path MATCHES "^${dir}/") AND len GREATER best_len)
      set(best ${dir})
    endif()
  endwhile()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# The rank that TESSARY_FOLDER_RANKS gives the folder `folder` itself, or "" when it lists none.
function(_tessary_rank_of out folder)
  set(rank "")
  list(LENGTH TESSARY_FOLDER_RANKS n)
  set(i 0)
  while(i LESS n)
    list(GET TESSARY_FOLDER_RANKS ${i} dir)
    math(EXPR j "${i} + 1")
    math(EXPR i "${i} + 2")
    if(dir STREQUAL folder)
      list(GET TESSARY_FOLDER_RANKS ${j} rank)
      break()
    endif()
  endwhile()
  set(${out} "${rank}" PARENT_SCOPE)
endfunction()

# The rank of tests/<folder>: that of the deepest ranked folder of src/ at or above it, else
# "other" (tests/services and the like).
function(_tessary_test_rank out folder)
  _tessary_ranked_folder(ranked "${folder}")
  set(rank other)
  if(ranked)
    _tessary_rank_of(rank "${ranked}")
  endif()
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

# The link options that a test set itself (target_link_options after tessary_test).
function(_tessary_own_link_options out target)
  get_target_property(all ${target} LINK_OPTIONS)
  get_target_property(base ${target} TESSARY_TEST_BASE_LINK_OPTIONS)
  if(NOT all)
    set(all "")
  endif()
  if(base)
    list(REMOVE_ITEM all ${base})
  endif()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# The absolute paths of `target`'s sources.
function(_tessary_abs_sources out target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(result "")
  foreach(s IN LISTS srcs)
    if(s MATCHES "^\\$<")
      list(APPEND result ${s})
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${s})
      set(s ${dir}/${s})
    endif()
    cmake_path(NORMAL_PATH s)
    list(APPEND result ${s})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The GoogleTest suites that `files` define (TEST, TEST_F, TEST_P, TYPED_TEST, TYPED_TEST_P).
function(_tessary_suites out files)
  set(suites "")
  foreach(f IN LISTS files)
    if(NOT f MATCHES "\\.cpp$" OR NOT EXISTS ${f})
      continue()
    endif()
    file(STRINGS ${f} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*[A-Z_]+\\([ \t]*([A-Za-z0-9_]+)")
        list(APPEND suites ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out} ${suites} PARENT_SCOPE)
endfunction()

# Makes the test binaries: one per rank for the tests that can share one, one each for the others.
# Called once, at the end of the top-level CMakeLists, when every test is known.
function(tessary_test_binaries)
  get_property(tests GLOBAL PROPERTY TESSARY_TESTS)
  set(groups "")
  foreach(t IN LISTS tests)
    _tessary_abs_sources(srcs_${t} ${t})
    _tessary_suites(suites_${t} "${srcs_${t}}")
    get_target_property(folder ${t} TESSARY_TEST_FOLDER)
    get_target_property(own_main ${t} TESSARY_TEST_OWN_MAIN)
    _tessary_own_link_options(link_options ${t})
    set(alone "")
    if(own_main)
      set(alone "it defines main()")
    elseif(link_options)
      set(alone "it has link options of its own")
    else()
      foreach(s IN LISTS srcs_${t})
        if(s MATCHES "\\.cpp$" AND EXISTS ${s})
          file(STRINGS ${s} hooks REGEX "__(asan|lsan|ubsan)_default_options")
          if(hooks)
            set(alone "it sets its process's sanitizer options")
          endif()
        endif()
      endforeach()
    endif()
    if(NOT alone)
      _tessary_test_rank(rank "${folder}")
      foreach(other IN LISTS members_${rank})
        foreach(suite IN LISTS suites_${t})
          if(suite IN_LIST suites_${other})
            set(alone "its suite ${suite} is also a suite of ${other}")
          endif()
        endforeach()
      endforeach()
    endif()
    if(alone)
      set(group ${t})
      message(VERBOSE "${t} has a test binary of its own: ${alone}")
    else()
      set(group ${rank})
    endif()
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
    endif()
    list(APPEND members_${group} ${t})
    if(alone)
      set(alone_${group} ON)
    endif()
  endforeach()

  foreach(group IN LISTS groups)
    if(alone_${group})
      set(exe ${group}_binary)
      set(output ${group})
    else()
      set(exe tests_${group})
      set(output tests_${group})
    endif()
    # A source that several tests of the binary list (a support file) is compiled once, into the
    # binary itself.
    set(shared "")
    set(seen "")
    foreach(t IN LISTS members_${group})
      foreach(s IN LISTS srcs_${t})
        if(s IN_LIST seen)
          list(APPEND shared ${s})
        endif()
        list(APPEND seen ${s})
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES shared)
    add_executable(${exe} ${shared})
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                                            OUTPUT_NAME ${output})
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${TESSARY_KINDS_ROOT})
    tessary_test_code(${exe})
    set(main GTest::gtest_main)
    foreach(t IN LISTS members_${group})
      if(shared)
        set(kept ${srcs_${t}})
        list(REMOVE_ITEM kept ${shared})
        set_property(TARGET ${t} PROPERTY SOURCES ${kept})
      endif()
      get_target_property(deps ${t} TESSARY_TEST_DEPS)
      get_target_property(own_main ${t} TESSARY_TEST_OWN_MAIN)
      _tessary_own_link_options(link_options ${t})
      if(own_main)
        set(main "")
      endif()
      if(link_options)
        target_link_options(${exe} PRIVATE ${link_options})
      endif()
      target_link_libraries(${exe} PRIVATE ${t} ${deps})
      set(patterns "")
      if(alone_${group})
        set(patterns "*")
      else()
        foreach(suite IN LISTS suites_${t})
          # Plain, typed (Suite/0.Name) and value-parameterized (Prefix/Suite.Name/0) tests.
          list(APPEND patterns "${suite}.*" "${suite}/*" "*/${suite}.*" "*/${suite}/*")
        endforeach()
        if(NOT patterns)
          message(FATAL_ERROR "${t}: no GoogleTest suite found in its sources")
        endif()
      endif()
      list(JOIN patterns ":" filter)
      set_target_properties(${t} PROPERTIES TESSARY_TEST_BINARY ${CMAKE_BINARY_DIR}/tests/${output}
                                            TESSARY_TEST_FILTER "${filter}")
      add_dependencies(${exe} ${t})
    endforeach()
    target_link_libraries(${exe} PRIVATE ${main})
  endforeach()

  get_property(fuzzers GLOBAL PROPERTY TESSARY_FUZZ_TARGETS)
  if(fuzzers)
    _tessary_fuzz_binary("${fuzzers}")
  endif()

  # A file named in cmake/unity_exceptions.cmake that no target compiles any more.
  if(TESSARY_UNITY)
    get_property(used GLOBAL PROPERTY TESSARY_UNITY_ALONE_USED)
    list(LENGTH TESSARY_UNITY_ALONE n)
    set(i 0)
    while(i LESS n)
      list(GET TESSARY_UNITY_ALONE ${i} file)
      math(EXPR i "${i} + 2")
      if(NOT file IN_LIST used)
        message(WARNING "cmake/unity_exceptions.cmake names ${file}, which no target compiles: remove its line")
      endif()
    endwhile()
  endif()
endfunction()

# tessary_fuzz(<name> SOURCES ... DEPS ... [SECONDS n])
# A fuzz target with the libFuzzer entry point LLVMFuzzerTestOneInput, linked with our own
# mutation driver (g++ has no libFuzzer) and run by ctest for a short time under the sanitizers.
# ctest gives every run the same seed, so a test run is repeatable (a slower machine runs a
# prefix of the same inputs); longer hunts run the target by hand with its own seed:
#   build/tests/fuzz_targets <name> [-max_total_time=SECONDS] [-seed=N] [-runs=N] [FILE...]
# Every target is compiled as an object library <name> whose entry point and hooks are renamed
# after it, and all are linked into that one binary, which runs the target its first argument
# names.
#
# TESSARY_FUZZ_SECONDS, when set, caps every target's time (CI sets a few seconds: every target
# still runs its seeds and then mutations).
set(TESSARY_FUZZ_SECONDS "" CACHE STRING "Longest time in seconds that ctest runs each fuzz target (empty: each target's own)")
function(tessary_fuzz name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  if(TESSARY_FUZZ_SECONDS AND F_SECONDS GREATER TESSARY_FUZZ_SECONDS)
    set(F_SECONDS ${TESSARY_FUZZ_SECONDS})
  endif()
  string(MAKE_C_IDENTIFIER ${name} id)
  add_library(${name} OBJECT ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${TESSARY_KINDS_ROOT})
  target_link_libraries(${name} PRIVATE ${F_DEPS} tessary_pch_deps)
  target_compile_definitions(${name} PRIVATE LLVMFuzzerTestOneInput=tessary_fuzz_one_${id}
    tessary_fuzz_seeds=tessary_fuzz_seeds_${id} tessary_fuzz_dictionary=tessary_fuzz_dictionary_${id})
  target_precompile_headers(${name} REUSE_FROM tessary_pch)
  set_target_properties(${name} PROPERTIES TESSARY_FUZZ_DEPS "${F_DEPS}" TESSARY_FUZZ_ID ${id})
  set_property(GLOBAL APPEND PROPERTY TESSARY_FUZZ_TARGETS ${name})
  add_test(NAME ${name} COMMAND $<TARGET_FILE:fuzz_targets> ${name} -max_total_time=${F_SECONDS}
                                -seed=20261217)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS fuzz)
endfunction()

# The one fuzz binary: the driver and a table of every target's renamed entry point and hooks.
function(_tessary_fuzz_binary fuzzers)
  set(decls "")
  set(rows "")
  foreach(f IN LISTS fuzzers)
    get_target_property(id ${f} TESSARY_FUZZ_ID)
    string(APPEND decls
      "extern \"C\" int tessary_fuzz_one_${id}(const uint8_t* data, size_t size);\n"
      "__attribute__((weak)) void tessary_fuzz_seeds_${id}(std::vector<std::string>& out);\n"
      "__attribute__((weak)) void tessary_fuzz_dictionary_${id}(std::vector<std::string>& out);\n")
    string(APPEND rows
      "    {\"${f}\", tessary_fuzz_one_${id}, tessary_fuzz_seeds_${id}, tessary_fuzz_dictionary_${id}},\n")
  endforeach()
  set(table ${CMAKE_BINARY_DIR}/fuzz_targets.cpp)
  file(CONFIGURE OUTPUT ${table} CONTENT
"// Generated by cmake/tessary.cmake from the tessary_fuzz() targets. Do not edit.
#include \"support/fuzz_driver.hpp\"

${decls}
namespace tessary::testing {

const std::vector<FuzzTarget>& fuzz_targets() {
  static const std::vector<FuzzTarget> targets = {
${rows}  };
  return targets;
}

}  // namespace tessary::testing
" @ONLY)
  add_executable(fuzz_targets ${table})
  set_target_properties(fuzz_targets PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(fuzz_targets PRIVATE ${PROJECT_SOURCE_DIR}/tests ${TESSARY_KINDS_ROOT})
  target_link_libraries(fuzz_targets PRIVATE tessary_fuzz_driver tessary_pch_deps)
  foreach(f IN LISTS fuzzers)
    get_target_property(deps ${f} TESSARY_FUZZ_DEPS)
    target_link_libraries(fuzz_targets PRIVATE ${f} ${deps})
  endforeach()
endfunction()

# tessary_bench(<name> SOURCES ... DEPS ...): a benchmark executable in build/bench (never a test).
function(tessary_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench ${TESSARY_KINDS_ROOT})
  target_link_libraries(${name} PRIVATE ${B_DEPS} tessary_pch_deps)
  target_precompile_headers(${name} REUSE_FROM tessary_pch)
endfunction()
