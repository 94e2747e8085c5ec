# Tests of the voice controller's operations on a call.
tavro_test(sylde_rebuild_playback_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/rebuild_test.cpp
  DEPS sylde_call platform_audio::testing vanto::testing base::testing LABELS tsan TIMEOUT 120)

# The controller's commands, server notifications and screen-share control on a hand-made call.
foreach(part commands signals screen)
  tavro_test(sylde_controller_${part}_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/${part}_test.cpp
    DEPS sylde_call platform_audio::testing base::testing TIMEOUT 120)
endforeach()
