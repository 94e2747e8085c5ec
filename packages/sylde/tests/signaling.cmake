# Tests of the signaling connection: the envelope and payload records (pure).
tavro_test(sylde_signaling_records_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/signaling_records_test.cpp
  DEPS sylde_signaling base::testing TIMEOUT 60)

# The connection against the loopback voice service (Debian's Python) and the fake server.
tavro_test(sylde_signaling_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/signaling_connection_test.cpp
  DEPS sylde_signaling sylde::testing platform_websocket::testing base::testing
  ENV HOME=/tmp XDG_CACHE_HOME=/tmp PYTHONDONTWRITEBYTECODE=1
  TIMEOUT 120)
if(TARGET sylde_signaling_tests)
  tavro_tree_paths(sylde_signaling_tests VOICE_SERVICE_SCRIPT "${PROJECT_SOURCE_DIR}/tests/peers/voice_service.py")
endif()
