# Voice-note file tests: our writer and reader against opusinfo, oggz-validate, opusdec and
# files made by opusenc.
tavro_test(vanto_ogg_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/ogg_test.cpp
  DEPS vanto vanto::testing base::testing TIMEOUT 120)
