# Helpers shared by every module, test and tool.

# Adds every direct child folder of `dir` that has a CMakeLists.txt. A module with nested modules
# (sources/<engine>) adds its own children the same way.
function(tessary_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# The engine folders: every folder of src/sources with a CMakeLists of its own but the core's own
# capabilities and dispatch. Each builds the module <folder>_source; the connectors module links
# them all and the module check ranks them as engines, so a new engine is its folder alone.
function(tessary_engine_folders out)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}/src/sources
       ${PROJECT_SOURCE_DIR}/src/sources/*)
  set(found)
  foreach(child IN LISTS children)
    if(NOT child MATCHES "^(capabilities|dispatch|aws)$" AND EXISTS ${PROJECT_SOURCE_DIR}/src/sources/${child}/CMakeLists.txt)
      list(APPEND found ${child})
    endif()
  endforeach()
  list(SORT found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# tessary_module(<name> SOURCES ... [HEADERS ...] [DEPS public targets...] [PRIVATE_DEPS targets...])
# Builds the static library tessary_<name> (alias tessary::<name>) with src/ on the include path.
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
  target_include_directories(tessary_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tessary_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS} tessary_pch_deps)
  target_precompile_headers(tessary_${name} REUSE_FROM tessary_pch)
endfunction()

# tessary_test(<name> SOURCES ... [DEPS targets...] [TIMEOUT seconds] [LABELS ...] [OWN_MAIN]
#              [CONNECTORS])
# A GoogleTest binary registered with ctest under <name>; OWN_MAIN when the test defines main().
# CONNECTORS fills the Connector descriptor table from the application's engine list before the
# tests run (for binaries that use the connection manager without the application).
function(tessary_test name)
  cmake_parse_arguments(T "OWN_MAIN;CONNECTORS" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(T_CONNECTORS)
    list(APPEND T_SOURCES ${PROJECT_SOURCE_DIR}/tests/support/connectors_environment.cpp)
    list(APPEND T_DEPS tessary::connectors)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} tessary_test_support GTest::gmock GTest::gtest tessary_pch_deps)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_precompile_headers(${name} REUSE_FROM tessary_pch)
  # The report's test cases are what scripts/ci counts as run.
  add_test(NAME ${name} COMMAND ${name} --gtest_output=xml:${CMAKE_BINARY_DIR}/gtest-reports/${name}.xml)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# tessary_fuzz(<name> SOURCES ... DEPS ... [SECONDS n])
# A fuzz target with the libFuzzer entry point LLVMFuzzerTestOneInput, linked with our own
# mutation driver (g++ has no libFuzzer) and run by ctest for a short time under the sanitizers.
# ctest gives every run the same seed, so a test run is repeatable (a slower machine runs a
# prefix of the same inputs); longer hunts run the target by hand with its own seed.
function(tessary_fuzz name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${name} ${F_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${F_DEPS} tessary_fuzz_driver tessary_pch_deps)
  target_precompile_headers(${name} REUSE_FROM tessary_pch)
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${F_SECONDS} -seed=20261217)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS fuzz)
endfunction()

# tessary_bench(<name> SOURCES ... DEPS ...): a benchmark executable in build/bench (never a test).
function(tessary_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${B_DEPS} tessary_pch_deps)
  target_precompile_headers(${name} REUSE_FROM tessary_pch)
endfunction()
