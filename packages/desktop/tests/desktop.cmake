# The 64 MiB page messages at the size limit take most of it: 34-36 s for the whole program
# in the sanitizer tree on an idle machine, past 60 s beside stress-ng --cpu 8.
tavro_test(desktop_app_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake_app_test.cpp ${CMAKE_CURRENT_LIST_DIR}/renderer_test.cpp
  DEPS desktop::testing base::testing
  TIMEOUT 240)

tavro_test(desktop_bridge_gui_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_gui_test.cpp
  DEPS desktop PkgConfig::DESKTOP_GTK
  WRAP xvfb-run -a dbus-run-session --
  ENV WEBKIT_DISABLE_COMPOSITING_MODE=1
  LABELS gui
  TIMEOUT 120)

# Accelerator texts and the shortcut registry over the fake grabber.
tavro_test(desktop_shortcut_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shortcut_test.cpp
  DEPS desktop::testing
  TIMEOUT 60)

# Key grabs on a real X server, pressed with xdotool.
tavro_test(desktop_shortcut_x11_gui_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shortcut_x11_gui_test.cpp
  DEPS desktop base
  WRAP xvfb-run -a
  LABELS gui
  TIMEOUT 180)
