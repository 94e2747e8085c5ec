# Project-wide build settings and the helpers every package uses.

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

option(TAVRO_WERROR "Treat warnings as errors" OFF)
option(TAVRO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TAVRO_TSAN "Build with ThreadSanitizer" OFF)
option(TAVRO_FUZZ "Build the libFuzzer targets (clang, with TAVRO_SANITIZE)" OFF)
option(TAVRO_TESTS "Build the tests" ON)
option(TAVRO_BENCH "Build the benchmarks" ON)
# Unity build: each target's sources compiled up to 8 to a unit, so that the headers they share
# are parsed once. CI turns it on for its cold builds; without it, touching one source
# recompiles that source alone.
option(TAVRO_UNITY "Compile each target's sources in batches of 8 (unity build)" OFF)
if(TAVRO_UNITY)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ takes the sources a batch includes for headers and warns of their internal types;
    # and with a batch's inlining it takes more of Asio's coroutine frames for mismatched
    # new and delete (the warning some sources already turn off; ASan checks the pairs).
    add_compile_options(-Wno-subobject-linkage -Wno-mismatched-new-delete)
  endif()
endif()
# Stretches every test's CTest time-out and, through the environment variable of the same
# name, every deadline the tests wait on (base/testing/time_scale.hpp): one factor for a slow
# or crowded machine.
set(TAVRO_TEST_TIME_SCALE 1 CACHE STRING "Factor on test time-outs and deadlines (1..100)")

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra -Wpedantic -ffp-contract=off)
# Linked programs keep their debug info compressed: the test binaries are most of a tree's size.
add_link_options(-Wl,--compress-debug-sections=zlib)
# mold links the large test and benchmark programs in a fraction of ld's time.
find_program(TAVRO_MOLD mold)
if(TAVRO_MOLD)
  add_link_options(-fuse-ld=mold)
endif()
if(TAVRO_WERROR)
  add_compile_options(-Werror)
endif()

if(TAVRO_SANITIZE)
  # Undefined behaviour ends the program like a crash (a fuzzer keeps the input).
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # clang's runtime looks for llvm-symbolizer only beside its own compiler; without it the
  # reports have no function names and the suppressions by function name match nothing.
  find_program(TAVRO_SYMBOLIZER NAMES llvm-symbolizer-19 llvm-symbolizer
               PATHS /usr/lib/llvm-19/bin NO_DEFAULT_PATH)
  find_program(TAVRO_SYMBOLIZER NAMES llvm-symbolizer-19 llvm-symbolizer)
endif()
if(TAVRO_TSAN)
  # -Wno-tsan: Asio's fences are fine for ThreadSanitizer's purposes here.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
  # Only the tests labelled "tsan" (the lock-free and queue code) are built in this tree.
  add_custom_target(tsan-tests)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Boost 1.74 only detects coroutines for clang with libc++; ours is libstdc++ 12.
  add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT BOOST_ASIO_HAS_STD_COROUTINE)
  # libstdc++ 12's stable_sort uses get_temporary_buffer, which clang 19 reports as deprecated.
  add_compile_options(-Wno-deprecated-declarations)
endif()
if(TAVRO_FUZZ)
  # The fuzz targets share the sanitizer tree (the asan preset): every library carries
  # libFuzzer's coverage instrumentation, which the test programs, linked without libFuzzer,
  # leave to the sanitizer runtime's empty hooks.
  add_compile_options(-fsanitize=fuzzer-no-link)
  # `cmake --build build-asan --target fuzz-targets` builds only the fuzz targets.
  add_custom_target(fuzz-targets)
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

if(TAVRO_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
endif()

# tavro_package(<name> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# One static library per package with its include/ folder public.
function(tavro_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(P_SOURCES)
    add_library(${name} STATIC ${P_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()
endfunction()

# tavro_tree_paths(<target> <NAME> <path> [<NAME> <path> ...])
# Defines each NAME as the text of a path of the source or build tree (a plain path or a
# generator expression such as $<TARGET_FILE:tool>), written relative to the source root;
# the code reads it through tavro::testing::tree_path(NAME). An absolute path in a compile
# command would give every clone of the tree its own compiler cache entries.
function(tavro_tree_paths target)
  set(definitions "")
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest name path)
    if(path MATCHES "^\\$<")
      set(relative "$<PATH:RELATIVE_PATH,${path},${PROJECT_SOURCE_DIR}>")
    else()
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${path})
    endif()
    list(APPEND definitions "${name}=\"${relative}\"")
  endwhile()
  target_compile_definitions(${target} PRIVATE ${definitions})
  target_link_libraries(${target} PRIVATE base::testing)
endfunction()

# tavro_testing(<package> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# The test support of a package (fakes, fixtures, shared test helpers): the library
# <package>_testing, used as <package>::testing, from the package's testing/ folder
# (testing/include public, testing/src private). Only tests, benchmarks, fuzz targets
# and test tools link it, so nothing of it reaches the program; it is built only for them.
function(tavro_testing package)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(name ${package}_testing)
  if(P_SOURCES)
    add_library(${name} STATIC EXCLUDE_FROM_ALL ${P_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/testing/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/testing/src)
    target_link_libraries(${name} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/testing/include)
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()
  add_library(${package}::testing ALIAS ${name})
endfunction()

# What test programs compile with: in the clang tree the test framework, JSON and the common
# standard headers come precompiled, once per tree (tavro_test_pch); the test sources are
# built at -O1 in the optimised tree and at -O0 in the clang sanitizer tree (the code under
# test keeps the tree's level), since code generation is most of a test file's compile time
# (clang with the sanitizers: 35-65 % less at -O0; g++ gains nothing below -O1).
set(TAVRO_TEST_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstdlib> <cstring>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream>
  <string> <string_view> <thread> <vector>
  <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>)
option(TAVRO_TEST_PCH "Precompile the common headers of the tests (clang)" ON)
function(tavro_test_compile_settings name)
  set(test_opt "")
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    set(test_opt -O1)
  elseif(TAVRO_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(test_opt -O0)
  endif()
  target_compile_options(${name} PRIVATE ${test_opt})
  # Only clang gains from it: 16 test units took 110 s of CPU with the header and 169 s
  # without, while g++ 12 took 215 s with it and 150 s without (its 140 MB header costs
  # more to load than the parse it saves; 110 MB without GoogleMock and JSON, no better).
  if(NOT TAVRO_TEST_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  # Threads libraries' pkg-config flags define _REENTRANT (a no-op for glibc); every test
  # defines it, so that the header stays valid for all of them.
  target_compile_definitions(${name} PRIVATE _REENTRANT)
  # clang also records -pthread (GTK's pkg-config flags) in the header: all compile with it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${name} PRIVATE -pthread)
  endif()
  if(NOT TARGET tavro_test_pch)
    add_library(tavro_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
    # The same code model as the test programs that reuse it, and only the definitions they all
    # have: a macro defined here must be defined for each of them.
    target_link_libraries(tavro_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
    target_compile_definitions(tavro_test_pch PRIVATE _REENTRANT)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # Without a time stamp in the header the compiler cache can keep it, and the objects
      # built against it match in every clone.
      target_compile_options(tavro_test_pch PRIVATE -pthread -Xclang -fno-pch-timestamp)
    endif()
    set_target_properties(tavro_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(tavro_test_pch PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE} ${test_opt})
    target_precompile_headers(tavro_test_pch PRIVATE ${TAVRO_TEST_PCH_HEADERS})
    tavro_test_pch_sum()
  endif()
  target_precompile_headers(${name} REUSE_FROM tavro_test_pch)
  if(TARGET tavro_test_pch_sum)
    add_dependencies(${name} tavro_test_pch_sum)
  endif()
endfunction()

# clang writes the tree's folder into the precompiled header, so its users would miss the
# compiler cache in every other clone. The Makefile has ccache hash the header's `.sum`
# instead (pch_external_checksum), which scripts/pch_sum.py derives from what the header is
# built from, without the folder; every test is built after it.
# Its users name it with the driver's -include-pch, whose path ccache writes relative to the
# tree (CMake's -Xclang form passes the absolute path into the key).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include-pch <PCH_FILE>)
endif()
function(tavro_test_pch_sum)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_target_property(dir tavro_test_pch BINARY_DIR)
  set(pch ${dir}/CMakeFiles/tavro_test_pch.dir/cmake_pch.hxx.pch)
  add_custom_command(OUTPUT ${pch}.sum
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/pch_sum.py
            ${CMAKE_BINARY_DIR}/compile_commands.json ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp
            ${pch}.sum ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}
    DEPENDS tavro_test_pch ${pch} ${PROJECT_SOURCE_DIR}/scripts/pch_sum.py
    COMMENT "Checksum of the tests' precompiled header" VERBATIM)
  add_custom_target(tavro_test_pch_sum DEPENDS ${pch}.sum)
endfunction()

# CTest starts the costliest tests first, but a new tree has no timings of its own and would
# start them in the order they were added, the longest last. cmake/test_costs.txt gives each
# test's whole seconds measured in the optimised and the sanitizer tree (scripts/test_costs.py
# writes it from two runs); a test not listed costs nothing.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/test_costs.txt tavro_cost_lines REGEX "^[A-Za-z0-9_]+ ")
foreach(line IN LISTS tavro_cost_lines)
  string(REGEX MATCH "^([A-Za-z0-9_]+) +([0-9]+) +([0-9]+)$" matched "${line}")
  if(NOT matched)
    message(FATAL_ERROR "cmake/test_costs.txt: bad line \"${line}\"")
  endif()
  if(TAVRO_SANITIZE OR TAVRO_TSAN)
    set(TAVRO_TEST_COST_${CMAKE_MATCH_1} ${CMAKE_MATCH_3})
  else()
    set(TAVRO_TEST_COST_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  endif()
endforeach()
function(tavro_test_cost name)
  set(cost 0)
  if(DEFINED TAVRO_TEST_COST_${name})
    set(cost ${TAVRO_TEST_COST_${name}})
  endif()
  set_tests_properties(${name} PROPERTIES COST ${cost})
endfunction()

# tavro_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [ENV ...] [WRAP ...] [TIMEOUT s])
# One GoogleTest executable registered as one CTest test. WRAP prefixes the command
# (for example xvfb-run -a dbus-run-session --).
function(tavro_test name)
  if(NOT TAVRO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV;WRAP" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  tavro_test_compile_settings(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${T_WRAP} $<TARGET_FILE:${name}>
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${TAVRO_TEST_TIME_SCALE}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  list(APPEND T_ENV "TAVRO_TEST_TIME_SCALE=${TAVRO_TEST_TIME_SCALE}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    if(TAVRO_TSAN AND "tsan" IN_LIST T_LABELS)
      add_dependencies(tsan-tests ${name})
    endif()
  endif()
  # GUI tests drive a real X server (each its own: xvfb-run -a moves on to the next display
  # when another server took the one it tried), a session bus and a web process: each counts
  # for two of the stage's processors.
  if("gui" IN_LIST T_LABELS)
    set_tests_properties(${name} PROPERTIES PROCESSORS 2)
  endif()
  tavro_test_cost(${name})
  # Tests keep leak detection; what the desktop libraries and the voice controller keep
  # until exit is suppressed (tests/lsan.supp).
  if(TAVRO_SANITIZE)
    list(APPEND T_ENV "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
    if(TAVRO_SYMBOLIZER)
      list(APPEND T_ENV "ASAN_SYMBOLIZER_PATH=${TAVRO_SYMBOLIZER}" "UBSAN_SYMBOLIZER_PATH=${TAVRO_SYMBOLIZER}")
    endif()
  endif()
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

# tavro_script_test(<name> COMMAND ... [ENV ...] [LABELS ...] [TIMEOUT s])
# A test that is a script (Python peers, shell), run from the current binary folder, with the
# time-out and deadline scale of tavro_test.
function(tavro_script_test name)
  if(NOT TAVRO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND;ENV;LABELS" ${ARGN})
  add_test(NAME ${name} COMMAND ${T_COMMAND} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${TAVRO_TEST_TIME_SCALE}")
  list(APPEND T_ENV "TAVRO_TEST_TIME_SCALE=${TAVRO_TEST_TIME_SCALE}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  tavro_test_cost(${name})
endfunction()

# tavro_bench(<name> SOURCES ... [DEPS ...]) -> build/bin/bench-<name>
function(tavro_bench name)
  if(NOT TAVRO_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench-${name} ${B_SOURCES})
  target_link_libraries(bench-${name} PRIVATE ${B_DEPS})
endfunction()

# tavro_fuzz(<name> SOURCES ... [DEPS ...]) -> fuzz-<name>, only with TAVRO_FUZZ (build-asan)
function(tavro_fuzz name)
  if(NOT TAVRO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz-${name} ${F_SOURCES})
  target_link_libraries(fuzz-${name} PRIVATE ${F_DEPS})
  target_link_options(fuzz-${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz-targets fuzz-${name})
endfunction()

# The unity build (TAVRO_UNITY), applied once every target exists: each target's C++ sources
# are replaced by batches of up to 8, which include them by paths relative to the batch, so
# that the batches of two clones are the same text and share the compiler cache (CMake's own
# unity sources include them by absolute path). Sources with properties of their own
# (definitions, options, SKIP_UNITY_BUILD_INCLUSION) and generated ones stay on their own.
function(tavro_unity_batches)
  if(NOT TAVRO_UNITY)
    return()
  endif()
  set(dirs ${PROJECT_SOURCE_DIR})
  set(targets "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(dir_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${dir_targets})
  endwhile()
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$"
       OR target STREQUAL "tavro_test_pch")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(kept "")
    set(batched "")
    foreach(source IN LISTS sources)
      set(alone TRUE)
      if(source MATCHES "\\.cpp$" AND NOT source MATCHES "\\$<")
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
        set(alone FALSE)
        foreach(property GENERATED SKIP_UNITY_BUILD_INCLUSION COMPILE_DEFINITIONS COMPILE_OPTIONS
                         COMPILE_FLAGS INCLUDE_DIRECTORIES)
          get_source_file_property(value ${path} DIRECTORY ${source_dir} ${property})
          if(value)
            set(alone TRUE)
          endif()
        endforeach()
      endif()
      if(alone)
        list(APPEND kept ${source})
      else()
        list(APPEND batched ${path})
      endif()
    endforeach()
    list(LENGTH batched count)
    if(count LESS 2)
      continue()
    endif()
    set(batch_dir ${CMAKE_BINARY_DIR}/unity/${target})
    math(EXPR last "${count} - 1")
    foreach(start RANGE 0 ${last} 8)
      list(SUBLIST batched ${start} 8 batch)
      math(EXPR index "${start} / 8")
      set(text "// Generated: sources of ${target} compiled as one unit.\n")
      foreach(path IN LISTS batch)
        file(RELATIVE_PATH relative ${batch_dir} ${path})
        string(APPEND text "#include \"${relative}\"\n")
      endforeach()
      set(file ${batch_dir}/batch_${index}.cpp)
      file(WRITE ${file}.new "${text}")
      file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
      file(REMOVE ${file}.new)
      list(APPEND kept ${file})
    endforeach()
    set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  endforeach()
endfunction()
