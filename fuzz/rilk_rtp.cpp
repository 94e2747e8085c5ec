// RTP header and extension parsing, with the default map and a two-byte map; a parsed
// header is written again and must read back the same fixed fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rilk/rtp/header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rilk;
    static const ExtensionIds one = ExtensionIds::default_mapping();
    static const ExtensionIds two = [] {
        ExtensionIds ids = ExtensionIds::default_mapping();
        ids.set(5, Extension::AbsoluteCaptureTime);
        ids.set(6, Extension::PlayoutDelay);
        ids.set(7, Extension::VideoTiming);
        ids.set(8, Extension::RawWord);
        ids.set(9, Extension::RawByte);
        ids.set(12, Extension::SecondRawWord);
        ids.set(14, Extension::Inert);
        ids.set(15, Extension::RawWord);
        return ids;
    }();
    const std::span<const std::uint8_t> in(data, size);
    for (const ExtensionIds* ids : {&one, &two}) {
        auto h = RtpHeader::parse(in, *ids);
        if (!h) continue;
        if (h->header_len > size) std::abort();
        // Values read from the wire can be written again.
        h->ext_vals.abs_send_time
            .reset();  // its phase is relative to the anchor, not a wall-clock time
        std::vector<std::uint8_t> buf(12 + 4 * 15 + 4 + 16 * 260);
        const std::size_t n = h->write_to(buf, *ids);
        auto back = RtpHeader::parse(std::span(buf.data(), n), *ids);
        if (!back || back->sequence_number != h->sequence_number || back->ssrc != h->ssrc ||
            back->csrc_count != h->csrc_count ||
            back->ext_vals.transport_cc != h->ext_vals.transport_cc) {
            std::abort();
        }
    }
    return 0;
}
