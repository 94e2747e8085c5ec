#pragma once
// A controller holding a call assembled from raw queues whose far ends the test holds: what the
// call sends to the server, what the server says, what reaches the playback thread and the media
// session. Audio devices are those of the fake host: "mic" (the default input), "badmic"
// (no configuration), "spk" (the default output) and "badspk" (no configuration).

// g++ 12 reports moves of std::optional<std::variant<...>> out of the queues as
// maybe-uninitialized (a known false positive of that release).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/runtime_asio.hpp"
#include "io_fixture.hpp"
#include "platform/audio/testing/fake.hpp"
#include "sylde/call/sinks.hpp"
#include "sylde/testing/call_fixture.hpp"
#include "sylde/testing/helpers.hpp"
#include "voice_controller.hpp"

namespace rig {

using namespace sylde;
namespace pa = tavro::platform::audio;
using namespace std::chrono_literals;

using sylde::testing::describe;
using sylde::testing::id;
using sylde::testing::start;

inline std::string text(int n) {
    return id(n).to_string();
}

inline bool finished(std::future<void>& f, std::chrono::milliseconds limit = 15000ms) {
    return f.wait_for(limit) == std::future_status::ready;
}

// Runs the task to its end.
inline void run(tavro::Task<> task) {
    auto f = start(std::move(task));
    ASSERT_TRUE(finished(f)) << "the task did not finish";
}

inline std::string describe(const SignalingMessage& m) {
    return m.d ? m.op + " " + m.d->dump() : m.op;
}

inline SignalingMessage message(std::string op, std::string_view d_json) {
    return SignalingMessage::new_(std::move(op), SignalJson::parse(d_json));
}

// What leaving the rig's call sends.
inline const std::string kLeaveRoom = "LEAVE_ROOM {\"room_id\":\"" + text(1000) + "\"}";

// Receive slots of the call: consumer id(501 + i) with SSRC 1001 + i.
constexpr int kSlots = 5;
inline std::uint32_t slot_ssrc(int i) {
    return static_cast<std::uint32_t>(1001 + i);
}

class ControllerRig : public ::testing::Test {
  protected:
    void SetUp() override {
        iotest::logger();
        host = iotest::host_with({"mic"}, {"spk"});
        auto [h, c] = controller_channel();
        commands.emplace(std::move(c));
        auto [e, er] = event_channel();
        events.emplace(std::move(er));
        controller = std::make_unique<VoiceController>("tavro-test", std::move(e), std::move(h));
    }

    void TearDown() override {
        std::shared_ptr<CaptureSink> sink;
        if (controller->call) sink = controller->call->capture_sink;
        controller.reset();
        // Capture threads let go of the sink once their running flag is seen.
        if (sink) iotest::wait_released(sink);
        pa::HostTestAccess::set_current_host(nullptr);
    }

    // Puts a call into the controller: room id(1000), own producer id(1001), transport
    // id(1002), audio SSRC 0x5150, H.264 payload type 102 (none when `video` is false),
    // five empty slots, no capture running.
    void open_call(bool video = true) {
        sylde::testing::CallFixture fixture;
        sent = std::move(fixture.outgoing);
        server = std::move(fixture.inbound);
        playback = std::move(fixture.playback);
        session = std::move(fixture.session);
        session_events = std::move(fixture.events);
        Call& call = *fixture.call;
        call.room_id = id(1000);
        call.producer_id = id(1001);
        call.transport_id = id(1002);
        call.ssrc = 0x5150;
        call.rtp = std::make_shared<RtpCounters>(0x5150);
        call.audio_pt = 111;
        if (video) call.video_pt = 102;
        call.muted = controller->muted;
        call.spatial_audio = controller->spatial_audio;
        call.input_device_id = controller->input_device;
        call.output_device_id = controller->output_device;
        call.capture_sink = make_capture_sink(controller->events, controller->own);
        call.playback_failure_sink = make_playback_failure_sink(controller->own);
        for (int i = 0; i < kSlots; ++i) call.slots[id(501 + i)] = VoiceSlot{slot_ssrc(i), {}};
        controller->call.emplace(std::move(call));
    }

    void command(ControllerCommand c) { run(controller->handle_command(std::move(c))); }
    void screen(ScreenCommand c) {
        command(ControllerCommand{ControllerCommand::Screen{std::move(c)}});
    }
    void signal(SignalingMessage m) { run(controller->handle_signal(std::move(m))); }

    std::vector<std::string> take_events() {
        std::vector<std::string> out;
        while (auto e = events->try_recv())
            if (!std::holds_alternative<SelfLevelEvent>(*e)) out.push_back(describe(*e));
        return out;
    }
    std::vector<std::string> take_sent() {
        std::vector<std::string> out;
        if (sent)
            while (auto m = sent->try_recv()) out.push_back(describe(*m));
        return out;
    }
    std::vector<std::string> take_playback() {
        std::vector<std::string> out;
        if (playback)
            while (auto m = playback->try_recv()) out.push_back(describe(*m));
        return out;
    }
    // The next message the call sends, waiting for it.
    std::optional<std::string> next_sent(std::chrono::milliseconds limit = 5000ms) {
        auto m = sent->recv_for(limit);
        if (!m) return std::nullopt;
        return describe(*m);
    }

    std::shared_ptr<pa::FakeHost> host;
    std::optional<CommandReceiver> commands;
    std::optional<tavro::Receiver<VoiceEvent>> events;
    std::unique_ptr<VoiceController> controller;

    std::optional<tavro::Receiver<SignalingMessage>> sent;
    std::optional<tavro::Sender<SignalingMessage>> server;
    std::optional<tavro::Receiver<PlaybackInput>> playback;
    std::optional<tavro::Receiver<SessionInput>> session;
    std::optional<tavro::Sender<SessionEvent>> session_events;
};

}  // namespace rig
