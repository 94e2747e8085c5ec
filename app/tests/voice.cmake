# The voice command surface through the router, over a fake controller handle.
tavro_test(app_voice_commands_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_commands_test.cpp
  DEPS tavro_desktop_lib platform_desktop::testing base::testing
  TIMEOUT 60)
