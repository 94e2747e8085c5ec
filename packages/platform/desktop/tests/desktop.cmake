tavro_test(platform_desktop_unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake_app_test.cpp
  DEPS platform_desktop
  TIMEOUT 60)

tavro_test(platform_desktop_gui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_gui_test.cpp
  DEPS platform_desktop
  WRAP xvfb-run -a dbus-run-session --
  ENV WEBKIT_DISABLE_COMPOSITING_MODE=1
  LABELS gui
  TIMEOUT 120)
