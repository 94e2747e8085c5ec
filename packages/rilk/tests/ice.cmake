# ICE connectivity checks: in-memory agents with a virtual clock, and aioice as a peer.
tavro_test(rilk-ice-agent-test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/ice_agent_test.cpp
  DEPS rilk TIMEOUT 60)
