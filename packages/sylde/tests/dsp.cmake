# Tests and benchmark of voice processing, the jitter buffer and the playback mixers.
if(NOT "platform_apm" IN_LIST SYLDE_DEPS)
  # deps.cmake not present yet: link what these sources need directly.
  target_link_libraries(sylde PUBLIC vanto platform_apm)
endif()
