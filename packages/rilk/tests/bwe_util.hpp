#pragma once
// Building transport-wide feedback reports for tests: the statuses and deltas of packets
// received at given times, as a receiver would write them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "rilk/core/time_tricks.hpp"
#include "rilk/rtp/rtcp.hpp"

namespace rilk::testing {

// Arrival times are offsets from the report's reference time; absent means not received.
inline Twcc make_twcc(std::uint16_t base_seq, const std::vector<std::optional<Duration>>& arrivals,
                      std::uint32_t reference_time = 0, std::uint8_t count = 0) {
    Twcc t;
    t.base_seq = base_seq;
    t.status_count = static_cast<std::uint16_t>(arrivals.size());
    t.reference_time = reference_time;
    t.feedback_count = count;
    std::vector<PacketStatus> statuses;
    Duration prev{0};
    for (const auto& a : arrivals) {
        if (!a) {
            statuses.push_back(PacketStatus::NotReceived);
            continue;
        }
        const auto units = (*a - prev) / std::chrono::microseconds(250);
        // The receiver's clock runs on whole units: the next delta starts from the rounded time.
        prev += std::chrono::microseconds(250) * units;
        if (units >= 0 && units <= 255) {
            statuses.push_back(PacketStatus::ReceivedSmallDelta);
            t.delta.push_back(Delta::make_small(static_cast<std::uint8_t>(units)));
        } else {
            statuses.push_back(PacketStatus::ReceivedLargeOrNegativeDelta);
            t.delta.push_back(Delta::make_large(static_cast<std::int16_t>(units)));
        }
    }
    t.chunks = Twcc::chunks_for(statuses);
    return t;
}

}  // namespace rilk::testing
