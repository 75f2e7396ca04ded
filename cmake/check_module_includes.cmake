# cmake -DROOT=<source tree> -DGRAPH=<build>/module_graph.cmake -DSTAMP=<file> -P check_module_includes.cmake
#
# Fails when a file includes a header of a module that its module (or test or tool) does not
# declare, or when a module links or includes across a wrong-way arrow. Writes STAMP when all is
# well. The graph comes from cmake/module_checks.cmake; the rules are stated there.
cmake_minimum_required(VERSION 3.25)

function(_report)
  string(JOIN "" text ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TESSARY_PROBLEMS "${text}")
endfunction()

function(_wrong_way from to out)
  set(${out} FALSE PARENT_SCOPE)
  if("${from}>${to}" IN_LIST WRONG_WAY AND NOT "${from}>${to}" IN_LIST EXCEPTIONS)
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# A module's declared links, checked against the wrong-way arrows.
function(tessary_declared name)
  foreach(dep IN LISTS ARGN)
    _wrong_way("${FOLDER_${name}}" "${FOLDER_${dep}}" wrong)
    if(wrong)
      _report("module ${name} (src/${FOLDER_${name}}) links ${dep} (src/${FOLDER_${dep}}): the arrow "
              "${FOLDER_${name}} -> ${FOLDER_${dep}} points the wrong way")
    endif()
  endforeach()
endfunction()

# One file of a module (MODULE) or of a test or tool target (TARGET), with the modules it may
# include.
function(tessary_check file who kind)
  set(allowed ${ARGN})
  cmake_path(GET file PARENT_PATH file_dir)
  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  file(READ ${ROOT}/${file} content)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(inc ${CMAKE_MATCH_1})
    # A quoted include is looked up beside the including file first, then below src/.
    if(EXISTS ${ROOT}/${file_dir}/${inc} AND NOT IS_DIRECTORY ${ROOT}/${file_dir}/${inc})
      set(target_file ${file_dir}/${inc})
    elseif(EXISTS ${ROOT}/src/${inc} AND NOT IS_DIRECTORY ${ROOT}/src/${inc})
      set(target_file src/${inc})
    else()
      continue()
    endif()
    cmake_path(NORMAL_PATH target_file)
    if(NOT target_file MATCHES "^src/")
      continue()
    endif()
    # The line number: the newlines before the include's first occurrence, plus one.
    string(FIND "${content}" "${line}" at)
    string(SUBSTRING "${content}" 0 ${at} before)
    string(REGEX MATCHALL "\n" breaks "${before}")
    list(LENGTH breaks number)
    math(EXPR number "${number} + 1")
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
    if(kind STREQUAL "MODULE")
      _wrong_way("${FOLDER_${who}}" "${FOLDER_${owner}}" wrong)
      if(wrong)
        _report("${file}:${number}: includes ${inc} of module ${owner}: the arrow "
                "${FOLDER_${who}} -> ${FOLDER_${owner}} points the wrong way")
      endif()
    endif()
  endforeach()
endfunction()

include(${GRAPH})

get_property(problems GLOBAL PROPERTY TESSARY_PROBLEMS)
if(problems)
  list(REMOVE_DUPLICATES problems)
  list(LENGTH problems count)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "Module boundaries broken (${count}):\n  ${text}\n"
                      "Each module includes only the modules its CMakeLists declares "
                      "(cmake/module_checks.cmake).")
endif()
file(TOUCH ${STAMP})
