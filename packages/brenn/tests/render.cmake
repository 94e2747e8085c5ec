# SOFA loading, direction lookup and the binaural renderer: libraries, the
# built-in data set, tests and benchmarks.

pkg_check_modules(BRENN_KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
pkg_check_modules(BRENN_SOXR REQUIRED IMPORTED_TARGET soxr)
target_link_libraries(brenn PRIVATE PkgConfig::BRENN_KISSFFT PkgConfig::BRENN_SOXR)

# The built-in data set is assembled into the library with .incbin. Its
# digest goes into the generated source so that a changed file changes the
# source (and no compiler cache can hand out a stale object).
set(BRENN_HRTF_NAME hrtf_mit_kemar_48k.sofa)
set(BRENN_HRTF_FILE ${CMAKE_CURRENT_SOURCE_DIR}/data/${BRENN_HRTF_NAME})
file(SHA256 ${BRENN_HRTF_FILE} BRENN_HRTF_SHA256)
file(SIZE ${BRENN_HRTF_FILE} BRENN_HRTF_SIZE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BRENN_HRTF_FILE})
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/data/builtin_hrtf.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/builtin_hrtf.cpp @ONLY)
target_sources(brenn PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/builtin_hrtf.cpp)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/builtin_hrtf.cpp PROPERTIES
                            OBJECT_DEPENDS ${BRENN_HRTF_FILE})

tavro_test(brenn_render_tests
  SOURCES tests/render_test.cpp tests/kdtree_test.cpp tests/seats_test.cpp tests/log_capture.cpp
  DEPS brenn TIMEOUT 120)

tavro_test(brenn_sofa_tests
  SOURCES tests/sofa_test.cpp tests/log_capture.cpp
  DEPS brenn TIMEOUT 120)
if(TARGET brenn_sofa_tests)
  target_include_directories(brenn_sofa_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()

# libmysofa is the independent reader the tests and the load benchmark
# compare against; the library itself never links it.
if(TAVRO_TESTS OR TAVRO_BENCH)
  pkg_check_modules(BRENN_MYSOFA REQUIRED IMPORTED_TARGET libmysofa)
endif()
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/test-home)
tavro_test(brenn_hrtf_interop_tests
  SOURCES tests/hrtf_interop_test.cpp tests/log_capture.cpp
  DEPS brenn PkgConfig::BRENN_MYSOFA TIMEOUT 240
  ENV HOME=${CMAKE_CURRENT_BINARY_DIR}/test-home XDG_CACHE_HOME=${CMAKE_CURRENT_BINARY_DIR}/test-home/.cache
      PYTHONDONTWRITEBYTECODE=1)
if(TARGET brenn_hrtf_interop_tests)
  target_include_directories(brenn_hrtf_interop_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()

tavro_bench(brenn_hrtf_load SOURCES bench/brenn_hrtf_load.cpp DEPS brenn PkgConfig::BRENN_MYSOFA)
tavro_bench(brenn_render SOURCES bench/brenn_render.cpp DEPS brenn)
if(TARGET bench-brenn_hrtf_load)
  target_include_directories(bench-brenn_hrtf_load PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()
