# The session object: set-up, receive path, send path, timers and statistics on an in-memory link.
tavro_test(rilk_session_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/session_test.cpp
  DEPS rilk::testing TIMEOUT 180)
if(TARGET rilk_session_tests)
  target_include_directories(rilk_session_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()
tavro_test(rilk_session_media_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/session_media_test.cpp
  DEPS rilk::testing TIMEOUT 60)
