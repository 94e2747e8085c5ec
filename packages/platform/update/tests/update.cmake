tavro_test(platform_update_unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp
  DEPS platform_update
  TIMEOUT 60)
