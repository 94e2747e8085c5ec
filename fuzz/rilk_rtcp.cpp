// RTCP compound reading; every packet read is written again, and the written form
// reads back as one packet of the same kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "rilk/rtp/rtcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rilk;
    std::deque<RtcpPacket> q;
    RtcpPacket::read_compound(std::span(data, size), q);
    for (const auto& p : q) {
        (void)p.is_empty();
        std::vector<std::uint8_t> buf(p.length_words() * 4);
        if (p.write_to(buf) != buf.size()) std::abort();
        // Empty packets have no readable form; the length field saturates on huge ones.
        if (p.is_empty() || p.length_words() > 0xFFFF) continue;
        std::deque<RtcpPacket> again;
        RtcpPacket::read_compound(buf, again);
        if (again.size() != 1 || again[0].value().index() != p.value().index()) std::abort();
    }
    return 0;
}
