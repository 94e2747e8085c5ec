# The markup document, the drawing primitives, steps and flattening.
tavro_test(markup_document_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/document_test.cpp
  DEPS markup
  TIMEOUT 60)
tavro_test(markup_draw_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/draw_test.cpp
  DEPS markup
  TIMEOUT 120)
tavro_test(markup_render_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_test.cpp
  DEPS markup base::testing
  TIMEOUT 120)
