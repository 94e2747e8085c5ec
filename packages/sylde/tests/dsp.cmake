# Tests of voice processing, the jitter buffer and the playback mixers.
tavro_test(sylde_processing_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/processing_test.cpp
  DEPS sylde_audio platform_apm::testing base::testing TIMEOUT 120)
tavro_test(sylde_jitter_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/jitter_test.cpp
  DEPS sylde_audio TIMEOUT 60)
tavro_test(sylde_mixer_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixer_test.cpp
  DEPS sylde_audio base::testing TIMEOUT 120)
