tavro_test(platform_sysinfo_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sysinfo_test.cpp
  DEPS platform_sysinfo base::testing
  TIMEOUT 60)
