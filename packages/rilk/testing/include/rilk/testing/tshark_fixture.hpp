#pragma once
// A test fixture for checks by Wireshark's dissectors: it skips the test when tshark is not
// installed, gives tshark a private home, and decodes captures field by field with UDP
// `rtp_port` as RTP and `rtcp_port` as RTCP.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "rilk/testing/wire_tools.hpp"

namespace rilk::testing {

class TsharkFixture : public ::testing::Test {
  protected:
    TsharkFixture(std::span<const char* const> fields, std::uint16_t rtp_port,
                  std::uint16_t rtcp_port)
        : fields_(fields), rtp_port_(rtp_port), rtcp_port_(rtcp_port) {}

    void SetUp() override {
        ASSERT_TRUE(have_program("tshark"))
            << "tshark is not installed (scripts/install-deps.sh installs it)";
        setenv("HOME", dir_.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    }

    // The capture's frames; a failing tshark fails the test.
    std::vector<TsharkRow> decode(const std::string& pcap) const {
        auto rows = tshark_fields(pcap, fields_, rtp_port_, rtcp_port_);
        EXPECT_TRUE(rows.has_value()) << rows.error();
        return rows.value_or(std::vector<TsharkRow>{});
    }

    TempDir dir_;

  private:
    std::span<const char* const> fields_;
    std::uint16_t rtp_port_;
    std::uint16_t rtcp_port_;
};

}  // namespace rilk::testing
