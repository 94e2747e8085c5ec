# Tests of the voice controller's operations on a call.
tavro_test(sylde_rebuild_playback_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/rebuild_test.cpp
  DEPS sylde_call platform_audio::testing vanto::testing base::testing LABELS tsan TIMEOUT 120)
