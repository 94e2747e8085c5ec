# The media session: its start and pure pieces, the task against a scripted UDP server, and a
# whole session against an independent server side (aioice, pyOpenSSL DTLS, pylibsrtp).
tavro_test(sylde_session_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  DEPS sylde_session rilk base::testing TIMEOUT 60)
tavro_test(sylde_session_peer_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_peer_test.cpp
  DEPS sylde_session rilk rilk::testing base::testing TIMEOUT 150
  ENV HOME=/tmp XDG_CACHE_HOME=/tmp PYTHONDONTWRITEBYTECODE=1)
# Both see the session's private headers (session/src), which include the transport's.
foreach(t sylde_session_tests sylde_session_peer_tests)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../session/src)
  endif()
endforeach()
if(TARGET sylde_session_peer_tests)
  tavro_tree_paths(sylde_session_peer_tests SYLDE_SESSION_PEER_SCRIPT "${PROJECT_SOURCE_DIR}/tests/peers/session_server_peer.py")
endif()
