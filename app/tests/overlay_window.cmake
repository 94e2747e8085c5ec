# The desktop overlay window over the fake desktop: placement, the commands, the pointer
# loop on X11 and Wayland, the intents.
tavro_test(app_voice_overlay_window_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_overlay_window_test.cpp
  DEPS tavro_desktop_lib tavro_voice desktop::testing base base::testing
  TIMEOUT 120)
# The same window of the assembled application on GTK under Xvfb: its window-system
# properties, clicks passing through (xdotool) to another client's window, placement.
tavro_test(app_voice_overlay_gui_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_overlay_gui_test.cpp
  DEPS tavro_desktop_lib tavro_context tavro_voice overlay base base::testing
       PkgConfig::DESKTOP_GTK PkgConfig::DESKTOP_XCB
  WRAP xvfb-run -a dbus-run-session --
  ENV WEBKIT_DISABLE_COMPOSITING_MODE=1
  LABELS gui
  TIMEOUT 240)
