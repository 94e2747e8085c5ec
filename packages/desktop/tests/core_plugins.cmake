# The typed command table; the core plug-ins' argument rules, path text rules and resource
# ownership over the headless backend.
tavro_test(desktop_core_plugins_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_plugins_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/command_table_test.cpp
  DEPS desktop::testing
  TIMEOUT 60)
