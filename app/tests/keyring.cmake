# Session and fingerprint: the bodies over the fake keyring, and the commands through
# ipc-probe against gnome-keyring-daemon on a private session bus.
tavro_test(app_session_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  DEPS tavro_session platform_keyring::testing desktop base base::testing
  TIMEOUT 60)
tavro_test(app_keyring_probe_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keyring_probe_test.cpp
  DEPS base base::testing
  WRAP dbus-run-session --
  TIMEOUT 300)
if(TARGET app_keyring_probe_tests)
  tavro_tree_paths(app_keyring_probe_tests TAVRO_IPC_PROBE_BIN "$<TARGET_FILE:ipc-probe>")
  add_dependencies(app_keyring_probe_tests ipc-probe)
endif()
