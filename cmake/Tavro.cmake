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
endif()
# Also without tests: the testing libraries name GoogleTest, and benchmarks and test tools link
# them (defined in every tree, built only for their users).
find_package(GTest REQUIRED)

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
# (for example xvfb-run -a dbus-run-session --). The CTest test is added at the end of the
# folder, once the folder's CMake files have given the program all it needs (links, paths,
# dependencies): with TAVRO_TEST_BUNDLES the folder's programs are then linked into bundles
# and each test runs its own sources' tests in one (tavro_add_folder_tests).
function(tavro_test name)
  if(NOT TAVRO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV;WRAP" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  tavro_test_compile_settings(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_property(TARGET ${name} PROPERTY TAVRO_TEST_WRAP ${T_WRAP})
  set_property(TARGET ${name} PROPERTY TAVRO_TEST_LABELS ${T_LABELS})
  set_property(TARGET ${name} PROPERTY TAVRO_TEST_ENV ${T_ENV})
  set_property(TARGET ${name} PROPERTY TAVRO_TEST_TIMEOUT ${T_TIMEOUT})
  set_property(DIRECTORY APPEND PROPERTY TAVRO_FOLDER_TESTS ${name})
  get_property(deferred DIRECTORY PROPERTY TAVRO_FOLDER_TESTS_DEFERRED)
  if(NOT deferred)
    set_property(DIRECTORY PROPERTY TAVRO_FOLDER_TESTS_DEFERRED TRUE)
    cmake_language(DEFER CALL tavro_add_folder_tests)
  endif()
endfunction()

# The CTest test of a tavro_test program, run as <command...>.
function(tavro_register_test name)
  get_target_property(wrap ${name} TAVRO_TEST_WRAP)
  get_target_property(labels ${name} TAVRO_TEST_LABELS)
  get_target_property(env ${name} TAVRO_TEST_ENV)
  get_target_property(timeout ${name} TAVRO_TEST_TIMEOUT)
  foreach(var wrap labels env)
    if(NOT ${var})
      set(${var} "")
    endif()
  endforeach()
  add_test(NAME ${name} COMMAND ${wrap} ${ARGN} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  math(EXPR timeout "${timeout} * ${TAVRO_TEST_TIME_SCALE}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout})
  list(APPEND env "TAVRO_TEST_TIME_SCALE=${TAVRO_TEST_TIME_SCALE}")
  if(labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  endif()
  # GUI tests drive a real X server (each its own: xvfb-run -a moves on to the next display
  # when another server took the one it tried), a session bus and a web process: each counts
  # for two of the stage's processors.
  if("gui" IN_LIST labels)
    set_tests_properties(${name} PROPERTIES PROCESSORS 2)
  endif()
  tavro_test_cost(${name})
  # Tests keep leak detection; what the desktop libraries and the voice controller keep
  # until exit is suppressed (tests/lsan.supp).
  if(TAVRO_SANITIZE)
    list(APPEND env "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
    if(TAVRO_SYMBOLIZER)
      list(APPEND env "ASAN_SYMBOLIZER_PATH=${TAVRO_SYMBOLIZER}" "UBSAN_SYMBOLIZER_PATH=${TAVRO_SYMBOLIZER}")
    endif()
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
endfunction()

# Test bundles (TAVRO_TEST_BUNDLES, on with TAVRO_UNITY): the test programs of a folder are
# compiled and linked as one program, so that the headers and templates their sources share
# are compiled once per batch and the libraries linked once per bundle, not once per
# program. Each program's CTest test runs the bundle with --tavro_test=<program>, which runs
# the tests defined in that program's sources (cmake/test_bundle_main.cpp); the programs
# themselves are still targets, outside "all". A program joins a bundle when nothing of it
# would change the others' compile: its definitions agree with theirs by name, its options
# are theirs, and no header of its own include folders has the name of one in theirs.
# Programs with source properties of their own stay alone, and so do those whose sources
# register a GoogleTest environment or change the process at start-up (a namespace-scope
# initializer that changes the folder or the signals, say): in a bundle that would happen for
# every program. A start-up set-up that a program needs (a private home) is a
# tavro::testing::ProgramSetup, which the bundle runs only for that program's tests, and the
# bundle fails any run in which the environment changed before its main. Two
# programs of a bundle must not use one test suite name with different fixtures (GoogleTest
# fails such a run).
option(TAVRO_TEST_BUNDLES "Link the test programs of each folder into one program" ${TAVRO_UNITY})

# Writes <text> to <file> unless it holds it already (its time stamp, and so what depends on
# it, stays when nothing changed).
function(tavro_write_if_changed file text)
  file(WRITE ${file}.new "${text}")
  file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
  file(REMOVE ${file}.new)
endfunction()

# A unity batch <file> that includes <sources> by paths relative to it, so that two clones'
# batches are the same text and share the compiler cache; <what> heads it.
function(tavro_write_unity_batch file what sources)
  get_filename_component(batch_dir ${file} DIRECTORY)
  set(text "// Generated: ${what}.\n")
  foreach(path IN LISTS sources)
    file(RELATIVE_PATH relative ${batch_dir} ${path})
    string(APPEND text "#include \"${relative}\"\n")
  endforeach()
  tavro_write_if_changed(${file} "${text}")
endfunction()

# The relative names of the headers below <dir> (cached per folder).
function(tavro_folder_headers dir out)
  string(MAKE_C_IDENTIFIER "${dir}" key)
  get_property(known GLOBAL PROPERTY TAVRO_HEADERS_${key} SET)
  if(NOT known)
    file(GLOB_RECURSE headers RELATIVE ${dir} LIST_DIRECTORIES false
         ${dir}/*.hpp ${dir}/*.h ${dir}/*.hh ${dir}/*.inc)
    set_property(GLOBAL PROPERTY TAVRO_HEADERS_${key} "${headers}")
  endif()
  get_property(headers GLOBAL PROPERTY TAVRO_HEADERS_${key})
  set(${out} "${headers}" PARENT_SCOPE)
endfunction()

# Whether the program <test> may be compiled and linked with the programs before it in a bundle:
# sets <out> to TRUE or to the reason it may not (for a bundle of <members>, empty for the first).
function(tavro_test_bundle_fits test members out)
  get_target_property(sources ${test} SOURCES)
  get_target_property(source_dir ${test} SOURCE_DIR)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$" OR source MATCHES "\\$<")
      set(${out} "source ${source} is not a plain C++ file" PARENT_SCOPE)
      return()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} NORMALIZE inside)
    if(NOT inside)
      set(${out} "source ${source} lies outside the source tree" PARENT_SCOPE)
      return()
    endif()
    foreach(property GENERATED SKIP_UNITY_BUILD_INCLUSION COMPILE_DEFINITIONS COMPILE_OPTIONS
                     COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${path} ${property})
      if(value)
        set(${out} "source ${source} has ${property} of its own" PARENT_SCOPE)
        return()
      endif()
    endforeach()
    # What runs before the tests of any program: a GoogleTest environment, and a
    # namespace-scope initializer in a source that changes the process (its folder, signals,
    # mask or locale; the bundle's main itself refuses a changed environment).
    file(STRINGS ${path} lines REGEX "AddGlobalTestEnvironment")
    if(lines)
      set(${out} "source ${source} registers a test environment" PARENT_SCOPE)
      return()
    endif()
    file(STRINGS ${path} starts REGEX "^[A-Za-z[].* = [A-Za-z_:]+\\(")
    file(STRINGS ${path} effects REGEX "(chdir|sigaction|signal|umask|setlocale)\\(")
    if(starts AND effects)
      set(${out} "source ${source} changes the process at start-up" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  if(NOT members)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  list(GET members 0 first)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS PRECOMPILE_HEADERS_REUSE_FROM)
    get_property(mine TARGET ${test} PROPERTY ${property})
    get_property(theirs TARGET ${first} PROPERTY ${property})
    if(NOT "${mine}" STREQUAL "${theirs}")
      set(${out} "its ${property} differ" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  get_target_property(definitions ${test} COMPILE_DEFINITIONS)
  get_target_property(includes ${test} INCLUDE_DIRECTORIES)
  foreach(var definitions includes)
    if(NOT ${var})
      set(${var} "")
    endif()
  endforeach()
  foreach(member IN LISTS members)
    get_target_property(theirs ${member} COMPILE_DEFINITIONS)
    if(theirs)
      foreach(definition IN LISTS definitions)
        string(REGEX REPLACE "=.*" "" def_name "${definition}")
        foreach(other IN LISTS theirs)
          string(REGEX REPLACE "=.*" "" other_name "${other}")
          if(def_name STREQUAL other_name AND NOT definition STREQUAL other)
            set(${out} "${def_name} is defined otherwise in ${member}" PARENT_SCOPE)
            return()
          endif()
        endforeach()
      endforeach()
    endif()
    get_target_property(their_includes ${member} INCLUDE_DIRECTORIES)
    if(NOT their_includes)
      set(their_includes "")
    endif()
    foreach(dir IN LISTS includes)
      if(dir IN_LIST their_includes OR dir MATCHES "\\$<")
        continue()
      endif()
      tavro_folder_headers(${dir} mine)
      foreach(their_dir IN LISTS their_includes)
        if(their_dir IN_LIST includes OR their_dir MATCHES "\\$<")
          continue()
        endif()
        tavro_folder_headers(${their_dir} theirs)
        foreach(header IN LISTS mine)
          if(header IN_LIST theirs)
            set(${out} "${header} is in ${dir} and in ${their_dir} (${member})" PARENT_SCOPE)
            return()
          endif()
        endforeach()
      endforeach()
    endforeach()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# The bundle <bundle> of the programs <members> (two or more; see TAVRO_TEST_BUNDLES).
function(tavro_make_test_bundle bundle members)
  set(sources "")
  set(links "")
  set(definitions "")
  set(includes "")
  set(dependencies "")
  set(table "")
  foreach(member IN LISTS members)
    get_target_property(source_dir ${member} SOURCE_DIR)
    get_target_property(member_sources ${member} SOURCES)
    set(relatives "")
    foreach(source IN LISTS member_sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      list(APPEND sources ${path})
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${path})
      list(APPEND relatives ${relative})
    endforeach()
    list(JOIN relatives "," relatives)
    string(APPEND table "${member}=${relatives}\\n")
    foreach(pair "LINK_LIBRARIES;links" "COMPILE_DEFINITIONS;definitions"
                 "INCLUDE_DIRECTORIES;includes" "MANUALLY_ADDED_DEPENDENCIES;dependencies")
      list(GET pair 0 property)
      list(GET pair 1 var)
      get_target_property(values ${member} ${property})
      if(values)
        list(APPEND ${var} ${values})
      endif()
    endforeach()
    set_target_properties(${member} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endforeach()
  foreach(var sources links definitions includes dependencies)
    list(REMOVE_DUPLICATES ${var})
  endforeach()
  list(REMOVE_ITEM links GTest::gtest_main)
  # The programs and their sources, for the bundle's main.
  set(table_file ${CMAKE_BINARY_DIR}/test-bundles/${bundle}.cpp)
  tavro_write_if_changed(${table_file} "// Generated: the test programs of ${bundle} and their sources.
extern \"C\" const char tavro_test_bundle_programs[];
extern \"C\" const char tavro_test_bundle_programs[] = \"${table}\";
")
  # The unity build batches a bundle's sources by scripts/unity_batches.py: test files are
  # written as units of their own, and their helpers share names (a Harness, a spec()), so a
  # batch holds only files that declare no name in common.
  if(TAVRO_UNITY)
    execute_process(COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/scripts/unity_batches.py
                            --size 8 ${sources}
                    OUTPUT_VARIABLE lines RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "scripts/unity_batches.py failed for ${bundle}")
    endif()
    string(STRIP "${lines}" lines)
    string(REPLACE "\n" ";" lines "${lines}")
    set(batch_dir ${CMAKE_BINARY_DIR}/unity/${bundle})
    set(batches "")
    set(index 0)
    foreach(line IN LISTS lines)
      separate_arguments(batch UNIX_COMMAND "${line}")
      set(file ${batch_dir}/batch_${index}.cpp)
      tavro_write_unity_batch(${file}
        "sources of ${bundle} that declare no name in common, as one unit" "${batch}")
      list(APPEND batches ${file})
      math(EXPR index "${index} + 1")
    endforeach()
    set(sources ${batches})
    # tavro_unity_batches leaves them as they are.
    set_source_files_properties(${batches} ${table_file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  add_executable(${bundle} ${sources} ${table_file})
  list(GET members 0 first)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(value ${first} ${property})
    if(value)
      set_property(TARGET ${bundle} PROPERTY ${property} ${value})
    endif()
  endforeach()
  if(TAVRO_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # With a batch's inlining g++ 12 takes more std::variant and std::expected members for
    # uninitialized, the warning that the test files concerned already turn off for themselves.
    target_compile_options(${bundle} PRIVATE -Wno-maybe-uninitialized)
  endif()
  target_link_libraries(${bundle} PRIVATE ${links} tavro_test_bundle_main)
  target_compile_definitions(${bundle} PRIVATE ${definitions})
  target_include_directories(${bundle} PRIVATE ${includes})
  if(dependencies)
    add_dependencies(${bundle} ${dependencies})
  endif()
  set_target_properties(${bundle} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endfunction()

# Adds the CTest tests of the folder's tavro_test programs (deferred to the folder's end),
# in bundles where TAVRO_TEST_BUNDLES asks for them.
function(tavro_add_folder_tests)
  get_property(tests DIRECTORY PROPERTY TAVRO_FOLDER_TESTS)
  set(candidates "")
  foreach(test IN LISTS tests)
    get_target_property(labels ${test} TAVRO_TEST_LABELS)
    # The thread-sanitizer tree builds only the tests labelled "tsan".
    if(TAVRO_TSAN AND NOT "tsan" IN_LIST labels)
      tavro_register_test(${test} $<TARGET_FILE:${test}>)
      continue()
    endif()
    if(TAVRO_TEST_BUNDLES)
      tavro_test_bundle_fits(${test} "" fits)
      if(fits STREQUAL "TRUE")
        list(APPEND candidates ${test})
        continue()
      endif()
    endif()
    tavro_register_test(${test} $<TARGET_FILE:${test}>)
    if(TAVRO_TSAN)
      add_dependencies(tsan-tests ${test})
    endif()
  endforeach()
  # Each candidate joins the first bundle it fits.
  set(count 0)
  foreach(test IN LISTS candidates)
    set(placed FALSE)
    if(count GREATER 0)
      math(EXPR last "${count} - 1")
      foreach(i RANGE ${last})
        tavro_test_bundle_fits(${test} "${bundle_${i}}" fits)
        if(fits STREQUAL "TRUE")
          list(APPEND bundle_${i} ${test})
          set(placed TRUE)
          break()
        endif()
      endforeach()
    endif()
    if(NOT placed)
      set(bundle_${count} ${test})
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "^packages/" "" folder "${folder}")
  string(MAKE_C_IDENTIFIER "${folder}" folder)
  string(REPLACE "_" "-" folder "${folder}")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      list(LENGTH bundle_${i} size)
      if(size LESS 2)
        tavro_register_test(${bundle_${i}} $<TARGET_FILE:${bundle_${i}}>)
        set(program ${bundle_${i}})
      else()
        set(program test-bundle-${folder})
        if(i GREATER 0)
          math(EXPR number "${i} + 1")
          set(program ${program}-${number})
        endif()
        tavro_make_test_bundle(${program} "${bundle_${i}}")
        foreach(test IN LISTS bundle_${i})
          tavro_register_test(${test} $<TARGET_FILE:${program}> --tavro_test=${test})
        endforeach()
      endif()
      if(TAVRO_TSAN)
        add_dependencies(tsan-tests ${program})
      endif()
    endforeach()
  endif()
endfunction()

# The main of every bundle: GoogleTest's, choosing the tests of one program.
if(TAVRO_TESTS)
  add_library(tavro_test_bundle_main OBJECT EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/test_bundle_main.cpp)
  target_link_libraries(tavro_test_bundle_main PUBLIC GTest::gtest)
endif()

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
      set(file ${batch_dir}/batch_${index}.cpp)
      tavro_write_unity_batch(${file} "sources of ${target} compiled as one unit" "${batch}")
      list(APPEND kept ${file})
    endforeach()
    set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  endforeach()
endfunction()
