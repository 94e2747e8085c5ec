# Send and receive streams: registers, reception statistics, send queue, retransmission, feedback.
tavro_test(rilk_streams_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/streams_rx_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/streams_tx_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/streams_compound_test.cpp
  DEPS rilk TIMEOUT 60)
tavro_test(rilk_streams_tshark_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/streams_tshark_test.cpp
  DEPS rilk::testing TIMEOUT 120)
