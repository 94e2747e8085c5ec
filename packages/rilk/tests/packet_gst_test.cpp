// Payload formats against GStreamer's RTP payloaders and depayloaders, with media
// encoded by ffmpeg (libx264, libx265, libvpx) and GStreamer (opusenc).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "rilk/packet/packetizer.hpp"
#include "rilk/rtp/header.hpp"
#include "rilk/testing/wire_tools.hpp"

using namespace rilk;
namespace wiretest = rilk::testing;
using wiretest::Bytes;

namespace {

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// NAL units of an Annex B stream (independent of the code under test).
std::vector<Bytes> nal_units(const Bytes& s) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 2 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i + 3);
    }
    std::vector<Bytes> out;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        if (k + 1 < starts.size()) {
            while (end > starts[k] && s[end - 1] == 0) --end;
        }
        out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                         s.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

std::vector<Bytes> without_aud(std::vector<Bytes> v) {
    std::erase_if(v, [](const Bytes& n) { return n.empty() || (n[0] & 0x1F) == 9; });
    return v;
}

// RFC 4571 framing: 16-bit length, packet.
void append_framed(Bytes& out, const Bytes& pkt) {
    out.push_back(static_cast<std::uint8_t>(pkt.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(pkt.size()));
    out.insert(out.end(), pkt.begin(), pkt.end());
}

std::vector<Bytes> unframe(const Bytes& s) {
    std::vector<Bytes> out;
    std::size_t pos = 0;
    while (pos + 2 <= s.size()) {
        const std::size_t n = (std::size_t{s[pos]} << 8) | s[pos + 1];
        pos += 2;
        if (pos + n > s.size()) break;
        out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(pos),
                         s.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
    }
    return out;
}

// Our RTP packets around the payloads of one frame.
struct RtpWriter {
    ExtensionIds ids = ExtensionIds::default_mapping();
    std::uint16_t seq = 1000;
    std::uint8_t pt = 96;
    Bytes stream;
    void frame(const std::vector<PayloadBytes>& payloads, std::uint32_t ts) {
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            RtpHeader h;
            h.has_extension = true;
            h.payload_type = Pt(pt);
            h.sequence_number = seq++;
            h.timestamp = ts;
            h.ssrc = Ssrc(0x5EED);
            h.marker = i + 1 == payloads.size();
            h.ext_vals.mid = Mid::from("0");
            h.ext_vals.transport_cc = seq;
            Bytes pkt(1500);
            const std::size_t n = h.write_to(pkt, ids);
            pkt.resize(n);
            pkt.insert(pkt.end(), payloads[i].begin(), payloads[i].end());
            append_framed(stream, pkt);
        }
    }
};

// Payload of a received RTP packet, parsed with our header reader.
std::optional<Bytes> rtp_payload(const Bytes& pkt) {
    const auto h = RtpHeader::parse(pkt, ExtensionIds::default_mapping());
    if (!h) return std::nullopt;
    std::size_t end = pkt.size();
    if (h->has_padding && end > h->header_len) end -= pkt.back();
    if (end < h->header_len) return std::nullopt;
    return Bytes(pkt.begin() + static_cast<std::ptrdiff_t>(h->header_len),
                 pkt.begin() + static_cast<std::ptrdiff_t>(end));
}

// IVF container frames.
std::vector<Bytes> ivf_frames(const Bytes& f) {
    std::vector<Bytes> out;
    if (f.size() < 32) return out;
    std::size_t pos = f[6] | (f[7] << 8);
    while (pos + 12 <= f.size()) {
        const std::size_t n =
            f[pos] | (f[pos + 1] << 8) | (f[pos + 2] << 16) | (std::size_t{f[pos + 3]} << 24);
        pos += 12;
        if (pos + n > f.size()) break;
        out.emplace_back(f.begin() + static_cast<std::ptrdiff_t>(pos),
                         f.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
    }
    return out;
}

std::vector<Bytes> numbered_files(const wiretest::TempDir& dir, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const auto name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(e.path().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<Bytes> out;
    for (const auto& n : names) out.push_back(read_file(n));
    return out;
}

class GstTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* p : {"gst-launch-1.0", "gst-inspect-1.0", "ffmpeg"}) {
            ASSERT_TRUE(wiretest::have_program(p))
                << p << " is not installed (scripts/install-deps.sh installs it)";
        }
        // One home (and GStreamer registry) for the whole run: the registry is built once.
        static const wiretest::TempDir home;
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_CACHE_HOME", home.file("cache").c_str(), 1);
    }
    // A missing element is a broken set-up, not a reason to pass.
    static ::testing::AssertionResult have_elements(std::initializer_list<const char*> els) {
        for (const char* e : els) {
            if (wiretest::run(std::string("gst-inspect-1.0 ") + e + " >/dev/null 2>&1").first !=
                0) {
                return ::testing::AssertionFailure()
                       << "GStreamer element " << e
                       << " is missing (scripts/install-deps.sh installs its plug-in)";
            }
        }
        return ::testing::AssertionSuccess();
    }
    bool sh(const std::string& cmd) {
        const auto [rc, out] = wiretest::run(cmd + " 2>&1");
        EXPECT_EQ(rc, 0) << cmd << "\n" << out;
        return rc == 0;
    }
    std::string f(const std::string& name) const { return dir_.file(name); }
    wiretest::TempDir dir_;
};

}  // namespace

TEST_F(GstTest, H264BothDirections) {
    ASSERT_TRUE(have_elements(
        {"rtph264pay", "rtph264depay", "rtpstreampay", "rtpstreamdepay", "h264parse"}));
    ASSERT_TRUE(
        sh("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=30 "
           "-frames:v 10 "
           "-c:v libx264 -g 5 -crf 12 -x264-params aud=1:slices=2 -pix_fmt yuv420p -f h264 " +
           f("in.h264")));
    const Bytes input = read_file(f("in.h264"));
    const auto nals = nal_units(input);
    ASSERT_GT(nals.size(), 20u);
    ASSERT_TRUE(std::any_of(nals.begin(), nals.end(), [](const Bytes& n) {
        return n.size() > 1100;
    })) << "the stream needs NAL units that are fragmented";

    // Ours -> rtph264depay: access units are delimited by the AUD NAL units.
    {
        std::vector<Bytes> aus;
        for (const auto& n : nals) {
            if ((n[0] & 0x1F) == 9 || aus.empty()) aus.emplace_back();
            aus.back().insert(aus.back().end(), {0, 0, 0, 1});
            aus.back().insert(aus.back().end(), n.begin(), n.end());
        }
        H264Packetizer pay;
        RtpWriter w;
        bool saw_stap = false, saw_fua = false;
        for (std::size_t i = 0; i < aus.size(); ++i) {
            const auto payloads = pay.packetize(1100, aus[i]);
            for (const auto& p : payloads) {
                EXPECT_LE(p.size(), 1100u);
                saw_stap |= (p[0] & 0x1F) == 24;
                saw_fua |= (p[0] & 0x1F) == 28;
            }
            w.frame(payloads, static_cast<std::uint32_t>(3000 * i));
        }
        EXPECT_TRUE(saw_stap);
        EXPECT_TRUE(saw_fua);
        write_file(f("ours.rtp"), w.stream);
        ASSERT_TRUE(sh(
            "gst-launch-1.0 -q filesrc location=" + f("ours.rtp") +
            " ! "
            "'application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H264,payload=96'"
            " ! rtpstreamdepay ! rtph264depay ! 'video/x-h264,stream-format=byte-stream' ! "
            "filesink location=" +
            f("gst.h264")));
        const auto back = nal_units(read_file(f("gst.h264")));
        EXPECT_EQ(without_aud(back), without_aud(nals));
    }

    // rtph264pay -> ours.
    {
        ASSERT_TRUE(sh("gst-launch-1.0 -q filesrc location=" + f("in.h264") +
                       " ! h264parse ! 'video/x-h264,stream-format=byte-stream,alignment=au'"
                       " ! rtph264pay mtu=1100 pt=96 config-interval=0 aggregate-mode=zero-latency"
                       " ! rtpstreampay ! filesink location=" +
                       f("gst.rtp")));
        const auto packets = unframe(read_file(f("gst.rtp")));
        ASSERT_GT(packets.size(), nals.size() / 2);
        H264Depacketizer depay;
        Bytes out;
        bool key = false;
        for (const auto& pkt : packets) {
            const auto payload = rtp_payload(pkt);
            ASSERT_TRUE(payload);
            ASSERT_TRUE(depay.depacketize(*payload, out, key))
                << "payload type " << int((*payload)[0] & 0x1F);
        }
        EXPECT_TRUE(key);
        EXPECT_EQ(without_aud(nal_units(out)), without_aud(nals));
    }
}

namespace {

// One row per payload format (and packetizer setting) that a GStreamer depayloader reads: our
// packets must come out of it as exactly the frames the encoder wrote.
struct VideoCase {
    const char* name;
    const char* encoding;  // RTP encoding name; the depayloader is rtp<lower case>depay
    const char* encoder;   // ffmpeg encoder and its options
    const char* format;    // ffmpeg output format: hevc (Annex B) or ivf
    // Payloads of each frame, from a packetizer the row makes for the whole stream.
    std::function<std::function<std::vector<PayloadBytes>(const Bytes&)>()> packetizer;
    // Payload kinds the stream must use (H.265 aggregation and fragmentation units).
    std::vector<int> kinds_seen;
};

void PrintTo(const VideoCase& c, std::ostream* os) {
    *os << c.name;
}

int h265_type(const PayloadBytes& p) {
    return (p[0] >> 1) & 0x3F;
}
bool is_h265_aud(const Bytes& n) {
    return n.empty() || ((n[0] >> 1) & 0x3F) == 35;
}

const VideoCase kVideoCases[] = {
    {"H265",
     "H265",
     "libx265 -x265-params log-level=error:keyint=4:aud=1 -crf 12",
     "hevc",
     [] {
         auto pay = std::make_shared<H265Packetizer>();
         return [pay](const Bytes& au) {
             std::vector<PayloadBytes> out;
             pay->packetize(au, out);
             return out;
         };
     },
     {48, 49}},
    {"VP8",
     "VP8",
     "libvpx -g 4 -crf 10 -b:v 0 -deadline realtime -cpu-used 8",
     "ivf",
     [] {
         auto pay = std::make_shared<Vp8Packetizer>();
         return [pay](const Bytes& f) { return pay->packetize(f); };
     },
     {}},
    // 7-bit picture ids, then 15-bit ones from 128 on.
    {"VP8PictureId",
     "VP8",
     "libvpx -g 4 -crf 10 -b:v 0 -deadline realtime -cpu-used 8",
     "ivf",
     [] {
         auto pay = std::make_shared<Vp8Packetizer>(true, 124);
         return [pay](const Bytes& f) { return pay->packetize(f); };
     },
     {}},
    {"VP9NonFlexible",
     "VP9",
     "libvpx-vp9 -g 4 -crf 10 -b:v 0 -deadline realtime -cpu-used 8",
     "ivf",
     [] {
         auto pay = std::make_shared<Vp9Packetizer>(true);
         return [pay](const Bytes& f) { return pay->packetize(f); };
     },
     {}},
    {"VP9Flexible",
     "VP9",
     "libvpx-vp9 -g 4 -crf 10 -b:v 0 -deadline realtime -cpu-used 8",
     "ivf",
     [] {
         auto pay = std::make_shared<Vp9Packetizer>(false);
         return [pay](const Bytes& f) { return pay->packetize(f); };
     },
     {}},
};

class GstVideoTest : public GstTest, public ::testing::WithParamInterface<VideoCase> {};

// The frames of the encoded file: access units cut at the delimiters, or IVF frames.
std::vector<Bytes> encoded_frames(const VideoCase& c, const Bytes& file) {
    if (std::string(c.format) == "ivf") return ivf_frames(file);
    std::vector<Bytes> aus;
    for (const auto& n : nal_units(file)) {
        if (is_h265_aud(n) || aus.empty()) aus.emplace_back();
        aus.back().insert(aus.back().end(), {0, 0, 0, 1});
        aus.back().insert(aus.back().end(), n.begin(), n.end());
    }
    return aus;
}

// What must survive the trip: for H.265 the NAL units without delimiters (the depayloader writes
// its own start codes), for VP8 and VP9 the frames' bytes.
std::vector<Bytes> comparable(const VideoCase& c, const std::vector<Bytes>& frames) {
    if (std::string(c.format) == "ivf") return frames;
    std::vector<Bytes> nals;
    for (const auto& f : frames) {
        for (auto& n : nal_units(f)) {
            if (!is_h265_aud(n)) nals.push_back(std::move(n));
        }
    }
    return nals;
}

}  // namespace

TEST_P(GstVideoTest, OurPacketsReachTheDepayloaderAsTheEncodedFrames) {
    const VideoCase& c = GetParam();
    std::string lower = c.encoding;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string depay = "rtp" + lower + "depay";
    ASSERT_TRUE(have_elements({depay.c_str(), "rtpstreamdepay", "multifilesink"}));
    const std::string in = f(std::string("in.") + c.format);
    ASSERT_TRUE(
        sh("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=30 "
           "-frames:v 8 -c:v " +
           std::string(c.encoder) + " -f " + c.format + " " + in));
    const auto frames = encoded_frames(c, read_file(in));
    ASSERT_EQ(frames.size(), 8u);

    auto packetize = c.packetizer();
    RtpWriter w;
    std::size_t packets = 0;
    std::vector<int> kinds;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto payloads = packetize(frames[i]);
        for (const auto& p : payloads) {
            EXPECT_LE(p.size(), FRAME_MTU);
            if (std::string(c.encoding) == "H265") kinds.push_back(h265_type(p));
        }
        packets += payloads.size();
        w.frame(payloads, static_cast<std::uint32_t>(3000 * i));
    }
    EXPECT_GT(packets, frames.size());  // some frames span several packets
    for (int k : c.kinds_seen)
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << "payload type " << k;
    write_file(f("ours.rtp"), w.stream);

    const std::string caps = c.format == std::string("ivf")
                                 ? std::string()
                                 : " ! 'video/x-h265,stream-format=byte-stream,alignment=au'";
    ASSERT_TRUE(sh("gst-launch-1.0 -q filesrc location=" + f("ours.rtp") +
                   " ! 'application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=" +
                   c.encoding + ",payload=96' ! rtpstreamdepay ! " + depay + caps +
                   " ! multifilesink location=" + f("out-%05d.bin")));
    EXPECT_EQ(comparable(c, numbered_files(dir_, "out-")), comparable(c, frames));
}

INSTANTIATE_TEST_SUITE_P(Formats, GstVideoTest, ::testing::ValuesIn(kVideoCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GstTest, OpusPacketsBothDirections) {
    ASSERT_TRUE(have_elements({"opusenc", "rtpopuspay", "rtpopusdepay", "audiotestsrc",
                               "rtpstreampay", "rtpstreamdepay", "multifilesink"}));
    ASSERT_TRUE(
        sh("gst-launch-1.0 -q audiotestsrc num-buffers=25 samplesperbuffer=960 ! "
           "audio/x-raw,rate=48000,channels=1"
           " ! opusenc bitrate=64000 frame-size=20 ! multifilesink location=" +
           f("opus-in-%05d.bin")));
    const auto frames = numbered_files(dir_, "opus-in-");
    ASSERT_GE(frames.size(), 20u);
    auto opus = CodecPacketizer::create(CodecKind::Opus, 48000);
    RtpWriter w;
    w.pt = 111;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto payloads = opus.packetize(FRAME_MTU, frames[i]);
        ASSERT_TRUE(payloads);
        ASSERT_EQ(payloads->size(), 1u);
        w.frame(*payloads, static_cast<std::uint32_t>(960 * i));
    }
    write_file(f("opus.rtp"), w.stream);
    ASSERT_TRUE(sh(
        "gst-launch-1.0 -q filesrc location=" + f("opus.rtp") +
        " ! 'application/x-rtp-stream,media=audio,clock-rate=48000,encoding-name=OPUS,payload=111'"
        " ! rtpstreamdepay ! rtpopusdepay ! multifilesink location=" +
        f("opus-out-%05d.bin")));
    EXPECT_EQ(numbered_files(dir_, "opus-out-"), frames);

    // rtpopuspay's packets carry the encoder's frames unchanged.
    ASSERT_TRUE(
        sh("gst-launch-1.0 -q audiotestsrc num-buffers=25 samplesperbuffer=960 ! "
           "audio/x-raw,rate=48000,channels=1"
           " ! opusenc bitrate=32000 frame-size=20 ! tee name=t ! queue ! rtpopuspay pt=111 ! "
           "rtpstreampay"
           " ! filesink location=" +
           f("gst-opus.rtp") + " t. ! queue ! multifilesink location=" + f("opus-ref-%05d.bin")));
    const auto ref = numbered_files(dir_, "opus-ref-");
    std::vector<Bytes> got;
    for (const auto& pkt : unframe(read_file(f("gst-opus.rtp")))) {
        auto p = rtp_payload(pkt);
        ASSERT_TRUE(p);
        got.push_back(*p);
    }
    EXPECT_EQ(got, ref);
}
