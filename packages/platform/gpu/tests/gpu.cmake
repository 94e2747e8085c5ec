# The loader with lavapipe only; HOME and the cache folder are set by the tests themselves.
tavro_test(platform_gpu_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/video_encode_header_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lavapipe_test.cpp
  DEPS platform_gpu platform_gpu::testing
  TIMEOUT 120)
