# The session object: set-up, receive path, send path, timers and statistics on an in-memory link.
tavro_test(rilk-session-test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/session_test.cpp
  DEPS rilk TIMEOUT 60)
if(TARGET rilk-session-test)
  target_include_directories(rilk-session-test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
endif()

tavro_fuzz(rilk_session SOURCES ${PROJECT_SOURCE_DIR}/fuzz/rilk_session.cpp DEPS rilk)
if(TARGET fuzz-rilk_session)
  target_include_directories(fuzz-rilk_session PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
endif()

tavro_bench(rilk_session SOURCES ${PROJECT_SOURCE_DIR}/bench/rilk_session.cpp DEPS rilk)
if(TARGET bench-rilk_session)
  target_include_directories(bench-rilk_session PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
endif()
