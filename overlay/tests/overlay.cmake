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

# The layer library through its exports over a scripted next layer, and its dynamic
# interface (nm, readelf).
tavro_test(overlay_layer_entry_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layer_entry_test.cpp
  DEPS base::testing ${CMAKE_DL_LIBS}
  TIMEOUT 60)
if(TARGET overlay_layer_entry_tests)
  add_dependencies(overlay_layer_entry_tests tavro_overlay_vulkan)
  target_compile_definitions(overlay_layer_entry_tests PRIVATE
    TAVRO_LAYER_LIBRARY="$<TARGET_FILE:tavro_overlay_vulkan>")
endif()
# The layer's socket reader against a test server (socat as another user for the refusal).
tavro_test(overlay_layer_reader_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layer_reader_test.cpp
  DEPS overlay_layer base::testing
  TIMEOUT 240)
