# Opus handle tests: libopus through our handles, against opusenc/opusdec and sox.
tavro_test(vanto_opus_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/opus_test.cpp
  DEPS vanto base::testing PkgConfig::OPUS TIMEOUT 120)
