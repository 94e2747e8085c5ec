# The markup flattening command: its base64 reader, its answers, and the command through
# the real ipc-probe process.
tavro_test(app_flatten_markup_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flatten_markup_test.cpp
  DEPS tavro_desktop_lib tavro_layout markup desktop base base::testing
  TIMEOUT 120)
if(TARGET app_flatten_markup_tests)
  tavro_tree_paths(app_flatten_markup_tests TAVRO_IPC_PROBE_BIN "$<TARGET_FILE:ipc-probe>")
  add_dependencies(app_flatten_markup_tests ipc-probe)
endif()
