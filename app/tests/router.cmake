# The command router over test-only rows.
tavro_test(app_router_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_test.cpp
  DEPS tavro_desktop_lib tavro_voice desktop::testing base
  TIMEOUT 60)
