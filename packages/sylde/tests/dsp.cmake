# Tests and benchmark of voice processing, the jitter buffer and the playback mixers.
if(NOT "platform_apm" IN_LIST SYLDE_DEPS)
  # deps.cmake not present yet: link what these sources need directly.
  target_link_libraries(sylde PUBLIC vanto platform_apm brenn)
endif()

tavro_test(sylde_processing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/processing_test.cpp DEPS sylde TIMEOUT 120)
tavro_test(sylde_jitter_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/jitter_test.cpp DEPS sylde TIMEOUT 60)
tavro_test(sylde_mixer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixer_test.cpp DEPS sylde TIMEOUT 120)

tavro_bench(sylde_dsp SOURCES ${CMAKE_SOURCE_DIR}/bench/sylde_dsp.cpp DEPS sylde)
tavro_fuzz(sylde_jitter_opus SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_jitter_opus.cpp DEPS sylde)
