# ICE connectivity checks: in-memory agents with a virtual clock, and aioice as a peer.
tavro_test(rilk_ice_agent_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/ice_agent_test.cpp
  DEPS rilk TIMEOUT 60)

tavro_test(rilk_ice_aioice_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/ice_aioice_test.cpp
  DEPS rilk rilk::testing TIMEOUT 60
  ENV HOME=/tmp XDG_CACHE_HOME=/tmp PYTHONDONTWRITEBYTECODE=1)
