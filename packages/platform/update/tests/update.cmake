tavro_test(platform_update_startup_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp
  DEPS platform_update base::testing
  TIMEOUT 60)
