/*
 * Tests handles around a libopus encoder and decoder, their error values and packet_has_fec_frame,
 * with made-up input for the error paths and espeak-ng speech for the audio. The speech is made
 * once, encoded and decoded here, and compared with what opusenc and opusdec make of the same
 * signal or packets. Steps hand files to each other by fixed names in one shared folder. The small
 * Ogg reader and writer do just enough to trade packets with those tools. When a speech tool
 * fails, the speech is empty and the speech tests stop at their first assertion.
 */
#include "vanto/decoder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <opus.h>

#include "base/testing/temp_dir.hpp"

namespace vanto {
namespace {

// ---- test tools: espeak-ng speech through sox, and a minimal Ogg reader/writer ----

using tavro::testing::TempDir;

// Keeps a path with spaces together in a shell command; the path must not hold a single quote.
std::string q(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

// Gives an empty vector when the file cannot be opened. The elements are char, which may be
// signed, so code that reads lengths from them has to cast.
std::vector<char> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> read_f32(const std::filesystem::path& file) {
    auto bytes = read_file(file);
    // Bytes beyond the last whole float are dropped: 10 bytes give 2 samples. The floats are taken
    // in the machine's own byte order, which is sox's default for raw files.
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

void write_f32(const std::filesystem::path& file, const std::vector<float>& samples) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * 4));
}

// espeak-ng speech as a 48 kHz 16-bit wav (for opusenc) and as raw float samples.
std::vector<float> speech(const TempDir& dir, const std::string& text) {
    // espeak-ng chooses its own sample rate, so sox makes a second wav at 48 kHz. That one stays
    // in the folder as speech.wav and is later the input for opusenc. The text goes between single
    // quotes and must not hold one. Any step that fails gives an empty result, which the caller
    // has to check.
    const auto wav = dir.path() / "speech22.wav";
    const auto wav48 = dir.path() / "speech.wav";
    const auto raw = dir.path() / "speech.f32";
    if (std::system(("espeak-ng -w " + q(wav) + " '" + text + "' >/dev/null 2>&1").c_str()) != 0)
        return {};
    if (std::system(
            ("sox " + q(wav) + " -r 48000 -c 1 " + q(wav48) + " >/dev/null 2>&1").c_str()) != 0)
        return {};
    if (std::system(
            ("sox " + q(wav48) + " -e floating-point -b 32 -t raw " + q(raw) + " >/dev/null 2>&1")
                .c_str()) != 0)
        return {};
    return read_f32(raw);
}

std::optional<double> sox_rms_db(const TempDir& dir, const std::vector<float>& samples) {
    const auto raw = dir.path() / "measure.f32";
    // Writes the samples to a file of a fixed name, so each call replaces the one before.
    write_f32(raw, samples);
    // sox prints its statistics on standard error, hence the redirection; -n stands in for an
    // output file.
    FILE* pipe = ::popen(
        ("sox -t raw -r 48000 -c 1 -e floating-point -b 32 " + q(raw) + " -n stats 2>&1").c_str(),
        "r");
    if (!pipe) return std::nullopt;
    std::optional<double> level;
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) {
        double value = 0.0;
        // A blank in the format matches any run of blanks, so the padding of sox's columns does
        // not matter. Other lines leave level alone, and if none matches the result is empty.
        if (std::sscanf(line, "RMS lev dB %lf", &value) == 1) level = value;
    }
    ::pclose(pipe);
    return level;
}

// The packets of the first logical stream of an Ogg file (pages in order, lacing joined).
std::vector<std::vector<std::uint8_t>> ogg_packets(const std::vector<char>& file) {
    // All pages are taken as one stream: serials, flags and checksums are not looked at. A packet
    // still open when the file ends is left out.
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::uint8_t> pending;
    std::size_t at = 0;
    while (at + 27 <= file.size() && std::memcmp(&file[at], "OggS", 4) == 0) {
        // Without the cast, a count or length above 127 would come out negative where char is
        // signed.
        const auto segments = static_cast<std::uint8_t>(file[at + 26]);
        std::size_t body = at + 27 + segments;
        // body starts behind the lacing table, so body <= file.size() also says that the whole
        // table lies inside the file.
        for (std::size_t s = 0; s < segments && body <= file.size(); ++s) {
            const auto lace = static_cast<std::uint8_t>(file[at + 27 + s]);
            // A body that is cut short ends the reading with the packets completed so far.
            if (body + lace > file.size()) return packets;
            pending.insert(pending.end(), file.begin() + static_cast<std::ptrdiff_t>(body),
                           file.begin() + static_cast<std::ptrdiff_t>(body + lace));
            body += lace;
            // A value below 255 closes the packet, and exchange leaves pending empty for the next
            // one.
            if (lace < 255) packets.push_back(std::exchange(pending, {}));
        }
        at = body;
    }
    return packets;
}

// Starts at 0, top bit first, with no inversion at the end. It treats all bytes alike, so the
// caller must pass a page whose checksum field is still zero.
std::uint32_t ogg_crc(const std::vector<std::uint8_t>& data) {
    std::uint32_t crc = 0;
    for (std::uint8_t byte : data) {
        crc ^= static_cast<std::uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// One Ogg page per packet: enough for opusdec to read our packets.
class OggOut {
  public:
    // Pages must be added in stream order, since sequence_ numbers them as they come. granule is
    // the sample count up to the end of this packet; flags is 0x02 for the first page and 0x04 for
    // the last. The packet must stay below 255 * 255 = 65025 bytes, or its lacing would not fit
    // into one table.
    void page(const std::vector<std::uint8_t>& packet, std::uint64_t granule, std::uint8_t flags) {
        std::vector<std::uint8_t> p = {'O', 'g', 'g', 'S', 0, flags};
        for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(granule >> (8 * i)));
        for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(0x5EED >> (8 * i)));
        for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(sequence_ >> (8 * i)));
        ++sequence_;
        // Bytes 22 to 25, the checksum, stay zero until the rest of the page is complete.
        for (int i = 0; i < 4; ++i) p.push_back(0);
        // One 255 for each full 255 bytes, then the rest: 300 bytes give 255, 45. A packet of 510
        // bytes gives 255, 255, 0, where the final 0 is what marks its end; an empty packet gives
        // a single 0.
        std::vector<std::uint8_t> laces(packet.size() / 255, 255);
        laces.push_back(static_cast<std::uint8_t>(packet.size() % 255));
        p.push_back(static_cast<std::uint8_t>(laces.size()));
        p.insert(p.end(), laces.begin(), laces.end());
        p.insert(p.end(), packet.begin(), packet.end());
        // Comes after the table and the body were added, because it covers the whole page; the
        // result is stored lowest byte first.
        const std::uint32_t crc = ogg_crc(p);
        for (int i = 0; i < 4; ++i)
            p[22 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
        bytes_.insert(bytes_.end(), p.begin(), p.end());
    }
    void save(const std::filesystem::path& file) const {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes_.data()),
                  static_cast<std::streamsize>(bytes_.size()));
    }

  private:
    std::uint32_t sequence_ = 0;
    std::vector<std::uint8_t> bytes_;
};

// Mean power in decibels relative to 1.0. The small constant turns pure silence into -300 dB where
// the logarithm of 0 would be minus infinity. n must not be 0.
double rms_db(const float* x, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    return 10.0 * std::log10(sum / static_cast<double>(n) + 1e-30);
}

// ---- errors ----

TEST(OpusError, MapsLibopusCodesToKindsAndTexts) {
    struct Case {
        std::int32_t code;
        OpusErrorKind kind;
        const char* text;
    };
    // -1 to -7 are the error codes libopus defines. -8 lies past them and 3 is positive; both
    // become Unknown and keep their number in the text. A positive value is thus an error here as
    // well, so counts must not be passed to check_status.
    const Case cases[] = {
        {-1, OpusErrorKind::BadArg, "Bad arguments passed to Opus function"},
        {-2, OpusErrorKind::BufferTooSmall, "Buffer too small"},
        {-3, OpusErrorKind::InternalError, "Internal Opus error"},
        {-4, OpusErrorKind::InvalidPacket, "Invalid packet"},
        {-5, OpusErrorKind::Unimplemented, "Unimplemented feature"},
        {-6, OpusErrorKind::InvalidState, "Invalid state"},
        {-7, OpusErrorKind::AllocFail, "Memory allocation failed"},
        {-8, OpusErrorKind::Unknown, "Unknown Opus error code: -8"},
        {3, OpusErrorKind::Unknown, "Unknown Opus error code: 3"},
    };
    for (const auto& c : cases) {
        const auto status = check_status(c.code);
        ASSERT_FALSE(status.has_value()) << c.code;
        EXPECT_EQ(status.error().kind, c.kind) << c.code;
        EXPECT_EQ(status.error().code, c.code);
        EXPECT_EQ(status.error().text(), c.text);
        // text() is the bare reason; naming the failed request is left to whoever reports it.
        EXPECT_EQ(fmt::format("opus bitrate: {}", status.error().text()),
                  std::string("opus bitrate: ") + c.text);
    }
    EXPECT_TRUE(check_status(0).has_value());
}

// ---- encoder ----

TEST(OpusEncoder, RefusesFramesItCannotSplitWithoutCallingLibopus) {
    auto encoder = OpusEncoder::create(48000, 1, kApplicationVoip);
    ASSERT_TRUE(encoder.has_value());
    std::vector<float> pcm(960, 0.0f);
    std::array<std::uint8_t, kMaxPacketBytes> out{};
    // 960 samples over 7 channels leave a remainder of 1, and 0 channels cannot divide anything,
    // so neither gives a frame size.
    for (std::uint8_t channels : {std::uint8_t{7}, std::uint8_t{0}}) {
        auto r = encoder->encode_float(channels, pcm, out);
        ASSERT_FALSE(r.has_value());
        // own() makes an error without a libopus code. That is how a refusal by the handle is told
        // from one by the library, which carries its code, as the -1 further down does.
        EXPECT_EQ(r.error(), OpusError::own(OpusErrorKind::BadArg));
        EXPECT_EQ(r.error().text(), "Bad arguments passed to Opus function");
    }
    // 500 samples are no Opus frame length at 48 kHz, where 480 and 960 are neighbours in the
    // list.
    auto short_pcm = encoder->encode_float(1, std::span(pcm).first(500), out);
    ASSERT_FALSE(short_pcm.has_value());
    EXPECT_FALSE(short_pcm.error().code.has_value());

    // A bad creation argument is the library's own error.
    auto bad = OpusEncoder::create(44100, 1, kApplicationVoip);
    // 44100 is not a rate libopus accepts, so here the request does reach the library and its code
    // comes back.
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), (OpusError{OpusErrorKind::BadArg, -1}));

    auto lookahead = encoder->lookahead();
    ASSERT_TRUE(lookahead.has_value());
    // The delay must be real but shorter than one frame; the round trip below writes it as the
    // pre-skip and cuts that many samples.
    EXPECT_GT(*lookahead, 0);
    EXPECT_LT(*lookahead, 960);
}

// The settings of a call: 64 kbit/s, in-band FEC with 10 % expected loss, VBR, complexity 10.
OpusEncoder call_encoder() {
    auto encoder = OpusEncoder::create(48000, 1, kApplicationVoip);
    EXPECT_TRUE(encoder.has_value());
    const std::pair<std::int32_t, std::int32_t> requests[] = {
        {kSetBitrateRequest, 64000}, {kSetInbandFecRequest, 1}, {kSetPacketLossPercRequest, 10},
        {kSetDtxRequest, 0},         {kSetVbrRequest, 1},       {kSetComplexityRequest, 10},
    };
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns an encoder.
    for (auto [request, value] : requests)
        EXPECT_TRUE(encoder->set(request, value).has_value()) << request;
    // The duration is counted in steps of 10 ms, so 100 ms is 10. A libopus without deep
    // redundancy answers with Unavailable, which is a value and not an error, so this holds with
    // either build.
    auto dred = encoder->set_dred_duration(100 / 10);
    EXPECT_TRUE(dred.has_value());
    return std::move(*encoder);
}

// ---- deep redundancy ----

TEST(OpusDeepRedundancy, UnavailableBuildReportsItAndEverythingElseWorks) {
    auto encoder = call_encoder();
    auto dred_request = encoder.set_dred_duration(10);
    ASSERT_TRUE(dred_request.has_value());
    auto dred = OpusDred::new_();
    auto dred_decoder = OpusDredDecoder::new_();
    auto decoder = OpusDecoder::new_();
    ASSERT_TRUE(decoder.has_value());
    // Both branches are good results; which one runs depends on the libopus in use. What must hold
    // is that dred_available, the answer to the request and the two new_ functions agree with each
    // other.
    if (dred_available()) {
        EXPECT_EQ(*dred_request, DredRequest::Applied);
        EXPECT_TRUE(dred.has_value());
        EXPECT_TRUE(dred_decoder.has_value());
    } else {
        EXPECT_EQ(*dred_request, DredRequest::Unavailable);
        ASSERT_FALSE(dred.has_value());
        EXPECT_EQ(dred.error(), OpusError::own(OpusErrorKind::Unimplemented));
        EXPECT_EQ(dred.error().text(), "Unimplemented feature");
        ASSERT_FALSE(dred_decoder.has_value());
        EXPECT_EQ(dred_decoder.error().kind, OpusErrorKind::Unimplemented);
    }
    // Encoding and decoding are unaffected by the request.
    std::vector<float> pcm(960);
    // 0.05 radians a sample are about 382 Hz at 48 kHz.
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    std::array<std::uint8_t, kMaxPacketBytes> packet{};
    auto bytes = encoder.encode_float(1, pcm, packet);
    ASSERT_TRUE(bytes.has_value());
    std::vector<float> out(960);
    // Only the first *bytes of the buffer are the packet; the rest is unused room.
    auto decoded = decoder->decode_float(std::span(packet).first(*bytes), out, 960, false);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, 960u);
}

// ---- decoder ----

TEST(OpusDecoder, ResetsConcealsAndRefusesBadInput) {
    auto decoder = OpusDecoder::new_();
    ASSERT_TRUE(decoder.has_value());
    EXPECT_EQ(decoder->sample_rate(), 48000);
    EXPECT_EQ(decoder->channels(), 1);
    EXPECT_TRUE(decoder->reset().has_value());

    // The bandwidth extension request exists only in newer libopus; a refusal is an error
    // value and the decoder goes on working.
    auto bwe = decoder->set(kSetBandwidthExtensionRequest, 1);
    // Only Unimplemented is accepted as a refusal; another kind would mean that the request itself
    // was passed wrongly.
    if (!bwe) {
        EXPECT_EQ(bwe.error().kind, OpusErrorKind::Unimplemented);
    }

    std::vector<float> out(960, 1.0f);
    // Empty input stands for a lost packet. Even right after a reset, with no earlier sound to go
    // on, concealment has to fill the full 960 samples asked for.
    auto concealed = decoder->decode_float({}, out, 960, false);
    ASSERT_TRUE(concealed.has_value());
    EXPECT_EQ(*concealed, 960u);

    // Peer bytes that are no Opus packet: an error value, never a crash.
    const std::vector<std::uint8_t> junk = {0xFF, 0xFF, 0xFF, 0xFF};
    // The first 0xFF announces 20 ms frames with a count byte, and the second gives a count of 63.
    // That would be 1260 ms, while a packet may last 120 ms at most.
    auto bad = decoder->decode_float(junk, out, 960, false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, OpusErrorKind::InvalidPacket);

    std::vector<float> small(100);
    // Room for 100 samples and a request for 960: the error has no libopus code, so the handle
    // itself refuses it before the library can write past the end.
    auto too_small = decoder->decode_float({}, small, 960, false);
    ASSERT_FALSE(too_small.has_value());
    EXPECT_EQ(too_small.error(), OpusError::own(OpusErrorKind::BadArg));

    // Moved-from handles are inert.
    OpusDecoder moved = std::move(*decoder);
    EXPECT_TRUE(moved.reset().has_value());
    // Using the moved-from decoder is intended here: it must answer with an error.
    EXPECT_FALSE(decoder->reset().has_value());
}

// ---- speech through real encoders and decoders ----

class OpusSpeech : public ::testing::Test {
  protected:
    // Runs once for the whole suite, as making the speech starts three programs. The tests share
    // speech_ and the file speech.wav and must leave both unchanged.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        speech_ = speech(
            *dir_,
            "Good morning everyone. The meeting starts in five minutes, please join the call.");
    }
    // Deleted here and not at program exit, so the folder's life ends with the suite.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
    static std::vector<float> speech_;
};
TempDir* OpusSpeech::dir_ = nullptr;
std::vector<float> OpusSpeech::speech_;

TEST_F(OpusSpeech, RoundTripKeepsLevelAndShapeAndOpusdecDecodesOurPackets) {
    ASSERT_GT(speech_.size(), 48000u * 2) << "espeak-ng and sox must make test speech";
    auto encoder = call_encoder();
    auto decoder = OpusDecoder::new_();
    ASSERT_TRUE(decoder.has_value());
    // Serves twice: as the pre-skip that opusdec reads from the head, and to line up our own
    // decoded samples.
    const auto lookahead = static_cast<std::size_t>(*encoder.lookahead());

    // Whole frames only; up to 959 samples at the end of the speech are not encoded.
    const std::size_t frames = speech_.size() / 960;
    std::vector<float> decoded;
    OggOut ogg;
    // Version 1, one channel, the lookahead as pre-skip with its lowest byte first, the rate 48000
    // = 0xBB80, no gain and mapping family 0: 19 bytes.
    const std::vector<std::uint8_t> head = {'O',
                                            'p',
                                            'u',
                                            's',
                                            'H',
                                            'e',
                                            'a',
                                            'd',
                                            1,
                                            1,
                                            static_cast<std::uint8_t>(lookahead),
                                            static_cast<std::uint8_t>(lookahead >> 8),
                                            0x80,
                                            0xBB,
                                            0,
                                            0,
                                            0,
                                            0,
                                            0};
    ogg.page(head, 0, 0x02);
    // A vendor text of four letters and a comment count of 0. OpusTags has to be the second
    // packet, before any audio.
    const std::vector<std::uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 4, 0,
                                            0,   0,   't', 'e', 's', 't', 0,   0,   0, 0};
    ogg.page(tags, 0, 0);
    std::array<std::uint8_t, kMaxPacketBytes> packet{};
    std::vector<float> pcm(960);
    std::size_t total_bytes = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        auto bytes = encoder.encode_float(1, std::span(speech_).subspan(f * 960, 960), packet);
        ASSERT_TRUE(bytes.has_value());
        total_bytes += *bytes;
        std::vector<std::uint8_t> one(packet.begin(),
                                      packet.begin() + static_cast<std::ptrdiff_t>(*bytes));
        // The first audio page carries 960, the end of its packet. The last carries frames * 960,
        // pre-skip included, so opusdec should give frames * 960 - lookahead samples, just as many
        // as `ours` has.
        ogg.page(one, (f + 1) * 960, f + 1 == frames ? 0x04 : 0);
        auto n = decoder->decode_float(one, pcm, 960, false);
        ASSERT_TRUE(n.has_value());
        decoded.insert(decoded.end(), pcm.begin(), pcm.end());
    }
    // 64 kbit/s VBR: about 160 bytes per 20 ms.
    const double kbps =
        static_cast<double>(total_bytes) * 8.0 / (static_cast<double>(frames) * 0.02) / 1000.0;
    // 160 bytes in 20 ms are 64 kbit/s. The bounds are wide because a variable rate spends less on
    // pauses and simple sounds.
    EXPECT_GT(kbps, 30.0);
    EXPECT_LT(kbps, 80.0);

    // Align for the encoder's lookahead, then compare level (sox) and waveform.
    std::vector<float> ours(decoded.begin() + static_cast<std::ptrdiff_t>(lookahead),
                            decoded.end());
    // After the cut above, ours[i] belongs to speech_[i]. The speech is cut to the same length so
    // that both levels cover the same words.
    std::vector<float> original(speech_.begin(),
                                speech_.begin() + static_cast<std::ptrdiff_t>(ours.size()));
    const auto in_db = sox_rms_db(*dir_, original);
    const auto out_db = sox_rms_db(*dir_, ours);
    ASSERT_TRUE(in_db && out_db);
    EXPECT_NEAR(*out_db, *in_db, 0.5);
    // The codec delays by its lookahead plus a few samples of its own filters: take the best
    // alignment within 8 samples.
    double signal = 0.0;
    // Leaving out 8 samples at each end keeps i + lag inside the vectors for each lag from -8 to
    // 8, and all lags are measured over the same samples.
    for (std::size_t i = 8; i + 8 < ours.size(); ++i)
        signal += static_cast<double>(original[i]) * original[i];
    double snr = -100.0;
    for (int lag = -8; lag <= 8; ++lag) {
        double error = 0.0;
        for (std::size_t i = 8; i + 8 < ours.size(); ++i) {
            // i is unsigned, so the sum with a negative lag is done in long.
            const double d = static_cast<double>(ours[i]) -
                             original[static_cast<std::size_t>(static_cast<long>(i) + lag)];
            error += d * d;
        }
        // Keeps the best lag. An error with a tenth of the signal's energy counts as 10 dB.
        snr = std::max(snr, 10.0 * std::log10(signal / error));
    }
    std::printf("opus 64 kbit/s round trip: %.1f kbit/s, level %.2f -> %.2f dBFS, SNR %.1f dB\n",
                kbps, *in_db, *out_db, snr);
    // A lossy codec changes the waveform even where it sounds right, so this is a floor that
    // catches broken audio and no measure of quality.
    EXPECT_GT(snr, 8.0);

    // opusdec, an independent reader, decodes the same packets to the same audio.
    const auto file = dir_->path() / "ours.opus";
    const auto opusdec_raw = dir_->path() / "ours.f32";
    ogg.save(file);
    ASSERT_EQ(
        std::system(
            ("opusdec --quiet --float --rate 48000 " + q(file) + " " + q(opusdec_raw)).c_str()),
        0);
    const auto theirs = read_f32(opusdec_raw);
    // opusdec may come out up to one frame shorter; the comparison runs over the part both have.
    ASSERT_GE(theirs.size(), ours.size() - 960);
    const std::size_t n = std::min(theirs.size(), ours.size());
    float max_diff = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
        max_diff = std::max(max_diff, std::fabs(theirs[i] - ours[i]));
    // The same packets went through both decoders, so only small numeric differences are allowed:
    // 0.001 of full scale is -60 dB.
    EXPECT_LT(max_diff, 1e-3f);
    EXPECT_NEAR(rms_db(theirs.data(), n), rms_db(ours.data(), n), 0.05);
}

TEST_F(OpusSpeech, DecodesAStreamMadeByOpusencLikeOpusdec) {
    ASSERT_FALSE(speech_.empty());
    const auto file = dir_->path() / "theirs.opus";
    const auto reference = dir_->path() / "theirs.f32";
    // speech.wav was left in the folder when the suite was set up.
    ASSERT_EQ(std::system(
                  ("opusenc --quiet --bitrate 48 " + q(dir_->path() / "speech.wav") + " " + q(file))
                      .c_str()),
              0);
    ASSERT_EQ(std::system(
                  ("opusdec --quiet --float --rate 48000 " + q(file) + " " + q(reference)).c_str()),
              0);
    const auto packets = ogg_packets(read_file(file));
    ASSERT_GT(packets.size(), 10u);
    ASSERT_EQ(std::memcmp(packets[0].data(), "OpusHead", 8), 0);
    // Two bytes, lowest first: 0x38, 0x01 would be 312.
    const std::size_t pre_skip = packets[0][10] | (static_cast<std::size_t>(packets[0][11]) << 8);

    auto decoder = OpusDecoder::new_();
    ASSERT_TRUE(decoder.has_value());
    std::vector<float> ours;
    // 5760 samples are 120 ms, the longest a packet can last, so whatever frame size opusenc chose
    // has room. Only the first *n samples are new after each call.
    std::vector<float> pcm(5760);
    // Packets 0 and 1 are OpusHead and OpusTags and hold no audio.
    for (std::size_t p = 2; p < packets.size(); ++p) {
        auto n = decoder->decode_float(packets[p], pcm, 5760, false);
        ASSERT_TRUE(n.has_value()) << "packet " << p << ": " << n.error().text();
        ours.insert(ours.end(), pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    ours.erase(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(pre_skip));
    const auto theirs = read_f32(reference);
    ASSERT_GT(theirs.size(), 48000u);
    // Only the start is trimmed here. opusdec also cuts the end at the last granule position, so
    // ours may be longer, and the comparison stops where theirs does.
    ASSERT_GE(ours.size(), theirs.size());
    float max_diff = 0.0f;
    for (std::size_t i = 0; i < theirs.size(); ++i)
        max_diff = std::max(max_diff, std::fabs(theirs[i] - ours[i]));
    EXPECT_LT(max_diff, 1e-3f);
    // And at the level of the spoken original.
    EXPECT_NEAR(rms_db(ours.data(), theirs.size()),
                rms_db(speech_.data(), std::min(speech_.size(), theirs.size())), 0.5);
}

// The flag must say exactly when decoding the next packet with decode_fec rebuilds a lost
// frame rather than concealing it. Oracle: libopus itself, from the decoder state before the
// lost frame (copied bytewise, which its state allows): the FEC decode differs from plain
// concealment exactly when the packet carries FEC, and is then closer to the frame.
TEST_F(OpusSpeech, FecFrameFlagSaysWhenTheNextPacketRebuildsALostFrame) {
    ASSERT_GT(speech_.size(), 48000u * 2) << "espeak-ng and sox must make test speech";
    struct Case {
        const char* name;
        std::int32_t fec, loss, bitrate, signal;
        // When set, more than half of the packets must be flagged; otherwise none may be.
        bool some_flagged;
    };
    // The encoder adds FEC only when it is both asked for and some loss is expected; the second
    // and third cases each take one of the two away. FEC lives in the SILK part of a packet, so a
    // CELT-only stream has no place for it.
    const Case cases[] = {
        {"the call's settings", 1, 10, 64000, -1000, true},
        {"no FEC asked for", 0, 10, 64000, -1000, false},
        {"FEC asked for, no loss expected", 1, 0, 64000, -1000, false},
        {"music at 128 kbit/s: CELT only", 0, 0, 128000, 3002, false},
    };
    // The size of a mono state, which fits the one-channel decoders made by new_; the bytewise
    // copies below depend on it.
    const int size = opus_decoder_get_size(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoder = OpusEncoder::create(48000, 1, kApplicationVoip);
        ASSERT_TRUE(encoder.has_value());
        for (auto [request, value] : {std::pair{kSetBitrateRequest, c.bitrate},
                                      {kSetInbandFecRequest, c.fec},
                                      {kSetPacketLossPercRequest, c.loss},
                                      {kSetSignalRequest, c.signal}})
            ASSERT_TRUE(encoder->set(request, value).has_value()) << request;
        // decoder hears the whole stream without loss. The two probes get its state afresh for
        // each frame, so nothing they decoded before has an effect.
        auto decoder = OpusDecoder::new_();
        auto fec_probe = OpusDecoder::new_();
        auto plc_probe = OpusDecoder::new_();
        ASSERT_TRUE(decoder && fec_probe && plc_probe);

        std::array<std::uint8_t, kMaxPacketBytes> out{};
        std::vector<std::vector<std::uint8_t>> packets;
        for (std::size_t f = 0; f + 1 < speech_.size() / 960; ++f) {
            auto n = encoder->encode_float(1, std::span(speech_).subspan(f * 960, 960), out);
            ASSERT_TRUE(n.has_value());
            packets.emplace_back(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        std::size_t flagged = 0, mismatches = 0;
        double fec_error = 0.0, plc_error = 0.0;
        std::vector<float> truth(960), fec(960), plc(960);
        std::vector<float> first(960);
        ASSERT_TRUE(decoder->decode_float(packets[0], first, 960, false));
        // With k = 2 the state has heard packet 0, frame 1 counts as lost, and packet 2 is asked
        // for its copy of frame 1.
        for (std::size_t k = 2; k < packets.size(); ++k) {
            // The frame k - 1 is lost; packet k is at hand (and the decoder has played one).
            std::memcpy(fec_probe->raw(), decoder->raw(), static_cast<std::size_t>(size));
            std::memcpy(plc_probe->raw(), decoder->raw(), static_cast<std::size_t>(size));
            // Must come after both copies, since it moves decoder past the lost frame. It yields
            // the true frame and leaves the state that the next round copies.
            ASSERT_TRUE(decoder->decode_float(packets[k - 1], truth, 960, false));
            // Asks packet k for the frame before it. When the packet has no FEC, libopus conceals
            // instead, and the result then equals that of plc_probe.
            ASSERT_TRUE(fec_probe->decode_float(packets[k], fec, 960, true));
            ASSERT_TRUE(plc_probe->decode_float({}, plc, 960, false));
            // Exact comparison is right here: both probes start from the same bytes, so the same
            // concealment gives the same floats.
            const bool rebuilt = fec != plc;
            const bool flag = packet_has_fec_frame(packets[k]);
            mismatches += flag != rebuilt ? 1 : 0;
            // Only flagged frames enter the two error sums, so the sums compare rebuilding with
            // concealment on the same frames.
            if (!flag) continue;
            ++flagged;
            for (std::size_t i = 0; i < 960; ++i) {
                fec_error += std::pow(static_cast<double>(fec[i]) - truth[i], 2);
                plc_error += std::pow(static_cast<double>(plc[i]) - truth[i], 2);
            }
        }
        EXPECT_EQ(mismatches, 0u) << "of " << packets.size() - 2 << " packets";
        if (c.some_flagged) {
            EXPECT_GT(flagged, packets.size() / 2);
            // Rebuilt frames must have less than a quarter of the concealment's error energy, a
            // gain of 6 dB.
            EXPECT_LT(fec_error, plc_error / 4);
        } else {
            EXPECT_EQ(flagged, 0u);
        }
    }

    // What cannot carry one frame's FEC: nothing, junk, a CELT-only packet, two frames in one
    // packet (code 1) and a 40 ms frame, even where the FEC flag's bit is set.
    auto encoder = call_encoder();
    std::array<std::uint8_t, kMaxPacketBytes> out{};
    std::vector<std::uint8_t> flagged_packet;
    // Stops at the first packet that carries FEC; the changed packets below are all made from it.
    for (std::size_t f = 0; f < speech_.size() / 960 && flagged_packet.empty(); ++f) {
        auto n = encoder.encode_float(1, std::span(speech_).subspan(f * 960, 960), out);
        ASSERT_TRUE(n.has_value());
        std::vector<std::uint8_t> p(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
        if (packet_has_fec_frame(p)) flagged_packet = p;
    }
    ASSERT_FALSE(flagged_packet.empty());
    std::vector<std::uint8_t> two_frames = flagged_packet;
    // The two low bits of the first byte say how frames are packed, and 1 means two of equal
    // length. The mask keeps the other bits, and the frame data then goes in a second time behind
    // the one header byte.
    two_frames[0] = static_cast<std::uint8_t>((two_frames[0] & 0xFC) | 1);
    two_frames.insert(two_frames.end(), flagged_packet.begin() + 1, flagged_packet.end());
    // The same frame data under SILK-only configurations: 20 ms (1) carries it, 40 ms (2) not.
    std::vector<std::uint8_t> silk_20ms = flagged_packet;
    // The configuration sits in the upper five bits, so the shift by 3 sets it and leaves mono and
    // a single frame in the lower three.
    silk_20ms[0] = 1 << 3;
    EXPECT_TRUE(packet_has_fec_frame(silk_20ms));
    std::vector<std::uint8_t> forty_ms = flagged_packet;
    forty_ms[0] = 2 << 3;
    std::vector<std::uint8_t> celt = flagged_packet;
    // The top bit selects configurations 16 to 31, which are CELT-only, whatever the bits below it
    // say.
    celt[0] = static_cast<std::uint8_t>(celt[0] | 0x80);
    // The packet cut down to its first byte keeps a fitting header but has no frame data left in
    // which a flag could stand.
    for (const auto& p : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0xFF, 0xFF},
                          std::vector<std::uint8_t>{flagged_packet[0]}, two_frames, forty_ms, celt})
        EXPECT_FALSE(packet_has_fec_frame(p)) << p.size() << " bytes";
}

}  // namespace
}  // namespace vanto
