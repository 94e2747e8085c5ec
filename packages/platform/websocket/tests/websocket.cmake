# The client against an independent server (Python websockets over Python's ssl), and the fake.
tavro_test(platform_websocket_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_test.cpp
  DEPS platform_websocket platform_websocket::testing base
  LABELS tsan
  TIMEOUT 120)
if(TARGET platform_websocket_tests)
  tavro_tree_paths(platform_websocket_tests WS_PEER_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/ws_peer.py")
endif()
