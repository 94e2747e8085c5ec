# Tests of the signaling connection: the envelope and payload records (pure).
tavro_test(sylde_signaling_records_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/signaling_records_test.cpp
  DEPS sylde_signaling base::testing TIMEOUT 60)
