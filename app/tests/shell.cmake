# Shell tests: headless unit tests over the fake backend, and GUI tests that
# start the real program under a virtual display and session bus.
tavro_test(shell_unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_unit_test.cpp
  DEPS tavro_desktop_lib
  TIMEOUT 60)

tavro_test(shell_process
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_process_test.cpp
  DEPS platform_update
  WRAP xvfb-run -a dbus-run-session --
  ENV WEBKIT_DISABLE_COMPOSITING_MODE=1
  LABELS gui
  TIMEOUT 180)
if(TARGET shell_process)
  target_compile_definitions(shell_process PRIVATE TAVRO_DESKTOP_BIN="$<TARGET_FILE:tavro-desktop>")
  add_dependencies(shell_process tavro-desktop)
endif()

tavro_test(shell_gui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_gui_test.cpp
  DEPS tavro_desktop_lib
  WRAP xvfb-run -a dbus-run-session --
  ENV WEBKIT_DISABLE_COMPOSITING_MODE=1
  LABELS gui
  TIMEOUT 120)
