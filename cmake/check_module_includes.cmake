# cmake -DROOT=<source tree> -DGRAPH=<build>/module_graph.cmake -DSTAMP=<file> -P check_module_includes.cmake
#
# Fails when a file includes a header of a module that its module (or test or tool) does not
# declare, when an include or a link breaks the ranks of the folders, when the declared links form
# a cycle, when a file includes another folder's private header, when a wrong-way arrow is crossed,
# when a file outside the engines' places names a kind (`Source::k...`, `using enum` of Source, a
# kind made from a number or its number taken, a kind's name compared), when it includes through a
# macro, or when the table of engines and the engine folders differ. Writes STAMP when all is well. The
# graph comes from cmake/module_checks.cmake; the rules are stated there, the exceptions in
# cmake/module_exceptions.cmake.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/kind_places.cmake)

function(_report)
  string(JOIN "" text ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TESSARY_PROBLEMS "${text}")
endfunction()

# True (and the exception marked as used) when `key` is listed in the list variable `list`.
function(_excepted list key out)
  set(${out} FALSE PARENT_SCOPE)
  if("${key}" IN_LIST ${list})
    set_property(GLOBAL APPEND PROPERTY TESSARY_USED_EXCEPTIONS "${key}")
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

function(_wrong_way from to out)
  set(${out} FALSE PARENT_SCOPE)
  if("${from}>${to}" IN_LIST WRONG_WAY)
    _excepted(ARROW_EXCEPTIONS "${from}>${to}" excepted)
    if(NOT excepted)
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

# The ranked folder of a path below src/ (the deepest folder of the table above it), or "".
function(_folder_of path out)
  set(candidate "${path}")
  while(NOT candidate STREQUAL "")
    if(DEFINED "RANK_OF_${candidate}")
      set(${out} "${candidate}" PARENT_SCOPE)
      return()
    endif()
    if(NOT candidate MATCHES "/")
      break()
    endif()
    string(REGEX REPLACE "/[^/]*$" "" candidate "${candidate}")
  endwhile()
  set(${out} "" PARENT_SCOPE)
endfunction()

# What is wrong with folder `from` reaching folder `to`: "" when nothing, else a sentence.
function(_rank_problem from to out)
  set(${out} "" PARENT_SCOPE)
  if(from STREQUAL to OR from STREQUAL "" OR to STREQUAL "")
    return()
  endif()
  set(rank_from "${RANK_OF_${from}}")
  set(rank_to "${RANK_OF_${to}}")
  list(FIND RANKS ${rank_from} index_from)
  list(FIND RANKS ${rank_to} index_to)
  if(index_to GREATER index_from)
    set(${out} "src/${to} (rank ${rank_to}) lies above src/${from} (rank ${rank_from}): an arrow runs upward" PARENT_SCOPE)
  elseif(rank_to STREQUAL rank_from AND rank_from IN_LIST SEALED
         AND NOT "${from}>${to}" IN_LIST SIBLING_PAIRS)
    set(${out} "src/${from} and src/${to} are sibling folders of the rank ${rank_from}, which never reach one another (unless TESSARY_SIBLING_PAIRS lists the pair)" PARENT_SCOPE)
  elseif(rank_from IN_LIST ENGINE_FREE AND rank_to STREQUAL "engine")
    set(${out} "src/${to} is an engine's folder, which no folder of the rank ${rank_from} reaches (engine code belongs in its engine's folder, behind a capability slot)" PARENT_SCOPE)
  endif()
endfunction()

# A module's declared links: other modules (MODULES) and driver libraries (LIBRARIES).
function(tessary_declared name)
  cmake_parse_arguments(D "" "" "MODULES;LIBRARIES" ${ARGN})
  set_property(GLOBAL PROPERTY TESSARY_DEPS_${name} ${D_MODULES})
  set_property(GLOBAL APPEND PROPERTY TESSARY_DECLARED ${name})
  _folder_of("${DIR_${name}}" from)
  if(from STREQUAL "")
    _report("src/${DIR_${name}}: module ${name} lies in a folder without a rank (add the folder to "
            "TESSARY_FOLDER_RANKS in cmake/module_checks.cmake)")
    return()
  endif()
  string(REGEX REPLACE "/.*" "" top_from "${DIR_${name}}")
  foreach(dep IN LISTS D_MODULES)
    string(REGEX REPLACE "/.*" "" top_to "${DIR_${dep}}")
    _wrong_way("${top_from}" "${top_to}" wrong)
    if(wrong)
      _report("module ${name} (src/${top_from}) links ${dep} (src/${top_to}): the arrow "
              "${top_from} -> ${top_to} points the wrong way")
    endif()
    _folder_of("${DIR_${dep}}" to)
    _rank_problem("${from}" "${to}" problem)
    if(problem)
      _excepted(LINK_EXCEPTIONS "${name}>${dep}" excepted)
      if(NOT excepted)
        _report("module ${name} links ${dep}: ${problem}")
      endif()
    endif()
  endforeach()
  if("${RANK_OF_${from}}" IN_LIST ENGINE_FREE)
    foreach(lib IN LISTS D_LIBRARIES)
      _excepted(LINK_EXCEPTIONS "${name}>${lib}" excepted)
      if(NOT excepted)
        string(MAKE_C_IDENTIFIER "${lib}" id)
        _report("module ${name} links the driver library ${lib}, which no folder of the rank "
                "${RANK_OF_${from}} links (a driver belongs to its engine's folder: ${DRIVER_OF_${id}} "
                "links it)")
      endif()
    endforeach()
  endif()
endfunction()

# The line number of the first occurrence of `needle` in `content`.
function(_line_of content needle out)
  string(FIND "${content}" "${needle}" at)
  string(SUBSTRING "${content}" 0 ${at} before)
  string(REGEX MATCHALL "\n" breaks "${before}")
  list(LENGTH breaks number)
  math(EXPR number "${number} + 1")
  set(${out} ${number} PARENT_SCOPE)
endfunction()


# Reports the first match of `regex` in `content` (a file outside the kind-naming places) with
# the sentence (the further arguments joined), its "@" replaced by the match's group `group` (0: the
# whole match; a group leaves out what only marks where a name starts), unless KIND_EXCEPTIONS
# lists the file.
function(_kind_form file content regex group)
  string(JOIN "" sentence ${ARGN})
  _kind_form_after("${file}" "${content}" "" "${regex}" ${group} "${sentence}")
endfunction()

# The same, looking only after the first occurrence of `after` (all of `content` when empty).
function(_kind_form_after file content after regex group sentence)
  set(from 0)
  if(NOT after STREQUAL "")
    string(FIND "${content}" "${after}" from)
  endif()
  string(SUBSTRING "${content}" ${from} -1 rest)
  if(NOT rest MATCHES "${regex}")
    return()
  endif()
  set(first "${CMAKE_MATCH_${group}}")
  _excepted(KIND_EXCEPTIONS "${file}" excepted)
  if(NOT excepted)
    string(SUBSTRING "${content}" 0 ${from} before)
    string(REGEX MATCHALL "\n" breaks "${before}")
    list(LENGTH breaks skipped)
    _line_of("${rest}" "${first}" number)
    math(EXPR number "${number} + ${skipped}")
    string(REPLACE "@" "${first}" text "${sentence}")
    _report("${file}:${number}: ${text}")
  endif()
endfunction()

# Reports `found`, a text of `content` (a file outside the kind-naming places), at its first
# occurrence, with the sentence whose "@" it replaces, unless KIND_EXCEPTIONS lists the file.
function(_kind_text file content found sentence)
  _excepted(KIND_EXCEPTIONS "${file}" excepted)
  if(NOT excepted)
    _line_of("${content}" "${found}" number)
    string(REPLACE "@" "${found}" text "${sentence}")
    _report("${file}:${number}: ${text}")
  endif()
endfunction()

# One file of a module (MODULE) or of a test or tool target (TARGET), with the modules it may
# include.
function(tessary_check file who kind)
  set(allowed ${ARGN})
  cmake_path(GET file PARENT_PATH file_dir)
  # Every include form: quoted, angle brackets, and one through a macro (which is refused).
  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include([ \t\"<]|$)")
  file(READ ${ROOT}/${file} content)

  # The folder whose private headers this file may include: its own below src/, the one it
  # mirrors below tests/.
  set(own_folder "")
  if(file MATCHES "^src/(.*)$")
    set(below_src "${CMAKE_MATCH_1}")
    _folder_of("${below_src}" own_folder)
  elseif(file MATCHES "^tests/(.*)$")
    _folder_of("${CMAKE_MATCH_1}" own_folder)
  endif()

  set(may_name TRUE)
  if(kind STREQUAL "MODULE" AND DEFINED below_src)
    tessary_may_name_kinds(may_name "${below_src}" ${KIND_NAMING})
  endif()
  if(NOT may_name)
    set(outside "outside src/wire, src/sources and src/lib/connectors.cpp, where code asks the "
                "kind's Connector descriptor instead")
    string(JOIN "" outside ${outside})
    set(source_type "(::)?([A-Za-z_][A-Za-z0-9_]*::)*Source")
    _kind_form("${file}" "${content}" "using[ \t]+enum[ \t]+[A-Za-z_:]*Source[ \t]*;" 0
               "brings the kinds into scope (@) ${outside}")
    # The enumeration by another name names the kinds as the enumeration would.
    _kind_form("${file}" "${content}" "(using[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*=[ \t]*${source_type})[ \t]*;" 1
               "aliases the kinds' enumeration (@) ${outside}")
    _kind_form("${file}" "${content}" "typedef[ \t]+${source_type}[ \t]+[A-Za-z_][A-Za-z0-9_]*" 0
               "aliases the kinds' enumeration (@) ${outside}")
    # A kind by its number: anything cast to the enumeration (a number in any spelling, or one
    # held in a variable), a number braced or called to it, or none at all. Code that goes over
    # the kinds walks wire::every_source().
    set(number_form "[0-9][0-9A-Za-z'.]*")
    set(call_args "\\(([^()]|\\([^()]*\\))*\\)")
    _kind_form("${file}" "${content}" "(static_cast|reinterpret_cast|bit_cast)[ \t]*<[ \t]*${source_type}[ \t]*>[ \t]*${call_args}" 0
               "names a kind by its number (@) ${outside}")
    _kind_form("${file}" "${content}" "(^|[^A-Za-z0-9_:])(${source_type}[ \t]*(\\{[^{};]*\\}|\\([ \t]*(${number_form}[ \t]*)?\\)))" 2
               "names a kind by its number (@) ${outside}")
    # A C cast: what follows the parenthesised type is a number, a parenthesis or a name (but the
    # words that may follow a declaration's unnamed parameter).
    string(REGEX MATCHALL "\\([ \t]*${source_type}[ \t]*\\)[ \t]*(${number_form}|\\(|[A-Za-z_][A-Za-z0-9_]*)" casts "${content}")
    foreach(cast IN LISTS casts)
      if(NOT cast MATCHES "\\)[ \t]*(const|override|final|noexcept|requires|throw|volatile|try)$")
        _kind_text("${file}" "${content}" "${cast}" "names a kind by its number (@) ${outside}")
        break()
      endif()
    endforeach()
    # ... and so does a kind's number taken: a kind held in a name of this file, or a member
    # `source`, handed to std::to_underlying or cast to another type.
    # (A list of matches cannot hold a ";": the declarations are read where it is a blank.)
    string(REPLACE ";" " " unlisted "${content}")
    set(kind_declared "${source_type}[ \t]*(const[ \t]*)?[&*]*[ \t]*[A-Za-z_][A-Za-z0-9_]*")
    string(REGEX MATCHALL "(^|[^A-Za-z0-9_])${kind_declared}[ \t]*[,=):{ \t\r\n]" kinds_held "${unlisted}")
    set(taken "((std::)?to_underlying[ \t]*|(static_cast|bit_cast)[ \t]*<[^<>;]*>[ \t]*)")
    foreach(holder IN LISTS kinds_held)
      string(REGEX MATCH "${kind_declared}" declaration "${holder}")
      string(REGEX MATCH "[A-Za-z_][A-Za-z0-9_]*$" v "${declaration}")
      _kind_form_after("${file}" "${content}" "${declaration}" "${taken}\\([ \t]*${v}[ \t]*\\)" 0
                       "takes the number of the kind held in `${v}` (@) ${outside}")
      # A kind left to its initialiser is the first kind, the one assumed: compared, it names it.
      foreach(first "${declaration}{}" "${declaration} {}")
        string(FIND "${content}" "${first}" at)
        if(at GREATER -1)
          set(held "compares a kind with the first kind, held in `${v}` (@) ${outside}")
          _kind_form_after("${file}" "${content}" "${first}" "(^|[^A-Za-z0-9_.>])(${v}[ \t]*[!=]=)" 2 "${held}")
          _kind_form_after("${file}" "${content}" "${first}" "([!=]=[ \t]*${v})([^A-Za-z0-9_(]|$)" 1 "${held}")
        endif()
      endforeach()
    endforeach()
    # The kind assumed where none is given is asked for a kind that may be absent, never named.
    _kind_form("${file}" "${content}" "source_or_assumed[ \t]*\\([ \t]*((std::)?nullopt|\\{[ \t]*\\})[ \t]*\\)" 0
               "names the kind assumed where none is given (@) ${outside}")
    _kind_form("${file}" "${content}" "${taken}\\([^()]*(\\.|->)[ \t]*source[ \t]*\\)" 0
               "takes a kind's number (@) ${outside}")
    # A kind's name compared or tested as text decides by the kind as surely as naming it: the
    # name itself, its JSON value, or either wrapped (`std::string(...)`, `.as_string()`).
    set(name_words "source_name|source_display_name|enum_name|source_value")
    set(name_fn "([A-Za-z_][A-Za-z0-9_]*::)*(${name_words})")
    set(name_call "${name_fn}\\(([^()]|\\([^()]*\\))*\\)")
    set(wrap_tail "([ \t]*([)}]|\\.[ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*\\([ \t]*\\)))*")
    set(wrap_head "([A-Za-z_][A-Za-z0-9_:<>]*[ \t]*[({][ \t]*)*")
    set(text_test "[ \t]*\\.[ \t]*(starts_with|ends_with|contains|find|rfind|compare)[ \t]*\\(")
    _kind_form("${file}" "${content}" "(^|[^A-Za-z0-9_])(${name_call}${wrap_tail}[ \t]*[!=]=)" 2
               "compares a kind's name (@) ${outside}")
    _kind_form("${file}" "${content}" "[!=]=[ \t]*${wrap_head}${name_fn}\\(" 0
               "compares a kind's name (@) ${outside}")
    _kind_form("${file}" "${content}" "(^|[^A-Za-z0-9_])(${name_call}${wrap_tail}${text_test})" 2
               "tests a kind's name (@) ${outside}")
    # ... and so does a kind's name held in a variable, given in its declaration or assigned after
    # it, then compared or tested.
    if(content MATCHES "(${name_words})\\(")
      string(REGEX MATCHALL
             "[A-Za-z_][A-Za-z0-9_:<>]*[ \t&*]+[A-Za-z_][A-Za-z0-9_]*[ \t]*(=[^=]|[{(])[^;{}]*(${name_words})\\("
             holders "${content}")
      string(REGEX MATCHALL
             "(^|[^A-Za-z0-9_.>])[A-Za-z_][A-Za-z0-9_]*[ \t]*=[^=][^;{}]*(${name_words})\\("
             assigned "${content}")
      foreach(holder IN LISTS holders assigned)
        if(NOT holder MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ \t]*(=[^=]|[{(])")
          continue()
        endif()
        set(v "${CMAKE_MATCH_1}")
        # Only what follows the variable's declaration or assignment uses the name.
        set(held "compares a kind's name held in `${v}` (@) ${outside}")
        _kind_form_after("${file}" "${content}" "${holder}" "(^|[^A-Za-z0-9_.>])(${v}[ \t]*[!=]=)" 2 "${held}")
        _kind_form_after("${file}" "${content}" "${holder}" "([!=]=[ \t]*${v})([^A-Za-z0-9_(]|$)" 1 "${held}")
        _kind_form_after("${file}" "${content}" "${holder}" "(^|[^A-Za-z0-9_.>])(${v}${text_test})" 2 "${held}")
      endforeach()
    endif()
    _kind_form("${file}" "${content}" "Source::k[A-Za-z]*" 0
               "names the kind @ (outside src/wire, src/sources and "
               "src/lib/connectors.cpp code asks the kind's Connector descriptor instead)")
  endif()

  foreach(line IN LISTS lines)
    set(beside FALSE)
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      # A quoted include is looked up beside the including file first, then below src/.
      set(beside TRUE)
    elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      # Angle brackets find the headers of src/ too (it is on every include path).
    else()
      # `#include MACRO`: the header it names is known only to the preprocessor.
      string(STRIP "${line}" shown)
      _line_of("${content}" "${line}" number)
      _report("${file}:${number}: includes through a macro (${shown}), a form the check cannot "
              "follow (name the header in quotes)")
      continue()
    endif()
    set(inc ${CMAKE_MATCH_1})
    if(beside AND EXISTS ${ROOT}/${file_dir}/${inc} AND NOT IS_DIRECTORY ${ROOT}/${file_dir}/${inc})
      set(target_file ${file_dir}/${inc})
    elseif(EXISTS ${ROOT}/src/${inc} AND NOT IS_DIRECTORY ${ROOT}/src/${inc})
      set(target_file src/${inc})
    else()
      continue()
    endif()
    cmake_path(NORMAL_PATH target_file)
    if(NOT target_file MATCHES "^src/(.*)$")
      continue()
    endif()
    set(target_below_src "${CMAKE_MATCH_1}")
    _line_of("${content}" "${line}" number)
    if(target_below_src IN_LIST KIND_HEADERS AND NOT may_name)
      _excepted(KIND_EXCEPTIONS "${file}" excepted)
      if(NOT excepted)
        _report("${file}:${number}: includes ${inc}, the kinds' enumerators, outside src/wire, "
                "src/sources and src/lib/connectors.cpp, where code asks the kind's Connector "
                "descriptor instead")
      endif()
      continue()
    endif()
    set(owner "${OWNER_${target_file}}")
    if(owner STREQUAL "")
      _report("${file}:${number}: includes ${inc}, which belongs to no module")
      continue()
    endif()
    if(NOT owner IN_LIST allowed)
      if(kind STREQUAL "MODULE")
        _report("${file}:${number}: includes ${inc} of module ${owner}, which module ${who} does not "
                "declare (add it to its DEPS or PRIVATE_DEPS, or include what it does declare)")
      else()
        _report("${file}:${number}: includes ${inc} of module ${owner}, which ${who} does not link "
                "(add it to its DEPS)")
      endif()
      continue()
    endif()
    _folder_of("${target_below_src}" target_folder)
    if(target_file MATCHES "[/_]internal\\.hpp$" OR target_file MATCHES "/detail/")
      if(NOT target_folder STREQUAL own_folder)
        _excepted(INCLUDE_EXCEPTIONS "${file}>${inc}" excepted)
        if(NOT excepted)
          _report("${file}:${number}: includes ${inc}, a private header of src/${target_folder} "
                  "(internal.hpp, *_internal.hpp and detail/ headers serve their own folder only)")
        endif()
        continue()
      endif()
    endif()
    if(kind STREQUAL "MODULE")
      string(REGEX REPLACE "/.*" "" top_from "${DIR_${who}}")
      string(REGEX REPLACE "/.*" "" top_to "${DIR_${owner}}")
      _wrong_way("${top_from}" "${top_to}" wrong)
      if(wrong)
        _report("${file}:${number}: includes ${inc} of module ${owner}: the arrow "
                "${top_from} -> ${top_to} points the wrong way")
      endif()
      _rank_problem("${own_folder}" "${target_folder}" problem)
      if(problem)
        _excepted(INCLUDE_EXCEPTIONS "${file}>${inc}" excepted)
        if(NOT excepted)
          _report("${file}:${number}: includes ${inc}: ${problem}")
        endif()
      endif()
    endif()
  endforeach()
endfunction()

# Depth-first walk of the declared links; a link back to a module on the current path closes a
# cycle.
function(_visit node path)
  get_property(state GLOBAL PROPERTY TESSARY_VISIT_${node})
  if(state STREQUAL "done")
    return()
  endif()
  list(APPEND path ${node})
  if(state STREQUAL "active")
    list(FIND path ${node} at)
    list(SUBLIST path ${at} -1 cycle)
    list(JOIN cycle " -> " shown)
    _report("the declared links of modules form a cycle: ${shown} (one of these links has to go)")
    return()
  endif()
  set_property(GLOBAL PROPERTY TESSARY_VISIT_${node} active)
  get_property(deps GLOBAL PROPERTY TESSARY_DEPS_${node})
  foreach(dep IN LISTS deps)
    _visit(${dep} "${path}")
  endforeach()
  set_property(GLOBAL PROPERTY TESSARY_VISIT_${node} done)
endfunction()

# Called by the graph file once the rules are set: the rank of every folder of the table.
macro(tessary_ranks)
  list(LENGTH FOLDER_RANKS _count)
  math(EXPR _last "${_count} - 1")
  foreach(_i RANGE 0 ${_last} 2)
    math(EXPR _j "${_i} + 1")
    list(GET FOLDER_RANKS ${_i} _folder)
    list(GET FOLDER_RANKS ${_j} _rank)
    if(NOT _rank IN_LIST RANKS)
      message(FATAL_ERROR "TESSARY_FOLDER_RANKS gives src/${_folder} the rank ${_rank}, which "
                          "TESSARY_RANKS does not list")
    endif()
    set(RANK_OF_${_folder} ${_rank})
  endforeach()
endmacro()

include(${GRAPH})

get_property(declared GLOBAL PROPERTY TESSARY_DECLARED)
foreach(m IN LISTS declared)
  _visit(${m} "")
endforeach()

# The table of engines against the engine folders: each folder has a line, and each line names a
# folder that holds an engine (the folder itself or one below it).
if(NOT "${ENGINE_TABLE}" STREQUAL "" AND EXISTS ${ROOT}/src/${ENGINE_TABLE})
  file(READ ${ROOT}/src/${ENGINE_TABLE} table)
  string(REGEX MATCHALL "\\{[ \t]*\"[^\"]*\"[ \t]*,[ \t]*engines::" rows "${table}")
  set(lined "")
  foreach(row IN LISTS rows)
    string(REGEX MATCH "\"([^\"]*)\"" quoted "${row}")
    set(folder "${CMAKE_MATCH_1}")
    _folder_of("sources/${folder}" owner)
    if(folder STREQUAL "" OR NOT IS_DIRECTORY ${ROOT}/src/sources/${folder}
       OR NOT "${RANK_OF_${owner}}" STREQUAL "engine")
      _line_of("${table}" "${row}" number)
      _report("src/${ENGINE_TABLE}:${number}: the line of \"${folder}\" in the table of engines names "
              "no engine's folder (a line names the folder below src/sources that holds its engine)")
    else()
      list(APPEND lined "${owner}")
    endif()
  endforeach()
  list(LENGTH FOLDER_RANKS count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET FOLDER_RANKS ${i} folder)
    list(GET FOLDER_RANKS ${j} rank)
    if(rank STREQUAL "engine" AND NOT folder IN_LIST lined)
      string(REGEX REPLACE "^sources/" "" engine "${folder}")
      _report("src/${ENGINE_TABLE}: the engine folder src/${folder} has no line in the table of "
              "engines, so none of its kinds would be declared at start-up (add "
              "`{\"${engine}\", engines::${engine}::register_engine}`)")
    endif()
  endforeach()
endif()

# Exceptions that matched nothing: their include, link or name has gone, so their line can go.
get_property(used GLOBAL PROPERTY TESSARY_USED_EXCEPTIONS)
set(stale "")
foreach(list ARROW_EXCEPTIONS INCLUDE_EXCEPTIONS LINK_EXCEPTIONS KIND_EXCEPTIONS)
  foreach(e IN LISTS ${list})
    if(NOT e IN_LIST used)
      list(APPEND stale "${e}")
    endif()
  endforeach()
endforeach()
if(stale)
  list(JOIN stale "\n  " text)
  message(WARNING "Exceptions of cmake/module_exceptions.cmake that nothing needs any more (remove "
                  "their lines):\n  ${text}")
endif()

get_property(problems GLOBAL PROPERTY TESSARY_PROBLEMS)
if(problems)
  list(REMOVE_DUPLICATES problems)
  list(LENGTH problems count)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "Module boundaries broken (${count}):\n  ${text}\n"
                      "Each module includes only the modules its CMakeLists declares, within the "
                      "ranks of the folders (cmake/module_checks.cmake).")
endif()
file(TOUCH ${STAMP})
