// Peer packets into the receive path: arbitrary sequence numbers, arrival gaps and payloads
// through the jitter buffer, and every pulled payload through the Opus decoder.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sylde/audio/jitter.hpp"
#include "vanto/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto decoder = vanto::OpusDecoder::new_();
    if (!decoder || !decoder->reset()) return 0;
    sylde::JitterBuffer jitter(size ? data[0] % 4 : 2, 10);
    auto now = sylde::JitterBuffer::Clock::time_point{} + std::chrono::seconds(1);
    std::vector<float> pcm(960);
    std::uint64_t seq = 0;
    std::size_t at = size ? 1 : 0;
    while (at + 3 <= size) {
        const std::uint8_t op = data[at];
        const std::uint8_t arg = data[at + 1];
        const std::size_t len = data[at + 2];
        at += 3;
        if (op & 1) {
            // insert: a jump (forward or back) of the sequence number, a gap, a payload
            seq += static_cast<std::int8_t>(arg);
            now += std::chrono::milliseconds(op >> 2);
            const std::size_t take = len <= size - at ? len : size - at;
            jitter.insert(seq, std::vector<std::uint8_t>(data + at, data + at + take), now);
            at += take;
        } else {
            // pull: one 20 ms tick later, the last block quiet or not; an excess packet whose
            // block the input calls quiet is shed
            now += std::chrono::milliseconds(20);
            auto pull = jitter.pop(now, (op & 2) != 0);
            if (pull.excess && (arg & 1)) pull = jitter.shed();
            if (pull.kind == sylde::JitterPull::Kind::Packet ||
                pull.kind == sylde::JitterPull::Kind::Recover ||
                pull.kind == sylde::JitterPull::Kind::Lost)
                (void)decoder->decode_float(pull.kind == sylde::JitterPull::Kind::Lost
                                                ? std::span<const std::uint8_t>{}
                                                : std::span<const std::uint8_t>(pull.payload),
                                            pcm, 960, false);
            if (jitter.stored() > sylde::JitterBuffer::kMaxStored) __builtin_trap();
        }
    }
    return 0;
}
