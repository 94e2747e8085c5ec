# The command router over test-only rows.
tavro_test(router
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_test.cpp
  DEPS tavro_desktop_lib
  TIMEOUT 60)
