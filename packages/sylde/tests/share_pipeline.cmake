# The local capture pipeline: the portal conversation against the fake portal, the
# PipeWire stream against real PipeWire and WirePlumber with our test source. Each test
# program runs inside its own media session (tests/peers/media_session.sh).
set(SHARE_MEDIA_SESSION ${PROJECT_SOURCE_DIR}/tests/peers/media_session.sh)
set(SHARE_FAKE_PORTAL ${PROJECT_SOURCE_DIR}/tests/peers/fake_screencast_portal.py)

tavro_test(sylde_share_stream_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/share_stream_test.cpp
  DEPS sylde_share_pipeline sylde::testing rilk::testing base::testing PkgConfig::SHARE_PIPEWIRE
  WRAP ${SHARE_MEDIA_SESSION} TIMEOUT 300)
if(TARGET sylde_share_stream_tests)
  tavro_tree_paths(sylde_share_stream_tests
    PW_VIDEO_SOURCE "$<TARGET_FILE:pw_video_source>"
    FAKE_PORTAL "${SHARE_FAKE_PORTAL}")
  add_dependencies(sylde_share_stream_tests pw_video_source)
endif()

tavro_test(sylde_share_portal_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/share_portal_test.cpp
  DEPS sylde_share_pipeline sylde::testing rilk::testing base::testing
  WRAP ${SHARE_MEDIA_SESSION} TIMEOUT 300)
if(TARGET sylde_share_portal_tests)
  tavro_tree_paths(sylde_share_portal_tests
    PW_VIDEO_SOURCE "$<TARGET_FILE:pw_video_source>"
    FAKE_PORTAL "${SHARE_FAKE_PORTAL}")
  add_dependencies(sylde_share_portal_tests pw_video_source)
endif()

# The assembled share: the refusal on lavapipe and without a driver (the real loader), the
# fake Vulkan driver's two adapters, and end to end into ffmpeg over loopback RTP.
tavro_test(sylde_share_assembly_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/share_assembly_test.cpp
  DEPS sylde_share_pipeline sylde::testing gpu::fake gpu::testing rilk::testing
    base::testing PkgConfig::SHARE_PIPEWIRE
  WRAP ${SHARE_MEDIA_SESSION} TIMEOUT 300)
if(TARGET sylde_share_assembly_tests)
  tavro_tree_paths(sylde_share_assembly_tests
    PW_VIDEO_SOURCE "$<TARGET_FILE:pw_video_source>"
    FAKE_PORTAL "${SHARE_FAKE_PORTAL}")
  add_dependencies(sylde_share_assembly_tests pw_video_source)
endif()
