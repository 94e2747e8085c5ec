# Shell tests: headless unit tests over the fake backend, and GUI tests that
# start the real program under a virtual display and session bus.
tavro_test(app_shell_unit_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_unit_test.cpp
  DEPS tavro_desktop_lib tavro_context tavro_logging tavro_updates tavro_voice sylde_core
       desktop::testing base base::testing
  TIMEOUT 60)

tavro_test(app_shell_process_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_process_test.cpp
  DEPS base::testing
  WRAP xvfb-run -a dbus-run-session --
  ENV WEBKIT_DISABLE_COMPOSITING_MODE=1
  LABELS gui
  TIMEOUT 240)
if(TARGET app_shell_process_tests)
  tavro_tree_paths(app_shell_process_tests TAVRO_DESKTOP_BIN "$<TARGET_FILE:tavro-desktop>")
  add_dependencies(app_shell_process_tests tavro-desktop)
endif()

tavro_test(app_shell_gui_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_gui_test.cpp
  DEPS tavro_desktop_lib tavro_context tavro_logging base base::testing PkgConfig::DESKTOP_GTK
  WRAP xvfb-run -a dbus-run-session --
  ENV WEBKIT_DISABLE_COMPOSITING_MODE=1
  LABELS gui
  TIMEOUT 120)

# A panel window under a virtual display, seen through xwininfo and xprop.
tavro_test(app_panel_gui_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/panel_gui_test.cpp
  DEPS tavro_desktop_lib tavro_logging base base::testing PkgConfig::DESKTOP_GTK
  WRAP xvfb-run -a dbus-run-session --
  ENV WEBKIT_DISABLE_COMPOSITING_MODE=1
  LABELS gui
  TIMEOUT 120)
