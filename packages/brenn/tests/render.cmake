# Tests of SOFA loading, direction lookup and the binaural renderer.
tavro_test(brenn_render_tests
  SOURCES tests/render_test.cpp tests/kdtree_test.cpp tests/seats_test.cpp
  DEPS brenn TIMEOUT 120)

tavro_test(brenn_sofa_tests
  SOURCES tests/sofa_test.cpp
  DEPS brenn base::testing TIMEOUT 120)
if(TARGET brenn_sofa_tests)
  target_include_directories(brenn_sofa_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()

# libmysofa is the independent reader the tests compare against; the library
# itself never links it.
if(TAVRO_TESTS)
  pkg_check_modules(BRENN_MYSOFA REQUIRED IMPORTED_TARGET libmysofa)
endif()
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/test-home)
tavro_test(brenn_hrtf_interop_tests
  SOURCES tests/hrtf_interop_test.cpp
  DEPS brenn base::testing PkgConfig::BRENN_MYSOFA TIMEOUT 240
  ENV HOME=${CMAKE_CURRENT_BINARY_DIR}/test-home XDG_CACHE_HOME=${CMAKE_CURRENT_BINARY_DIR}/test-home/.cache
      PYTHONDONTWRITEBYTECODE=1)
if(TARGET brenn_hrtf_interop_tests)
  target_include_directories(brenn_hrtf_interop_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()
