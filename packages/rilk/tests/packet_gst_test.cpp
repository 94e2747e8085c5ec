// Payload formats against GStreamer's RTP payloaders and depayloaders, with media
// encoded by ffmpeg (libx264, libvpx) and GStreamer (opusenc).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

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
            if (!wiretest::have_program(p)) GTEST_SKIP() << p << " is not installed";
        }
        // One home (and GStreamer registry) for the whole run: the registry is built once.
        static const wiretest::TempDir home;
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_CACHE_HOME", home.file("cache").c_str(), 1);
    }
    void need_elements(std::initializer_list<const char*> els) {
        for (const char* e : els) {
            if (wiretest::run(std::string("gst-inspect-1.0 ") + e + " >/dev/null 2>&1").first !=
                0) {
                GTEST_SKIP() << "GStreamer element " << e << " is missing";
            }
        }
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
    need_elements({"rtph264pay", "rtph264depay", "rtpstreampay", "rtpstreamdepay", "h264parse"});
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

TEST_F(GstTest, H265AccessUnitsReachRtpH265Depay) {
    need_elements({"rtph265depay", "rtpstreamdepay"});
    ASSERT_TRUE(
        sh("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=30 "
           "-frames:v 8 "
           "-c:v libx265 -x265-params log-level=error:keyint=4:aud=1 -crf 12 -f hevc " +
           f("in.h265")));
    const auto nals = nal_units(read_file(f("in.h265")));
    auto is_aud = [](const Bytes& n) { return n.empty() || ((n[0] >> 1) & 0x3F) == 35; };
    std::vector<Bytes> aus;
    for (const auto& n : nals) {
        if (is_aud(n) || aus.empty()) aus.emplace_back();
        aus.back().insert(aus.back().end(), {0, 0, 0, 1});
        aus.back().insert(aus.back().end(), n.begin(), n.end());
    }
    ASSERT_GE(aus.size(), 8u);
    H265Packetizer pay;
    RtpWriter w;
    bool saw_ap = false, saw_fu = false;
    for (std::size_t i = 0; i < aus.size(); ++i) {
        std::vector<PayloadBytes> payloads;
        pay.packetize(aus[i], payloads);
        for (const auto& p : payloads) {
            EXPECT_LE(p.size(), FRAME_MTU);
            saw_ap |= ((p[0] >> 1) & 0x3F) == 48;
            saw_fu |= ((p[0] >> 1) & 0x3F) == 49;
        }
        w.frame(payloads, static_cast<std::uint32_t>(3000 * i));
    }
    EXPECT_TRUE(saw_ap);
    EXPECT_TRUE(saw_fu);
    write_file(f("h265.rtp"), w.stream);
    ASSERT_TRUE(sh(
        "gst-launch-1.0 -q filesrc location=" + f("h265.rtp") +
        " ! 'application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H265,payload=96'"
        " ! rtpstreamdepay ! rtph265depay ! 'video/x-h265,stream-format=byte-stream' ! filesink "
        "location=" +
        f("gst.h265")));
    auto back = nal_units(read_file(f("gst.h265")));
    auto want = nals;
    std::erase_if(back, is_aud);
    std::erase_if(want, is_aud);
    EXPECT_EQ(back, want);
}

TEST_F(GstTest, Vp8AndVp9FramesReachRtpVpxDepay) {
    need_elements({"rtpvp8depay", "rtpvp9depay", "rtpstreamdepay", "multifilesink"});
    for (const std::string codec : {"VP8", "VP9"}) {
        SCOPED_TRACE(codec);
        const std::string ivf = f(codec + ".ivf");
        ASSERT_TRUE(
            sh("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=30 "
               "-frames:v 8 "
               "-c:v " +
               std::string(codec == "VP8" ? "libvpx" : "libvpx-vp9") +
               " -g 4 -crf 10 -b:v 0 -deadline realtime -cpu-used 8 -f ivf " + ivf));
        const auto frames = ivf_frames(read_file(ivf));
        ASSERT_EQ(frames.size(), 8u);
        RtpWriter w;
        Vp8Packetizer vp8;
        Vp9Packetizer vp9;
        std::size_t packets = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto payloads =
                codec == "VP8" ? vp8.packetize(frames[i]) : vp9.packetize(frames[i]);
            for (const auto& p : payloads) EXPECT_LE(p.size(), FRAME_MTU);
            packets += payloads.size();
            w.frame(payloads, static_cast<std::uint32_t>(3000 * i));
        }
        EXPECT_GT(packets, frames.size());  // some frames span several packets
        write_file(f(codec + ".rtp"), w.stream);
        const std::string lower = codec == "VP8" ? "vp8" : "vp9";
        ASSERT_TRUE(sh("gst-launch-1.0 -q filesrc location=" + f(codec + ".rtp") +
                       " ! 'application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=" +
                       codec + ",payload=96' ! rtpstreamdepay ! rtp" + lower +
                       "depay ! multifilesink location=" + f(lower + "-out-%05d.bin")));
        EXPECT_EQ(numbered_files(dir_, lower + "-out-"), frames);
    }
}

TEST_F(GstTest, OpusPacketsBothDirections) {
    need_elements({"opusenc", "rtpopuspay", "rtpopusdepay", "audiotestsrc", "rtpstreampay",
                   "rtpstreamdepay", "multifilesink"});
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
