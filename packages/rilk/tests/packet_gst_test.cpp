// Payload formats against GStreamer's RTP payloaders and depayloaders, with media
// encoded by ffmpeg (libx264, libx265, libvpx, libaom) and GStreamer (opusenc). Received
// packets go through the frame assembler and the depacketizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "rilk/packet/packetizer.hpp"
#include "rilk/rtp/header.hpp"
#include "rilk/streams/frames.hpp"
#include "rilk/streams/rx.hpp"
#include "rilk/testing/wire_tools.hpp"

using namespace rilk;
namespace wiretest = rilk::testing;
using wiretest::Bytes;

namespace {

Bytes read_file(const std::string& path) {
    // A file that cannot be opened reads as empty, so a missing output shows up later as a failed
    // count or comparison.
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// NAL units of an Annex B stream (independent of the code under test).
std::vector<Bytes> nal_units(const Bytes& s) {
    // Offsets of the first byte after each 00 00 01. A four-byte start code is found too, because
    // it ends in the same three bytes.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 2 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i + 3);
    }
    std::vector<Bytes> out;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        // Zeros before the next start code are not part of the unit, since a NAL unit cannot end
        // in a zero byte. In 00 00 00 01 65 88 00 00 00 01 41 the starts are 4 and 10. The first
        // end is 10 - 3 = 7, and dropping the zero at offset 6 leaves 65 88. The last unit runs to
        // the end of the stream untrimmed.
        if (k + 1 < starts.size()) {
            while (end > starts[k] && s[end - 1] == 0) --end;
        }
        out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                         s.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

std::vector<Bytes> without_aud(std::vector<Bytes> v) {
    // The low five bits of the first byte are the H.264 NAL type, and 9 is the access unit
    // delimiter. This does not fit H.265, whose type sits elsewhere in the byte; is_h265_aud
    // covers that.
    std::erase_if(v, [](const Bytes& n) { return n.empty() || (n[0] & 0x1F) == 9; });
    return v;
}

// RFC 4571 framing: 16-bit length, packet.
void append_framed(Bytes& out, const Bytes& pkt) {
    // High byte first: a 1200-byte packet is preceded by 04 B0. Sizes must stay below 65536 to fit
    // the two bytes.
    out.push_back(static_cast<std::uint8_t>(pkt.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(pkt.size()));
    out.insert(out.end(), pkt.begin(), pkt.end());
}

// Undoes append_framed, and reads the files that rtpstreampay writes in the same framing.
std::vector<Bytes> unframe(const Bytes& s) {
    std::vector<Bytes> out;
    std::size_t pos = 0;
    while (pos + 2 <= s.size()) {
        const std::size_t n = (std::size_t{s[pos]} << 8) | s[pos + 1];
        pos += 2;
        // A last record cut short is dropped rather than returned in part, so a truncated file
        // surfaces as missing packets.
        if (pos + n > s.size()) break;
        out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(pos),
                         s.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
    }
    return out;
}

// Our RTP packets around the payloads of one frame.
struct RtpWriter {
    // rtp_payload and assemble parse with the same default mapping, so extensions written here are
    // understood there.
    ExtensionIds ids = ExtensionIds::default_mapping();
    std::uint16_t seq = 1000;
    std::uint8_t pt = 96;
    Bytes stream;
    // Appends one frame to `stream`: its packets share a timestamp, the sequence number runs on
    // from the previous frame, and the marker is set on the last packet. The depayloaders use
    // timestamp and marker to find where a frame ends.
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
            // The buffer is room for the header alone. It is cut to the bytes really written
            // before the payload is appended.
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
    // The last byte of a padded packet counts the padding, itself included. With 112 bytes, a
    // 12-byte header and a last byte of 4, `end` becomes 108 and 96 payload bytes remain.
    if (h->has_padding && end > h->header_len) end -= pkt.back();
    if (end < h->header_len) return std::nullopt;
    return Bytes(pkt.begin() + static_cast<std::ptrdiff_t>(h->header_len),
                 pkt.begin() + static_cast<std::ptrdiff_t>(end));
}

// IVF container frames.
std::vector<Bytes> ivf_frames(const Bytes& f) {
    std::vector<Bytes> out;
    if (f.size() < 32) return out;
    // The length of the file header is read from its own little-endian field at bytes 6 and 7, so
    // frames are found even if it is not the usual 32.
    std::size_t pos = f[6] | (f[7] << 8);
    // A frame header takes 12 bytes: a little-endian size in four bytes, then an eight-byte
    // timestamp that is skipped. The bytes 2C 01 00 00 mean a frame of 300 bytes.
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

// Reads the files multifilesink wrote, one per buffer, in the order they were written.
std::vector<Bytes> numbered_files(const wiretest::TempDir& dir, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const auto name = e.path().filename().string();
        // rfind with position 0 matches at the start of the name alone. The prefixes matter
        // because inputs, outputs and reference files of a test share one directory.
        if (name.rfind(prefix, 0) == 0) names.push_back(e.path().string());
    }
    // Directory order is unspecified. Sorting by name gives numeric order because the %05d
    // patterns pad with zeros, so 00009 comes before 00010.
    std::sort(names.begin(), names.end());
    std::vector<Bytes> out;
    for (const auto& n : names) out.push_back(read_file(n));
    return out;
}

// Common ground for the tests that run ffmpeg and GStreamer. A missing program fails the test
// instead of skipping it. GoogleTest builds a new fixture object per test, so files of one test
// cannot be picked up by another.
class GstTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* p : {"gst-launch-1.0", "gst-inspect-1.0", "ffmpeg"}) {
            ASSERT_TRUE(wiretest::have_program(p))
                << p << " is not installed (scripts/install-deps.sh installs it)";
        }
        // One home (and GStreamer registry) for the whole run: the registry is built once.
        static const wiretest::TempDir home;
        // The programs started later inherit both variables, which keeps the GStreamer cache out
        // of the user's own home.
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_CACHE_HOME", home.file("cache").c_str(), 1);
    }
    // A missing element is a broken set-up, not a reason to pass.
    static ::testing::AssertionResult have_elements(std::initializer_list<const char*> els) {
        // gst-inspect-1.0 exits with a non-zero status for an element it does not know. The search
        // stops at the first one missing and names it.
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
    // Standard error is merged into the captured output so that the tool's message appears in the
    // failure. The result is returned because ASSERT macros cannot be used in a function that
    // returns a value; callers wrap the call in ASSERT_TRUE to stop the test.
    bool sh(const std::string& cmd) {
        const auto [rc, out] = wiretest::run(cmd + " 2>&1");
        EXPECT_EQ(rc, 0) << cmd << "\n" << out;
        return rc == 0;
    }
    std::string f(const std::string& name) const { return dir_.file(name); }
    wiretest::TempDir dir_;
};

}  // namespace

// Encodes one H.264 stream and sends it both ways, comparing the resulting NAL units with the
// encoder's. Equal vectors mean the same units, in the same order, with the same bytes.
TEST_F(GstTest, H264BothDirections) {
    ASSERT_TRUE(have_elements(
        {"rtph264pay", "rtph264depay", "rtpstreampay", "rtpstreamdepay", "h264parse"}));
    // aud=1 supplies the delimiters that mark access units, slices=2 puts two slices in a picture,
    // and the low crf makes slices large enough to be fragmented. A delimiter and two slices in
    // ten pictures already make 30 NAL units, above the 20 asked for below.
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
            // A delimiter opens a new access unit. The second condition covers a stream that does
            // not begin with one, where back() would otherwise be called on an empty vector.
            if ((n[0] & 0x1F) == 9 || aus.empty()) aus.emplace_back();
            aus.back().insert(aus.back().end(), {0, 0, 0, 1});
            aus.back().insert(aus.back().end(), n.begin(), n.end());
        }
        // One packetizer serves the whole stream, so anything it carries from frame to frame is
        // exercised as well.
        H264Packetizer pay;
        RtpWriter w;
        bool saw_stap = false, saw_fua = false;
        for (std::size_t i = 0; i < aus.size(); ++i) {
            const auto payloads = pay.packetize(1100, aus[i]);
            for (const auto& p : payloads) {
                EXPECT_LE(p.size(), 1100u);
                // Type 24 is an aggregation packet (STAP-A) and 28 a fragment (FU-A). Both must
                // turn up, or the comparison would say nothing about those paths.
                saw_stap |= (p[0] & 0x1F) == 24;
                saw_fua |= (p[0] & 0x1F) == 28;
            }
            // 3000 ticks of the 90 kHz clock are one frame at 30 frames per second, so frame 2 is
            // stamped 6000.
            w.frame(payloads, static_cast<std::uint32_t>(3000 * i));
        }
        EXPECT_TRUE(saw_stap);
        EXPECT_TRUE(saw_fua);
        write_file(f("ours.rtp"), w.stream);
        // A plain file carries no type information, so the caps must state media, clock rate,
        // encoding and payload type. The 96 has to match RtpWriter::pt. The single quotes keep the
        // shell from interpreting the caps.
        ASSERT_TRUE(sh(
            "gst-launch-1.0 -q filesrc location=" + f("ours.rtp") +
            " ! "
            "'application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H264,payload=96'"
            " ! rtpstreamdepay ! rtph264depay ! 'video/x-h264,stream-format=byte-stream' ! "
            "filesink location=" +
            f("gst.h264")));
        const auto back = nal_units(read_file(f("gst.h264")));
        // Delimiters are left out on both sides, since they separate pictures and carry no picture
        // data.
        EXPECT_EQ(without_aud(back), without_aud(nals));
    }

    // rtph264pay -> ours.
    {
        // config-interval=0 keeps the payloader from inserting additional parameter sets, which
        // would appear as surplus NAL units in the comparison. The zero-latency mode still bundles
        // small units, so aggregation packets are read too.
        ASSERT_TRUE(sh("gst-launch-1.0 -q filesrc location=" + f("in.h264") +
                       " ! h264parse ! 'video/x-h264,stream-format=byte-stream,alignment=au'"
                       " ! rtph264pay mtu=1100 pt=96 config-interval=0 aggregate-mode=zero-latency"
                       " ! rtpstreampay ! filesink location=" +
                       f("gst.rtp")));
        const auto packets = unframe(read_file(f("gst.rtp")));
        // Guards against an empty or badly truncated capture. The bound is below the number of NAL
        // units because aggregation puts several into one packet.
        ASSERT_GT(packets.size(), nals.size() / 2);
        H264Depacketizer depay;
        // Collects the whole stream in one buffer. The packets are already in order, so they go
        // straight to the depacketizer without the frame assembler.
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
    // Also becomes the test's name suffix, so it must be unique in the table and limited to
    // letters, digits and underscores.
    const char* name;
    const char* encoding;  // RTP encoding name; the depayloader is rtp<lower case>depay
    const char* encoder;   // ffmpeg encoder and its options
    const char* format;    // ffmpeg output format: hevc (Annex B) or ivf
    // Payloads of each frame, from a packetizer the row makes for the whole stream.
    std::function<std::function<std::vector<PayloadBytes>(const Bytes&)>()> packetizer;
    // Payload kinds the stream must use (H.265 aggregation and fragmentation units).
    std::vector<int> kinds_seen;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// VideoCase. Without it, a failing case would be printed as raw bytes.
void PrintTo(const VideoCase& c, std::ostream* os) {
    *os << c.name;
}

int h265_type(const PayloadBytes& p) {
    // An H.265 NAL type is the six bits below the top bit of the first byte. For 0x62 the shift
    // gives 0x31, which is 49, a fragmentation unit.
    return (p[0] >> 1) & 0x3F;
}
bool is_h265_aud(const Bytes& n) {
    // 35 is the H.265 access unit delimiter: a first byte of 0x46 shifts to 0x23. Empty units
    // count as delimiters, which keeps n[0] from being read on them and drops them along with the
    // real ones.
    return n.empty() || ((n[0] >> 1) & 0x3F) == 35;
}

const VideoCase kVideoCases[] = {
    {"H265",
     "H265",
     "libx265 -x265-params log-level=error:keyint=4:aud=1 -crf 12",
     "hevc",
     [] {
         // Calling the row's function makes a fresh packetizer. The shared pointer lets the
         // returned function, which std::function requires to be copyable, keep that one
         // packetizer and its state from frame to frame.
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
         // Starting at 124, the eight frames pass from 127 to 128 in the middle of the stream, so
         // a single run covers both lengths and the change between them.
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
    // `format` is a C string, and comparing it directly with a literal would compare pointers,
    // hence the std::string.
    if (std::string(c.format) == "ivf") return ivf_frames(file);
    std::vector<Bytes> aus;
    for (const auto& n : nal_units(file)) {
        if (is_h265_aud(n) || aus.empty()) aus.emplace_back();
        // nal_units removed the start codes. They are put back because the packetizer is given an
        // Annex B access unit.
        aus.back().insert(aus.back().end(), {0, 0, 0, 1});
        aus.back().insert(aus.back().end(), n.begin(), n.end());
    }
    return aus;
}

// What must survive the trip: for H.265 the NAL units without delimiters (the depayloader writes
// its own start codes), for VP8 and VP9 the frames' bytes.
std::vector<Bytes> comparable(const VideoCase& c, const std::vector<Bytes>& frames) {
    // An IVF frame is compared whole. For H.265 the units of all frames are flattened into one
    // list, so the comparison covers their content and order but not how they were grouped into
    // files.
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

// Encodes eight frames, packetizes them with the row's packetizer, writes the framed packets to a
// file and lets GStreamer turn them back into one file per output buffer.
TEST_P(GstVideoTest, OurPacketsReachTheDepayloaderAsTheEncodedFrames) {
    const VideoCase& c = GetParam();
    std::string lower = c.encoding;
    // tolower is undefined for negative values, so the character goes through unsigned char first.
    // "H265" gives the element name rtph265depay.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string depay = "rtp" + lower + "depay";
    ASSERT_TRUE(have_elements({depay.c_str(), "rtpstreamdepay", "multifilesink"}));
    const std::string in = f(std::string("in.") + c.format);
    ASSERT_TRUE(
        sh("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=30 "
           "-frames:v 8 -c:v " +
           std::string(c.encoder) + " -f " + c.format + " " + in));
    const auto frames = encoded_frames(c, read_file(in));
    // One entry per encoded picture is expected. A different count would shift the timestamps and
    // the file-by-file comparison.
    ASSERT_EQ(frames.size(), 8u);

    auto packetize = c.packetizer();
    RtpWriter w;
    std::size_t packets = 0;
    std::vector<int> kinds;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto payloads = packetize(frames[i]);
        for (const auto& p : payloads) {
            EXPECT_LE(p.size(), kFrameMtu);
            // Filled for H.265 alone. The other rows leave kinds_seen empty, so the check after
            // the loop does nothing for them.
            if (std::string(c.encoding) == "H265") kinds.push_back(h265_type(p));
        }
        packets += payloads.size();
        w.frame(payloads, static_cast<std::uint32_t>(3000 * i));
    }
    EXPECT_GT(packets, frames.size());  // some frames span several packets
    // For H.265 these are 48, an aggregation packet, and 49, a fragment. A stream lacking either
    // would leave that path untested.
    for (int k : c.kinds_seen)
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << "payload type " << k;
    write_file(f("ours.rtp"), w.stream);

    // Byte-stream output has the start codes that nal_units searches for. VP8 and VP9 need no caps
    // here, as the depayloader's buffers are the frames themselves.
    const std::string caps = c.format == std::string("ivf")
                                 ? std::string()
                                 : " ! 'video/x-h265,stream-format=byte-stream,alignment=au'";
    ASSERT_TRUE(sh("gst-launch-1.0 -q filesrc location=" + f("ours.rtp") +
                   " ! 'application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=" +
                   c.encoding + ",payload=96' ! rtpstreamdepay ! " + depay + caps +
                   " ! multifilesink location=" + f("out-%05d.bin")));
    EXPECT_EQ(comparable(c, numbered_files(dir_, "out-")), comparable(c, frames));
}

// The lambda names the tests after the rows instead of numbering them.
INSTANTIATE_TEST_SUITE_P(Formats, GstVideoTest, ::testing::ValuesIn(kVideoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// First our packets go through rtpopusdepay, then rtpopuspay's packets through our header parser.
// Opus frames pass unchanged in both directions, so plain byte equality is enough.
TEST_F(GstTest, OpusPacketsBothDirections) {
    ASSERT_TRUE(have_elements({"opusenc", "rtpopuspay", "rtpopusdepay", "audiotestsrc",
                               "rtpstreampay", "rtpstreamdepay", "multifilesink"}));
    // 960 samples at 48 kHz last 20 ms, the same as the encoder's frame size, so input buffers and
    // Opus frames line up.
    ASSERT_TRUE(
        sh("gst-launch-1.0 -q audiotestsrc num-buffers=25 samplesperbuffer=960 ! "
           "audio/x-raw,rate=48000,channels=1"
           " ! opusenc bitrate=64000 frame-size=20 ! multifilesink location=" +
           f("opus-in-%05d.bin")));
    const auto frames = numbered_files(dir_, "opus-in-");
    // A lower bound instead of 25, because what matters is that enough frames exist, not how many
    // the encoder makes of the input.
    ASSERT_GE(frames.size(), 20u);
    auto opus = CodecPacketizer::create(CodecKind::Opus, 48000);
    RtpWriter w;
    // Must agree with payload=111 in the caps below.
    w.pt = 111;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto payloads = opus.packetize(kFrameMtu, frames[i]);
        ASSERT_TRUE(payloads);
        // An Opus packet travels whole, so a frame must give exactly one payload.
        ASSERT_EQ(payloads->size(), 1u);
        // The clock runs at 48 kHz, so 20 ms are 960 ticks.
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
    // These files come from the other branch of the tee, so they hold the very frames the
    // payloader received. The earlier `frames` cannot serve as reference, because this run encodes
    // at a different bit rate.
    const auto ref = numbered_files(dir_, "opus-ref-");
    std::vector<Bytes> got;
    for (const auto& pkt : unframe(read_file(f("gst-opus.rtp")))) {
        auto p = rtp_payload(pkt);
        ASSERT_TRUE(p);
        got.push_back(*p);
    }
    EXPECT_EQ(got, ref);
}

namespace {

// Received RTP packets through a depacketizing buffer, polled after every packet as the session
// does: the frames in order, or the first failure.
struct Assembled {
    // When `error` is set, this still holds the frames completed before the failure.
    std::vector<MediaData> frames;
    std::optional<PacketError> error;
};

// Plays the part of the receiving session for one stream: it extends sequence numbers and
// timestamps to 64 bits, inserts the packets, and collects what the buffer releases. It expects
// payload type 96 and a 90 kHz video clock.
Assembled assemble(CodecKind kind, const std::vector<Bytes>& packets) {
    PayloadSpec params;
    params.pt = Pt(96);
    params.codec = kind;
    DepacketizingBuffer buf(Pt(96), std::nullopt, CodecDepacketizer::create(kind), 30);
    // One arrival time is shared by all the packets, so the result does not depend on how fast the
    // test runs.
    const Instant t0 = std::chrono::steady_clock::now();
    // The highest extended values seen so far, empty until the first packet.
    std::optional<std::uint64_t> seq, ts;
    Assembled out;
    for (const auto& pkt : packets) {
        auto h = RtpHeader::parse(pkt, ExtensionIds::default_mapping());
        auto payload = rtp_payload(pkt);
        if (!h || !payload) {
            ADD_FAILURE() << "not an RTP packet";
            return out;
        }
        ReceivedPacket p;
        p.header = *h;
        // The first number is lifted by one full cycle so that a slightly older packet cannot fall
        // below zero. Starting at 65530 gives 131066. Number 65535 becomes 131071, and the 0 after
        // it becomes 131072, so the order holds across the wrap. The timestamp below gets the same
        // treatment with 32 bits.
        const std::uint64_t s = seq ? extend_u16_wrapping(*seq, h->sequence_number)
                                    : std::uint64_t{h->sequence_number} + 0x10000;
        const std::uint64_t t = ts ? extend_u32_wrapping(*ts, h->timestamp)
                                   : std::uint64_t{h->timestamp} + (std::uint64_t{1} << 32);
        // Taking the maximum keeps a late packet from moving the reference backwards.
        seq = seq ? std::max(*seq, s) : s;
        ts = ts ? std::max(*ts, t) : t;
        p.seq_no = s;
        p.time = MediaTime(static_cast<std::int64_t>(t), Frequency::kVideo);
        p.arrival = t0;
        p.payload = std::move(*payload);
        buf.insert(std::move(p));
        // Polls until nothing is ready, because a late packet that closes a gap can release more
        // than one frame.
        for (;;) {
            auto r = buf.poll(Mid::from("v"), params);
            if (!r) break;
            // An empty optional means no frame is ready yet; a filled one holds either a frame or
            // an error. The first error ends the run.
            if (!*r) {
                out.error = r->error();
                return out;
            }
            out.frames.push_back(std::move(**r));
        }
    }
    return out;
}

// Every second pair of packets swapped: reordering the assembler must undo.
std::vector<Bytes> reordered(std::vector<Bytes> packets) {
    // Swaps 2 with 3, 6 with 7, 10 with 11 and so on. Packet 0 keeps its place, so assemble still
    // takes its starting sequence number from the true first packet.
    for (std::size_t i = 2; i + 1 < packets.size(); i += 4) std::swap(packets[i], packets[i + 1]);
    return packets;
}

struct PayloaderCase {
    const char* name;
    CodecKind kind;
    const char* encoder;   // ffmpeg encoder and its options
    const char* format;    // ffmpeg output format: hevc (Annex B) or ivf
    // Inserted into a shell command without added quotes, so it must not contain characters the
    // shell treats specially.
    const char* pipeline;  // from the file to the payloader, with its settings
};

// Keeps failure messages to the row's name, as for VideoCase.
void PrintTo(const PayloaderCase& c, std::ostream* os) {
    *os << c.name;
}

// The sequence number offset of 65530 makes the 16-bit number wrap after a few packets. The VP8
// picture id starts at 32764, close to the 15-bit maximum of 32767, so it wraps within the eight
// frames. A receiver that compared raw numbers would fail on these rows.
const PayloaderCase kPayloaderCases[] = {
    // Two slices per picture: an access unit holds several fragmented NAL units.
    {"H265", CodecKind::H265,
     "libx265 -x265-params log-level=error:keyint=4:aud=1:slices=2 -crf 10", "hevc",
     "h265parse ! video/x-h265,stream-format=byte-stream,alignment=au"
     " ! rtph265pay mtu=1100 pt=96 config-interval=0 aggregate-mode=zero-latency"
     " seqnum-offset=65530"},
    {"VP8", CodecKind::Vp8, "libvpx -g 4 -crf 10 -b:v 0 -deadline realtime -cpu-used 8", "ivf",
     "ivfparse ! rtpvp8pay mtu=1100 pt=96 picture-id-mode=15-bit picture-id-offset=32764"
     " seqnum-offset=65530"},
    {"VP9", CodecKind::Vp9,
     "libvpx-vp9 -g 4 -crf 10 -b:v 0 -deadline realtime -cpu-used 8 -lag-in-frames 0", "ivf",
     "ivfparse ! rtpvp9pay mtu=1100 pt=96 picture-id-mode=15-bit seqnum-offset=65530"},
};

class GstPayloaderTest : public GstTest, public ::testing::WithParamInterface<PayloaderCase> {};

bool h265_irap(const Bytes& nal) {
    // Types 16 to 21 are the H.265 random access pictures. A first byte of 0x26 gives 19, an IDR
    // slice. The unit must not be empty; the expected lists meet this, since is_h265_aud filters
    // empty ones out.
    const int t = (nal[0] >> 1) & 0x3F;
    return t >= 16 && t <= 21;
}

}  // namespace

// Runs GStreamer's payloader on an encoded file and feeds its packets to our assembler, in order
// and reordered. Both runs must return the frames that were read directly from the file.
TEST_P(GstPayloaderTest, PayloaderPacketsReassembleIntoTheEncodedFrames) {
    const PayloaderCase& c = GetParam();
    const bool ivf = std::string(c.format) == "ivf";
    ASSERT_TRUE(have_elements(
        {"rtph265pay", "rtpvp8pay", "rtpvp9pay", "rtpstreampay", "h265parse", "ivfparse"}));
    const std::string in = f(std::string("in.") + c.format);
    ASSERT_TRUE(
        sh("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=30 "
           "-frames:v 8 -c:v " +
           std::string(c.encoder) + " -f " + c.format + " " + in));
    ASSERT_TRUE(sh("gst-launch-1.0 -q filesrc location=" + in + " ! " + c.pipeline +
                   " ! rtpstreampay ! filesink location=" + f("gst.rtp")));
    const auto packets = unframe(read_file(f("gst.rtp")));

    // The encoder's frames, for H.265 as NAL units per access unit without delimiters.
    const Bytes file = read_file(in);
    std::vector<std::vector<Bytes>> want;
    if (ivf) {
        // An IVF frame becomes a list with one entry, so both formats share the same shape.
        for (auto& fr : ivf_frames(file)) want.push_back({std::move(fr)});
    } else {
        for (auto& n : nal_units(file)) {
            // A delimiter opens the next access unit but is not stored. Delimiter, three parameter
            // sets, two slices, delimiter, two slices gives lists of five and two units.
            if (is_h265_aud(n) || want.empty()) want.emplace_back();
            if (!is_h265_aud(n)) want.back().push_back(std::move(n));
        }
    }
    ASSERT_EQ(want.size(), 8u);
    ASSERT_GT(packets.size(), want.size());  // some frames span several packets
    if (!ivf) {
        // Fragmented units that end inside an access unit (the marker comes later).
        std::size_t inner_ends = 0;
        for (const auto& pkt : packets) {
            const auto h = RtpHeader::parse(pkt, ExtensionIds::default_mapping());
            const auto p = rtp_payload(pkt);
            // Three bytes are needed because the next check reads the fragment header, which
            // follows the two-byte payload header.
            ASSERT_TRUE(h && p && p->size() >= 3);
            // 0x40 in the fragment header is its end bit. An end bit without the marker means the
            // slice is complete while the picture is not, so the assembler must not release a
            // frame there.
            if (h265_type(*p) == 49 && ((*p)[2] & 0x40) && !h->marker) ++inner_ends;
        }
        EXPECT_GT(inner_ends, 0u) << "the stream needs pictures of several fragmented slices";
    }

    for (const bool reorder : {false, true}) {
        SCOPED_TRACE(reorder ? "reordered" : "in order");
        const Assembled got = assemble(c.kind, reorder ? reordered(packets) : packets);
        ASSERT_FALSE(got.error) << got.error->debug();
        ASSERT_EQ(got.frames.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            const MediaData& m = got.frames[i];
            // Nothing is lost in either run, so swapped packets must not be reported as a gap.
            EXPECT_TRUE(m.contiguous);
            if (ivf) {
                ASSERT_EQ(want[i].size(), 1u);
                // Compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of
                // dumping whole frames.
                EXPECT_TRUE(m.data == want[i][0])
                    << m.data.size() << " bytes, " << want[i][0].size() << " wanted";
                // The expected flag is worked out from the encoder's own bytes, not from our
                // parser. In VP9, a first byte of 0x82 marks a key frame and 0x86 an inter frame.
                const std::uint8_t b0 = want[i][0][0];
                // VP8: inverse key-frame bit; VP9 profile 0: frame_type after the marker,
                // profile and show_existing_frame bits.
                const bool key = c.kind == CodecKind::Vp8 ? (b0 & 0x01) == 0 : (b0 & 0x04) == 0;
                EXPECT_EQ(is_keyframe(m.codec_extra), key);
            } else {
                auto nals = nal_units(m.data);
                // The expected lists were built without delimiters, so they are removed here too.
                std::erase_if(nals, is_h265_aud);
                EXPECT_TRUE(nals == want[i])
                    << nals.size() << " NAL units, " << want[i].size() << " wanted";
                // One random access slice is enough to make the access unit a key frame.
                const bool key = std::any_of(want[i].begin(), want[i].end(), h265_irap);
                EXPECT_EQ(is_keyframe(m.codec_extra), key);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Payloaders, GstPayloaderTest, ::testing::ValuesIn(kPayloaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// AV1 OBUs of a temporal unit, read here independently of the transport's OBU code.
struct TestObu {
    // The first byte as the encoder wrote it, with its size and extension bits.
    std::uint8_t header = 0;
    Bytes raw;           // as the encoder wrote it
    Bytes without_size;  // header without obu_has_size_field, extension, payload
    Bytes with_size;     // header with it, extension, minimal LEB128 size, payload
    // Bits 3 to 6 hold the type: 0x0A is type 1, a sequence header, with the size bit set.
    int type() const { return (header >> 3) & 0x0F; }
};

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC
// 02. The loop body runs before the test, so 0 still yields one byte.
void leb128(Bytes& out, std::size_t v) {
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(b);
    } while (v);
}

// Splits a temporal unit into its OBUs and prepares the three forms the tests compare. The input
// must be well formed: at() stops a read past the end in the header bytes, while the payload range
// relies on the declared size.
std::vector<TestObu> test_obus(const Bytes& tu) {
    std::vector<TestObu> out;
    std::size_t pos = 0;
    while (pos < tu.size()) {
        const std::size_t start = pos;
        TestObu o;
        o.header = tu.at(pos++);
        const bool ext = o.header & 0x04;
        const std::size_t ext_at = pos;
        if (ext) ++pos;
        // Without a size field, the OBU extends to the end of the temporal unit.
        std::size_t size = tu.size() - pos;
        if (o.header & 0x02) {
            size = 0;
            // Reads the LEB128 size, seven bits at a time from the lowest: AC 02 is 0x2C plus 2
            // shifted by 7, or 300.
            for (int shift = 0;; shift += 7) {
                const std::uint8_t b = tu.at(pos++);
                size |= std::size_t{b & 0x7Fu} << shift;
                if (!(b & 0x80)) break;
            }
        }
        const Bytes payload(tu.begin() + static_cast<std::ptrdiff_t>(pos),
                            tu.begin() + static_cast<std::ptrdiff_t>(pos + size));
        pos += size;
        o.raw.assign(tu.begin() + static_cast<std::ptrdiff_t>(start),
                     tu.begin() + static_cast<std::ptrdiff_t>(pos));
        // Builds both forms from the same payload. They differ in header bit 0x02 and in the size
        // bytes: a header of 0x0A stays as it is in one and becomes 0x08 in the other.
        for (Bytes* b : {&o.without_size, &o.with_size}) {
            b->push_back(
                static_cast<std::uint8_t>(b == &o.with_size ? o.header | 0x02 : o.header & ~0x02));
            if (ext) b->push_back(tu[ext_at]);
            if (b == &o.with_size) leb128(*b, payload.size());
            b->insert(b->end(), payload.begin(), payload.end());
        }
        out.push_back(std::move(o));
    }
    return out;
}

// Temporal delimiters, tile lists and padding do not travel.
bool travels(const TestObu& o) {
    // Type 2 is the temporal delimiter, 8 the tile list and 15 padding.
    return o.type() != 2 && o.type() != 8 && o.type() != 15;
}

// The AV1 RTP payload format written out plainly: elements with a length each (W = 0) filled
// up to `mtu`, or (`one_per_packet`) one element per packet (W = 1) carrying the OBU as the
// encoder wrote it, size field included. OBUs that do not fit are continued (Y, then Z).
std::vector<PayloadBytes> av1_payloads(const std::vector<TestObu>& obus, std::size_t mtu,
                                       bool one_per_packet) {
    std::vector<PayloadBytes> out;
    std::vector<Bytes> elements;
    bool sequence_first = false;
    for (const auto& o : obus) {
        if (!travels(o)) continue;
        // Looks at the first OBU that travels, not the first in the unit, which is commonly a
        // temporal delimiter. Type 1 is a sequence header.
        if (elements.empty()) sequence_first = o.type() == 1;
        elements.push_back(one_per_packet ? o.raw : o.without_size);
    }
    Bytes body;
    bool z = false;
    // Ends the current packet. `y` says that its last element continues in the next one, and it
    // becomes `z` there. 0x10 sets W to 1, and 0x08 is the N bit, set on the first packet alone
    // when a sequence header leads. A first packet that cuts its sequence header in W = 0 form
    // starts with 0x48.
    auto flush = [&](bool y) {
        std::uint8_t agg = one_per_packet ? 0x10 : 0x00;
        if (z) agg |= 0x80;
        if (y) agg |= 0x40;
        if (out.empty() && sequence_first) agg |= 0x08;
        PayloadBytes p{agg};
        p.insert(p.end(), body.begin(), body.end());
        out.push_back(std::move(p));
        body.clear();
        z = y;
    };
    for (const auto& e : elements) {
        std::size_t off = 0;
        while (off < e.size()) {
            // One byte of the limit belongs to the aggregation header.
            const std::size_t room = mtu - 1 - body.size();
            // Two bytes are reserved even though a length below 128 takes one, so a packet may end
            // a byte short of the limit but not exceed it.
            const std::size_t prefix = one_per_packet ? 0 : 2;  // lengths below 16 384
            // Reached just before a new element starts, since a cut element has already been
            // flushed with Y set; hence false. `mtu` must be at least 4, or an empty packet would
            // have no room either and the loop would not advance.
            if (room <= prefix || (one_per_packet && !body.empty())) {
                flush(false);
                continue;
            }
            // At a limit of 300, an empty packet has room for 299 bytes, of which 297 can be
            // payload. A 700-byte element is cut into 297, 297 and 106, and the last packet stays
            // open for the next element.
            const std::size_t take = std::min(e.size() - off, room - prefix);
            if (!one_per_packet) leb128(body, take);
            body.insert(body.end(), e.begin() + static_cast<std::ptrdiff_t>(off),
                        e.begin() + static_cast<std::ptrdiff_t>(off + take));
            off += take;
            if (off < e.size()) flush(true);
        }
    }
    // Sends the packet still open after the last element.
    if (!body.empty()) flush(false);
    return out;
}

}  // namespace

// No GStreamer element takes part: the AV1 packets come from the plain writer above or from our
// own packetizer, and go through assemble.
TEST_F(GstTest, Av1FramesOfLibaomReassemble) {
    ASSERT_TRUE(
        sh("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x180:rate=30 "
           "-frames:v 8 -c:v libaom-av1 -usage realtime -cpu-used 8 -g 4 -crf 20 -b:v 0 -f ivf " +
           f("in.ivf")));
    const auto tus = ivf_frames(read_file(f("in.ivf")));
    ASSERT_EQ(tus.size(), 8u);
    struct Row {
        const char* name;
        std::function<std::vector<PayloadBytes>(const Bytes&)> payloads;
        // Decides which form is expected back. Size fields the encoder wrote are kept as they are;
        // where they were left out on the wire, the assembled frame must carry minimal ones.
        bool verbatim;  // the encoder's OBU bytes come back unchanged
    };
    auto ours = std::make_shared<Av1Packetizer>();
    const std::vector<Row> rows = {
        {"lengths, small packets",
         [](const Bytes& tu) { return av1_payloads(test_obus(tu), 300, false); }, false},
        {"one element per packet, size fields kept",
         [](const Bytes& tu) { return av1_payloads(test_obus(tu), 500, true); }, true},
        {"the transport's packetizer",
         [ours](const Bytes& tu) {
             auto p = ours->packetize(tu);
             EXPECT_TRUE(p);
             return p ? *p : std::vector<PayloadBytes>{};
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RtpWriter w;
        std::size_t fragmented = 0;
        for (std::size_t i = 0; i < tus.size(); ++i) {
            const auto payloads = row.payloads(tus[i]);
            // 0x40 is the Y bit, set when an OBU continues in the next packet. The check after the
            // loop makes sure reassembly is really exercised.
            for (const auto& p : payloads) fragmented += (p[0] & 0x40) ? 1 : 0;
            w.frame(payloads, static_cast<std::uint32_t>(3000 * i));
        }
        EXPECT_GT(fragmented, 0u) << "OBUs must span packets";
        // Both passes read the same written stream, so the packet order is the sole difference
        // between them.
        for (const bool reorder : {false, true}) {
            SCOPED_TRACE(reorder ? "reordered" : "in order");
            const auto packets = unframe(w.stream);
            const Assembled got = assemble(CodecKind::Av1, reorder ? reordered(packets) : packets);
            ASSERT_FALSE(got.error) << got.error->debug();
            ASSERT_EQ(got.frames.size(), tus.size());
            for (std::size_t i = 0; i < tus.size(); ++i) {
                SCOPED_TRACE(i);
                // The expected frame is the travelling OBUs joined together, so the encoder's
                // temporal delimiters must be missing from the result.
                Bytes want;
                bool key = false;
                for (const auto& o : test_obus(tus[i])) {
                    if (!travels(o)) continue;
                    const Bytes& b = row.verbatim ? o.raw : o.with_size;
                    want.insert(want.end(), b.begin(), b.end());
                    // A temporal unit that carries a sequence header is expected to be reported as
                    // a key frame.
                    key |= o.type() == 1;
                }
                const MediaData& m = got.frames[i];
                EXPECT_TRUE(m.data == want) << m.data.size() << " bytes, " << want.size();
                EXPECT_EQ(is_keyframe(m.codec_extra), key);
                EXPECT_TRUE(m.contiguous);
            }
        }
    }
}
