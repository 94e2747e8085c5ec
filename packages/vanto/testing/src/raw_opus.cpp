/*
 * Encodes mono PCM and decodes packets through the plain libopus C functions, one 960-sample frame
 * at a time. Each call makes its own codec state and carries it from frame to frame, so packets
 * must come in stream order. The first negative libopus code ends the call, and what was gathered
 * until then is dropped.
 */
#include "vanto/testing/raw_opus.hpp"

#include <opus.h>

#include <memory>

namespace vanto::testing {

namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 960;

// Lets unique_ptr give the state back on each return path; libopus states need their own destroy
// function.
struct EncoderFree {
    void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
struct DecoderFree {
    void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

}  // namespace

std::expected<std::vector<Packet>, int> raw_opus_encode(std::span<const float> pcm,
                                                        RawEncoderSettings settings) {
    int err = OPUS_OK;
    std::unique_ptr<OpusEncoder, EncoderFree> enc(
        opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err));
    if (err != OPUS_OK) return std::unexpected(err);
    if (settings.bitrate) {
        if (int e = opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(*settings.bitrate)); e != OPUS_OK)
            return std::unexpected(e);
    }
    if (settings.complexity) {
        if (int e = opus_encoder_ctl(enc.get(), OPUS_SET_COMPLEXITY(*settings.complexity));
            e != OPUS_OK)
            return std::unexpected(e);
    }
    std::vector<Packet> packets;
    Packet buf(4000);
    // With 2000 samples, i takes 0 and 960, and the last 80 samples are not encoded.
    for (std::size_t i = 0; i + kFrame <= pcm.size(); i += kFrame) {
        const int n = opus_encode_float(enc.get(), pcm.data() + i, kFrame, buf.data(),
                                        static_cast<opus_int32>(buf.size()));
        if (n < 0) return std::unexpected(n);
        // buf is reused for the next frame, so the n bytes are copied out.
        packets.emplace_back(buf.begin(), buf.begin() + n);
    }
    return packets;
}

std::expected<std::vector<float>, int> raw_opus_decode(std::span<const Packet> packets) {
    int err = OPUS_OK;
    std::unique_ptr<OpusDecoder, DecoderFree> dec(opus_decoder_create(kRate, 1, &err));
    if (err != OPUS_OK) return std::unexpected(err);
    std::vector<float> out;
    std::vector<float> pcm(kFrame);
    for (const auto& p : packets) {
        const int n = opus_decode_float(dec.get(), p.data(), static_cast<opus_int32>(p.size()),
                                        pcm.data(), kFrame, 0);
        if (n < 0) return std::unexpected(n);
        // A 10 ms packet gives 480 samples; appending all of pcm would add stale ones.
        if (n != kFrame) return std::unexpected(OPUS_INTERNAL_ERROR);
        out.insert(out.end(), pcm.begin(), pcm.end());
    }
    return out;
}

}  // namespace vanto::testing
