# The overlay hub and socket server (real sockets, socat as a client), the overlay
# commands through the application, and the Vulkan layer's installation.
tavro_test(app_overlay_hub_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay/hub_test.cpp
  DEPS tavro_voice app::testing overlay base base::testing
  TIMEOUT 240)

# The layer's installation; the stand-in layer library sits in a resource directory of
# its own, and the real Vulkan loader (vulkaninfo over lavapipe) takes it up.
if(TAVRO_TESTS)
  add_library(overlay_layer_standin SHARED ${CMAKE_CURRENT_LIST_DIR}/overlay/layer_standin.cpp)
  set_target_properties(overlay_layer_standin PROPERTIES
    OUTPUT_NAME tavro_overlay_vulkan
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/overlay-resources)
  # The loader opens it in a plain process: no sanitizer runtime in it.
  target_compile_options(overlay_layer_standin PRIVATE -fno-sanitize=all)
  target_link_options(overlay_layer_standin PRIVATE -fno-sanitize=all)
endif()
tavro_test(app_overlay_layer_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay/layer_test.cpp
  DEPS tavro_voice desktop::testing base base::testing
  TIMEOUT 120
  ENV "XDG_CACHE_HOME=/tmp")
if(TARGET app_overlay_layer_tests)
  add_dependencies(app_overlay_layer_tests overlay_layer_standin)
  tavro_tree_paths(app_overlay_layer_tests STANDIN_LAYER "$<TARGET_FILE:overlay_layer_standin>")
endif()
tavro_test(app_overlay_commands_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay/commands_test.cpp
  DEPS tavro_desktop_lib tavro_voice overlay desktop::testing base base::testing
  TIMEOUT 120)
tavro_test(app_overlay_frame_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay/frame_test.cpp
  DEPS tavro_desktop_lib tavro_voice overlay desktop::testing base base::testing
  TIMEOUT 60)
