# The stand-in UI's voice panel in the real web view, in a call on the loopback voice
# service with a second participant (voice-call).
tavro_test(app_voice_panel_gui_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_panel_gui_test.cpp
  DEPS tavro_desktop_lib tavro_logging tavro_voice sylde_controller sylde_core base base::testing
       platform_audio::testing PkgConfig::DESKTOP_GTK
  WRAP xvfb-run -a dbus-run-session --
  ENV WEBKIT_DISABLE_COMPOSITING_MODE=1 PYTHONDONTWRITEBYTECODE=1
      VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
      # In the sanitizer tree: Abseil (through libgav1, which a media library of the web view
      # loads and unloads) keeps a 128-byte block the leak checker reports at exit as
      # "<unknown module>", so no suppression by name can take it. Addresses and undefined
      # behaviour are still checked.
      ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
  LABELS gui
  TIMEOUT 240)
if(TARGET app_voice_panel_gui_tests)
  tavro_tree_paths(app_voice_panel_gui_tests
    TAVRO_VOICE_SERVICE "${PROJECT_SOURCE_DIR}/tests/peers/voice_service.py"
    TAVRO_VOICE_CALL "$<TARGET_FILE:voice-call>")
  add_dependencies(app_voice_panel_gui_tests voice-call)
endif()

# The stand-in UI's watch view under node, with a stand-in decoder.
find_program(TAVRO_NODE node)
if(TAVRO_TESTS AND TAVRO_NODE)
  add_test(NAME app_ui_watch_view_tests
           COMMAND ${TAVRO_NODE} ${CMAKE_CURRENT_LIST_DIR}/ui_watch_view_test.mjs
                   ${PROJECT_SOURCE_DIR}/ui/watch.js)
  set_tests_properties(app_ui_watch_view_tests PROPERTIES TIMEOUT 30)
  tavro_test_cost(app_ui_watch_view_tests)
endif()

# The stand-in UI's page in a call: errors, push-to-talk on the space bar, a killed web
# process, closing the window in the call.
tavro_test(app_voice_page_gui_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_page_gui_test.cpp
  DEPS tavro_desktop_lib tavro_logging base base::testing platform_audio::testing
       PkgConfig::DESKTOP_GTK
  WRAP xvfb-run -a dbus-run-session --
  ENV WEBKIT_DISABLE_COMPOSITING_MODE=1 PYTHONDONTWRITEBYTECODE=1
  LABELS gui
  TIMEOUT 240)
if(TARGET app_voice_page_gui_tests)
  tavro_tree_paths(app_voice_page_gui_tests TAVRO_VOICE_SERVICE "${PROJECT_SOURCE_DIR}/tests/peers/voice_service.py")
endif()

# The stand-in UI's page fed by a scripted call engine: seats on rejoin, the own speaking dot
# while muted, the statistics after leaving, the join form after a crash reload, and the
# message of a window whose page keeps crashing.
tavro_test(app_voice_page_events_gui_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_page_events_gui_test.cpp
  DEPS tavro_desktop_lib tavro_logging tavro_voice sylde_core base base::testing
       platform_audio::testing PkgConfig::DESKTOP_GTK
  WRAP xvfb-run -a dbus-run-session --
  ENV WEBKIT_DISABLE_COMPOSITING_MODE=1
  LABELS gui
  TIMEOUT 180)
