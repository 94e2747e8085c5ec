# On the real loader with lavapipe and the validation layer (any message fails a test).
tavro_test(gpu_video_lavapipe_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/errors_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lavapipe_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/converter_test.cpp
  DEPS gpu_video gpu gpu::testing gpu::fake base base::testing
  TIMEOUT 120)

# On the fake Vulkan driver (small frames, quick under the sanitizers).
tavro_test(gpu_video_fake_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fake_device_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/h264_encoder_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/h265_encoder_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/h264_decoder_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_device_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/converter_fake_test.cpp
  DEPS gpu_video gpu::fake base::testing
  TIMEOUT 300)
