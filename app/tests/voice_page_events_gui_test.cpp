// The stand-in UI's page in the real web view, fed by a scripted call engine: the test
// answers the page's commands and sends the engine's events in the order the engine sends
// them, and kills the page's web process. What a person sees: every command of the router
// in the console; a person who left and came back keeps the seat the engine gave them (the
// engine tells a seat once per call); the own speaking dot stays dark while muted; no
// round-trip time of an old packet while nothing is reported on; the call on the overlay;
// the statistics go with the call; a voice note recorded and played from its panel; after a
// crash reload the join form keeps gateway and room (not the token) and says why the
// microphone is muted; a page that keeps crashing is replaced by a message in the window
// whose Reload brings it back. A probe script served beside the UI reports what the page
// shows as log lines.

#include <dirent.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include "base/runtime_asio.hpp"
#include "base/uuid.hpp"
#include "sylde/core/queues.hpp"

#include "gui_script.hpp"
#include "tavro/app_context.hpp"
#include "tavro/logging.hpp"
#include "tavro/router.hpp"
#include "tavro/shell.hpp"
#include "tavro/voice/commands.hpp"
#include "tavro/voice/overlay.hpp"
#include "voice_gui_fixture.hpp"

namespace page_events_test {

using tavro::desktop::App;
using tavro::desktop::Json;
using tavro::testing::exit_on_timeout;
using tavro::testing::ProbeLines;
using tavro::testing::Script;
using Cmd = sylde::ControllerCommand;

// Each load of the page logs as "probe #main.<load>:<n> ".
constexpr std::string_view kEventsProbe = R"JS(
const b = window.__TAVRO_INTERNALS__;
const load = Math.random().toString(36).slice(2, 8);
let seq = 0;
const log = (m) => b.invoke('log_from_webview', { level: 'info', message: `probe #${b.metadata.windowLabel}.${load}:${++seq} ${m}` });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (f, ms = 60000) => { for (let i = 0; i < ms / 20; i++) { try { if (await f()) return true; } catch (_) {} await sleep(20); } return false; };
const $ = (s) => document.querySelector(s);
const GATEWAY = %GATEWAY%, ROOM = %ROOM%, BOB = %BOB%;
const dot = () => $('#self-speaking').classList.contains('on');
let levels = 0;

async function first() {
  sessionStorage.setItem('probe.started', '1');
  // The snapshot says connecting: the panel follows the call from here.
  await until(() => $('#voice-state').dataset.state === 'connecting');
  const rows = [...document.querySelectorAll('#commands .command')].map((r) => r.dataset.command);
  await log(`console ${JSON.stringify([...new Set(rows)])}`);
  await log('ready for the call');
  await until(() => /frames 7,/.test($('#call-stats').textContent) && $('#self-level').value === 108);
  const row = $(`#people li[data-user="${BOB}"]`);
  await log(`back again: ${row ? row.querySelector('.seat').textContent : 'not listed'}`);
  // The call on the overlay, with the directions of the voices.
  $('#voice-spatial').click();
  if ($('#overlay-publish')) {
    $('#overlay-publish').click();
    await log('overlay on');
  } else {
    await log('overlay on: no toggle');
  }
  await log(`stats muted ${$('#call-stats').textContent}`);
  await log(`muted dot ${dot()} mute ${$('#voice-mute').checked}`);
  await log(`open dot ${await until(() => dot())}`);
  await until(() => /frames 9,/.test($('#call-stats').textContent));
  await log(`stats open ${$('#call-stats').textContent}`);
  await until(() => $('#voice-state').dataset.state === 'idle');
  await log(`stats after leave "${$('#call-stats').textContent}"`);

  // A voice note from the microphone, played back.
  await b.listen('voice-note://level', () => { levels++; });
  if (!$('#note-record')) await log('note: no panel');
  else await note();

  $('#voice-gateway').value = GATEWAY;
  $('#voice-token').value = 'secret';
  $('#voice-room').value = ROOM;
  $('#voice-join').click();
  await until(() => $('#voice-state').dataset.state === 'connected');
  await log('joined, ready for the crash');
}

async function note() {
  $('#note-record').click();
  await until(() => $('#note-state').textContent === 'recording' && levels >= 10);
  $('#note-stop').click();
  await until(() => / bytes$/.test($('#note-state').textContent) || /failed|:/.test($('#note-state').textContent));
  await log(`note ${$('#note-state').textContent}`);
  $('#note-play').click();
  await log(`note played ${await until(() => $('#note-state').textContent === 'played')} ${$('#note-state').textContent}`);
}

// Loaded again in the call after a crash.
async function again() {
  await until(() => $('#voice-state').dataset.state === 'connected' && $('#voice-mute').checked);
  const reason = $('#voice-mute-reason')?.textContent ?? 'no reason shown';
  await log(`reloaded gateway ${$('#voice-gateway').value} room ${$('#voice-room').value} token "${$('#voice-token').value}" muted ${$('#voice-mute').checked} "${reason}"`);
}

(async () => {
  const state = await b.invoke('voice_get_state', {});
  if (state.state === 'connected') await again();
  else if (sessionStorage.getItem('probe.started')) await log(`loaded after the notice, state ${state.state}`);
  else await first();
})().catch((e) => log('failed ' + (typeof e === 'string' ? e : String(e) + ' ' + (e && e.stack))));
)JS";

// The pids of the web processes below this one.
std::vector<pid_t> page_events_web_processes() {
    std::vector<std::pair<pid_t, pid_t>> parent;  // pid, parent pid
    std::vector<std::pair<pid_t, std::string>> names;
    DIR* proc = opendir("/proc");
    if (!proc) return {};
    while (dirent* e = readdir(proc)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream stat(fmt::format("/proc/{}/stat", pid));
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > text.size())
            continue;
        // A process that died and waits to be reaped is no page.
        if (text[close + 2] == 'Z') continue;
        parent.emplace_back(pid, std::atoi(text.c_str() + close + 4));
        names.emplace_back(pid, text.substr(open + 1, close - open - 1));
    }
    closedir(proc);
    std::set<pid_t> below{getpid()};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent)
            if (below.contains(ppid) && below.insert(pid).second) grew = true;
    }
    std::vector<pid_t> web;
    for (const auto& [pid, name] : names)
        if (below.contains(pid) && name.starts_with("WebKitWebProces")) web.push_back(pid);
    return web;
}

// The message shown in a window in place of its page: its texts and its buttons.
struct ShownNotice {
    std::vector<std::string> labels;
    std::vector<GtkWidget*> buttons;
    std::vector<std::string> button_labels;
};

void collect_notice(GtkWidget* w, ShownNotice& out) {
    if (GTK_IS_BUTTON(w)) {
        out.buttons.push_back(w);
        const char* l = gtk_button_get_label(GTK_BUTTON(w));
        out.button_labels.emplace_back(l ? l : "");
        return;
    }
    if (GTK_IS_LABEL(w)) out.labels.emplace_back(gtk_label_get_text(GTK_LABEL(w)));
    if (GTK_IS_CONTAINER(w)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* c = children; c; c = c->next) collect_notice(GTK_WIDGET(c->data), out);
        g_list_free(children);
    }
}

GtkWidget* find_named(GtkWidget* w, std::string_view name) {
    if (gtk_widget_get_name(w) == name && gtk_widget_get_visible(w)) return w;
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* c = children; c && !found; c = c->next)
        found = find_named(GTK_WIDGET(c->data), name);
    g_list_free(children);
    return found;
}

std::optional<ShownNotice> shown_notice() {
    GList* tops = gtk_window_list_toplevels();
    std::optional<ShownNotice> out;
    for (GList* t = tops; t && !out; t = t->next) {
        if (GtkWidget* n = find_named(GTK_WIDGET(t->data), "tavro-notice")) {
            out.emplace();
            collect_notice(n, *out);
        }
    }
    g_list_free(tops);
    return out;
}

// The call engine as the page meets it: commands answered from a snapshot the test keeps,
// events sent through the real event forwarder. Shared with its thread, which ends once
// every handle of the command queue is gone.
struct ScriptedEngine {
    std::mutex mutex;
    sylde::VoiceSnapshot snapshot;
    std::vector<std::string> seen;  // commands other than state queries, in order
    std::optional<sylde::EventSender> events;
    std::atomic<bool> joined{false}, muted_by_program{false}, left{false};

    void send(sylde::VoiceEvent e) {
        std::lock_guard lock(mutex);
        if (events) events->emit(std::move(e));
    }
    void set(sylde::VoiceSnapshot s) {
        std::lock_guard lock(mutex);
        snapshot = std::move(s);
    }
    std::vector<std::string> commands() {
        std::lock_guard lock(mutex);
        return seen;
    }
    // Ends the event forwarder.
    void close() {
        std::lock_guard lock(mutex);
        events.reset();
    }

    void handle(Cmd& c) {
        if (auto* get = std::get_if<Cmd::GetState>(&c.command)) {
            sylde::VoiceSnapshot s;
            {
                std::lock_guard lock(mutex);
                s = snapshot;
            }
            (void)get->reply.send(std::move(s));
            return;
        }
        std::lock_guard lock(mutex);
        auto emit = [this](sylde::VoiceEvent e) {
            if (events) events->emit(std::move(e));
        };
        if (auto* join = std::get_if<Cmd::Join>(&c.command)) {
            seen.emplace_back("join " + join->gateway_url + " " + join->token);
            snapshot.state = sylde::ConnectionState::Connected;
            snapshot.room_id = join->room_id;
            snapshot.muted = false;
            emit(sylde::ConnectionStateEvent{sylde::ConnectionState::Connected, join->room_id,
                                             std::nullopt});
            emit(sylde::SelfStateEvent{false});
            joined = true;
        } else if (auto* mute = std::get_if<Cmd::SetMute>(&c.command)) {
            seen.emplace_back(fmt::format("mute {}", mute->muted));
            snapshot.muted = mute->muted;
            emit(sylde::SelfStateEvent{mute->muted});
            if (joined && mute->muted) muted_by_program = true;
        } else if (std::holds_alternative<Cmd::Leave>(c.command)) {
            seen.emplace_back("leave");
            snapshot = sylde::VoiceSnapshot{};
            emit(sylde::ConnectionStateEvent{sylde::ConnectionState::Idle, std::nullopt,
                                             std::nullopt});
            left = true;
        } else {
            seen.emplace_back(fmt::format("command {}", c.command.index()));
        }
    }

    static void serve(std::shared_ptr<ScriptedEngine> self, sylde::CommandReceiver commands) {
        std::thread([self = std::move(self), commands = std::move(commands)]() mutable {
            while (auto c = commands.recv()) self->handle(*c);
        }).detach();
    }
};

}  // namespace page_events_test

TEST(VoicePageEventsGui, SeatsOnRejoinTheMutedDotACrashReloadAndAPageThatKeepsCrashing) {
    using namespace page_events_test;
    std::filesystem::path home = tavro::testing::fresh_home("tavro-page-events");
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

    const auto room = tavro::Uuid::new_v4();
    const auto bob = tavro::Uuid::new_v4();
    const std::string gateway = "wss://voice.test/voice";

    auto [handle, commands] = sylde::controller_channel();
    auto [events, event_rx] = sylde::event_channel();
    auto engine = std::make_shared<ScriptedEngine>();
    engine->events.emplace(std::move(events));
    engine->snapshot.state = sylde::ConnectionState::Connecting;
    engine->snapshot.room_id = room;
    ScriptedEngine::serve(engine, std::move(commands));
    struct CloseEngine {
        ScriptedEngine& engine;
        ~CloseEngine() { engine.close(); }
    } close_engine{*engine};

    // The microphone of the voice notes.
    tavro::testing::AudioClock audio;
    auto builder = tavro::make_builder(true);
    builder.args({"tavro-desktop"});
    builder.manage(std::make_shared<sylde::ControllerHandle>(handle));
    tavro::desktop::Context ctx = tavro::build_desktop_context();
    ctx.ephemeral_web_data = true;
    tavro::testing::inject_probe_script(
        ctx, std::string(kEventsProbe),
        {{"%GATEWAY%", gateway}, {"%ROOM%", room.to_string()}, {"%BOB%", bob.to_string()}});
    auto app = builder.build(std::move(ctx));
    ASSERT_TRUE(app.has_value()) << app.error();
    App a = *app;
    tavro::runtime::spawn(tavro::voice::emit_voice_event(a, std::move(event_rx)));

    auto collected = [&probe](std::string_view prefix) {
        probe.collect();
        return probe.has(prefix) || probe.has("failed");
    };
    // Lines of the page's loads after a crash.
    auto reloads = [&probe] {
        probe.collect();
        int n = 0;
        for (const auto& [key, l] : probe.lines) n += l.starts_with("reloaded ");
        return n;
    };
    std::set<pid_t> killed;
    auto kill_page = [&] {
        const auto pids = page_events_web_processes();
        ASSERT_FALSE(pids.empty()) << "no web process below this one";
        for (pid_t pid : pids) {
            if (killed.insert(pid).second) {
                ASSERT_EQ(::kill(pid, SIGKILL), 0);
            }
        }
    };
    const auto producer = [] { return tavro::Uuid::new_v4(); };
    const auto first_audio = producer(), second_audio = producer();
    std::optional<ShownNotice> notice;
    bool notice_after_reload = true;
    tavro::overlay::OverlayState published;
    Script steps;
    steps.steps = {
        // Bob is placed, leaves and comes back: the engine tells his seat once. The own
        // microphone is muted and picks up speech.
        {[&] { return collected("ready for the call"); },
         [&] {
             using namespace sylde;
             engine->send(ConnectionStateEvent{ConnectionState::Connected, room, std::nullopt});
             engine->send(ParticipantProducerEvent{bob, first_audio, MediaKind::Audio, false});
             engine->send(ParticipantSeatEvent{bob, -72.0f});
             engine->send(ParticipantProducerClosedEvent{bob, first_audio});
             engine->send(ParticipantProducerEvent{bob, second_audio, MediaKind::Audio, false});
             engine->send(SelfStateEvent{true});
             engine->send(SelfLevelEvent{-20, true});
             engine->send(CallStatsEvent{40.0f, 0.0f, std::nullopt, 7, 0, 0});
         }},
        // The page publishes the call to the overlay.
        {[&] {
             if (!collected("overlay on")) return false;
             published = a.state<tavro::voice::OverlayHub>()->snapshot();
             return (published.participants.size() == 2 && published.participants[1].azimuth) ||
                    probe.has("overlay on: no toggle") || probe.has("failed");
         },
         [] {}},
        // Unmuted, the same speech lights the dot; then the call ends.
        {[&] { return collected("muted dot "); },
         [&] {
             engine->send(sylde::SelfStateEvent{false});
             engine->send(sylde::CallStatsEvent{35.25f, 0.0f, 0.0f, 9, 1, 0});
         }},
        {[&] { return collected("stats open "); },
         [&] {
             engine->set(sylde::VoiceSnapshot{});
             engine->send(sylde::ConnectionStateEvent{sylde::ConnectionState::Idle, std::nullopt,
                                                      std::nullopt});
         }},
        // Joined from the form: the page crashes three times, each after it came back.
        {[&] { return collected("joined, ready for the crash"); }, [&] { kill_page(); }},
        {[&] { return reloads() >= 1 || probe.has("failed"); }, [&] { kill_page(); }},
        {[&] { return reloads() >= 2 || probe.has("failed"); }, [&] { kill_page(); }},
        // The window says what happened; Reload brings the page back.
        {[&] {
             notice = shown_notice();
             return (notice && engine->left) || probe.has("failed");
         },
         [&] {
             ASSERT_TRUE(notice);
             for (std::size_t i = 0; i < notice->button_labels.size(); ++i)
                 if (notice->button_labels[i] == "Reload")
                     gtk_button_clicked(GTK_BUTTON(notice->buttons[i]));
         }},
        {[&] { return collected("loaded after the notice"); },
         [&] {
             notice_after_reload = shown_notice().has_value();
             (void)a.exit(0);
         }},
    };
    g_timeout_add(10, &Script::tick, &steps);
    exit_on_timeout(150, a);
    EXPECT_EQ(a.run(), 0);
    probe.collect();
    EXPECT_FALSE(probe.has("failed")) << probe.first("failed");

    // The person who came back sits where the engine placed them.
    EXPECT_EQ(probe.first("back again: "), "back again: seat -72°");
    // Muted, the microphone's speech is no speaking; open, it is.
    EXPECT_EQ(probe.first("muted dot "), "muted dot false mute true");
    EXPECT_EQ(probe.first("open dot "), "open dot true");
    // Muted, nothing was reported on: no round-trip time of an old packet.
    EXPECT_EQ(probe.first("stats muted "),
              "stats muted rtt – · loss in 0 out – (nothing reported) · frames 7, concealed 0, "
              "reconstructed 0");
    EXPECT_EQ(probe.first("stats open "),
              "stats open rtt 35.25 ms · loss in 0 out 0 · frames 9, concealed 1, reconstructed 0");
    EXPECT_EQ(probe.first("stats after leave "), "stats after leave \"\"");

    // Every command of the router has a row in the console.
    std::vector<std::string> names;
    for (const auto& c : tavro::command_table()) names.emplace_back(c.name);
    EXPECT_EQ(probe.first("console "), "console " + Json(names).dump());
    // The call on the overlay: the own row, muted, then bob at his seat.
    EXPECT_TRUE(published.in_call);
    ASSERT_EQ(published.participants.size(), 2u);
    EXPECT_TRUE(published.participants[0].is_self);
    EXPECT_TRUE(published.participants[0].muted);
    EXPECT_FALSE(published.participants[0].speaking);
    EXPECT_EQ(published.participants[1].name, bob.to_string().substr(0, 8));
    EXPECT_EQ(published.participants[1].azimuth, -72.0f);
    // A note recorded and played from the panel.
    EXPECT_TRUE(probe.first("note ").ends_with(" bytes")) << probe.first("note ");
    EXPECT_EQ(probe.first("note played "), "note played true played");

    // After the crash: the join fields but the token, and why the microphone is muted.
    EXPECT_EQ(probe.first("reloaded "),
              fmt::format("reloaded gateway {} room {} token \"\" muted true \"muted because the "
                          "page was reloaded\"",
                          gateway, room.to_string()));
    EXPECT_TRUE(engine->muted_by_program);

    // The third crash: the call is left and the window says so in place of the page.
    EXPECT_TRUE(engine->left);
    ASSERT_TRUE(notice);
    ASSERT_EQ(notice->labels.size(), 2u);
    EXPECT_EQ(notice->labels[0], "This window stopped working");
    EXPECT_EQ(notice->labels[1],
              "Its page crashed 3 times within a minute and could not be kept running, so it is "
              "not loaded again by itself. Any call you were in has been left. Reload the page "
              "to try again, or quit Tavro.");
    EXPECT_EQ(notice->button_labels, (std::vector<std::string>{"Reload", "Quit"}));
    EXPECT_TRUE(probe.has("loaded after the notice, state idle"));
    EXPECT_FALSE(notice_after_reload) << "the notice stays over the page that came back";
    const auto seen = engine->commands();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "join " + gateway + " secret"), seen.end());

    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}
