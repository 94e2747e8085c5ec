# The markup document, the drawing primitives, steps and flattening.
tavro_test(markup_document_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/document_test.cpp
  DEPS markup
  TIMEOUT 60)
