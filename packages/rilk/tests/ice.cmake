# ICE connectivity checks: in-memory agents with a virtual clock, and aioice as a peer.
tavro_test(rilk-ice-agent-test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/ice_agent_test.cpp
  DEPS rilk TIMEOUT 60)

tavro_test(rilk-ice-aioice-test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/ice_aioice_test.cpp
  DEPS rilk TIMEOUT 60
  ENV HOME=/tmp XDG_CACHE_HOME=/tmp PYTHONDONTWRITEBYTECODE=1)

tavro_fuzz(rilk_ice_agent SOURCES ${PROJECT_SOURCE_DIR}/fuzz/rilk_ice_agent.cpp DEPS rilk)
