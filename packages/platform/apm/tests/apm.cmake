tavro_test(platform_apm_processor_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/apm_test.cpp
  DEPS platform_apm TIMEOUT 60)
