// Messages and errors, device lookup and views, and the buffering pieces between the
// audio threads and the device callbacks.

#include <gtest/gtest.h>

#include <cmath>

#include "io_fixture.hpp"
#include "platform/audio/testing/fake.hpp"
#include "sylde/audio/buffering.hpp"
#include "sylde/audio/devices.hpp"
#include "sylde/call/sinks.hpp"
#include "sylde/core/queues.hpp"
#include "sylde/core/session_input.hpp"

using namespace sylde;
namespace pa = tavro::platform::audio;
using tavro::log::Level;

// Each row pairs a factory call with two strings. The code depends on the kind alone, while the
// factory's argument appears only in the display text: server_rejected(403, "room full") puts both
// values into the text and leaves the code as voice.error.server_rejected. A change to either
// string shows up here as a failed comparison.
TEST(VoiceErrorTest, CodesAndDisplayTexts) {
    struct Case {
        VoiceError error;
        const char* code;
        const char* text;
    } cases[] = {
        {VoiceError::server_rejected(403, "room full"), "voice.error.server_rejected",
         "server rejected (403): room full"},
        {VoiceError::disconnected("unknown"), "voice.error.disconnected",
         "disconnected by the server: unknown"},
        {VoiceError::already_in_call(), "voice.error.already_in_call",
         "already connected to a Drop"},
        {VoiceError::device("input stream: x"), "voice.error.device",
         "audio device error: input stream: x"},
        {VoiceError::device_switched("gone"), "voice.error.device_switched",
         "audio device error, switched to the system default: gone"},
        {VoiceError::codec("opus bitrate: y"), "voice.error.codec",
         "audio codec error: opus bitrate: y"},
        {VoiceError::mic_unavailable(), "voice.error.mic_unavailable",
         "no input device / microphone permission denied"},
        {VoiceError::output_unavailable(), "voice.error.output_unavailable",
         "no output device available"},
        {VoiceError::udp_blocked(), "voice.error.udp_blocked",
         "ICE/DTLS handshake timed out, UDP path blocked"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.to_string(), c.text);
    }
}

// The capture sink holds two outlets and picks one by report type: a level goes to the event
// channel, a failure to the command channel. The playback sink has only the command handle, so its
// failures queue behind those of capture.
TEST(ControllerQueue, SinksTurnReportsIntoEventsAndCommands) {
    auto [handle, commands] = controller_channel();
    auto [events, event_rx] = event_channel();
    auto capture = make_capture_sink(events, handle);
    auto playback = make_playback_failure_sink(handle);

    (*capture)(CaptureReport{CaptureReport::Level{LevelReport{-20, true}}});
    (*capture)(CaptureReport{CaptureReport::Failed{"unplugged"}});
    (*playback)("speaker gone");

    // The sinks ran on this thread, so their messages must already be queued. try_recv does not
    // wait, and a sink that deferred its work would fail here.
    auto ev = event_rx.try_recv();
    ASSERT_TRUE(ev.has_value());
    auto* level = std::get_if<SelfLevelEvent>(&*ev);
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->dbov, -20);
    EXPECT_TRUE(level->speaking);

    // Both sinks send through the same handle, so commands come out in the order of the calls:
    // capture first, then playback. The level report must not show up here, or it would take the
    // place of the first command.
    auto c1 = commands.raw().try_recv();
    ASSERT_TRUE(c1.has_value());
    // The alternative is checked before std::get, which throws std::bad_variant_access when the
    // variant holds something else.
    ASSERT_TRUE(std::holds_alternative<ControllerCommand::CaptureFailed>(c1->command));
    EXPECT_EQ(std::get<ControllerCommand::CaptureFailed>(c1->command).message, "unplugged");
    auto c2 = commands.raw().try_recv();
    ASSERT_TRUE(c2.has_value());
    EXPECT_EQ(std::get<ControllerCommand::PlaybackFailed>(c2->command).message, "speaker gone");

    // send_error flattens the error into an ErrorEvent made of two strings, the code and the
    // display text. Receivers of the event therefore see the same pair that VoiceErrorTest checks.
    events.send_error(VoiceError::already_in_call());
    auto err = event_rx.try_recv();
    ASSERT_TRUE(err && std::holds_alternative<ErrorEvent>(*err));
    EXPECT_EQ(std::get<ErrorEvent>(*err).code, "voice.error.already_in_call");
    EXPECT_EQ(std::get<ErrorEvent>(*err).message, "already connected to a Drop");
}

// A structured binding cannot be destroyed before its scope ends, so the receiving end is moved
// into a local of an inner block and dies at that block's brace. The sending handle lives on, as
// it would in a thread that outlasts the controller.
TEST(ControllerQueue, SendingAfterTheControllerStoppedFailsAndSinksIgnoreIt) {
    auto [handle, commands] = controller_channel();
    { auto gone = std::move(commands); }
    auto r = handle.send(ControllerCommand{ControllerCommand::Leave{}});
    // A closed queue is reported through the returned value and not by an exception. The sinks
    // depend on this, as they have no caller to tell and drop the result.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "voice.error.internal");
    EXPECT_EQ(r.error().to_string(), "internal: voice controller gone");
    auto [events, event_rx] = event_channel();
    auto sink = make_capture_sink(events, handle);
    (*sink)(CaptureReport{CaptureReport::Failed{"x"}});  // must not fail or block

    // The command owns the reply sender. Destroying the command unanswered destroys the sender
    // too, which must end the wait with an empty result; otherwise a caller asking for the state
    // would block forever.
    auto [reply, reply_rx] = tavro::oneshot<VoiceSnapshot>();
    { ControllerCommand dropped{ControllerCommand::GetState{std::move(reply)}}; }
    EXPECT_FALSE(reply_rx.recv().has_value());
}

TEST(SessionQueue, SendAfterTheTaskEndedFails) {
    auto [tx, rx] = session_input_channel();
    // This send succeeds while the receiver exists, so the failure below can only come from its
    // destruction. The queued Close is never read and does not matter to the result.
    ASSERT_TRUE(tx.send(SessionInput{SessionInput::Close{}}).has_value());
    { auto gone = std::move(rx); }
    auto r = tx.send(SessionInput{SessionInput::AudioFrame{}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "internal: media session task gone");
}

// ---- devices ---------------------------------------------------------------------

pa::FakeDeviceSpec spec(std::string name, std::optional<std::string> description,
                        pa::HintDirection direction) {
    // Fields that are not set here keep their FakeDeviceSpec defaults.
    pa::FakeDeviceSpec s;
    s.name = std::move(name);
    s.description = std::move(description);
    s.direction = direction;
    return s;
}

// The device functions under test take no host argument and look up the current one, so the
// fixture installs a fake host with a fixed set of devices. The order in which they are added is
// the order the list test expects.
class DevicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host = pa::FakeHost::create();
        host->add_device(spec("default", std::nullopt, pa::HintDirection::Duplex));
        // The name itself holds a colon and the description has two lines, so this one device
        // covers both the splitting of identifiers and the cutting of labels.
        host->add_device(
            spec("hw:CARD=USB,DEV=0", "USB Headset\nUSB Audio", pa::HintDirection::Duplex));
        // The line ending is CR LF: the label must lose the CR as well as the LF to come out as
        // "Desk Mic".
        host->add_device(spec("mic", "Desk Mic\r\n", pa::HintDirection::Input));
        // An empty description counts as none, so the label falls back to the name.
        host->add_device(spec("hdmi", "", pa::HintDirection::Output));
        // A device of unspecified direction belongs in neither list, and the list test expects it
        // in neither.
        host->add_device(spec("odd", "Odd", pa::HintDirection::Unspecified));
        host->set_default_input("default");
        host->set_default_output("default");
        pa::HostTestAccess::set_current_host(host);
    }
    // The current host is set through a static call and not held by the fixture alone, so it has
    // to be cleared or later tests would still find these devices.
    void TearDown() override { pa::HostTestAccess::set_current_host(nullptr); }
    std::shared_ptr<pa::FakeHost> host;
};

// The text before the first colon must name the host and the whole rest must equal an enumerated
// name. Whatever fails either check opens the default device instead of giving an error, so a
// stored identifier of an unplugged device still yields sound. In the last row the rest begins
// with "mic" but is not equal to it, so it is never passed on as a device name.
TEST_F(DevicesTest, IdentifiersResolveOnlyToEnumeratedDevicesElseTheDefault) {
    struct Case {
        std::optional<std::string> id;
        std::string expect;
    } cases[] = {
        {std::nullopt, "default"},
        {"default", "default"},  // no colon
        {"alsa:mic", "mic"},
        {"ALSA:mic", "mic"},                              // host compared without case
        {"alsa:hw:CARD=USB,DEV=0", "hw:CARD=USB,DEV=0"},  // only the first colon splits
        {"alsa:nothing", "default"},
        {"pulse:mic", "default"},
        {"alsa:mic|sh -c 'touch /tmp/x'", "default"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> id;
        // The view points into the string of the table row, which outlives the call.
        if (c.id) id = *c.id;
        auto in = open_input_device(id);
        ASSERT_TRUE(in.has_value());
        // An opened device carries the bare name, without the "alsa:" prefix that the identifiers
        // in the device lists have.
        EXPECT_EQ(in->id, c.expect) << c.id.value_or("<none>");
    }
    // Without a default there is nothing to fall back to, so a missing and an unknown identifier
    // both fail, with an error kind that tells input from output. A device that resolves by name
    // needs no default and still opens.
    host->set_default_input(std::nullopt);
    host->set_default_output(std::nullopt);
    EXPECT_EQ(open_input_device(std::nullopt).error().kind(), VoiceError::Kind::MicUnavailable);
    EXPECT_EQ(open_output_device("alsa:nothing").error().kind(),
              VoiceError::Kind::OutputUnavailable);
    EXPECT_EQ(open_output_device("alsa:hdmi")->id, "hdmi");
}

TEST_F(DevicesTest, ListsFilterByDirectionAndLabelTheFirstDescriptionLine) {
    auto lists = list_devices();
    ASSERT_TRUE(lists.has_value());
    // Each view is flattened to "id|label|default", so a single comparison covers the fields, the
    // filtering and the order of the list.
    auto ids = [](const std::vector<AudioDeviceView>& v) {
        std::vector<std::string> out;
        for (auto& d : v) out.push_back(d.id + "|" + d.label + "|" + (d.is_default ? "1" : "0"));
        return out;
    };
    EXPECT_EQ(ids(lists->inputs), (std::vector<std::string>{"alsa:default|default|1",
                                                            "alsa:hw:CARD=USB,DEV=0|USB Headset|0",
                                                            "alsa:mic|Desk Mic|0"}));
    EXPECT_EQ(ids(lists->outputs), (std::vector<std::string>{"alsa:default|default|1",
                                                             "alsa:hw:CARD=USB,DEV=0|USB Headset|0",
                                                             "alsa:hdmi|hdmi|0"}));
    host->fail_enumeration(pa::AudioError{pa::ErrorKind::HostUnavailable, std::nullopt});
    auto failed = list_devices();
    ASSERT_FALSE(failed.has_value());
    // rfind with position 0 can match only at the start, which makes this a prefix test; anything
    // may follow the sentence. The prefix tells which direction failed.
    EXPECT_EQ(
        failed.error().rfind("input enumeration: The requested audio host is not available.", 0),
        0u);
}

// Emptiness is judged on the whole description: this one is not empty, so its empty first line
// becomes the label and the name is not used, unlike the "hdmi" device above. The default is
// compared with the bare device name, so "x" matches and "alsa:x" does not.
TEST(DescribeDevice, EmptyFirstLineGivesAnEmptyLabel) {
    AudioDevice d{"x", std::string("\nsecond"), nullptr, DeviceDirection::Duplex};
    EXPECT_EQ(describe_device(d, std::nullopt).label, "");
    EXPECT_FALSE(describe_device(d, std::nullopt).is_default);
    EXPECT_TRUE(describe_device(d, std::string_view("x")).is_default);
    EXPECT_FALSE(describe_device(d, std::string_view("alsa:x")).is_default);
}

// ---- sample ring and callbacks ------------------------------------------------------

TEST(BufferSize, TwentyMillisecondsClampedIntoTheRange) {
    struct Case {
        std::optional<pa::BufferSizeRange> range;
        std::uint32_t rate;
        std::optional<std::uint32_t> expect;
    } cases[] = {
        {pa::BufferSizeRange{1024, 4096}, 44100, 1024},
        {pa::BufferSizeRange{64, 512}, 48000, 512},
        {pa::BufferSizeRange{64, 4096}, 48000, 960},
        {pa::BufferSizeRange{64, 4096}, 44100, 882},
        {std::nullopt, 48000, std::nullopt},
        {pa::BufferSizeRange{4096, 64}, 48000, std::nullopt},
        {pa::BufferSizeRange{1, 0xFFFFFFFFu}, 0xFFFFFFFFu, 4294967u},
    };
    // Twenty milliseconds are rate / 50 frames: 960 at 48000 and 882 at 44100. The range then
    // raises 882 to 1024 in the first row and lowers 960 to 512 in the second. No range, or one
    // with its ends swapped, gives no size. The last row expects 4294967, which is 0xFFFFFFFF /
    // 1000 rounded down and not a fiftieth of the rate.
    for (const auto& c : cases) EXPECT_EQ(choose_buffer_size(c.range, c.rate), c.expect) << c.rate;
}

// The three formats go through one ring, which must end up with exactly 2 + 2 + 3 + 1 = 8 mono
// samples. The stereo pairs average to (0.5 - 0.5) / 2 = 0 and (0.25 + 0.75) / 2 = 0.5.
TEST(InputCallbacks, ConvertFormatsAndAverageChannels) {
    auto [p, c] = SampleRing::new_(64);
    const float stereo[] = {0.5f, -0.5f, 0.25f, 0.75f, 0.9f};  // trailing half frame ignored
    on_input_f32(p, 2, stereo);
    // Signed samples are divided by 32768, so -32768 becomes exactly -1 and 16384 becomes 0.5.
    const std::int16_t s16[] = {-32768, 16384};
    on_input_i16(p, 1, s16);
    // Unsigned samples have their zero at 32768, which is subtracted before the division: 0
    // becomes -1, 32768 becomes 0 and 49152 becomes 0.5.
    const std::uint16_t u16[] = {0, 32768, 49152};
    on_input_u16(p, 1, u16);
    const float three[] = {0.3f, 0.6f, 0.9f};
    on_input_f32(p, 3, three);
    std::vector<float> out(8);
    ASSERT_EQ(c.pop_into(out, 8), 8u);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.5f);
    EXPECT_EQ(out[2], -1.0f);
    EXPECT_EQ(out[3], 0.5f);
    EXPECT_EQ(out[4], -1.0f);
    EXPECT_EQ(out[5], 0.0f);
    EXPECT_EQ(out[6], 0.5f);
    // These values have no exact binary form, so this comparison allows rounding; the ones above
    // are exact.
    EXPECT_FLOAT_EQ(out[7], (0.3f + 0.6f + 0.9f) / 3.0f);
}

TEST(InputCallbacks, FullRingKeepsTheOldSamples) {
    auto [p, c] = SampleRing::new_(4);
    const float a[] = {1, 2, 3};
    const float b[] = {4, 5, 6};
    on_input_f32(p, 1, a);
    // One slot is free, so the block is written in part: 4 goes in, 5 and 6 are lost. Samples
    // already waiting are never overwritten.
    on_input_f32(p, 1, b);
    std::vector<float> out(4);
    c.pop_into(out, 4);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
}

// The input callback notifies when its samples complete a frame of mono samples (once per
// callback that completes one or more), whatever the device's format and channel count.
TEST(InputCallbacks, WakeTheThreadOncePerCompletedFrame) {
    // The expected wakes follow from the running total of mono samples: 30 callbacks of 256 give
    // 7680, which is 8 frames of 960. With blocks of 2048, four callbacks complete 8 frames but
    // wake only 4 times, as one callback notifies at most once.
    struct Case {
        pa::SampleFormat format;
        std::uint16_t channels;
        std::size_t frame;  // mono samples per frame
        std::size_t block;  // device frames per callback
        std::size_t blocks;
        std::uint32_t wakes;
    } cases[] = {
        {pa::SampleFormat::F32, 1, 960, 960, 6, 6},
        {pa::SampleFormat::F32, 1, 960, 256, 30, 8},
        {pa::SampleFormat::I16, 2, 882, 441, 10, 5},
        {pa::SampleFormat::U16, 2, 960, 2048, 4, 4},  // two or three frames per callback
        {pa::SampleFormat::F32, 1, 960, 100, 9, 0},   // 900 samples: no frame yet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        // Nothing reads this ring, so it must hold a whole case without dropping: the largest
        // writes 4 x 2048 = 8192 mono samples.
        auto [p, ring] = SampleRing::new_(24000);
        auto wake = std::make_shared<tavro::Wake>();
        auto cb = make_input_callback(c.format, std::move(p), c.channels, RingWake{wake, c.frame});
        ASSERT_TRUE(cb.has_value());
        // The block size counts device frames, so the interleaved buffer is longer by the channel
        // count. Stereo halves back to mono in the callback and must not count twice towards a
        // frame.
        const std::size_t n = c.block * c.channels;
        for (std::size_t b = 0; b < c.blocks; ++b) {
            // The callback is a variant ordered F32, I16, U16, and just one of these branches runs
            // for each case. The integer values are the same level, 100 above each format's zero.
            if (auto* f = std::get_if<0>(&*cb)) (*f)(std::vector<float>(n, 0.1f));
            if (auto* i = std::get_if<1>(&*cb)) (*i)(std::vector<std::int16_t>(n, 100));
            if (auto* u = std::get_if<2>(&*cb)) (*u)(std::vector<std::uint16_t>(n, 32868));
        }
        EXPECT_EQ(wake->notified(), c.wakes);
    }
}

// The output callback notifies after a read that leaves the ring below the mark.
TEST(OutputCallbacks, WakeTheThreadWhenTheRingFallsBelowItsMark) {
    auto [p, c] = SampleRing::new_(16 * 960);
    auto wake = std::make_shared<tavro::Wake>();
    // The callback takes over the reading end and the writing end stays with the test, as it would
    // with the playback thread. The mark counts interleaved samples, so 4 * 960 is two stereo
    // periods.
    auto cb = make_output_callback(pa::SampleFormat::F32, std::move(c), 2, RingWake{wake, 4 * 960});
    ASSERT_TRUE(cb.has_value());
    auto* fill = std::get_if<0>(&*cb);
    ASSERT_NE(fill, nullptr);
    p.push(std::vector<float>(6 * 960, 0.0f));  // three periods of stereo
    std::vector<float> period(2 * 960);
    (*fill)(period);  // two periods left: at the mark, not below it
    EXPECT_EQ(wake->notified(), 0u);
    (*fill)(period);
    EXPECT_EQ(wake->notified(), 1u);
}

// The ring holds interleaved stereo and each fill adapts it to the device's channel count. Every
// step drains what it pushed, so the next starts from an empty ring; the scratch buffer is shared
// by calls of different sizes and must not leak old samples.
TEST(OutputCallbacks, MapStereoToDeviceChannelsAndScale16Bit) {
    auto [p, c] = SampleRing::new_(64);
    std::vector<float> scratch;
    const float lr[] = {0.2f, 0.4f, 1.5f, -1.5f};
    p.push(lr);
    std::vector<float> mono(2);
    // A mono device gets the average of left and right: (0.2 + 0.4) / 2 = 0.3, and 1.5 with -1.5
    // cancels to 0.
    fill_output_f32(c, 1, mono, scratch);
    EXPECT_FLOAT_EQ(mono[0], 0.3f);
    EXPECT_FLOAT_EQ(mono[1], 0.0f);

    p.push(lr);
    std::vector<std::int16_t> s16(4);
    // Samples are scaled by 32767 and truncated: 0.4 gives 13106.8 and so 13106. Limiting comes
    // after the scaling, which is why -1.5 reaches -32768; limited to -1 first, it would stop at
    // -32767.
    fill_output_i16(c, 2, s16, scratch);
    EXPECT_EQ(s16, (std::vector<std::int16_t>{6553, 13106, 32767, -32768}));

    p.push(lr);
    // The buffer is filled with 7 beforehand, so a sample the fill leaves untouched is noticed.
    // The device must never play what was in its buffer before.
    std::vector<float> six(18, 7.0f);  // three frames, the third from an empty ring
    fill_output_f32(c, 6, six, scratch);
    for (int f = 0; f < 3; ++f)
        for (int ch = 2; ch < 6; ++ch) EXPECT_EQ(six[f * 6 + ch], 0.0f);
    EXPECT_FLOAT_EQ(six[0], 0.2f);
    // Index 7 is the right channel of the second frame. Float output is passed through without
    // limiting, unlike the 16-bit path.
    EXPECT_FLOAT_EQ(six[7], -1.5f);
    EXPECT_EQ(six[12], 0.0f);
    EXPECT_EQ(six[13], 0.0f);

    const float note[] = {0.5f};
    p.push(note);
    std::vector<std::int16_t> nout(4, 1);
    // A note is mono, so each ring sample fills a whole device frame: 0.5 x 32767 = 16383.5,
    // truncated to 16383 on both channels. The second frame finds the ring empty and becomes
    // silence in place of the initial ones.
    fill_note_output_i16(c, 2, nout, scratch);
    EXPECT_EQ(nout, (std::vector<std::int16_t>{16383, 16383, 0, 0}));
}

TEST(ErrorCallbacks, BenignKindsAreOnlyLoggedOthersAreReported) {
    iotest::logger();
    auto [handle, commands] = controller_channel();
    auto [events, event_rx] = event_channel();
    auto csink = make_capture_sink(events, handle);
    auto psink = make_playback_failure_sink(handle);
    // The counts below cover the whole captured log, so lines from earlier work have to go first.
    iotest::clear_log();
    on_input_stream_error(csink, pa::AudioError{pa::ErrorKind::Xrun, std::nullopt});
    EXPECT_EQ(
        iotest::count_lines(Level::Info, "voice capture: A buffer underrun or overrun occurred."),
        1u);
    EXPECT_FALSE(commands.raw().try_recv().has_value());

    // A lost device takes both paths: a line at error level with a prefix, and a command that
    // carries the bare text for the controller.
    on_input_stream_error(csink, pa::AudioError{pa::ErrorKind::DeviceNotAvailable, std::nullopt});
    const std::string gone =
        "The requested audio device is not available. It may have been disconnected.";
    EXPECT_EQ(iotest::count_lines(Level::Error, "voice capture stream error: " + gone), 1u);
    auto c = commands.raw().try_recv();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(std::get<ControllerCommand::CaptureFailed>(c->command).message, gone);

    // A changed route is benign, so it must leave no command. If it did, that command would come
    // first in the loop below and its message would not match.
    on_output_stream_error(psink, pa::AudioError{pa::ErrorKind::RouteChanged, std::nullopt});
    // A backend error shows its own detail as the text. The same error twice gives two lines and
    // two commands, as repeats are not merged.
    on_output_stream_error(psink,
                           pa::AudioError{pa::ErrorKind::BackendSpecific, "write: I/O error"});
    on_output_stream_error(psink,
                           pa::AudioError{pa::ErrorKind::BackendSpecific, "write: I/O error"});
    EXPECT_EQ(iotest::count_lines(Level::Error, "voice playback stream error: write: I/O error"),
              2u);
    for (int i = 0; i < 2; ++i) {
        auto p = commands.raw().try_recv();
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(std::get<ControllerCommand::PlaybackFailed>(p->command).message,
                  "write: I/O error");
    }
    EXPECT_FALSE(commands.raw().try_recv().has_value());
}

// ---- drain, reference ----------------------------------------------------------------

TEST(DrainSamples, CutsTheHeadAndKeepsTheRest) {
    std::vector<float> buf{1, 2, 3, 4, 5};
    // The head is returned and also removed from the argument, so successive calls walk through
    // the buffer.
    EXPECT_EQ(drain_samples(buf, 3), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(buf, (std::vector<float>{4, 5}));
}

namespace {

// All samples share one value, so the first sample identifies the block and comparing with a fresh
// block reveals a mix of two.
std::vector<float> far_block(float value) {
    return std::vector<float>(RenderReferenceQueue::kBlock, value);
}

}  // namespace

// The queue keeps the newest four blocks. After 7 are published a new reader gets 4 to 7, with 3
// dropped. In the long stall, block 1 was read and 2 to 31 follow: 28 to 31 remain and 26 are
// dropped. Silence after the first block counts as missing, but "nothing yet" does not, and
// neither do blocks skipped when the reader starts count as dropped.
TEST(RenderReferenceTest, ReadersGetEveryBlockInOrderAndCountWhatTheyLose) {
    using Take = RenderReferenceReader::Take;
    // Each step publishes `publish` blocks (numbered on from 1) and then takes `take` times;
    // `got` is what the takes saw: a block number, 0 for silence, -1 for nothing yet.
    struct Step {
        int publish;
        int take;
        std::vector<int> got;
    };
    struct Case {
        const char* name;
        int before;  // published before the reader starts: only the newest is read
        std::vector<Step> steps;
        std::uint64_t dropped;
        std::uint64_t missing;
    } cases[] = {
        {"nothing yet is no reference", 0, {{0, 2, {-1, -1}}, {1, 1, {1}}}, 0, 0},
        {"in step", 0, {{1, 1, {1}}, {1, 1, {2}}, {1, 1, {3}}}, 0, 0},
        {"a burst is read in order", 0, {{3, 1, {1}}, {0, 2, {2, 3}}, {1, 1, {4}}}, 0, 0},
        {"underflow is silence, then the late block", 0, {{1, 2, {1, 0}}, {2, 2, {2, 3}}}, 0, 1},
        {"the backlog before the start is skipped but for the newest", 5, {{1, 2, {5, 6}}}, 0, 0},
        // A capture period now before, now after the playback period that publishes its block
        // (a duplex device starts both at once) loses nothing behind a publisher already ahead.
        {"takes racing a prefilled publisher",
         2,
         {{1, 1, {2}}, {0, 1, {3}}, {2, 1, {4}}, {0, 1, {5}}},
         0,
         0},
        {"overflow drops the oldest", 0, {{7, 4, {4, 5, 6, 7}}, {0, 1, {0}}}, 3, 1},
        {"a long stall keeps the newest", 0, {{1, 1, {1}}, {30, 1, {28}}}, 26, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto queue = make_render_reference();
        int number = 0;
        for (; number < c.before; ++number) publish_render_reference(queue, far_block(number + 1));
        // The reader fixes its position when it is constructed, so it has to come after the
        // backlog: with 5 blocks published it starts at the fifth.
        RenderReferenceReader reader(queue);
        std::vector<float> out(RenderReferenceQueue::kBlock, -9.0f);
        for (const auto& step : c.steps) {
            for (int i = 0; i < step.publish; ++i, ++number)
                publish_render_reference(queue, far_block(static_cast<float>(number + 1)));
            for (int expected : step.got) {
                // The output is overwritten with a value no block has, so a take that reports data
                // but writes only part of it fails the comparison below.
                std::fill(out.begin(), out.end(), -9.0f);
                const Take t = reader.take(out);
                const int seen = t == Take::None ? -1 : static_cast<int>(out[0]);
                EXPECT_EQ(seen, expected);
                // A take has three outcomes: a block, silence with the output zeroed, or none.
                // Silence must not be reported as a block even though it fills the output.
                EXPECT_EQ(t == Take::Block, expected > 0);
                if (t != Take::None) {
                    EXPECT_EQ(out, far_block(out[0]));
                }
            }
        }
        // The counters are kept by the queue and not by the reader. The published count includes
        // the blocks from before the reader existed.
        EXPECT_EQ(queue->dropped(), c.dropped);
        EXPECT_EQ(queue->missing(), c.missing);
        EXPECT_EQ(queue->published(), static_cast<std::uint64_t>(number));
    }
}

TEST(RenderReferenceTest, ShortBlocksArePaddedReadersAreIndependentAndTheNewestIsKept) {
    auto queue = make_render_reference();
    EXPECT_FALSE(take_render_reference(queue).has_value());
    RenderReferenceReader first(queue);
    publish_render_reference(queue, std::vector<float>(100, 0.5f));
    publish_render_reference(queue, far_block(0.125f));
    // This reader starts at the block of 0.125, the newest at that moment, while the first still
    // has the padded one ahead of it. Each keeps its own position, so the takes below can
    // alternate without one consuming the other's blocks.
    RenderReferenceReader second(queue);  // a capture run that replaces the first
    publish_render_reference(queue, far_block(0.25f));
    std::vector<float> out(RenderReferenceQueue::kBlock);
    // The short block held 100 samples: index 99 is its last, and everything from index 100 to the
    // end must be zero, not left over from an older block.
    ASSERT_EQ(first.take(out), RenderReferenceReader::Take::Block);
    EXPECT_EQ(out[99], 0.5f);
    EXPECT_EQ(out[100], 0.0f);
    EXPECT_EQ(out[959], 0.0f);
    ASSERT_EQ(second.take(out), RenderReferenceReader::Take::Block);
    EXPECT_EQ(out, far_block(0.125f)) << "the newest block when the reader started";
    ASSERT_EQ(first.take(out), RenderReferenceReader::Take::Block);
    EXPECT_EQ(out, far_block(0.125f));
    ASSERT_EQ(second.take(out), RenderReferenceReader::Take::Block);
    EXPECT_EQ(out, far_block(0.25f));
    ASSERT_EQ(first.take(out), RenderReferenceReader::Take::Block);
    EXPECT_EQ(out, far_block(0.25f));
    EXPECT_EQ(take_render_reference(queue), far_block(0.25f));
    EXPECT_EQ(take_render_reference(queue), far_block(0.25f)) << "looking does not consume";
    // A reader without a queue is valid and reports no reference, so a caller needs no null check
    // of its own.
    EXPECT_EQ(RenderReferenceReader(nullptr).take(out), RenderReferenceReader::Take::None);
}
