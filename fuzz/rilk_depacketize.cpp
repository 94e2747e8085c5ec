// Depacketizing of a run of payloads (each prefixed by a length byte) with every codec's
// depacketizer (H.264, H.265 with and without decoding-order numbers, VP8, VP9, AV1), AV1 OBU
// splitting and every packetizer on the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rilk/packet/depacketizer.hpp"
#include "rilk/packet/packetizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rilk;
    const std::span<const std::uint8_t> in(data, size);
    H264Depacketizer avc(true), annexb(false);
    std::vector<CodecDepacketizer> codecs;
    for (CodecKind k : {CodecKind::H265, CodecKind::Vp8, CodecKind::Vp9, CodecKind::Av1})
        codecs.push_back(CodecDepacketizer::create(k));
    codecs.push_back(CodecDepacketizer::create(CodecKind::H265, true));
    std::vector<PayloadBytes> frames(codecs.size());
    std::vector<CodecExtra> extras(codecs.size());
    PayloadBytes out;
    bool key = false;
    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t n = std::min<std::size_t>(data[pos], size - pos - 1);
        const auto payload = in.subspan(pos + 1, n);
        (void)avc.depacketize(payload, out, key);
        (void)annexb.depacketize(payload, out, key);
        for (std::size_t c = 0; c < codecs.size(); ++c) {
            (void)codecs[c].starts_frame(payload);
            (void)codecs[c].ends_frame(true, payload);
            const std::size_t before = frames[c].size();
            (void)codecs[c].depacketize(payload, frames[c], extras[c]);
            // A payload adds at most its own bytes, a start code per two bytes and an OBU's
            // rebuilt header and size (or, for a fragment end, the collected unit).
            const std::size_t added = frames[c].size() - before;
            if (codecs[c].kind() != CodecKind::H265 && codecs[c].kind() != CodecKind::Av1 &&
                added > payload.size())
                std::abort();
            // A frame ends at the marker: start the next one.
            if ((n & 3) == 0) {
                frames[c].clear();
                extras[c] = {};
            }
        }
        pos += 1 + n;
        if (out.size() > (1u << 20)) out.clear();
    }
    std::vector<Av1Obu> obus;
    (void)av1_split_obus(in, obus);

    const std::size_t mtu = size > 0 ? 200 + data[0] * 4 : 1120;
    for (CodecKind k : {CodecKind::Opus, CodecKind::H264, CodecKind::H265, CodecKind::Vp8,
                        CodecKind::Vp9, CodecKind::Av1, CodecKind::Null}) {
        auto p = CodecPacketizer::create(k, 90000);
        auto r = p.packetize(mtu, in);
        if (!r) continue;
        for (const auto& pkt : *r) {
            if (k == CodecKind::H264 && pkt.size() > mtu) std::abort();
            if ((k == CodecKind::Vp8 || k == CodecKind::Vp9 || k == CodecKind::Av1) &&
                pkt.size() > kFrameMtu)
                std::abort();
        }
    }
    return 0;
}
