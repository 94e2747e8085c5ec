# Layout documents through ipc-probe, with the files its flush thread writes.
tavro_test(app_layout_probe_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layout_probe_test.cpp
  DEPS tavro_layout desktop base base::testing
  TIMEOUT 240)
if(TARGET app_layout_probe_tests)
  tavro_tree_paths(app_layout_probe_tests TAVRO_IPC_PROBE_BIN "$<TARGET_FILE:ipc-probe>")
  add_dependencies(app_layout_probe_tests ipc-probe)
endif()

# Layout events, the file picker and blocking work over the fake desktop.
tavro_test(app_desktop_services_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_services_test.cpp
  DEPS tavro_desktop_lib tavro_layout desktop::testing platform_keyring::testing base base::testing
  TIMEOUT 120)
