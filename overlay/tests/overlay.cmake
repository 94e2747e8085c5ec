# The overlay records, their JSON forms and the panel layout.
tavro_test(overlay_records_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
  DEPS overlay base
  TIMEOUT 120)
tavro_test(overlay_layout_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layout_test.cpp
  DEPS overlay
  TIMEOUT 60)
tavro_test(overlay_socket_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_test.cpp
  DEPS overlay base::testing
  TIMEOUT 60)
