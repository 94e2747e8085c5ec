#pragma once
// Packs the outgoing RTCP queue into compound datagrams of at most 1128 bytes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "rilk/rtp/rtcp.hpp"

namespace rilk {

inline constexpr std::size_t kRtcpCompoundMax = 1128;

// Sort key of a packet in a compound: SR, RR, SDES, NACK, PLI, FIR, TWCC, REMB, XR, BYE.
int rtcp_sort_key(const RtcpPacket& p);

// Orders and merges the queue, drops packets left empty, and writes as many packets as fit
// into one plain compound. Packets that do not fit stay queued. Nothing when nothing was written.
// `sent`, when given, receives a copy of every packet written.
std::optional<std::vector<std::uint8_t>> next_rtcp_compound(
    std::deque<RtcpPacket>& queue, std::vector<RtcpPacket>* sent = nullptr);

}  // namespace rilk
