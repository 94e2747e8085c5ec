tavro_test(platform_audio_alsa_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/alsa_test.cpp
  DEPS platform_audio base::testing TIMEOUT 60)
