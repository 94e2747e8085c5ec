// The stand-in UI's page in a call on the loopback voice service (tests/peers/voice_service.py),
// in the real web view, where a person meets the faults: errors shown with their messages,
// push-to-talk held on the space bar while the check box that turned it on has the focus, the
// page's web process killed in the call (the microphone is muted at the service and the page
// comes back showing the call), and the window closed in the call (the program leaves the
// room cleanly before it ends). A probe script served beside the UI drives the page and
// reports what it saw as log lines.

#include <dirent.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include "base/uuid.hpp"

#include "base/testing/tree_path.hpp"
#include "gui_script.hpp"
#include "tavro/app_context.hpp"
#include "tavro/logging.hpp"
#include "tavro/shell.hpp"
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

namespace {

// Each load of the page logs as "probe #main.<load>:<n> ", so a reloaded page's lines stay
// apart from the first one's.
constexpr std::string_view kProbe = R"JS(
const b = window.__TAVRO_INTERNALS__;
const load = Math.random().toString(36).slice(2, 8);
let seq = 0;
const log = (m) => b.invoke('log_from_webview', { level: 'info', message: `probe #${b.metadata.windowLabel}.${load}:${++seq} ${m}` });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (f, ms = 90000) => { for (let i = 0; i < ms / 20; i++) { try { if (await f()) return true; } catch (_) {} await sleep(20); } return false; };
const $ = (s) => document.querySelector(s);
const GATEWAY = %GATEWAY%, ROOM = %ROOM%;
const click = (node) => node.click();

async function first() {
  const self = [];
  await b.listen('voice://self-state', ({ payload }) => self.push(payload.muted));
  const muted = (m) => until(() => self.length && self[self.length - 1] === m, 30000);
  // The panel is wired once its device lists are filled.
  await until(() => $('#input-device').options.length > 1);
  $('#voice-gateway').value = GATEWAY;
  $('#voice-token').value = 'alice';

  // Errors: a room id that is none, a gateway that does not answer.
  $('#voice-room').value = 'room 7';
  click($('#voice-join'));
  await until(() => $('#voice-error').textContent !== '');
  await log(`error room ${$('#voice-error').textContent}`);
  $('#voice-gateway').value = 'wss://127.0.0.1:9/voice';
  $('#voice-room').value = ROOM;
  click($('#voice-join'));
  await until(() => $('#voice-state').dataset.state === 'failed' && $('#voice-error').textContent !== '');
  await log(`error connect ${$('#voice-error').textContent}`);

  $('#voice-gateway').value = GATEWAY;
  click($('#voice-join'));
  await log(`ui connected ${await until(() => $('#voice-state').dataset.state === 'connected')}`);

  // Push-to-talk ticked with the check box, which keeps the focus; the test holds space.
  const ptt = $('#voice-ptt');
  ptt.focus();
  click(ptt);
  await muted(true);
  await log(`ptt on, focus ${document.activeElement.id}`);
  const talking = await muted(false);
  await log(`space held: talking ${talking}, push-to-talk ${ptt.checked}`);
  const quiet = await muted(true) && await until(() => !$('#voice-talk').classList.contains('on'), 30000);
  await log(`space let go: muted ${quiet}, push-to-talk ${ptt.checked}`);
  click(ptt);
  await muted(false);
  await log('ptt off, ready for the crash');
}

// The page loaded again in the call: it shows the call as the controller has it.
async function again() {
  const shown = await until(() => $('#voice-state').dataset.state === 'connected');
  await log(`reloaded ${shown} ${$('#voice-state').textContent} muted ${$('#voice-mute').checked}`);
}

(async () => {
  const state = await b.invoke('voice_get_state', {});
  await (state.state === 'connected' ? again() : first());
})().catch((e) => log('failed ' + (typeof e === 'string' ? e : String(e) + ' ' + (e && e.stack))));
)JS";

// The pids of the web processes below this one.
std::vector<pid_t> web_processes() {
    std::vector<std::pair<pid_t, pid_t>> parent;  // pid, parent pid
    std::vector<pid_t> web;
    DIR* proc = opendir("/proc");
    if (!proc) return web;
    std::vector<std::pair<pid_t, std::string>> names;
    while (dirent* e = readdir(proc)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream stat(fmt::format("/proc/{}/stat", pid));
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > text.size())
            continue;
        const pid_t ppid = std::atoi(text.c_str() + close + 4);
        parent.emplace_back(pid, ppid);
        names.emplace_back(pid, text.substr(open + 1, close - open - 1));
    }
    closedir(proc);
    std::set<pid_t> below{getpid()};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent)
            if (below.contains(ppid) && below.insert(pid).second) grew = true;
    }
    for (const auto& [pid, name] : names)
        if (below.contains(pid) && name.starts_with("WebKitWebProces")) web.push_back(pid);
    return web;
}

// The service's event lines, collected from its output.
struct ServiceEvents {
    std::mutex mutex;
    std::vector<Json> events;
    void add(const std::string& line) {
        Json j = Json::parse(line, nullptr, false);
        if (!j.is_object()) return;
        std::lock_guard lock(mutex);
        events.push_back(std::move(j));
    }
    std::vector<Json> all() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return events.size();
    }
};

}  // namespace

TEST(VoicePageGui, ErrorsPushToTalkADeadPageAndClosingInACall) {
    std::filesystem::path home = tavro::testing::fresh_home("tavro-voice-page");
    ProbeLines probe;
    struct DumpOnFailure {
        const ProbeLines* probe = nullptr;
        ~DumpOnFailure() {
            if (!::testing::Test::HasFailure()) return;
            for (const auto& [n, l] : probe->lines) std::fprintf(stderr, "probe: %s\n", l.c_str());
            for (const auto& l : tavro::logging::recent_log_lines())
                std::fprintf(stderr, "log: %s\n", l.c_str());
        }
    } dump{&probe};

    const std::string alice = user_id("alice");
    ASSERT_EQ(alice.size(), 36u) << "python3 made no user id";
    const std::string room = tavro::Uuid::new_v4().to_string();

    Child service;
    ASSERT_TRUE(service.start({"/usr/bin/python3", tavro::testing::tree_path(TAVRO_VOICE_SERVICE),
                               "--events", "--max-seconds", "170"},
                              true, (home / "service.stderr").string()));
    const Json listening = Json::parse(service.line(), nullptr, false);
    ASSERT_TRUE(listening.is_object()) << "the voice service did not start";
    const std::string gateway = listening.value("ws_url", "");
    setenv("SSL_CERT_FILE", listening.value("ca_file", "").c_str(), 1);
    ServiceEvents seen;
    std::thread service_reader([&] {
        for (std::string l; !(l = service.line()).empty();) seen.add(l);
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
    auto builder = tavro::make_builder(true);
    builder.args({"tavro-desktop"});
    tavro::desktop::Context ctx = tavro::build_desktop_context();
    ctx.ephemeral_web_data = true;
    tavro::testing::inject_probe_script(ctx, std::string(kProbe),
                                        {{"%GATEWAY%", gateway}, {"%ROOM%", room}});
    auto app = builder.build(std::move(ctx));
    ASSERT_TRUE(app.has_value()) << app.error();
    App a = *app;

    // The service's word on alice's audio producer: {paused, packets}, asked for with a
    // "producers" command and read from its answer.
    std::size_t asked_at = 0;
    auto ask_producers = [&] {
        asked_at = seen.size();
        ASSERT_TRUE(service.write(R"({"cmd":"producers"})"
                                  "\n"));
    };
    auto producer = [&]() -> std::optional<Json> {
        auto events = seen.all();
        for (std::size_t i = asked_at; i < events.size(); ++i) {
            const Json& e = events[i];
            if (e.value("event", "") != "cmd" || !e.contains("detail") || !e["detail"].is_array())
                continue;
            for (const auto& p : e["detail"])
                if (p.value("user_id", "") == alice && p.value("kind", "") == "audio") return p;
            return std::nullopt;
        }
        return std::nullopt;
    };
    // Asks again once an answer is in: true once alice's producer is as wanted.
    auto producer_is = [&](bool paused) {
        auto p = producer();
        if (p && p->value("paused", !paused) == paused && p->value("packets", 0) > 0) return true;
        auto events = seen.all();
        for (std::size_t i = asked_at; i < events.size(); ++i)
            if (events[i].value("event", "") == "cmd") {
                ask_producers();
                break;
            }
        return false;
    };

    auto collected = [&probe](std::string_view prefix) {
        probe.collect();
        return probe.has(prefix) || probe.has("failed");
    };
    // xdotool, bounded: a command that hangs must not stop the event loop.
    auto xdotool = [](const std::string& args) {
        return std::system(("timeout 10 xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
    };
    std::string window_id;
    std::vector<pid_t> killed;
    Script steps;
    steps.steps = {
        // The check box has the focus: the window gets the keyboard, space is held, then let go.
        {[&] { return collected("ptt on, focus voice-ptt"); },
         [&] {
             ASSERT_TRUE(a.get_window("main")->set_focus());
             window_id = run_text(fmt::format(
                 "sh -c 'timeout 10 xdotool search --onlyvisible --pid {} | head -n 1'", getpid()));
             ASSERT_FALSE(window_id.empty()) << "no window of ours on the display";
         }},
        {[&] {
             if (run_text("timeout 10 xdotool getwindowfocus") == window_id) return true;
             (void)xdotool("windowfocus " + window_id);
             return false;
         },
         [&] { ASSERT_TRUE(xdotool("keydown space")); }},
        {[&] { return collected("space held"); }, [&] { ASSERT_TRUE(xdotool("keyup space")); }},
        // Talking in the call: the page's web process dies.
        {[&] { return collected("ptt off"); }, [&] { ask_producers(); }},
        {[&] { return producer_is(false); },
         [&] {
             killed = web_processes();
             ASSERT_FALSE(killed.empty()) << "no web process below this one";
             for (pid_t pid : killed) ASSERT_EQ(::kill(pid, SIGKILL), 0);
             ask_producers();
         }},
        {[&] { return producer_is(true); }, [] {}},
        // Back, in the call: the window closes.
        {[&] { return collected("reloaded"); },
         [&] { ASSERT_TRUE(a.get_window("main")->close()); }},
    };
    g_timeout_add(10, &Script::tick, &steps);
    exit_on_timeout(150, a);
    EXPECT_EQ(tavro::run_until_exit(a), 0);
    probe.collect();
    EXPECT_FALSE(probe.has("failed")) << probe.first("failed");

    // Errors in words: the room id, the refused connection with the engine's message.
    EXPECT_EQ(probe.first("error room "),
              "error room the room id is not a room id: it looks like "
              "0f8fad5b-d9cb-469f-a165-70867728950e (New room makes one)");
    // The reason, as the engine logged it, with the code.
    const std::string connect = probe.first("error connect ");
    EXPECT_TRUE(connect.starts_with("error connect call failed: signaling connect failed: cannot "
                                    "connect to 127.0.0.1:9") &&
                connect.ends_with(" (voice.error.connect_failed)"))
        << connect;

    // Push-to-talk on the space bar: held talks, let go mutes; the check box stays ticked.
    EXPECT_TRUE(probe.has("space held: talking true, push-to-talk true"));
    EXPECT_TRUE(probe.has("space let go: muted true, push-to-talk true"));

    // The dead page: logged with its reason, the microphone paused at the service, the page
    // back with the call and the mute.
    EXPECT_FALSE(killed.empty());
    bool logged = false;
    for (const auto& l : tavro::logging::recent_log_lines())
        logged = logged || l.find(
                               "the page of window `main` crashed: the microphone is muted and "
                               "the page is loaded again") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(probe.has("reloaded true connected · room " + room + " muted true"))
        << probe.first("reloaded");

    // Closed in the call: LEAVE_ROOM, then a close frame (the service reports the close once
    // it has seen it).
    std::optional<int> conn, code;
    bool left = false;
    const auto report_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (bool closed = false; !closed && std::chrono::steady_clock::now() < report_by;) {
        for (const auto& e : seen.all()) closed = closed || e.value("event", "") == "closed";
        if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const auto& e : seen.all()) {
        const std::string kind = e.value("event", "");
        if (kind == "identify" && e.value("user_id", "") == alice) conn = e.value("conn", -1);
        if (!conn || e.value("conn", -1) != *conn) continue;
        if (kind == "recv") {
            Json frame = Json::parse(e.value("text", ""), nullptr, false);
            if (frame.is_object() && frame.value("op", "") == "LEAVE_ROOM") left = true;
        }
        if (kind == "closed") code = e.value("code", -1);
    }
    ASSERT_TRUE(conn.has_value());
    EXPECT_TRUE(left) << "no LEAVE_ROOM";
    // The close frame carries no status code, which the service reports as 1005; a dropped
    // connection would be 1006.
    EXPECT_EQ(code, 1005);

    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}
