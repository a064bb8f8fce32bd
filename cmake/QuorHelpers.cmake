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

# The most sources of a library compiled in one unity batch.
set(QUOR_LIBRARY_BATCH_MAX 20)

# quor_library(NAME SOURCES src... [DEPS target...] [INCLUDE dir])
# A static library of one subsystem. INCLUDE is the include root that its
# users see (server/src or orchestrator/src); DEPS are linked publicly.
function(quor_library name)
  cmake_parse_arguments(L "" "INCLUDE" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  # As few unity batches of at most QUOR_LIBRARY_BATCH_MAX sources as hold
  # them, of even size (18 sources: one batch, not 16 and 2): every batch
  # parses the library's headers again, however few sources it holds.
  if(QUOR_UNITY_BUILD)
    list(LENGTH L_SOURCES source_count)
    if(source_count GREATER 0)
      math(EXPR batches "(${source_count} + ${QUOR_LIBRARY_BATCH_MAX} - 1) / ${QUOR_LIBRARY_BATCH_MAX}")
      math(EXPR batch_size "(${source_count} + ${batches} - 1) / ${batches}")
      set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${batch_size})
    endif()
  endif()
  if(L_INCLUDE)
    target_include_directories(${name} PUBLIC ${L_INCLUDE})
  endif()
  target_link_libraries(${name} PUBLIC ${L_DEPS})
  # Options may still be added to the target after this call: whether it can
  # reuse the precompiled header is decided at the end of the directory.
  set_property(DIRECTORY APPEND PROPERTY QUOR_LIBRARY_TARGETS ${name})
  _quor_defer_once(QUOR_LIBRARY_PCH_DEFERRED _quor_libraries_reuse_pch)
endfunction()

# quor_reuses_json_pch(NAME): the program or library NAME, whose sources
# reach nlohmann-json only through other libraries' headers, reuses the
# header with nlohmann-json (see below) as the libraries that link it do:
# a program is one main over its libraries (the server, the orchestrator,
# the languages' analyzers and resolvers; each parsed the headers itself,
# about 1.5 of its 3 s in the release tree and 2 of 3 in the sanitizer
# tree), a library such one as the languages' workers or the handlers
# (about a second of a batch in the sanitizer tree). Only where the sources
# do include it: the larger header costs the others about a second.
function(quor_reuses_json_pch name)
  set_target_properties(${name} PROPERTIES QUOR_PCH_WITH_JSON ON)
  get_property(targets DIRECTORY PROPERTY QUOR_LIBRARY_TARGETS)
  if(NOT name IN_LIST targets)
    set_property(DIRECTORY APPEND PROPERTY QUOR_LIBRARY_TARGETS ${name})
    _quor_defer_once(QUOR_LIBRARY_PCH_DEFERRED _quor_libraries_reuse_pch)
  endif()
endfunction()

# Library sources parse the same standard headers and fmt before any code of
# their own. They are precompiled once per tree, with
# quor_library_pch, and every library of C++ sources with the directory-wide
# options reuses that header (about a tenth of such a batch's compile time,
# in both trees). As with the tests' header, a library with options of its
# own, or in a directory that changes them, parses the headers itself, and
# no library may define a macro that these headers read. The header target
# links fmt, whose definitions every reusing library gets too.
option(QUOR_LIBRARY_PCH "Compile the libraries with one precompiled header of the common headers" ON)
get_directory_property(QUOR_LIBRARY_PCH_DIR_OPTIONS DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_OPTIONS)
# A library that links nlohmann-json itself reuses a second header, the same
# with nlohmann-json added (cmake/library_json_pch.h).
if(QUOR_LIBRARY_PCH)
  add_library(quor_library_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/library_pch.cc)
  target_link_libraries(quor_library_pch PUBLIC fmt::fmt)
  target_precompile_headers(quor_library_pch PRIVATE ${CMAKE_CURRENT_LIST_DIR}/library_pch.h)
  add_library(quor_library_json_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/library_pch.cc)
  target_link_libraries(quor_library_json_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(quor_library_json_pch PRIVATE ${CMAKE_CURRENT_LIST_DIR}/library_json_pch.h)
endif()

# With clang (the sanitizer tree), the libraries' headers' own code is
# generated once per tree, as the tests' header's is (see
# QUOR_TEST_PCH_CODEGEN below): each header is precompiled with
# -fmodules-codegen, the inline functions and template instantiations it
# holds (the standard library's, fmt's, nlohmann-json's) are compiled once
# from it into an archive, and every target that reuses the header calls
# them there instead of generating and instrumenting its own copy (about a
# tenth of an unoptimised, instrumented library batch's compile time). The
# code is compiled with the libraries' own flags, sanitizers included. GCC
# has no such mode: the release tree's libraries are compiled as before.
set(QUOR_LIBRARY_PCH_CODEGEN OFF)
if(QUOR_LIBRARY_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT QUOR_FUZZ)
  set(QUOR_LIBRARY_PCH_CODEGEN ON)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _quor_lib_config)
  separate_arguments(_quor_lib_pch_flags UNIX_COMMAND
    "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_quor_lib_config}}")
  foreach(_quor_lib_pch IN ITEMS quor_library_pch quor_library_json_pch)
    target_compile_options(${_quor_lib_pch} PRIVATE "SHELL:-Xclang -fmodules-codegen")
    set(_quor_lib_pch_file "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${_quor_lib_pch}.dir/cmake_pch.hxx.pch")
    set(_quor_lib_pch_object "${CMAKE_CURRENT_BINARY_DIR}/${_quor_lib_pch}_code.o")
    set(_quor_lib_pch_code "${CMAKE_CURRENT_BINARY_DIR}/lib${_quor_lib_pch}_code.a")
    add_custom_command(OUTPUT "${_quor_lib_pch_code}"
      COMMAND ${CMAKE_CXX_COMPILER} ${_quor_lib_pch_flags} ${QUOR_LIBRARY_PCH_DIR_OPTIONS}
              -ffunction-sections -fdata-sections
              -c "${_quor_lib_pch_file}" -o "${_quor_lib_pch_object}"
      COMMAND ${CMAKE_COMMAND} -E rm -f "${_quor_lib_pch_code}"
      COMMAND ${CMAKE_AR} qc "${_quor_lib_pch_code}" "${_quor_lib_pch_object}"
      DEPENDS "${_quor_lib_pch_file}"
      BYPRODUCTS "${_quor_lib_pch_object}"
      COMMENT "Compiling the code of the precompiled header of ${_quor_lib_pch}"
      VERBATIM)
    add_custom_target(${_quor_lib_pch}_code_build DEPENDS "${_quor_lib_pch_code}")
    # What a reusing target links: the archive, and a link that drops the
    # functions nothing references (the header's code includes inline
    # functions whose callees no library defines; no library calls them).
    # Linked publicly, so that every program and test linking the library
    # links the code too, after the library on its command line. Only the
    # links wait for the archive (through this link item): a target
    # dependency would hold back every reusing library's compiles too.
    add_library(${_quor_lib_pch}_code INTERFACE)
    target_link_libraries(${_quor_lib_pch}_code INTERFACE "${_quor_lib_pch_code}")
    target_link_options(${_quor_lib_pch}_code INTERFACE "LINKER:--gc-sections")
  endforeach()
endif()

# Runs at the end of a directory that declared libraries.
function(_quor_libraries_reuse_pch)
  if(NOT QUOR_LIBRARY_PCH)
    return()
  endif()
  get_directory_property(dir_options COMPILE_OPTIONS)
  if(NOT "${dir_options}" STREQUAL "${QUOR_LIBRARY_PCH_DIR_OPTIONS}")
    return()
  endif()
  get_property(targets DIRECTORY PROPERTY QUOR_LIBRARY_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(options ${target} COMPILE_OPTIONS)
    get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
    get_target_property(sources ${target} SOURCES)
    set(cxx_only ON)
    foreach(src IN LISTS sources)
      if(NOT src MATCHES "\\.cc$")
        set(cxx_only OFF)
      endif()
    endforeach()
    if("${options}" STREQUAL "${dir_options}" AND NOT pic AND cxx_only)
      get_target_property(links ${target} LINK_LIBRARIES)
      get_target_property(with_json ${target} QUOR_PCH_WITH_JSON)
      target_link_libraries(${target} PRIVATE fmt::fmt)
      if(with_json OR "nlohmann_json::nlohmann_json" IN_LIST links)
        set(pch quor_library_json_pch)
      else()
        set(pch quor_library_pch)
      endif()
      target_precompile_headers(${target} REUSE_FROM ${pch})
      if(QUOR_LIBRARY_PCH_CODEGEN)
        target_link_libraries(${target} PUBLIC ${pch}_code)
      endif()
    endif()
  endforeach()
endfunction()

# quor_sanitizer_optimise(): the sanitizer tree compiles the current
# directory's code at -O1 instead of -O0, with the same sanitizers (the level
# their own documentation recommends). For the few directories whose code
# the tests run hardest: unoptimised, their standard-library templates (copies
# of vectors, variants and strings that -O1 inlines) cost tests many times
# the compile time that -O1 adds.
macro(quor_sanitizer_optimise)
  if(QUOR_SANITIZE)
    add_compile_options(-O1)
  endif()
endmacro()

# quor_sanitizer_optimise_sources(src...): the same for single sources of a
# library declared in the current directory, where the tests' time goes into
# a few small functions of one file (the segment key lookups that a commit's
# edge counts make for every edge: unoptimised, they were a third of the
# derive materialization test's processor time, 40 -> 27 s, for 2 s more
# compile time). Such a source leaves its unity batch and the precompiled
# header, which are compiled at -O0. Only for small files: a large one
# (engine_v2_stats.cc) costs more to compile at -O1 alone than it saves.
function(quor_sanitizer_optimise_sources)
  if(QUOR_SANITIZE)
    set_source_files_properties(${ARGN} PROPERTIES
      COMPILE_OPTIONS -O1 SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# quor_vendored_library(NAME SOURCES src... [INCLUDE dir...] [DEFINES def...])
# A static library of third-party or generated C (BLAKE3, parser grammars,
# translated modules). It is built the same way in every tree: moderately
# optimised, without debug information, warnings or sanitizer
# instrumentation, since it is not our code to check and it is large.
# INCLUDE directories are public and marked SYSTEM.
#
# With QUOR_VENDORED_FROM set to another build tree of the same sources (the
# test command points the sanitizer tree at the release tree), the library is
# not compiled again: its target links that tree's archive, which is built
# with the same flags there. The target keeps its name, include directories
# and dependencies, so nothing that links it changes.
set(QUOR_VENDORED_FROM "" CACHE PATH
    "Build tree whose vendored C archives this tree links instead of compiling them")
function(quor_vendored_library name)
  cmake_parse_arguments(V "" "" "SOURCES;INCLUDE;DEFINES" ${ARGN})
  if(QUOR_VENDORED_FROM)
    file(RELATIVE_PATH rel "${CMAKE_BINARY_DIR}" "${CMAKE_CURRENT_BINARY_DIR}")
    set(archive "${QUOR_VENDORED_FROM}/${rel}/lib${name}.a")
    if(NOT EXISTS "${archive}")
      message(FATAL_ERROR "${archive} is missing: build the tree ${QUOR_VENDORED_FROM} first, "
                          "or configure without QUOR_VENDORED_FROM")
    endif()
    # An empty archive of its own keeps the target an ordinary static library
    # for the calls that follow (PUBLIC and PRIVATE properties).
    add_library(${name} STATIC "${PROJECT_SOURCE_DIR}/cmake/empty.c")
    set_target_properties(${name} PROPERTIES COMPILE_OPTIONS "-w" UNITY_BUILD OFF)
    target_link_libraries(${name} PUBLIC "${archive}")
    if(V_INCLUDE)
      target_include_directories(${name} SYSTEM PUBLIC ${V_INCLUDE})
    endif()
    return()
  endif()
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
# tables only. The code under test keeps its tree's flags. (With GCC, the
# directory-wide options raise its garbage collection threshold, which
# unoptimised test batches gain from most.)
set(QUOR_TEST_COMPILE_OPTIONS -O0 -g1)

# In a GCC tree (the release tree), test code is compiled by clang-14 where
# it is installed: unoptimised, clang compiles a test batch in about a third
# less processor time than GCC (the derive tests' batch 40 -> 22 s, the
# storage tests' 30 -> 22 s), most of GCC's being code generation. The code
# under test, the libraries and programs, keeps GCC and its tree's flags:
# the tests link it as before (both compilers keep the same C++ ABI with
# libstdc++). Each test target gets cmake/test_compiler.sh as its compiler
# launcher, which puts clang in GCC's place; the tests' precompiled header
# is then a clang one. -DQUOR_TEST_CLANG=OFF compiles the tests with GCC.
option(QUOR_TEST_CLANG "In a GCC tree, compile the test code with clang-14" ON)
set(QUOR_TEST_LAUNCHER "")
if(QUOR_TEST_CLANG AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT QUOR_SANITIZE AND NOT QUOR_FUZZ)
  find_program(QUOR_TEST_CLANGXX NAMES clang++-14)
  if(QUOR_TEST_CLANGXX)
    set(QUOR_TEST_LAUNCHER "${CMAKE_CURRENT_LIST_DIR}/test_compiler.sh" "${QUOR_TEST_CLANGXX}"
        ${CMAKE_CXX_COMPILER_LAUNCHER} --)
  endif()
endif()

# quor_test_compiler(TARGET): TARGET holds test code (see QUOR_TEST_CLANG).
function(quor_test_compiler target)
  if(QUOR_TEST_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${QUOR_TEST_LAUNCHER}")
  endif()
endfunction()

# The most test sources compiled in one batch of a bundle (see
# _quor_bundle_tests below).
set(QUOR_TEST_BATCH_MAX 20)

# The main of the per-directory test bundles (see quor_test below).
add_library(quor_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/test_main.cc)
target_link_libraries(quor_test_main PUBLIC GTest::gtest)
target_compile_options(quor_test_main PRIVATE ${QUOR_TEST_COMPILE_OPTIONS})
quor_test_compiler(quor_test_main)

# Every test source parses GoogleTest, GoogleMock, nlohmann-json, fmt and the
# same standard headers before any code of its own. They are precompiled once
# per tree, with quor_test_main, and every test compiled with the plain test
# options reuses that header (a test bundle's batch compiles about a tenth
# faster, for one header compile per tree). A compiler finds the header
# invalid when the options differ, so a test with options of its own, or in a
# directory with options of its own, parses the headers itself. Its macros
# are fmt's and GoogleTest's, which every test has: a test may add
# definitions of its own, but none that these headers read.
option(QUOR_TEST_PCH "Compile the tests with one precompiled header of the common test headers" ON)
set(QUOR_TEST_PCH_OPTIONS "${QUOR_TEST_COMPILE_OPTIONS}")
get_directory_property(QUOR_TEST_PCH_DIR_OPTIONS DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_OPTIONS)
if(QUOR_TEST_PCH)
  target_link_libraries(quor_test_main PRIVATE GTest::gmock fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(quor_test_main PRIVATE ${CMAKE_CURRENT_LIST_DIR}/test_pch.h)
endif()

# With clang, the test header's own code is generated once per tree: the
# header is precompiled with -fmodules-codegen, so the inline functions and
# the template instantiations it holds (GoogleTest's, nlohmann-json's, fmt's,
# the standard library's) are compiled once from the precompiled header into
# one object, quor_test_pch_code, and every source that uses the header calls
# them there instead of generating its own copy (about a tenth of an
# unoptimised, instrumented test batch's compile time). The object is built
# with the test sources' own flags and linked into every test that reuses the
# header. GCC has no such mode: a GCC tree does this only when clang compiles
# its tests (QUOR_TEST_CLANG; there about a tenth of a test batch too).
set(QUOR_TEST_PCH_CODEGEN OFF)
if(QUOR_TEST_PCH AND (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR QUOR_TEST_LAUNCHER))
  set(QUOR_TEST_PCH_CODEGEN ON)
  target_compile_options(quor_test_main PRIVATE "SHELL:-Xclang -fmodules-codegen")
  # CMake names the header after the tree's compiler, whichever compiles it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(_quor_pch "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/quor_test_main.dir/cmake_pch.hxx.gch")
  else()
    set(_quor_pch "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/quor_test_main.dir/cmake_pch.hxx.pch")
  endif()
  set(_quor_pch_object "${CMAKE_CURRENT_BINARY_DIR}/quor_test_pch_code.o")
  # The object holds every inline function of the headers, also ones whose
  # callees no library defines (GoogleTest's char8_t printers, libstdc++'s
  # internal path helpers); no test calls them. Each function is a section
  # of its own and the tests' links drop the ones nothing references, so
  # that those callees are never needed.
  set(_quor_pch_link_options "LINKER:--gc-sections")
  # An archive: the tests link it through more than one path.
  set(_quor_pch_code "${CMAKE_CURRENT_BINARY_DIR}/libquor_test_pch_code.a")
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _quor_config)
  separate_arguments(_quor_pch_flags UNIX_COMMAND
    "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_quor_config}}")
  get_directory_property(_quor_pch_dir_options COMPILE_OPTIONS)
  # Compiled as the tests are: through their launcher where clang compiles
  # them in a GCC tree.
  add_custom_command(OUTPUT "${_quor_pch_code}"
    COMMAND ${QUOR_TEST_LAUNCHER} ${CMAKE_CXX_COMPILER} ${_quor_pch_flags} ${_quor_pch_dir_options}
            ${QUOR_TEST_COMPILE_OPTIONS} -ffunction-sections -fdata-sections
            -c "${_quor_pch}" -o "${_quor_pch_object}"
    COMMAND ${CMAKE_COMMAND} -E rm -f "${_quor_pch_code}"
    COMMAND ${CMAKE_AR} qc "${_quor_pch_code}" "${_quor_pch_object}"
    DEPENDS "${_quor_pch}"
    BYPRODUCTS "${_quor_pch_object}"
    COMMENT "Compiling the precompiled test header's code"
    VERBATIM)
  add_custom_target(quor_test_pch_code DEPENDS "${_quor_pch_code}")
  # The bundles' main is compiled with the header too; every link of a test
  # that reuses the header waits for the archive through this link item.
  target_link_libraries(quor_test_main PUBLIC "${_quor_pch_code}")
  target_link_options(quor_test_main PUBLIC ${_quor_pch_link_options})
endif()

# Links the test header's generated code into a target that reuses the header.
function(_quor_test_link_pch_code target)
  if(QUOR_TEST_PCH_CODEGEN)
    target_link_libraries(${target} PRIVATE "${_quor_pch_code}")
    target_link_options(${target} PRIVATE ${_quor_pch_link_options})
  endif()
endfunction()

# Lets a test target reuse the precompiled test header when its compile
# options are the plain test options of the top directory.
function(_quor_test_reuse_pch target)
  if(NOT QUOR_TEST_PCH)
    return()
  endif()
  get_directory_property(dir_options COMPILE_OPTIONS)
  get_target_property(options ${target} COMPILE_OPTIONS)
  if("${dir_options}" STREQUAL "${QUOR_TEST_PCH_DIR_OPTIONS}"
     AND "${options}" STREQUAL "${dir_options};${QUOR_TEST_PCH_OPTIONS}")
    target_precompile_headers(${target} REUSE_FROM quor_test_main)
    _quor_test_link_pch_code(${target})
  endif()
endfunction()

# Calls the function `fn` once at the end of the current directory, however
# often asked; the directory property `flag` records that it is queued.
macro(_quor_defer_once flag fn)
  get_property(_quor_deferred DIRECTORY PROPERTY ${flag})
  if(NOT _quor_deferred)
    set_property(DIRECTORY PROPERTY ${flag} ON)
    cmake_language(DEFER CALL ${fn})
  endif()
endmacro()

# quor_test(NAME SOURCES src... [DEPS target...] [LABELS label...]
#           [TIMEOUT s] [COST n] [STANDALONE])
# One GoogleTest program registered as one CTest test. COST orders the run:
# ctest starts tests of higher cost first, so give the slow ones (those that
# take several seconds) a cost near their seconds.
#
# Build cost: most of a test file's compile time is spent parsing the same
# headers (GoogleTest, the standard library, the module under test), and
# every test executable is one more link. So, at the end of each directory,
# the tests that need nothing of their own are compiled together into one
# executable, `<directory>_tests`, in unity batches, and each CTest test runs
# that executable limited to the tests defined in its own sources
# (--quor_test_sources, read by cmake/test_main.cc). A test stays a program of
# its own when it is marked STANDALONE, when it was given compile options of
# its own, or when one of its compile definitions names the same macro as an
# earlier member's with another value. The target NAME
# always exists and builds the test alone (useful while working on it), but
# only standalone ones are part of the default build.
function(quor_test name)
  cmake_parse_arguments(T "STANDALONE" "TIMEOUT;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest GTest::gtest_main
                        fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_options(${name} PRIVATE ${QUOR_TEST_COMPILE_OPTIONS})
  quor_test_compiler(${name})
  # Test files keep file-local helper names of their own; batching them
  # happens only in the bundles, which check for collisions as they compile.
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF
    QUOR_TEST_RUN_TARGET ${name}
    QUOR_TEST_RUN_ARG "--quor_test_sources=")
  add_test(NAME ${name} COMMAND $<TARGET_FILE:$<TARGET_PROPERTY:${name},QUOR_TEST_RUN_TARGET>>
           $<TARGET_PROPERTY:${name},QUOR_TEST_RUN_ARG>)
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
  # Options may still be added to the target after this call: whether it can
  # reuse the precompiled header is decided at the end of the directory.
  set_property(DIRECTORY APPEND PROPERTY QUOR_TEST_TARGETS ${name})
  _quor_defer_once(QUOR_TEST_PCH_DEFERRED _quor_tests_reuse_pch)
  if(T_STANDALONE OR NOT QUOR_TEST_BUNDLES)
    return()
  endif()
  set(rel_sources "")
  foreach(src IN LISTS T_SOURCES)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
    list(APPEND rel_sources "${rel}")
  endforeach()
  set_target_properties(${name} PROPERTIES QUOR_TEST_SOURCES "${rel_sources}")
  set_property(DIRECTORY APPEND PROPERTY QUOR_TEST_BUNDLE_CANDIDATES ${name})
  _quor_defer_once(QUOR_TEST_BUNDLE_DEFERRED _quor_bundle_tests)
endfunction()

# Runs at the end of a directory that declared tests.
function(_quor_tests_reuse_pch)
  get_property(targets DIRECTORY PROPERTY QUOR_TEST_TARGETS)
  foreach(target IN LISTS targets)
    _quor_test_reuse_pch(${target})
  endforeach()
endfunction()

# Runs at the end of a directory that declared tests: builds its bundle.
# A test joins when its compile options are the directory's own. Its compile
# definitions and extra include directories are given to the whole bundle, so
# a definition joins only when no earlier member defines the same name with
# another value (test definitions name a file or program for that one test,
# so they rarely meet).
function(_quor_bundle_tests)
  get_property(candidates DIRECTORY PROPERTY QUOR_TEST_BUNDLE_CANDIDATES)
  get_directory_property(dir_includes INCLUDE_DIRECTORIES)
  get_directory_property(dir_options COMPILE_OPTIONS)
  set(plain_options ${dir_options} ${QUOR_TEST_COMPILE_OPTIONS})
  set(members "")
  set(bundle_defs "")
  set(bundle_def_names "")
  set(bundle_includes "")
  foreach(test IN LISTS candidates)
    get_target_property(defs ${test} COMPILE_DEFINITIONS)
    get_target_property(includes ${test} INCLUDE_DIRECTORIES)
    get_target_property(options ${test} COMPILE_OPTIONS)
    if(NOT "${options}" STREQUAL "${plain_options}")
      continue()
    endif()
    if(NOT defs)
      set(defs "")
    endif()
    set(joins ON)
    foreach(def IN LISTS defs)
      string(REGEX REPLACE "=.*" "" def_name "${def}")
      list(FIND bundle_def_names "${def_name}" at)
      if(at GREATER -1)
        list(GET bundle_defs ${at} known)
        if(NOT "${known}" STREQUAL "${def}")
          set(joins OFF)
        endif()
      endif()
    endforeach()
    if(NOT joins)
      continue()
    endif()
    foreach(def IN LISTS defs)
      string(REGEX REPLACE "=.*" "" def_name "${def}")
      list(FIND bundle_def_names "${def_name}" at)
      if(at EQUAL -1)
        list(APPEND bundle_def_names "${def_name}")
        list(APPEND bundle_defs "${def}")
      endif()
    endforeach()
    if(includes)
      foreach(dir IN LISTS includes)
        if(NOT dir IN_LIST dir_includes)
          list(APPEND bundle_includes "${dir}")
        endif()
      endforeach()
    endif()
    list(APPEND members ${test})
  endforeach()
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()

  file(RELATIVE_PATH dir_rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "[^A-Za-z0-9]+" "_" bundle "${dir_rel}_tests")
  set(sources "")
  set(libraries "")
  set(dependencies "")
  foreach(test IN LISTS members)
    get_target_property(test_sources ${test} SOURCES)
    get_target_property(test_libraries ${test} LINK_LIBRARIES)
    get_target_property(test_dependencies ${test} MANUALLY_ADDED_DEPENDENCIES)
    list(APPEND sources ${test_sources})
    list(APPEND libraries ${test_libraries})
    if(test_dependencies)
      list(APPEND dependencies ${test_dependencies})
    endif()
    get_target_property(rel_sources ${test} QUOR_TEST_SOURCES)
    string(REPLACE ";" "," arg "${rel_sources}")
    set_target_properties(${test} PROPERTIES EXCLUDE_FROM_ALL ON
      QUOR_TEST_RUN_TARGET ${bundle}
      QUOR_TEST_RUN_ARG "--quor_test_sources=${arg}")
  endforeach()
  list(REMOVE_DUPLICATES sources)
  list(REMOVE_DUPLICATES libraries)
  list(REMOVE_ITEM libraries GTest::gtest_main)
  add_executable(${bundle} ${sources})
  target_link_libraries(${bundle} PRIVATE ${libraries} quor_test_main)
  target_compile_options(${bundle} PRIVATE ${QUOR_TEST_COMPILE_OPTIONS})
  quor_test_compiler(${bundle})
  if(bundle_defs)
    target_compile_definitions(${bundle} PRIVATE ${bundle_defs})
  endif()
  if(bundle_includes)
    list(REMOVE_DUPLICATES bundle_includes)
    target_include_directories(${bundle} PRIVATE ${bundle_includes})
  endif()
  # As few batches as hold at most QUOR_TEST_BATCH_MAX sources each, of
  # even size (33 sources: 17 and 16, not 8, 8, 8, 8 and 1): every batch
  # parses the headers and instantiates GoogleTest's and the module's
  # templates again, which is most of a batch's compile time.
  list(LENGTH sources source_count)
  math(EXPR batches "(${source_count} + ${QUOR_TEST_BATCH_MAX} - 1) / ${QUOR_TEST_BATCH_MAX}")
  math(EXPR batch_size "(${source_count} + ${batches} - 1) / ${batches}")
  set_target_properties(${bundle} PROPERTIES UNITY_BUILD ${QUOR_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE ${batch_size})
  _quor_test_reuse_pch(${bundle})
  if(dependencies)
    list(REMOVE_DUPLICATES dependencies)
    add_dependencies(${bundle} ${dependencies})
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
