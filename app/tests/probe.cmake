# ipc-probe (the application headless, its router driven over standard input) as a process.
tavro_test(app_ipc_probe_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_probe_test.cpp
  DEPS base base::testing
  TIMEOUT 60)
if(TARGET app_ipc_probe_tests)
  tavro_tree_paths(app_ipc_probe_tests TAVRO_IPC_PROBE_BIN "$<TARGET_FILE:ipc-probe>")
  add_dependencies(app_ipc_probe_tests ipc-probe)
endif()
