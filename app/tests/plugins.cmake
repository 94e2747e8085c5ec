# Plug-in commands: every granted command over the headless backend, and the
# page in a real web view calling granted and refused commands.
tavro_test(plugin_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_commands_test.cpp
  DEPS tavro_desktop_lib
  TIMEOUT 60)

pkg_check_modules(TAVRO_PLUGINS_X11 IMPORTED_TARGET gtk+-3.0 x11)
if(TAVRO_PLUGINS_X11_FOUND)
  tavro_test(plugin_commands_gui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_commands_gui_test.cpp
    DEPS tavro_desktop_lib PkgConfig::TAVRO_PLUGINS_X11
    WRAP xvfb-run -a dbus-run-session --
    ENV WEBKIT_DISABLE_COMPOSITING_MODE=1
    LABELS gui
    TIMEOUT 120)
  if(TARGET plugin_commands_gui)
    target_compile_definitions(plugin_commands_gui PRIVATE
      TAVRO_SNI_WATCHER="${CMAKE_CURRENT_LIST_DIR}/sni_watcher.py")
  endif()
endif()
