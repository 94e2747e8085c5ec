# The voice command surface through the router, over a fake controller handle.
tavro_test(app_voice_commands_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_commands_test.cpp
  DEPS tavro_desktop_lib tavro_voice sylde_core sylde_screen_share desktop::testing base
       base::testing
  TIMEOUT 60)
# The state query, the event forwarder and the device lists; a real call on the loopback
# voice service (Debian's Python with aioice, pyOpenSSL, pylibsrtp).
tavro_test(app_voice_state_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_state_test.cpp
  DEPS tavro_desktop_lib tavro_voice sylde_controller desktop::testing platform_audio::testing
       base base::testing
  TIMEOUT 240
  ENV "HOME=/tmp" "XDG_CACHE_HOME=/tmp" "PYTHONDONTWRITEBYTECODE=1")
if(TARGET app_voice_state_tests)
  tavro_tree_paths(app_voice_state_tests TAVRO_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
endif()

# ipc-probe as a process: the voice events of a call between two probes on the loopback
# voice service, and ALSA's devices (test PCMs of a private configuration).
if(TAVRO_TESTS)
  tavro_script_test(app_ipc_probe_voice_tests
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/ipc_probe_voice_test.py
            --probe $<TARGET_FILE:ipc-probe>
    TIMEOUT 180
    ENV XDG_CACHE_HOME=/tmp PYTHONDONTWRITEBYTECODE=1)
endif()

# The voice hotkeys and the arrange-mode keys through the router, over the fake key grabber.
tavro_test(app_voice_hotkeys_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_hotkeys_test.cpp
  DEPS tavro_desktop_lib tavro_voice sylde_core desktop desktop::testing base base::testing
  TIMEOUT 60)
# The voice hotkeys grabbed on Xvfb and pressed with xdotool, in a call on the loopback voice
# service (its events show what the controller sent).
tavro_test(app_voice_hotkeys_gui_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_hotkeys_gui_test.cpp
  DEPS tavro_desktop_lib tavro_voice desktop desktop::testing platform_audio::testing base
       base::testing
       PkgConfig::DESKTOP_XCB
  WRAP xvfb-run -a
  ENV "HOME=/tmp" "XDG_CACHE_HOME=/tmp" "PYTHONDONTWRITEBYTECODE=1"
  LABELS gui
  TIMEOUT 240)
if(TARGET app_voice_hotkeys_gui_tests)
  target_link_libraries(app_voice_hotkeys_gui_tests PRIVATE sylde::testing)
  tavro_tree_paths(app_voice_hotkeys_gui_tests VOICE_SERVICE_SCRIPT "${PROJECT_SOURCE_DIR}/tests/peers/voice_service.py")
endif()
# The voice-note commands through the router over the fake audio host, and speech from an
# ALSA test device (espeak-ng, sox; the note checked by opusinfo, oggz-validate, opusdec).
tavro_test(app_voice_notes_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_notes_test.cpp
  DEPS tavro_desktop_lib tavro_layout tavro_voice vanto desktop::testing platform_audio::testing
       base base::testing
  TIMEOUT 300)
# "voice_note_play" against the loopback HTTPS server with its test CA (Debian's Python).
tavro_test(app_voice_notes_play_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_notes_play_test.cpp
  DEPS tavro_desktop_lib tavro_layout tavro_voice vanto app::testing desktop::testing
       platform_audio::testing platform_http::testing base base::testing
  TIMEOUT 300
  ENV "PYTHONDONTWRITEBYTECODE=1")

# "voice_note_transcribe" through the router: the model from the loopback HTTPS server of
# tests/peers/https_peer.py, whisper.cpp on the generated model, espeak-ng speech by opusenc.
tavro_test(app_voice_notes_transcribe_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_notes_transcribe_test.cpp
  DEPS tavro_desktop_lib tavro_layout tavro_voice desktop::testing dovra::testing
       platform_http::testing vanto base base::testing
  TIMEOUT 300
  ENV "PYTHONDONTWRITEBYTECODE=1")
