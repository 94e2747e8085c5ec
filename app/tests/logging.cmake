tavro_test(app_logging_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/logging_test.cpp DEPS tavro_logging app::testing base base::testing)
