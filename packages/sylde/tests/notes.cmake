# Voice-note signal tests: the waveform summary and the time stretch (sox and numpy measure).
tavro_test(sylde_notes_signal_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/notes_signal_test.cpp
  DEPS sylde_notes base::testing TIMEOUT 180)
# The note recorder's thread on fake and real ALSA devices; notes checked by opusinfo,
# oggz-validate and opusdec.
tavro_test(sylde_notes_recorder_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/recorder_test.cpp
  DEPS sylde_notes platform_audio::testing base::testing LABELS tsan TIMEOUT 300)
# The note player's thread on fake and real ALSA devices (notes from opusenc, sox measures).
tavro_test(sylde_notes_player_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/player_test.cpp
  DEPS sylde_notes platform_audio::testing base::testing LABELS tsan TIMEOUT 300)
