# Tests of the call and its controller: the join's rules, frame reassembly, the
# controller's operations and loop on a call.
tavro_test(sylde_join_rules_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/join_rules_test.cpp
  DEPS sylde_call TIMEOUT 60)
if(TARGET sylde_join_rules_tests)
  target_include_directories(sylde_join_rules_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../call/src)
endif()
# The tests of the controller's inside see its private headers (controller/src) and link what
# those include.
set(sylde_controller_inside sylde_controller sylde_call sylde_screen_share sylde_audio rilk)
tavro_test(sylde_reassembly_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/reassembly_test.cpp
  DEPS sylde_controller rilk TIMEOUT 60)
tavro_test(sylde_rebuild_playback_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/rebuild_test.cpp
  DEPS ${sylde_controller_inside} sylde::testing platform_audio::testing vanto::testing
       base::testing LABELS tsan
  TIMEOUT 120)
tavro_test(sylde_call_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/call_test.cpp
  DEPS sylde_call sylde::testing TIMEOUT 60)
tavro_test(sylde_controller_loop_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/controller_test.cpp
  DEPS ${sylde_controller_inside} sylde::testing base::testing LABELS tsan TIMEOUT 60)
# Joins and the controller's commands against the loopback voice service (Debian's Python
# with aioice, pyOpenSSL, pylibsrtp).
# The statistics test runs behind netem on loopback where the machine allows it.
set(sylde_stats_service_wrap /bin/sh ${CMAKE_CURRENT_LIST_DIR}/with_netem.sh 60)
foreach(part join commands stats)
  tavro_test(sylde_${part}_service_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/${part}_service_test.cpp
    DEPS sylde_controller sylde_session rilk sylde::testing platform_audio::testing base::testing
    TIMEOUT 240
    WRAP ${sylde_${part}_service_wrap}
    ENV "HOME=/tmp" "XDG_CACHE_HOME=/tmp" "PYTHONDONTWRITEBYTECODE=1")
  if(TARGET sylde_${part}_service_tests)
    target_include_directories(sylde_${part}_service_tests PRIVATE
                               ${CMAKE_CURRENT_LIST_DIR}/../session/src)
    tavro_tree_paths(sylde_${part}_service_tests
      VOICE_SERVICE_SCRIPT "${PROJECT_SOURCE_DIR}/tests/peers/voice_service.py")
  endif()
endforeach()

# The controller's commands, server notifications and screen-share control on a hand-made call.
foreach(part commands signals screen)
  tavro_test(sylde_controller_${part}_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/${part}_test.cpp
    DEPS ${sylde_controller_inside} sylde::testing platform_audio::testing base::testing
    TIMEOUT 120)
endforeach()
foreach(t sylde_reassembly_tests sylde_rebuild_playback_tests sylde_controller_loop_tests
          sylde_controller_commands_tests sylde_controller_signals_tests
          sylde_controller_screen_tests)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../controller/src)
  endif()
endforeach()
# A portal share there meets the real loader restricted to lavapipe, which encodes no H.264.
if(TARGET sylde_controller_screen_tests)
  target_link_libraries(sylde_controller_screen_tests PRIVATE gpu::testing)
endif()
