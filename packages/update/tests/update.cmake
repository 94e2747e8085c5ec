tavro_test(update_startup_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp
  DEPS update base::testing
  TIMEOUT 60)
tavro_test(update_check_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/manager_test.cpp
  DEPS update update::testing platform_http::testing base::testing
  TIMEOUT 240)
if(TARGET update_check_tests)
  tavro_tree_paths(update_check_tests TAVRO_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
endif()
tavro_test(update_updater_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_test.cpp
  DEPS update update::testing platform_http::testing base::testing
  TIMEOUT 480)
if(TARGET update_updater_tests)
  # The stand-in program of test releases (an ELF executable, as a release must hold).
  add_executable(update-witness ${CMAKE_CURRENT_LIST_DIR}/witness.cpp)
  # A program that needs a shared library found nowhere (no run path, and the release does
  # not hold it).
  add_library(update-gone SHARED ${CMAKE_CURRENT_LIST_DIR}/gone.cpp)
  add_executable(update-needs-gone ${CMAKE_CURRENT_LIST_DIR}/needs_gone.cpp)
  target_link_libraries(update-needs-gone PRIVATE update-gone)
  set_target_properties(update-needs-gone PROPERTIES SKIP_BUILD_RPATH ON)
  add_dependencies(update_updater_tests tavro-updater update-witness update-needs-gone)
  tavro_tree_paths(update_updater_tests
    TAVRO_UPDATER "$<TARGET_FILE:tavro-updater>"
    TAVRO_WITNESS "$<TARGET_FILE:update-witness>"
    TAVRO_NEEDS_GONE "$<TARGET_FILE:update-needs-gone>"
    TAVRO_TEST_KEY "${PROJECT_SOURCE_DIR}/tests/peers/update_test_key.pem"
    TAVRO_TEST_KEY_HEX "${PROJECT_SOURCE_DIR}/tests/peers/update_test_key.pub.hex"
    TAVRO_MAKE_TAR "${CMAKE_CURRENT_LIST_DIR}/make_tar.py"
    TAVRO_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
endif()

# The key and feed a build accepts: a release build refuses the test key and the placeholder.
tavro_script_test(update_release_settings_tests
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/release_settings_test.sh
          ${CMAKE_CURRENT_LIST_DIR}/../release_settings.cmake
          ${PROJECT_SOURCE_DIR}/tests/peers/update_test_key.pub.hex
  ENV CMAKE=${CMAKE_COMMAND}
  TIMEOUT 60)
