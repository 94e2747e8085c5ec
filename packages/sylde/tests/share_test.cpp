// The screen-share sender thread over an external frame source: real H.264 from ffmpeg
// goes in, RTP video packets come out and are put back together with the H.264
// depacketizer; the own-share preview, the end reports, the stop flag and the error texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/thread.hpp"
#include "rilk/packet/packetizer.hpp"
#include "sylde/screen_share/share.hpp"

using namespace sylde;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Arbitrary values handed to every share below; the packet checks only look for them to come out
// unchanged.
constexpr std::uint32_t kSsrc = 0x1234ABCD;
constexpr std::uint8_t kPt = 102;
// Bounds each single receive, not a whole drain, so a thread that hangs fails the test after ten
// seconds instead of blocking the run.
constexpr std::chrono::seconds kWait{10};

// Ten frames of ffmpeg's test picture, encoded by x264, cut into access units (the
// parameter sets and SEI travel with the slice that follows them).
const std::vector<Bytes>& encoded_access_units() {
    // The static makes ffmpeg run once per process, and all tests share the result. A failed run
    // leaves an empty list that is kept too, so a later .at(0) throws.
    static const std::vector<Bytes> units = [] {
        std::vector<Bytes> out;
        tavro::testing::TempDir dir("share-h264");
        const std::string file = dir.file("test.h264");
        const std::string command =
            "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=10 -frames:v 10 "
            "-c:v libx264 -bsf:v h264_mp4toannexb -f h264 '" +
            file + "'";
        if (std::system(command.c_str()) != 0) {
            ADD_FAILURE() << "ffmpeg failed (is it installed?): " << command;
            return out;
        }
        std::ifstream in(file, std::ios::binary);
        const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Bytes unit;
        for (const auto nal : rilk::split_annex_b(stream)) {
            if (nal.empty()) continue;
            // Every NAL gets a four-byte start code again, since split_annex_b hands back the NALs
            // without theirs.
            unit.insert(unit.end(), {0, 0, 0, 1});
            unit.insert(unit.end(), nal.begin(), nal.end());
            const int type = nal[0] & 0x1F;
            // Types 1 to 5 are the coded slices. The first slice closes the unit, so this relies
            // on one slice per picture: a picture cut into several slices would come out as
            // several units. NALs after the last slice are dropped. The exchange leaves the unit
            // empty for the next picture.
            if (type >= 1 && type <= 5) out.push_back(std::exchange(unit, {}));
        }
        return out;
    }();
    return units;
}

// The NAL units of an access unit, as the depacketizer gives them back (no delimiters).
std::vector<Bytes> nal_units(const Bytes& au) {
    std::vector<Bytes> out;
    for (const auto nal : rilk::split_annex_b(au)) {
        const int type = nal.empty() ? 0 : nal[0] & 0x1F;
        // Types 9 (access unit delimiter) and 12 (filler data) carry no picture, so they are left
        // out on both sides of a comparison. Comparing lists of NALs also makes the length of the
        // start codes irrelevant.
        if (!nal.empty() && type != 9 && type != 12) out.emplace_back(nal.begin(), nal.end());
    }
    return out;
}

// Most significant byte first, as in the record header: 90000 becomes 00 01 5F 90.
Bytes big_endian(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

ShareEvent frame_event(Bytes data, std::int64_t capture_time_ns) {
    return ShareEvent{ShareEvent::Frame{EncodedFrame{std::move(data), capture_time_ns}}};
}

// Records the own-share records it gets; answers false from the given call on.
struct RecordingSink {
    // The sink is called on the sender thread while the test reads from its own, so both sides
    // take this lock.
    std::mutex mutex;
    std::vector<Bytes> records;
    std::vector<std::string> threads;
    // The default never makes the sink answer false.
    std::size_t keep_for = SIZE_MAX;

    SharedFrameSink make() {
        // The callback keeps a bare pointer to this object, so the object must neither move nor go
        // away while the thread can still call it. The tests declare the sink before the Share and
        // drain the share's queues before leaving.
        return std::make_shared<std::function<bool(std::span<const std::uint8_t>)>>(
            [this](std::span<const std::uint8_t> record) {
                std::lock_guard<std::mutex> lock(mutex);
                records.emplace_back(record.begin(), record.end());
                threads.push_back(tavro::current_thread_name());
                // The size is taken after the push: with keep_for = 2 the first call answers true
                // (1 < 2) and the second false, so the refused record is still stored.
                return records.size() < keep_for;
            });
    }
    std::vector<Bytes> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }
};

// One share: the sender thread is the only holder of the session sender, the controller
// handle and the frame queue's receiving side, so each queue closes when it leaves.
struct Share {
    tavro::Sender<ShareEvent> frames;
    // Optional so that a test can drop the receiver during a share and leave the thread with
    // nobody to send to.
    std::optional<tavro::Receiver<SessionInput>> session;
    CommandReceiver commands;
    // Held by both the test and the thread, which lets a test see whether the thread has emptied
    // the slot.
    OwnShareSlot own_share;
    // Stays null if the thread could not be started.
    ShareHandle stop;

    static Share start(SharedFrameSink sink = nullptr) {
        auto [frames_tx, frames_rx] = tavro::channel<ShareEvent>();
        auto [session_tx, session_rx] = session_input_channel();
        auto [handle, commands] = controller_channel();
        Share share{std::move(frames_tx), std::move(session_rx), std::move(commands),
                    std::make_shared<tavro::Guarded<SharedFrameSink>>(), nullptr};
        *share.own_share->lock() = std::move(sink);
        // The receiving side moves into the source and the source into the thread. The test keeps
        // no copy, which is why frames.is_closed() tells that the source has been destroyed.
        auto source = std::make_unique<ExternalFrameSource>(
            std::make_shared<tavro::Receiver<ShareEvent>>(std::move(frames_rx)));
        auto stop = spawn_share_sender(
            std::move(source),
            ShareUplink{std::move(session_tx), std::move(handle), share.own_share, kSsrc, kPt});
        EXPECT_TRUE(stop.has_value());
        if (stop) share.stop = *stop;
        return share;
    }

    // Fails once the source is gone. The assertion returns from this helper only; the calling test
    // runs on.
    void send(ShareEvent event) { ASSERT_TRUE(frames.send(std::move(event)).has_value()); }

    // The commands the thread sent before it released its controller handle.
    std::vector<ScreenCommand> commands_until_closed() {
        std::vector<ScreenCommand> out;
        // The loop stops on a closed queue as well as on a timeout, and the is_closed check after
        // it tells the two apart.
        while (auto c = commands.raw().recv_for(kWait)) {
            auto* screen = std::get_if<ControllerCommand::Screen>(&c->command);
            EXPECT_NE(screen, nullptr);
            if (screen) out.push_back(std::move(screen->command));
        }
        EXPECT_TRUE(commands.raw().is_closed()) << "the sender thread did not leave";
        return out;
    }

    // Every video packet, once the thread has released its session sender.
    std::vector<SessionInput::VideoPacket> packets_until_closed() {
        std::vector<SessionInput::VideoPacket> out;
        // Packets queued before the thread left are still delivered, so this may be called after
        // commands_until_closed without losing any.
        while (auto in = session->recv_for(kWait)) {
            auto* video = std::get_if<SessionInput::VideoPacket>(&in->input);
            EXPECT_NE(video, nullptr);
            if (video) out.push_back(std::move(*video));
        }
        EXPECT_TRUE(session->is_closed()) << "the sender thread did not leave";
        return out;
    }
};

// The outer optional is empty when the commands are not exactly one ShareEnded. The inner one is
// the reported reason, empty for a share that ended normally.
std::optional<std::optional<std::string>> single_share_ended(
    const std::vector<ScreenCommand>& commands) {
    EXPECT_EQ(commands.size(), 1u);
    if (commands.size() != 1) return std::nullopt;
    const auto* ended = std::get_if<ScreenCommand::ShareEnded>(&commands[0].command);
    EXPECT_NE(ended, nullptr);
    if (!ended) return std::nullopt;
    return ended->reason;
}

TEST(ShareSender, PacketsCarryTheAccessUnitsAndDepacketizeBack) {
    const auto& units = encoded_access_units();
    // Stops here if ffmpeg failed or a picture was split, before the units are indexed.
    ASSERT_EQ(units.size(), 10u);
    Share share = Share::start();
    for (std::size_t i = 0; i < units.size(); ++i)
        share.send(frame_event(units[i], static_cast<std::int64_t>(i) * 100'000'000));
    share.send(ShareEvent{ShareEvent::Ended{}});

    const auto commands = share.commands_until_closed();
    const auto reason = single_share_ended(commands);
    ASSERT_TRUE(reason.has_value());
    EXPECT_FALSE(reason->has_value());
    // The source goes before the uplink: the frame queue is closed by the time the
    // controller handle is released.
    EXPECT_TRUE(share.frames.is_closed());

    const auto packets = share.packets_until_closed();
    // Packets are grouped by RTP time, which works because the frames lie 100 ms apart and so each
    // has its own tick.
    std::map<std::uint32_t, std::vector<const SessionInput::VideoPacket*>> by_time;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto& p = packets[i];
        EXPECT_EQ(p.pt, kPt);
        EXPECT_EQ(p.ssrc, kSsrc);
        EXPECT_EQ(p.seq_no, i) << "the count runs across frames from 0";
        EXPECT_LE(p.payload.size(), 1100u);
        EXPECT_FALSE(p.payload.empty());
        by_time[p.rtp_time].push_back(&p);
    }
    ASSERT_EQ(by_time.size(), units.size());
    std::size_t fragmented = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        // The RTP video clock runs at 90 kHz, so 100 ms is 9000 ticks: frame 3, captured at
        // 300,000,000 ns, is expected at 27000.
        const std::uint32_t ts = static_cast<std::uint32_t>(i * 9000);
        ASSERT_TRUE(by_time.count(ts)) << "no packets at " << ts;
        const auto& frame = by_time[ts];
        if (frame.size() > 2) ++fragmented;
        // A new depacketizer for each frame shows that a frame can be rebuilt from its own packets
        // alone.
        rilk::H264Depacketizer depacketizer;
        Bytes rebuilt;
        bool key = false;
        for (std::size_t k = 0; k < frame.size(); ++k) {
            // Only the last packet of a frame carries the marker, which is what lets the other
            // tests count frames by counting markers.
            EXPECT_EQ(frame[k]->marker, k + 1 == frame.size()) << "frame " << i << " packet " << k;
            ASSERT_TRUE(depacketizer.depacketize(frame[k]->payload, rebuilt, key).has_value());
        }
        EXPECT_EQ(nal_units(rebuilt), nal_units(units[i])) << "frame " << i;
        // Only the first of the ten pictures is an IDR.
        EXPECT_EQ(key, i == 0);
    }
    EXPECT_GT(fragmented, 0u) << "no frame needed fragments: the stream is too small";
}

TEST(ShareSender, OwnShareRecordsCarryKeyFlagTimeAndBytes) {
    const Bytes idr = encoded_access_units().at(0);
    const Bytes inter = encoded_access_units().at(1);
    struct Case {
        const char* what;
        Bytes au;
        std::int64_t time_ns;
        std::uint8_t key;
        std::uint32_t ts;
    };
    // Ticks are ns * 90000 / 10^9, cut to 32 bits. 50,000 s gives 4,500,000,000, and less 2^32
    // that is 205,032,704. For the last two times the product no longer fits in 64 bits, so they
    // catch a conversion that multiplies in std::int64_t. Times of 1 ns and -5 ns both give tick
    // 0.
    const std::vector<Case> cases = {
        {"encoded IDR", idr, 1'000'000'000, 1, 90000},
        {"encoded P frame", inter, 1, 0, 0},
        {"three-byte start code, IDR", {0, 0, 1, 0x65, 0x88}, -5, 1, 0},
        {"four-byte start code, IDR", {0, 0, 0, 1, 0x65, 0x88}, 2'000'000'000, 1, 180000},
        {"non-IDR slice", {0, 0, 1, 0x41, 0x9A}, 0, 0, 0},
        {"start code only", {0, 0, 1}, 0, 0, 0},
        {"empty", {}, 0, 0, 0},
        {"wraps past 2^32 ticks", {0, 0, 1, 0x41}, 50'000'000'000'000, 0, 205032704},
        {"2^62 ns", {0, 0, 1, 0x41}, std::int64_t{1} << 62, 0, 3282042208u},
        {"largest time", {0, 0, 1, 0x41}, INT64_MAX, 0, 2269117121u},
    };
    RecordingSink sink;
    Share share = Share::start(sink.make());
    for (const auto& c : cases) share.send(frame_event(c.au, c.time_ns));
    share.send(ShareEvent{ShareEvent::Ended{}});
    (void)share.commands_until_closed();
    const auto packets = share.packets_until_closed();

    const auto records = sink.taken();
    ASSERT_EQ(records.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A record is one key-flag byte, the RTP time in four big-endian bytes, then the access
        // unit unchanged. The first case starts 01 00 01 5F 90. Units without a slice still yield
        // a record, with the flag at 0.
        Bytes expected{cases[i].key};
        const Bytes ts = big_endian(cases[i].ts);
        expected.insert(expected.end(), ts.begin(), ts.end());
        expected.insert(expected.end(), cases[i].au.begin(), cases[i].au.end());
        EXPECT_EQ(records[i], expected) << cases[i].what;
    }
    // The sink runs on the sender thread itself, so a slow sink holds up the packets.
    for (const auto& name : sink.threads) EXPECT_EQ(name, "tavro-screen-share");

    // Units with nothing to send queue nothing; the others go out at their own time.
    std::map<std::uint32_t, std::size_t> marked;
    for (const auto& p : packets)
        if (p.marker) ++marked[p.rtp_time];
    EXPECT_EQ(marked[205032704], 1u);
    EXPECT_EQ(marked[3282042208u], 1u);
    EXPECT_EQ(marked[2269117121u], 1u);
    EXPECT_EQ(marked[180000], 1u);
    const std::size_t with_payload = 8;  // all but the bare start code and the empty unit
    // Three units share tick 0 (the encoded P frame, the one at -5 ns and the non-IDR slice), so
    // they can't be told apart by time. The total covers them: those three, one at 90000 and the
    // four checked above make 8.
    std::size_t total_marked = 0;
    for (const auto& [ts, n] : marked) total_marked += n;
    EXPECT_EQ(total_marked, with_payload);
}

TEST(ShareSender, SinkThatAnswersFalseIsRemovedAndPacketsGoOn) {
    const auto& units = encoded_access_units();
    RecordingSink sink;
    sink.keep_for = 2;
    Share share = Share::start(sink.make());
    for (std::size_t i = 0; i < 4; ++i)
        share.send(frame_event(units[i], static_cast<std::int64_t>(i) * 100'000'000));
    share.send(ShareEvent{ShareEvent::Ended{}});
    (void)share.commands_until_closed();
    const auto packets = share.packets_until_closed();

    EXPECT_EQ(sink.taken().size(), 2u);
    // The thread empties the shared slot itself after the refusal; the two later frames therefore
    // reach no sink, yet are still sent as packets.
    EXPECT_EQ(*share.own_share->lock(), nullptr);
    std::size_t frames = 0;
    for (const auto& p : packets) frames += p.marker ? 1 : 0;
    EXPECT_EQ(frames, 4u);
}

TEST(ShareSender, SourceEndIsReportedOnce) {
    struct Case {
        const char* what;
        std::optional<ShareEvent> last;  // none: the queue's sender goes away
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases = {
        {"ended", ShareEvent{ShareEvent::Ended{}}, std::nullopt},
        {"failed", ShareEvent{ShareEvent::Failed{"screen capture error: encoder lost"}},
         "screen capture error: encoder lost"},
        {"queue closed", std::nullopt, std::nullopt},
    };
    auto& log = tavro::testing::CapturingLogger::installed();
    for (const auto& c : cases) {
        // Cleared for each case, because the counts below are meant for a single share.
        log.clear();
        Share share = Share::start();
        share.send(frame_event(encoded_access_units().at(0), 0));
        if (c.last) {
            share.send(*c.last);
            // Whatever follows the end is never read (the queue may be gone already).
            (void)share.frames.send(frame_event(encoded_access_units().at(1), 100'000'000));
        } else {
            // Assigning a fresh sender destroys the old one, which closes the queue the thread
            // reads from without any end event.
            share.frames = tavro::channel<ShareEvent>().first;
        }
        const auto reason = single_share_ended(share.commands_until_closed());
        ASSERT_TRUE(reason.has_value()) << c.what;
        EXPECT_EQ(*reason, c.reason) << c.what;
        std::size_t frames = 0;
        for (const auto& p : share.packets_until_closed()) frames += p.marker ? 1 : 0;
        EXPECT_EQ(frames, 1u) << c.what;
        // A failure is logged as a warning besides being reported; both normal ends log none.
        EXPECT_EQ(log.count(tavro::log::Level::Warn, "screen share: screen capture error"),
                  c.reason ? 1u : 0u)
            << c.what;
        EXPECT_EQ(log.count(tavro::log::Level::Info,
                            "screen share: external capture (frames handed in already encoded)"),
                  1u);
    }
}

TEST(ShareSender, StopFlagEndsTheThreadWithoutReport) {
    Share share = Share::start();
    share.send(frame_event(encoded_access_units().at(0), 0));
    // Let the thread take the frame and wait in its next poll, then stop it there.
    std::size_t frames = 0;
    // Reading up to the marker takes all packets of the only frame, so the final check for an
    // empty session queue can only fail on packets sent after it.
    while (frames == 0) {
        auto in = share.session->recv_for(kWait);
        ASSERT_TRUE(in.has_value());
        if (std::get<SessionInput::VideoPacket>(in->input).marker) ++frames;
    }
    // The frame queue's sender is still alive here, so the flag is the only thing that can end the
    // thread.
    share.stop->store(true);
    share.stop.reset();
    EXPECT_TRUE(share.commands_until_closed().empty());
    EXPECT_TRUE(share.frames.is_closed());
    EXPECT_TRUE(share.packets_until_closed().empty());
}

TEST(ShareSender, SessionGoneDropsPacketsButTheShareGoesOn) {
    auto& log = tavro::testing::CapturingLogger::installed();
    log.clear();
    RecordingSink sink;
    Share share = Share::start(sink.make());
    // Dropped before the first frame, so every packet send fails. The thread's leaving can then
    // only be seen on the command queue.
    share.session.reset();
    for (std::size_t i = 0; i < 3; ++i)
        share.send(frame_event(encoded_access_units().at(i), static_cast<std::int64_t>(i)));
    share.send(ShareEvent{ShareEvent::Ended{}});
    const auto reason = single_share_ended(share.commands_until_closed());
    ASSERT_TRUE(reason.has_value());
    EXPECT_FALSE(reason->has_value());
    EXPECT_EQ(sink.taken().size(), 3u);
    EXPECT_EQ(log.count(tavro::log::Level::Warn, "screen share"), 0u);
}

TEST(ShareSender, ControllerGoneIsLogged) {
    auto& log = tavro::testing::CapturingLogger::installed();
    log.clear();
    Share share = Share::start();
    share.commands = controller_channel().second;  // the real receiver goes
    share.send(ShareEvent{ShareEvent::Failed{"capture stopped"}});
    // Waiting on the session queue is the only way left to see the thread leave, as its command
    // queue has no receiver now. The log is read after this so that the last lines are in it.
    EXPECT_TRUE(share.packets_until_closed().empty());
    const auto lines = log.messages("sylde::screen_share::capture");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "screen share: capture stopped"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "screen share: end not reported: internal: voice controller gone"),
              lines.end());
}

// No thread here: the source is polled directly, first with an empty queue, then with one frame,
// then with its sender gone.
TEST(ExternalFrameSource, PollsTimeOutThenEnd) {
    auto [tx, rx] = tavro::channel<ShareEvent>();
    ExternalFrameSource source(std::make_shared<tavro::Receiver<ShareEvent>>(std::move(rx)));
    EXPECT_TRUE(std::holds_alternative<FramePoll::TimedOut>(
        source.recv_frame(std::chrono::milliseconds(1)).poll));
    ASSERT_TRUE(tx.send(frame_event({0, 0, 1, 0x65}, 7)).has_value());
    // The largest timeout there is: added to the current time it would overflow, so the source
    // must cope without a plain now-plus-timeout deadline.
    auto got = source.recv_frame(std::chrono::nanoseconds::max());
    ASSERT_TRUE(std::holds_alternative<ShareEvent::Frame>(got.poll));
    EXPECT_EQ(std::get<ShareEvent::Frame>(got.poll).frame.capture_time_ns, 7);
    tx = tavro::channel<ShareEvent>().first;
    // A closed queue counts as a normal end, not as a timeout, and is noticed at once despite the
    // endless wait.
    EXPECT_TRUE(std::holds_alternative<ShareEvent::Ended>(
        source.recv_frame(std::chrono::nanoseconds::max()).poll));
    EXPECT_EQ(source.name(), "external capture (frames handed in already encoded)");
}

TEST(ScreenShareError, CodesAndTexts) {
    struct Case {
        ScreenShareError error;
        ScreenShareError::Kind kind;
        const char* code;
        const char* text;
    };
    const std::vector<Case> cases = {
        {ScreenShareError::already_sharing(), ScreenShareError::Kind::AlreadySharing,
         "screen.error.already_sharing", "already sharing a screen"},
        {ScreenShareError::video_unsupported(), ScreenShareError::Kind::VideoUnsupported,
         "screen.error.video_unsupported", "this Drop does not carry video"},
        {ScreenShareError::permission_denied("portal said no"),
         ScreenShareError::Kind::PermissionDenied, "screen.error.permission_denied",
         "the operating system has not granted screen recording: portal said no"},
        {ScreenShareError::capture("no stream"), ScreenShareError::Kind::Capture,
         "screen.error.capture", "screen capture error: no stream"},
        {ScreenShareError::voice(VoiceError::not_in_call()), ScreenShareError::Kind::Voice,
         "voice.error.not_in_call", "not connected to a Drop"},
        {ScreenShareError::voice(VoiceError::internal("voice controller gone")),
         ScreenShareError::Kind::Voice, "voice.error.internal", "internal: voice controller gone"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.code;
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.to_string(), c.text);
        // A wrapped voice error keeps its own code and text, with no screen prefix, and only that
        // kind gives access to it.
        EXPECT_EQ(c.error.voice_error() != nullptr, c.kind == ScreenShareError::Kind::Voice);
    }
}

TEST(ScreenShare, CaptureSources) {
    const auto sources = list_capture_sources();
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].id, "display:portal");
    // The escaped bytes are the UTF-8 form of the ellipsis character, so three plain dots would
    // not match.
    EXPECT_EQ(sources[0].name, "Choose a screen\xE2\x80\xA6");
    EXPECT_TRUE(sources[0].is_display);
    EXPECT_EQ(sources[1].id, "window:portal");
    EXPECT_EQ(sources[1].name, "Choose a window\xE2\x80\xA6");
    EXPECT_FALSE(sources[1].is_display);
}

}  // namespace
