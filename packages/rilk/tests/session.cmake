# The session object: set-up, receive path, send path, timers and statistics on an in-memory link.
tavro_test(rilk-session-test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/session_test.cpp
  DEPS rilk TIMEOUT 60)
target_include_directories(rilk-session-test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
