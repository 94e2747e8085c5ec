# Identifiers, units and errors; RTP, RTCP and payload-format wire code.
tavro_test(rilk-core-test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/core_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/error_test.cpp
  DEPS rilk TIMEOUT 60)
tavro_test(rilk-rtp-header-test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/rtp_header_test.cpp
  DEPS rilk TIMEOUT 60)
tavro_test(rilk-wire-tshark-test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/wire_tshark_test.cpp
  DEPS rilk TIMEOUT 120)
tavro_test(rilk-rtcp-test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/rtcp_test.cpp
  DEPS rilk TIMEOUT 60)
tavro_test(rilk-packet-test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/packet_test.cpp
  DEPS rilk TIMEOUT 60)
tavro_test(rilk-packet-gst-test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/packet_gst_test.cpp
  DEPS rilk TIMEOUT 120)
foreach(target IN ITEMS rilk_rtp rilk_rtcp rilk_depacketize)
  tavro_fuzz(${target} SOURCES ${PROJECT_SOURCE_DIR}/fuzz/${target}.cpp DEPS rilk)
endforeach()
tavro_bench(rilk_wire_parse SOURCES ${PROJECT_SOURCE_DIR}/bench/rilk_wire_parse.cpp DEPS rilk)
