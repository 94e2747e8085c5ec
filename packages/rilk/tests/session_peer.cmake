# The session object against an independent peer (aioice, pyOpenSSL DTLS, pylibsrtp) on loopback.
tavro_test(rilk-session-peer-test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/session_peer_test.cpp
  DEPS rilk TIMEOUT 60
  ENV HOME=/tmp XDG_CACHE_HOME=/tmp PYTHONDONTWRITEBYTECODE=1)
if(TARGET rilk-session-peer-test)
  target_compile_definitions(rilk-session-peer-test PRIVATE
    RILK_SESSION_PEER_SCRIPT="${PROJECT_SOURCE_DIR}/tests/peers/rtc_session_peer.py")
endif()
