# The fixtures are written at test time by ImageMagick, ffmpeg and Python (make_fixtures.py);
# glyphs are checked against fontTools (font_oracle.py).
tavro_test(image_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_test.cpp
  DEPS image base::testing TIMEOUT 120)
