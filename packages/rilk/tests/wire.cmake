# Identifiers, units and errors; RTP, RTCP and payload-format wire code.
tavro_test(rilk_core_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/core_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/error_test.cpp
  DEPS rilk TIMEOUT 60)
tavro_test(rilk_rtp_header_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/rtp_header_test.cpp
  DEPS rilk TIMEOUT 60)
tavro_test(rilk_wire_tshark_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/wire_tshark_test.cpp
  DEPS rilk::testing TIMEOUT 120)
tavro_test(rilk_rtcp_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/rtcp_test.cpp
  DEPS rilk TIMEOUT 60)
tavro_test(rilk_packet_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/packet_test.cpp
  DEPS rilk TIMEOUT 60)
tavro_test(rilk_packet_gst_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/packet_gst_test.cpp
  DEPS rilk::testing TIMEOUT 300)
tavro_test(rilk_frames_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/depacketize_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/frames_test.cpp
  DEPS rilk::testing TIMEOUT 120)
