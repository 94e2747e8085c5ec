# The loader with lavapipe only; HOME and the cache folder are set by the tests themselves.
tavro_test(gpu_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/video_encode_header_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lavapipe_test.cpp
  DEPS gpu gpu::testing
  TIMEOUT 120)
