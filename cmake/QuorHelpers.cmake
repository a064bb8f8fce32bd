# Build helpers shared by every directory of the tree.
#
# A directory's CMakeLists.txt usually just calls quor_discover(): it includes
# every *.cmake fragment of the directory (one per module, so that modules
# written side by side never edit one shared list) and adds every child
# directory that has a CMakeLists.txt of its own.

macro(quor_discover)
  file(GLOB _quor_fragments CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cmake")
  list(SORT _quor_fragments)
  foreach(_quor_fragment IN LISTS _quor_fragments)
    include(${_quor_fragment})
  endforeach()
  file(GLOB _quor_children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT _quor_children)
  foreach(_quor_child IN LISTS _quor_children)
    if(IS_DIRECTORY ${_quor_child} AND EXISTS ${_quor_child}/CMakeLists.txt)
      add_subdirectory(${_quor_child})
    endif()
  endforeach()
endmacro()

# quor_library(NAME SOURCES src... [DEPS target...] [INCLUDE dir])
# A static library of one subsystem. INCLUDE is the include root that its
# users see (server/src or orchestrator/src); DEPS are linked publicly.
function(quor_library name)
  cmake_parse_arguments(L "" "INCLUDE" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  if(L_INCLUDE)
    target_include_directories(${name} PUBLIC ${L_INCLUDE})
  endif()
  target_link_libraries(${name} PUBLIC ${L_DEPS})
endfunction()

# quor_vendored_library(NAME SOURCES src... [INCLUDE dir...] [DEFINES def...])
# A static library of third-party or generated C (BLAKE3, parser grammars,
# translated modules). It is built the same way in every tree: moderately
# optimised, without debug information, warnings or sanitizer
# instrumentation, since it is not our code to check and it is large.
# INCLUDE directories are public and marked SYSTEM.
function(quor_vendored_library name)
  cmake_parse_arguments(V "" "" "SOURCES;INCLUDE;DEFINES" ${ARGN})
  add_library(${name} STATIC ${V_SOURCES})
  # Replaces the directory-wide options (warnings, sanitizers); these come
  # after the build type's flags, so -O2 and -g0 win over them.
  # Generated sources are large on their own and often repeat static names:
  # never batch them.
  set_target_properties(${name} PROPERTIES
    COMPILE_OPTIONS "-O2;-g0;-w"
    POSITION_INDEPENDENT_CODE ON
    UNITY_BUILD OFF)
  if(V_INCLUDE)
    target_include_directories(${name} SYSTEM PUBLIC ${V_INCLUDE})
  endif()
  if(V_DEFINES)
    target_compile_definitions(${name} PRIVATE ${V_DEFINES})
  endif()
endfunction()

# Test code is compiled without optimisation (it is mostly assertions, and
# -O2 on GoogleTest macros costs more than the test's run) and with line
# tables only. The code under test keeps its tree's flags. Every test reuses
# one precompiled header of GoogleTest, fmt, nlohmann-json and the standard
# library (quor_test_pch below); a test whose flags differ from it simply
# parses the headers itself.
set(QUOR_TEST_COMPILE_OPTIONS -O0 -g1)

add_library(quor_test_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/test_pch.cc)
target_link_libraries(quor_test_pch PUBLIC GTest::gmock GTest::gtest fmt::fmt
                      nlohmann_json::nlohmann_json Threads::Threads)
target_compile_options(quor_test_pch PRIVATE ${QUOR_TEST_COMPILE_OPTIONS})
set_target_properties(quor_test_pch PROPERTIES UNITY_BUILD OFF)
target_precompile_headers(quor_test_pch PRIVATE
  <gmock/gmock.h> <gtest/gtest.h> <fmt/format.h> <nlohmann/json.hpp>
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread>
  <unordered_map> <unordered_set> <utility> <variant> <vector>)

# quor_test(NAME SOURCES src... [DEPS target...] [LABELS label...]
#           [TIMEOUT s] [COST n])
# One GoogleTest executable registered as one CTest test. COST orders the
# run: ctest starts tests of higher cost first, so give the slow ones (those
# that take several seconds) a cost near their seconds.
function(quor_test name)
  cmake_parse_arguments(T "" "TIMEOUT;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest GTest::gtest_main
                        fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_options(${name} PRIVATE ${QUOR_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM quor_test_pch)
  # Test files are small and share the precompiled header; batching them
  # would gain little and make their local helper names collide.
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_COST)
    set_tests_properties(${name} PROPERTIES COST ${T_COST})
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# quor_bench(NAME SOURCES src... [DEPS target...])
function(quor_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()

set(QUOR_SERVER_INCLUDE ${PROJECT_SOURCE_DIR}/server/src)
set(QUOR_ORCH_INCLUDE ${PROJECT_SOURCE_DIR}/orchestrator/src)
