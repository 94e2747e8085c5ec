# Voice-note signal tests: the waveform summary and the time stretch (sox and numpy measure).
tavro_test(sylde_notes_signal_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/notes_signal_test.cpp
  DEPS sylde_notes base::testing TIMEOUT 180)
