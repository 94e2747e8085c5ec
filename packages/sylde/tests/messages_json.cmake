# Tests of the JSON forms of the voice events and the state snapshot.
tavro_test(sylde_messages_json_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/messages_json_test.cpp
  DEPS sylde_core TIMEOUT 60)
