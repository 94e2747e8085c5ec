// The stand-in UI's voice panel in the real web view, in a call on the loopback voice
// service (tests/peers/voice_service.py) with a second participant (voice-call): the page
// joins from its form, follows the call through the "voice://" events, steers the own
// microphone, the devices and the per-person mix, watches the other side's screen share in
// a window of its own, stops an own share the test started, and leaves. A probe script served
// beside the UI drives the page's controls and reports what the page saw as log lines. The page's
// commands go through the router to a real controller by way of a relay that counts the calls of
// each watch's frame sink, so the test sees the controller stop feeding a closed window.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include "base/channel.hpp"
#include "base/runtime_asio.hpp"
#include "base/uuid.hpp"
#include "platform/audio/testing/fake.hpp"

#include "base/testing/tree_path.hpp"
#include "gui_script.hpp"
#include "sylde/controller/controller.hpp"
#include "sylde/core/queues.hpp"
#include "tavro/app_context.hpp"
#include "tavro/logging.hpp"
#include "tavro/shell.hpp"
#include "tavro/voice/commands.hpp"
#include "voice_gui_fixture.hpp"

using tavro::desktop::App;
using tavro::desktop::Json;
using tavro::testing::AudioClock;
using tavro::testing::Child;
using tavro::testing::exit_on_timeout;
using tavro::testing::ProbeLines;
using tavro::testing::run_text;
using tavro::testing::Script;
using tavro::testing::user_id;
namespace pa = tavro::platform::audio;

namespace {

// Every log line of the probe carries "probe #<window>:<n> " so that lines the recent-lines ring
// has already let go are still seen once collected.
constexpr std::string_view kProbe = R"JS(
const b = window.__TAVRO_INTERNALS__;
let seq = 0;
const log = (m) => b.invoke('log_from_webview', { level: 'info', message: `probe #${b.metadata.windowLabel}:${++seq} ${m}` });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Conditions get 90 s: the test's own limit decides.
const until = async (f) => { for (let i = 0; i < 4500; i++) { try { if (await f()) return true; } catch (_) {} await sleep(20); } return false; };
const $ = (s) => document.querySelector(s);
const GATEWAY = %GATEWAY%, ROOM = %ROOM%, BOB = %BOB%;
const KINDS = ['connection-state', 'participant-producer', 'participant-producer-closed', 'participant-seat',
  'person-mix', 'reception', 'active-speakers', 'self-level', 'call-stats', 'self-state', 'self-screen-share', 'error'];
// Kinds that come often are logged the first time only (active speakers: the first naming bob).
const OFTEN = new Set(['self-level', 'call-stats', 'active-speakers']);
const change = (node, value) => { node.value = value; node.dispatchEvent(new Event('change')); };
const click = (node) => node.click();
const pointer = (node, type) => node.dispatchEvent(new PointerEvent(type, { bubbles: true }));

async function main() {
  const counts = {};
  for (const kind of KINDS) {
    await b.listen('voice://' + kind, ({ event, payload }) => {
      const first = !counts[kind];
      counts[kind] = (counts[kind] || 0) + 1;
      if (kind === 'active-speakers') {
        if (counts.bobSpoke || !payload.speakers.some((s) => s.userId === BOB)) return;
        counts.bobSpoke = 1;
      } else if (OFTEN.has(kind) && !first) return;
      log(`event ${event} ${JSON.stringify(payload)}`);
    });
  }
  await until(() => $('#input-device').options.length > 1 && $('#output-device').options.length > 1);
  const options = (sel) => [...$(sel).options].map((o) => [o.value, o.textContent]);
  await log(`devices ${JSON.stringify({ inputs: options('#input-device'), outputs: options('#output-device') })}`);

  $('#voice-gateway').value = GATEWAY;
  $('#voice-token').value = 'alice';
  $('#voice-room').value = ROOM;
  click($('#voice-join'));
  const connected = await until(() => $('#voice-state').dataset.state === 'connected');
  await log(`ui connected ${connected} ${$('#voice-state').textContent}`);
  if (!connected) throw 'not connected';

  // The own microphone: mute, unmute, push-to-talk held and let go.
  const selfState = async (act) => {
    const before = counts['self-state'] || 0;
    act();
    await until(() => counts['self-state'] > before);
  };
  await selfState(() => click($('#voice-mute')));
  await selfState(() => click($('#voice-mute')));
  await selfState(() => click($('#voice-ptt')));
  await selfState(() => pointer($('#voice-talk'), 'pointerdown'));
  await selfState(() => pointer($('#voice-talk'), 'pointerup'));
  await selfState(() => click($('#voice-ptt')));
  // Devices picked from the lists, spatial audio on: the controller's state says so.
  change($('#input-device'), $('#input-device').options[1].value);
  change($('#output-device'), $('#output-device').options[1].value);
  click($('#voice-spatial'));
  const state = await b.invoke('voice_get_state', {});
  delete state.participants;
  await log(`state ${JSON.stringify(state)}`);

  // Bob: listed with his seat, speaking, sharing.
  const bob = () => $(`#people li[data-user="${BOB}"]`);
  await log(`ui bob speaking ${await until(() => bob() && bob().dataset.speaking === 'true')}`);
  await log(`ui bob seat ${await until(() => bob() && /seat -?\d+°/.test(bob().textContent))}`);
  await log(`ui bob shares ${await until(() => bob() && bob().querySelector('button.watch'))}`);
  change(bob().querySelector('input[type=range]'), '0.5');
  await until(() => counts['person-mix'] >= 1);
  click(bob().querySelector('input[type=checkbox]'));
  await until(() => counts['person-mix'] >= 2);
  await log(`ui reception ${await until(() => /poor reception \(25% lost\)/.test(bob().textContent))}`);
  // A portal share cannot start where no driver encodes H.264 (lavapipe): the call engine says why.
  change($('#share-source'), 'display:portal');
  const errors = counts.error || 0;
  click($('#share-start'));
  await until(() => (counts.error || 0) > errors);
  // The test starts an own share from encoded frames; the page shows it and stops it.
  await log('ready for own share');
  await log(`ui sharing ${await until(() => $('#share-state').textContent === 'sharing')}`);
  click($('#share-stop'));
  await log(`ui not sharing ${await until(() => $('#share-state').textContent === 'not sharing')}`);
  await log('watching ' + bob().querySelector('button.watch').dataset.producer);
  click(bob().querySelector('button.watch'));

  // The test closes the watch window and lets bob go.
  await log(`ui bob gone ${await until(() => !bob())}`);
  click($('#voice-leave'));
  await log(`ui idle ${await until(() => $('#voice-state').dataset.state === 'idle')}`);
  await log('done');
}

async function watch() {
  const status = $('#watch-status');
  const decoder = typeof VideoDecoder === 'function';
  const enough = await until(() => Number(status.dataset.frames || 0) >= 30 && (!decoder || Number(status.dataset.drawn || 0) >= 1));
  const c = $('#watch-canvas');
  // The title first: the test closes the window once it has the frames line. A decoder that
  // failed on the way (it does on a busy machine) has drawn again since.
  await until(() => $('#watch-title').textContent.includes(' of ') && status.dataset.decoder === 'decoding');
  await log(`watch title ${$('#watch-title').textContent} · ${status.dataset.decoder}`);
  const producer = label.slice('panel-watch__'.length);
  await log(`watch shows the producer id ${document.body.innerText.includes(producer)}`);
  await log(`watch frames ${enough} codec ${status.dataset.codec} canvas ${c.width}x${c.height} decoder ${decoder}`);
}

const label = b.metadata.windowLabel;
(label === 'main' ? main() : label.startsWith('panel-watch__') ? watch() : Promise.resolve())
  .catch((e) => log('failed ' + (typeof e === 'string' ? e : String(e) + ' ' + (e && e.stack))));
)JS";

std::vector<std::string> keys_of(const std::string& text) {
    std::vector<std::string> keys;
    auto j = Json::parse(text, nullptr, false);
    if (j.is_object())
        for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Calls of the frame sinks the page's watches handed to the controller.
struct SinkCalls {
    std::atomic<int> calls{0}, refused{0};
};

// The commands reach the controller through a relay that counts the calls of each watch's
// frame sink (the controller drops a watch when its sink answers false).
struct CountingRelay {
    std::optional<sylde::ControllerHandle> handle, controller;
    std::shared_ptr<SinkCalls> counts = std::make_shared<SinkCalls>();
    std::optional<tavro::Receiver<sylde::VoiceEvent>> events;

    CountingRelay() {
        auto relay = sylde::controller_channel();
        auto real = sylde::controller_channel();
        auto event_pair = sylde::event_channel();
        handle.emplace(relay.first);
        events.emplace(std::move(event_pair.second));
        sylde::ControllerHandle to = real.first;
        controller.emplace(to);
        tavro::runtime::spawn(sylde::Controller::run("tavro-test", std::move(real.second),
                                                     std::move(event_pair.first), to));
        std::thread([rx = std::move(relay.second), to, counts = counts]() mutable {
            while (auto command = rx.recv()) {
                auto* screen = std::get_if<sylde::ControllerCommand::Screen>(&command->command);
                auto* watch =
                    screen ? std::get_if<sylde::ScreenCommand::Watch>(&screen->command.command)
                           : nullptr;
                if (watch) {
                    watch->sink = [inner = std::move(watch->sink),
                                   counts](std::span<const std::uint8_t> frame) mutable {
                        const bool ok = inner(frame);
                        ++counts->calls;
                        if (!ok) ++counts->refused;
                        return ok;
                    };
                }
                (void)to.send(std::move(*command));
            }
        }).detach();
    }
};

}  // namespace

TEST(VoicePanelGui, PageJoinsFollowsTheCallWatchesAShareAndLeaves) {
    std::filesystem::path home = tavro::testing::fresh_home("tavro-voice-gui");
    struct DumpOnFailure {
        const ProbeLines* probe = nullptr;
        ~DumpOnFailure() {
            if (!::testing::Test::HasFailure()) return;
            for (const auto& [n, l] : probe->lines) std::fprintf(stderr, "probe: %s\n", l.c_str());
            for (const auto& l : tavro::logging::recent_log_lines())
                std::fprintf(stderr, "log: %s\n", l.c_str());
        }
    };
    ProbeLines probe;
    DumpOnFailure dump{&probe};

    const std::string alice = user_id("alice"), bob = user_id("bob");
    ASSERT_EQ(bob.size(), 36u) << "python3 made no user id";
    const std::string room = tavro::Uuid::new_v4().to_string();

    // Bob's speech and his share (320x240, 15 frames a second, 30 s).
    const std::filesystem::path speech = home / "bob.wav", share = home / "share.h264";
    ASSERT_FALSE(run_text(fmt::format("sh -c 'espeak-ng -s 150 -w {0}.raw \"Seven silver bells "
                                      "ring in the tower, one after another.\" && sox {0}.raw -r "
                                      "48000 -c 1 -b 16 {0} pad 0.5 20 && echo ok'",
                                      speech.string()))
                     .empty());
    ASSERT_FALSE(run_text(fmt::format("sh -c 'ffmpeg -v error -f lavfi -i "
                                      "testsrc=size=320x240:rate=15 -frames:v 450 -c:v libx264 "
                                      "-g 15 -bf 0 -pix_fmt yuv420p -bsf:v h264_mp4toannexb -f "
                                      "h264 {} && echo ok'",
                                      share.string()))
                     .empty());

    Child service;
    ASSERT_TRUE(service.start({"/usr/bin/python3", tavro::testing::tree_path(TAVRO_VOICE_SERVICE),
                               "--events", "--max-seconds", "170"},
                              true, (home / "service.stderr").string()));
    const Json listening = Json::parse(service.line(), nullptr, false);
    ASSERT_TRUE(listening.is_object()) << "the voice service did not start";
    const std::string gateway = listening.value("ws_url", "");
    setenv("SSL_CERT_FILE", listening.value("ca_file", "").c_str(), 1);
    // The service's answers to our commands, kept for the failure report.
    std::mutex service_mutex;
    std::vector<std::string> service_answers;
    std::thread service_reader([&] {
        for (std::string l; !(l = service.line()).empty();) {
            if (l.find("\"event\":\"cmd\"") == std::string::npos) continue;
            std::lock_guard lock(service_mutex);
            service_answers.push_back(l);
        }
    });
    struct StopService {
        Child& service;
        std::thread& reader;
        ~StopService() {
            service.stop();
            reader.join();
        }
    } stop_service{service, service_reader};

    AudioClock audio;
    CountingRelay relay;
    auto builder = tavro::make_builder(true);
    builder.args({"tavro-desktop"});
    builder.manage(std::make_shared<sylde::ControllerHandle>(*relay.handle));
    tavro::desktop::Context ctx = tavro::build_desktop_context();
    ctx.ephemeral_web_data = true;
    tavro::testing::inject_probe_script(ctx, std::string(kProbe),
                                        {{"%GATEWAY%", gateway}, {"%ROOM%", room}, {"%BOB%", bob}});
    auto app = builder.build(std::move(ctx));
    ASSERT_TRUE(app.has_value()) << app.error();
    App a = *app;
    tavro::runtime::spawn(tavro::voice::emit_voice_event(a, std::move(*relay.events)));
    // The listener may outlive this function (the event forwarder keeps the application).
    auto call_stats = std::make_shared<std::atomic<int>>(0);
    a.listen("voice://call-stats", [call_stats](const Json&) { ++*call_stats; });

    Child caller;
    std::string watch_label;
    std::vector<std::string> window_titles;  // of every window while the share is watched
    int stats_at_refusal = 0, calls_at_refusal = -1, calls_later = -1, refused = -1;
    auto send = [&](const std::string& op, const Json& d) {
        Json cmd{{"cmd", "send"}, {"user", alice}, {"op", op}, {"d", d}};
        ASSERT_TRUE(service.write(cmd.dump() + "\n"));
    };
    std::optional<tavro::Sender<sylde::ShareEvent>> own_frames;
    Script steps;
    auto collected = [&probe](std::string_view prefix) {
        probe.collect();
        return probe.has(prefix) || probe.has("failed");
    };
    steps.steps = {
        // The page is in the call: bob joins with speech and a share; the service pushes an
        // error.
        {[&] { return collected("ui connected"); },
         [&] {
             ASSERT_TRUE(
                 caller.start({tavro::testing::tree_path(TAVRO_VOICE_CALL), "--gateway", gateway,
                               "--token", "bob", "--room", room, "--input-wav", speech.string(),
                               "--share-h264", share.string(), "--leave-after", "60"},
                              false, (home / "bob.stderr").string()));
             send("ERROR", Json{{"code", 4242}, {"message", "probe pushed this"}});
         }},
        // Bob is listed: the service reports his reception.
        {[&] { return collected("ui bob shares"); },
         [&] {
             send("RECEPTION",
                  Json{{"listeners",
                        Json::array({Json{{"user_id", bob}, {"loss", 0.25}, {"poor", true}}})}});
         }},
        // An own share from encoded frames (the portal has none in this build).
        {[&] { return collected("ready for own share"); },
         [&] {
             auto [tx, rx] = tavro::channel<sylde::ShareEvent>();
             own_frames.emplace(std::move(tx));
             sylde::ShareSource source{sylde::ShareSource::External{
                 std::make_shared<tavro::Receiver<sylde::ShareEvent>>(std::move(rx))}};
             using Cmd = sylde::ControllerCommand;
             ASSERT_TRUE(relay.controller->send(Cmd{Cmd::Screen{
                 sylde::ScreenCommand{sylde::ScreenCommand::Start{std::move(source)}}}}));
         }},
        // Frames were drawn in the watch window: it closes while the share goes on.
        {[&] { return collected("watch frames"); },
         [&] {
             for (const auto& w : a.webview_windows())
                 if (w.label().starts_with("panel-watch__")) watch_label = w.label();
             ASSERT_FALSE(watch_label.empty());
             GList* tops = gtk_window_list_toplevels();
             for (GList* t = tops; t; t = t->next) {
                 const char* title = gtk_window_get_title(GTK_WINDOW(t->data));
                 if (title) window_titles.emplace_back(title);
             }
             g_list_free(tops);
             ASSERT_TRUE(a.get_window(watch_label)->close());
         }},
        // The closed page's sink answered false once; two statistics later bob's share is
        // still running and the sink has not been called again. Then bob leaves.
        {[&] { return relay.counts->refused > 0; },
         [&] {
             calls_at_refusal = relay.counts->calls;
             stats_at_refusal = *call_stats;
         }},
        {[&] { return *call_stats >= stats_at_refusal + 2; },
         [&] {
             calls_later = relay.counts->calls;
             refused = relay.counts->refused;
             caller.close_input();
         }},
        {[&] { return collected("done"); }, [&] { (void)a.exit(0); }},
    };
    g_timeout_add(10, &Script::tick, &steps);
    exit_on_timeout(150, a);
    EXPECT_EQ(a.run(), 0);
    probe.collect();
    {
        std::lock_guard lock(service_mutex);
        for (const auto& l : service_answers) std::fprintf(stderr, "service: %s", l.c_str());
    }

    EXPECT_FALSE(probe.has("failed")) << probe.first("failed");
    // Devices: the fake host's, as the lists give them.
    const std::string devices = probe.first("devices ");
    EXPECT_NE(devices.find("Test microphone"), std::string::npos) << devices;
    EXPECT_NE(devices.find("Test speaker"), std::string::npos) << devices;

    // Joined from the form: connecting, then connected with the room.
    EXPECT_TRUE(probe.has("ui connected true connected · room " + room));
    const auto states = probe.payloads("connection-state");
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states[0], R"({"type":"connectionState","state":"connecting","roomId":")" + room +
                             R"(","errorCode":null})");
    EXPECT_EQ(states[1], R"({"type":"connectionState","state":"connected","roomId":")" + room +
                             R"(","errorCode":null})");
    EXPECT_EQ(states.back(),
              R"({"type":"connectionState","state":"idle","roomId":null,"errorCode":null})");

    // Mute, unmute, push-to-talk on (muted), held (open), let go (muted), off (open).
    std::vector<std::string> self = probe.payloads("self-state");
    // The call's start reports the own state first.
    if (self.size() > 6) self.erase(self.begin(), self.end() - 6);
    std::vector<std::string> want_self;
    for (bool m : {true, false, true, false, true, false})
        want_self.push_back(fmt::format(R"({{"type":"selfState","muted":{}}})", m));
    EXPECT_EQ(self, want_self);

    // The controller holds the choices the page made.
    Json lists = Json::parse(devices.substr(8), nullptr, false);
    ASSERT_TRUE(lists.is_object());
    const std::string input_id = lists["inputs"][1][0], output_id = lists["outputs"][1][0];
    EXPECT_EQ(
        probe.first("state "),
        fmt::format(R"(state {{"state":"connected","roomId":"{}","muted":false,"sharing":false,)"
                    R"("inputDeviceId":{},"outputDeviceId":{},"spatialAudio":true}})",
                    room, Json(input_id).dump(), Json(output_id).dump()));

    // Bob: his media, his seat, his speech, shown by the panel.
    EXPECT_TRUE(probe.has("ui bob speaking true"));
    EXPECT_TRUE(probe.has("ui bob seat true"));
    EXPECT_TRUE(probe.has("ui bob shares true"));
    EXPECT_TRUE(probe.has("ui reception true"));
    std::map<std::string, std::string> bob_producers;  // id -> kind
    for (const auto& text : probe.payloads("participant-producer")) {
        EXPECT_EQ(keys_of(text),
                  (std::vector<std::string>{"type", "userId", "producerId", "kind", "paused"}));
        Json p = Json::parse(text);
        if (p["userId"] == bob) bob_producers[p["producerId"]] = p["kind"];
    }
    std::vector<std::string> kinds;
    for (const auto& [id, kind] : bob_producers) kinds.push_back(kind);
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"audio", "screen"}));
    bool seated = false;
    for (const auto& text : probe.payloads("participant-seat")) {
        EXPECT_EQ(keys_of(text), (std::vector<std::string>{"type", "userId", "azimuthDeg"}));
        Json p = Json::parse(text);
        seated = seated || (p["userId"] == bob && p["azimuthDeg"].is_number());
    }
    EXPECT_TRUE(seated);
    const auto speakers = probe.payloads("active-speakers");
    ASSERT_EQ(speakers.size(), 1u);
    {
        Json p = Json::parse(speakers[0]);
        EXPECT_EQ(keys_of(speakers[0]), (std::vector<std::string>{"type", "speakers"}));
        bool found = false;
        for (const auto& s : p["speakers"]) {
            if (s["userId"] != bob) continue;
            found = s["volumeDbov"].is_number_integer() && s["volumeDbov"] <= 0 &&
                    s["volumeDbov"] >= -127;
        }
        EXPECT_TRUE(found) << speakers[0];
    }
    // Bob's mix from the panel's slider and check box.
    EXPECT_EQ(probe.payloads("person-mix"),
              (std::vector<std::string>{
                  R"({"type":"personMix","userId":")" + bob + R"(","volume":0.5,"muted":false})",
                  R"({"type":"personMix","userId":")" + bob + R"(","volume":0.5,"muted":true})"}));
    // What the service reported and pushed.
    EXPECT_EQ(probe.payloads("reception"),
              (std::vector<std::string>{R"({"type":"reception","listeners":[{"userId":")" + bob +
                                        R"(","loss":0.25,"poor":true}]})"}));
    const auto errors = probe.payloads("error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(
        errors[0],
        R"({"type":"error","code":"voice.error.server_rejected","message":"probe pushed this"})");
    // The portal share on lavapipe only (the test's loader setting).
    EXPECT_EQ(errors[1],
              R"({"type":"error","code":"screen.error.capture","message":"screen capture error: )"
              R"(no graphics driver here encodes H.264, a share would cost the game its frames"})");
    // The own share, started by the test and stopped from the panel.
    EXPECT_TRUE(probe.has("ui sharing true"));
    EXPECT_TRUE(probe.has("ui not sharing true"));
    EXPECT_EQ(probe.payloads("self-screen-share"),
              (std::vector<std::string>{R"({"type":"selfScreenShare","active":true})",
                                        R"({"type":"selfScreenShare","active":false})"}));
    // The own level and the call statistics.
    ASSERT_EQ(probe.payloads("self-level").size(), 1u);
    {
        const std::string text = probe.payloads("self-level")[0];
        EXPECT_EQ(keys_of(text), (std::vector<std::string>{"type", "dbov", "speaking"}));
        Json p = Json::parse(text);
        EXPECT_TRUE(p["dbov"].is_number_integer() && p["dbov"] <= 0 && p["dbov"] >= -127) << text;
    }
    ASSERT_EQ(probe.payloads("call-stats").size(), 1u);
    EXPECT_EQ(keys_of(probe.payloads("call-stats")[0]),
              (std::vector<std::string>{"type", "rttMs", "ingressLoss", "egressLoss", "frames",
                                        "concealed", "reconstructed"}));

    // The share: drawn in its own window from ArrayBuffers; closing it ended the watch once.
    const std::string watched = probe.first("watching ");
    ASSERT_FALSE(watched.empty());
    EXPECT_EQ(bob_producers[watched.substr(9)], "screen");
    EXPECT_EQ(watch_label, "panel-watch__" + watched.substr(9));
    EXPECT_TRUE(probe.has("watch frames true codec avc1.")) << probe.first("watch frames");
    EXPECT_NE(probe.first("watch frames").find("canvas 320x240"), std::string::npos);
    // Named after the sharer as the panel lists him; the decoder's state as it is now.
    EXPECT_EQ(probe.first("watch title "),
              "watch title Screen of " + bob.substr(0, 8) + " · decoding")
        << probe.first("watch title ");
    // A task bar tells the windows apart; the person never sees the producer's id.
    EXPECT_NE(
        std::find(window_titles.begin(), window_titles.end(), "Screen of " + bob.substr(0, 8)),
        window_titles.end());
    EXPECT_EQ(probe.first("watch shows the producer id "), "watch shows the producer id false");
    EXPECT_GE(calls_at_refusal, 30);
    EXPECT_EQ(calls_later, calls_at_refusal) << "frames went on after the sink answered false";
    EXPECT_EQ(refused, 1);

    // Bob left: his producers closed, the panel dropped him; then the page left.
    std::vector<std::string> closed;
    for (const auto& text : probe.payloads("participant-producer-closed")) {
        Json p = Json::parse(text);
        EXPECT_EQ(keys_of(text), (std::vector<std::string>{"type", "userId", "producerId"}));
        if (p["userId"] == bob) closed.push_back(p["producerId"]);
    }
    std::sort(closed.begin(), closed.end());
    std::vector<std::string> ids;
    for (const auto& [id, kind] : bob_producers) ids.push_back(id);
    EXPECT_EQ(closed, ids);
    EXPECT_TRUE(probe.has("ui bob gone true"));
    EXPECT_TRUE(probe.has("ui idle true"));

    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}
