# Tests of the audio device, buffering, capture and playback code (with the call's report
# callables where they check what reaches the controller).
pkg_check_modules(SYLDE_OPUS REQUIRED IMPORTED_TARGET opus)  # the capture test reads encoder settings
tavro_test(sylde_io_units_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/io_units_test.cpp
  DEPS sylde_audio sylde_call platform_audio::testing base::testing TIMEOUT 120)
tavro_test(sylde_sample_ring_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/ring_test.cpp
  DEPS sylde_audio LABELS tsan TIMEOUT 60)
tavro_test(sylde_capture_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp
  DEPS sylde_audio sylde_call platform_audio::testing vanto::testing base::testing PkgConfig::SYLDE_OPUS
  LABELS tsan TIMEOUT 120)
tavro_test(sylde_playback_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/playback_test.cpp
  DEPS sylde_audio sylde_call sylde::testing platform_audio::testing vanto::testing base::testing LABELS tsan TIMEOUT 120)
tavro_test(sylde_echo_path_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/echo_path_test.cpp
  DEPS sylde_audio sylde_call platform_audio::testing vanto::testing base::testing LABELS tsan TIMEOUT 300)
tavro_test(sylde_audio_handoff_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/handoff_test.cpp
  DEPS sylde_audio sylde_call platform_audio::testing base::testing LABELS tsan TIMEOUT 120)
