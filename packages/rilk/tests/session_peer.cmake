# The session object against an independent peer (aioice, pyOpenSSL DTLS, pylibsrtp) on loopback.
tavro_test(rilk_session_peer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/session_peer_test.cpp
  DEPS rilk rilk::testing TIMEOUT 180
  ENV HOME=/tmp XDG_CACHE_HOME=/tmp PYTHONDONTWRITEBYTECODE=1)
if(TARGET rilk_session_peer_tests)
  tavro_tree_paths(rilk_session_peer_tests RILK_SESSION_PEER_SCRIPT "${PROJECT_SOURCE_DIR}/tests/peers/rtc_session_peer.py")
endif()
