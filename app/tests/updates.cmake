find_package(nlohmann_json REQUIRED)

# The update commands and the checker over the headless backend, in a copy that is no
# installation (a build tree).
tavro_test(app_updates_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updates_test.cpp
  DEPS tavro_desktop_lib tavro_context tavro_updates desktop::testing update::testing base
       base::testing
  TIMEOUT 120)

# The same in a copy that the update manager takes for an installed one.
tavro_test(app_updates_installed_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updates_installed_test.cpp
  DEPS tavro_desktop_lib tavro_context tavro_updates app::testing desktop::testing
    platform_http::testing update update::testing base base::testing
  TIMEOUT 240)
if(TARGET app_updates_installed_tests)
  tavro_tree_paths(app_updates_installed_tests TAVRO_TEST_KEY_HEX "${PROJECT_SOURCE_DIR}/tests/peers/update_test_key.pub.hex")
endif()

tavro_test(app_updates_process_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updates_process_test.cpp
  DEPS base::testing platform_http::testing update::testing
  WRAP xvfb-run -a dbus-run-session --
  ENV WEBKIT_DISABLE_COMPOSITING_MODE=1
  LABELS gui
  TIMEOUT 300)
if(TARGET app_updates_process_tests)
  tavro_tree_paths(app_updates_process_tests
    TAVRO_DESKTOP_TEST_BIN "$<TARGET_FILE:tavro-desktop-test>"
    TAVRO_UPDATER_BIN "$<TARGET_FILE:tavro-updater>"
    TAVRO_WITNESS_BIN "$<TARGET_FILE:update-witness>"
    TAVRO_TEST_KEY "${PROJECT_SOURCE_DIR}/tests/peers/update_test_key.pem")
  add_dependencies(app_updates_process_tests tavro-desktop-test tavro-updater update-witness)
endif()

# ipc-probe as the program of an installed copy, with the real updater.
tavro_test(app_updates_probe_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updates_probe_test.cpp
  DEPS base base::testing platform_http::testing update::testing
  TIMEOUT 300)
if(TARGET app_updates_probe_tests)
  tavro_tree_paths(app_updates_probe_tests
    TAVRO_IPC_PROBE_BIN "$<TARGET_FILE:ipc-probe>"
    TAVRO_UPDATER_BIN "$<TARGET_FILE:tavro-updater>"
    TAVRO_WITNESS_BIN "$<TARGET_FILE:update-witness>"
    TAVRO_TEST_KEY "${PROJECT_SOURCE_DIR}/tests/peers/update_test_key.pem")
  add_dependencies(app_updates_probe_tests ipc-probe tavro-updater update-witness)
endif()
