#pragma once
// Helpers for checks against independent tools: a plain libpcap writer, running
// commands, and Wireshark's dissectors (tshark) read field by field.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/temp_dir.hpp"

namespace rilk::testing {

using Bytes = std::vector<std::uint8_t>;
using tavro::testing::TempDir;

struct Datagram {
    std::uint16_t dst_port;
    Bytes payload;
};

// libpcap file, Ethernet link type, IPv4/UDP 127.0.0.1:40000 -> 127.0.0.1:dst_port.
void write_pcap(const std::string& path, const std::vector<Datagram>& dgrams);

// Runs a shell command; returns (exit status, stdout).
std::pair<int, std::string> run(const std::string& cmd);

bool have_program(const std::string& name);

std::vector<std::string> split(const std::string& s, char sep);

// One row per frame: field name -> value (repeated occurrences joined with ',').
using TsharkRow = std::map<std::string, std::string>;

// Decodes a capture with tshark, UDP `rtp_port` as RTP and `rtcp_port` as RTCP (no
// heuristics), reading the given fields; fails with the command when tshark does.
std::expected<std::vector<TsharkRow>, std::string> tshark_fields(
    const std::string& pcap, std::span<const char* const> fields, std::uint16_t rtp_port,
    std::uint16_t rtcp_port);

}  // namespace rilk::testing
