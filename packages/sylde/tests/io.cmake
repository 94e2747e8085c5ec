# Tests and benchmarks of the audio device, buffering, capture and playback code.
tavro_test(sylde_io_units SOURCES ${CMAKE_CURRENT_LIST_DIR}/io_units_test.cpp
  DEPS sylde TIMEOUT 120)
tavro_test(sylde_sample_ring SOURCES ${CMAKE_CURRENT_LIST_DIR}/ring_test.cpp
  DEPS sylde LABELS tsan TIMEOUT 60)
tavro_test(sylde_capture SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp
  DEPS sylde PkgConfig::SYLDE_OPUS LABELS tsan TIMEOUT 120)
tavro_test(sylde_playback SOURCES ${CMAKE_CURRENT_LIST_DIR}/playback_test.cpp
  DEPS sylde PkgConfig::SYLDE_OPUS LABELS tsan TIMEOUT 120)
tavro_bench(sylde_audio_path SOURCES ${CMAKE_SOURCE_DIR}/bench/sylde_audio_path.cpp
  DEPS sylde PkgConfig::SYLDE_OPUS)
