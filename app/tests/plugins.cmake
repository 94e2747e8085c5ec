# Plug-in commands: every granted command over the headless backend, and the
# page in a real web view calling granted and refused commands.
tavro_test(app_plugin_commands_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_commands_test.cpp
  DEPS tavro_desktop_lib tavro_context desktop::testing base base::testing
  TIMEOUT 60)

pkg_check_modules(TAVRO_PLUGINS_X11 IMPORTED_TARGET gtk+-3.0 x11)
if(TAVRO_PLUGINS_X11_FOUND)
  tavro_test(app_plugin_commands_gui_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_commands_gui_test.cpp
    DEPS tavro_desktop_lib tavro_context tavro_logging base base::testing PkgConfig::TAVRO_PLUGINS_X11
    WRAP xvfb-run -a dbus-run-session --
    ENV WEBKIT_DISABLE_COMPOSITING_MODE=1
    LABELS gui
    TIMEOUT 120)
  if(TARGET app_plugin_commands_gui_tests)
    tavro_tree_paths(app_plugin_commands_gui_tests TAVRO_SNI_WATCHER "${CMAKE_CURRENT_LIST_DIR}/sni_watcher.py")
  endif()
endif()
