# The command router over test-only rows.
tavro_test(app_router_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_test.cpp
  DEPS tavro_desktop_lib desktop::testing
  TIMEOUT 60)
