# Tests of the voice controller's operations on a call.
tavro_test(sylde_rebuild_playback SOURCES ${CMAKE_CURRENT_LIST_DIR}/rebuild_test.cpp
  DEPS sylde PkgConfig::SYLDE_OPUS LABELS tsan TIMEOUT 120)
