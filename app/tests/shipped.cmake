# The shipped programs and the Vulkan layer hold no test hooks and read no test variables
# (nm and strings on them; the check names each one it finds).
if(TAVRO_TESTS)
  add_test(NAME app_shipped_program_tests
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/check_shipped.sh
                   $<TARGET_FILE:tavro-desktop> $<TARGET_FILE:tavro-updater>
                   $<TARGET_FILE:tavro_overlay_vulkan>)
  set_tests_properties(app_shipped_program_tests PROPERTIES TIMEOUT 120)
  tavro_test_cost(app_shipped_program_tests)
  # The check itself, on a program with a planted hook and test variable.
  add_executable(shipped-check-planted ${CMAKE_CURRENT_LIST_DIR}/shipped_planted.cpp)
  set_target_properties(shipped-check-planted PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME app_shipped_check_tests
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/shipped_check_test.sh
                   ${PROJECT_SOURCE_DIR}/scripts/check_shipped.sh $<TARGET_FILE:shipped-check-planted>)
  set_tests_properties(app_shipped_check_tests PROPERTIES TIMEOUT 60)
  tavro_test_cost(app_shipped_check_tests)
endif()
