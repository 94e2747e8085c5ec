# Tests of the screen share's sender thread, frame source and error texts.
tavro_test(sylde_share_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/share_test.cpp
  DEPS sylde_screen_share rilk base::testing LABELS tsan TIMEOUT 120)
