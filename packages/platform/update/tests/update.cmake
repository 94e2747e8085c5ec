tavro_test(platform_update_startup_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp
  DEPS platform_update base::testing
  TIMEOUT 60)
tavro_test(platform_update_check_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/manager_test.cpp
  DEPS platform_update platform_update::testing platform_http::testing base::testing
  TIMEOUT 240)
if(TARGET platform_update_check_tests)
  tavro_tree_paths(platform_update_check_tests TAVRO_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
endif()
tavro_test(platform_update_updater_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_test.cpp
  DEPS platform_update platform_update::testing base::testing
  TIMEOUT 480)
if(TARGET platform_update_updater_tests)
  # The stand-in program of test releases (an ELF executable, as a release must hold).
  add_executable(update-witness ${CMAKE_CURRENT_LIST_DIR}/witness.cpp)
  add_dependencies(platform_update_updater_tests tavro-updater update-witness)
  tavro_tree_paths(platform_update_updater_tests
    TAVRO_UPDATER "$<TARGET_FILE:tavro-updater>"
    TAVRO_WITNESS "$<TARGET_FILE:update-witness>"
    TAVRO_MAKE_TAR "${CMAKE_CURRENT_LIST_DIR}/make_tar.py"
    TAVRO_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
endif()

# The key and feed a build accepts: a release build refuses the test key and the placeholder.
tavro_script_test(platform_update_release_settings_tests
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/release_settings_test.sh
          ${CMAKE_CURRENT_LIST_DIR}/../release_settings.cmake
          ${PROJECT_SOURCE_DIR}/tests/peers/update_test_key.pub.hex
  ENV CMAKE=${CMAKE_COMMAND}
  TIMEOUT 60)
