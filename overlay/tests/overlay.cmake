# The overlay records, their JSON forms and the panel layout.
tavro_test(overlay_records_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
  DEPS overlay base
  TIMEOUT 120)
tavro_test(overlay_layout_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layout_test.cpp
  DEPS overlay
  TIMEOUT 60)
tavro_test(overlay_publish_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/publish_test.cpp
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
  LABELS tsan
  TIMEOUT 60)
if(TARGET overlay_layer_entry_tests)
  add_dependencies(overlay_layer_entry_tests tavro_overlay_vulkan)
  tavro_tree_paths(overlay_layer_entry_tests TAVRO_LAYER_LIBRARY "$<TARGET_FILE:tavro_overlay_vulkan>")
endif()
# The layer's socket reader against a test server (socat as another user for the refusal).
tavro_test(overlay_layer_reader_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layer_reader_test.cpp
  DEPS overlay_layer base::testing
  TIMEOUT 240)
# The layer's frame-cost meter (injected clock) and its HUD on a headless Dear ImGui context.
tavro_test(overlay_layer_cost_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layer_cost_test.cpp
  DEPS overlay_layer
  TIMEOUT 60)
tavro_test(overlay_layer_hud_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layer_hud_test.cpp
  DEPS overlay overlay_layer
  TIMEOUT 60)

# The game the Vulkan tests and the benchmark run: xcb windows, swapchains, presents.
if(TAVRO_TESTS OR TAVRO_BENCH)
  add_executable(present-harness ${CMAKE_CURRENT_LIST_DIR}/present_harness.cpp)
  target_link_libraries(present-harness PRIVATE vulkan xcb)
endif()
if(TAVRO_TESTS)
  # A game that keeps a second instance alive while it makes its window and surface.
  add_executable(second-instance-game ${CMAKE_CURRENT_LIST_DIR}/second_instance_game.cpp)
  target_link_libraries(second-instance-game PRIVATE vulkan xcb)
  # The failure layer goes below the overlay in plain processes: no sanitizer in it.
  add_library(overlay_failure_layer SHARED ${CMAKE_CURRENT_LIST_DIR}/failure_layer.cpp)
  set_target_properties(overlay_failure_layer PROPERTIES
    OUTPUT_NAME VkLayer_tavro_failure LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/failure-layer)
  target_compile_options(overlay_failure_layer PRIVATE -fno-sanitize=all)
  target_link_options(overlay_failure_layer PRIVATE -fno-sanitize=all)
  file(WRITE ${CMAKE_BINARY_DIR}/tests/failure-layer/VkLayer_tavro_failure.json
"{\"file_format_version\": \"1.2.0\", \"layer\": {\"name\": \"VK_LAYER_TAVRO_failure\", \"type\": \"GLOBAL\",
\"library_path\": \"./libVkLayer_tavro_failure.so\", \"api_version\": \"1.3.239\",
\"implementation_version\": \"1\", \"description\": \"fails chosen calls, counts live objects\",
\"functions\": {\"vkNegotiateLoaderLayerInterfaceVersion\": \"vkNegotiateLoaderLayerInterfaceVersion\"}}}\n")
endif()
# The layer under the loader with the harness as the game; in the sanitizer tree both are
# built with the sanitizers (a sanitizer-built layer loads only into such a process).
tavro_test(overlay_layer_vulkan_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layer_vulkan_test.cpp
  DEPS overlay base::testing
  LABELS gui
  TIMEOUT 900)
if(TARGET overlay_layer_vulkan_tests)
  add_dependencies(overlay_layer_vulkan_tests tavro_overlay_vulkan present-harness
                   overlay_failure_layer second-instance-game)
  tavro_tree_paths(overlay_layer_vulkan_tests
    TAVRO_LAYER_LIBRARY "$<TARGET_FILE:tavro_overlay_vulkan>"
    HARNESS "$<TARGET_FILE:present-harness>"
    SECOND_INSTANCE_GAME "$<TARGET_FILE:second-instance-game>"
    FAILURE_LAYER_DIR "${CMAKE_BINARY_DIR}/tests/failure-layer")
endif()
# The layer with the program (ipc-probe) installing it and publishing states.
if(NOT TAVRO_SANITIZE AND TARGET ipc-probe)
  tavro_test(overlay_layer_program_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/layer_program_test.cpp
    DEPS overlay base::testing
    LABELS gui
    TIMEOUT 900)
  if(TARGET overlay_layer_program_tests)
    add_dependencies(overlay_layer_program_tests tavro_overlay_vulkan present-harness ipc-probe)
    tavro_tree_paths(overlay_layer_program_tests
      IPC_PROBE "$<TARGET_FILE:ipc-probe>"
      HARNESS "$<TARGET_FILE:present-harness>")
  endif()
endif()
