# The client against an independent server (Python websockets over Python's ssl), and the fake.
tavro_test(platform_websocket_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_test.cpp
  DEPS platform_websocket platform_websocket::testing
  LABELS tsan
  TIMEOUT 120)
if(TARGET platform_websocket_tests)
  target_compile_definitions(platform_websocket_tests PRIVATE
    WS_PEER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/ws_peer.py")
endif()
