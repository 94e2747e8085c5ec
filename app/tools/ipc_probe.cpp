// ipc-probe: runs the application headless (no windows) and lets a shell drive
// its command router. One JSON object per input line:
//   {"cmd": name, "args": {...}}   or   {"cmd": name, "bytes": base64}
// One JSON line out per input line, "seq" (0-based input line) first, then one of
// "ok" (the answer value), "bytes" (base64 of a raw-bytes answer), "err" (the
// error value) or "notFound" (the refused name). Main-thread commands answer in
// input order, tasks when they finish. At end of input it waits up to 10 s for
// running tasks and exits 0.
//
// It holds the program's managed states, the voice controller included, and prints
// every event the command surface emits, the layout and update events too, as one line
// {"event": name, "payload": value}.
// Its caller is no web view, so channels it passes reach no page (a watch of a screen
// share through it ends at its first frame).
// With --fake-audio the audio devices are the fake host's ("probe-mic", input, and
// "probe-speaker", output, both the defaults), run in real time; the microphone plays
// a minute of a warbling tone, loud enough to count as speech.
// With --share-h264 FILE the first call that connects shares that Annex B H.264 file as
// the own screen share, its access units handed in already encoded at the frame rate
// its SPS gives (30 fps when it gives none); the share ends at the file's end.
// With --system-root DIR the device fingerprint reads its machine facts under DIR.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/base64.hpp"
#include "base/channel.hpp"
#include "base/json.hpp"
#include "desktop/testing/fake.hpp"
#include "platform/audio/testing/fake.hpp"
#include "sylde/controller/controller.hpp"
#include "sylde/core/queues.hpp"

#include "h264_share.hpp"

#include "tavro/app_context.hpp"
#include "tavro/layout.hpp"
#include "tavro/router.hpp"
#include "tavro/session.hpp"
#include "tavro/shell.hpp"
#include "tavro/testing/session_test_access.hpp"
#include "tavro/testing/test_environment.hpp"
#include "tavro/voice/commands.hpp"

namespace {

using tavro::desktop::Json;

std::mutex g_out_mutex;
std::atomic<int> g_pending{0};

void emit(const Json& line) {
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::lock_guard lock(g_out_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

Json seq_line(std::uint64_t seq) {
    Json out = Json::object();
    out["seq"] = seq;
    return out;
}

void fail_line(std::uint64_t seq, std::string why) {
    Json out = seq_line(seq);
    out["err"] = std::move(why);
    emit(out);
}

void handle(const tavro::desktop::App& app, std::uint64_t seq, const std::string& text) {
    auto parsed = tavro::json::parse_bounded(text);
    if (!parsed) {
        if (parsed.error().kind == tavro::json::ParseError::Kind::TooDeep)
            return fail_line(seq, "input line is " + parsed.error().message);
        return fail_line(seq, "input line is not JSON");
    }
    Json msg = std::move(*parsed);
    if (!msg.is_object()) return fail_line(seq, "input line is not a JSON object");
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string())
        return fail_line(seq, "input line has no \"cmd\" string");
    bool has_args = msg.contains("args"), has_bytes = msg.contains("bytes");
    if (has_args && has_bytes) return fail_line(seq, "input line has both \"args\" and \"bytes\"");

    tavro::desktop::Invoke inv;
    inv.command = cmd->get<std::string>();
    if (has_bytes) {
        if (!msg["bytes"].is_string()) return fail_line(seq, "\"bytes\" is not a base64 string");
        auto bytes = tavro::base64_decode(msg["bytes"].get<std::string>());
        if (!bytes) return fail_line(seq, "\"bytes\" is not valid base64");
        inv.payload = std::move(*bytes);
    } else if (has_args) {
        if (!msg["args"].is_object()) return fail_line(seq, "\"args\" is not a JSON object");
        inv.payload = msg["args"];
    } else {
        inv.payload = Json::object();
    }
    // The caller is a web view of no window.
    inv.webview = tavro::desktop::Webview{app, "", "ipc-probe"};
    auto refused = std::make_shared<std::atomic<bool>>(false);
    ++g_pending;
    inv.resolver = tavro::desktop::Resolver([seq, refused](tavro::desktop::Resolver::Answer a) {
        if (refused->load()) return;
        Json out = seq_line(seq);
        using Kind = tavro::desktop::Resolver::Answer::Kind;
        switch (a.kind) {
            case Kind::Value:
                out["ok"] = std::move(a.value);
                break;
            case Kind::Bytes:
                out["bytes"] = tavro::base64_encode(std::span<const std::uint8_t>(a.bytes));
                break;
            case Kind::Error:
                out["err"] = std::move(a.value);
                break;
        }
        emit(out);
        --g_pending;
    });
    if (!tavro::invoke_handler(inv)) {
        refused->store(true);
        --g_pending;
        Json out = seq_line(seq);
        out["notFound"] = inv.command;
        emit(out);
    }
}

// The fake audio host, driven by its own thread at the pace of real time.
void start_fake_audio() {
    namespace pa = tavro::platform::audio;
    auto host = pa::FakeHost::create();
    host->add_device(pa::fake_microphone("probe-mic", "Probe Microphone"));
    host->add_device(pa::fake_speaker("probe-speaker", "Probe Speaker"));
    host->set_default_input("probe-mic");
    host->set_default_output("probe-speaker");
    std::vector<float> tone(48000 * 60);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        tone[i] =
            static_cast<float>(0.3 * std::sin(2 * M_PI * 3 * t) *
                               (std::sin(2 * M_PI * 220 * t) + 0.5 * std::sin(2 * M_PI * 990 * t)));
    }
    host->set_input_signal("probe-mic", std::move(tone));
    pa::HostTestAccess::set_current_host(host);
    std::thread([host] {
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
            host->advance(960);
        }
    }).detach();
}

// Starts the own screen share from the file once a call is connected; at most once.
class FileShare {
  public:
    explicit FileShare(tavro::tools::H264File file) : file_(std::move(file)) {}

    void on_connection_state(const tavro::desktop::App& app, const Json& payload) {
        const auto state = payload.find("state");
        if (state == payload.end() || !state->is_string()) return;
        if (*state != "connected") {
            if (*state == "idle" || *state == "failed") stop_ = true;
            return;
        }
        if (!file_) return;
        auto handle = app.state<sylde::ControllerHandle>();
        if (!handle) return;
        auto [frames_tx, frames_rx] = tavro::channel<sylde::ShareEvent>();
        sylde::ShareSource source{sylde::ShareSource::External{
            std::make_shared<tavro::Receiver<sylde::ShareEvent>>(std::move(frames_rx))}};
        using Cmd = sylde::ControllerCommand;
        if (!handle->send(Cmd{Cmd::Screen{
                sylde::ScreenCommand{sylde::ScreenCommand::Start{std::move(source)}}}})) {
            std::fprintf(stderr, "ipc-probe: the share could not be started\n");
            return;
        }
        std::thread([file = std::move(*file_), tx = std::move(frames_tx), this]() mutable {
            tavro::tools::feed_share(std::move(file), std::move(tx), stop_);
        }).detach();
        file_.reset();
    }

  private:
    std::optional<tavro::tools::H264File> file_;
    std::atomic<bool> stop_{false};
};

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    tavro::testing::apply_test_environment();
    std::unique_ptr<FileShare> share;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--fake-audio") {
            start_fake_audio();
        } else if (std::string_view(argv[i]) == "--system-root" && i + 1 < argc) {
            tavro::SystemRootTestAccess::set_system_root(argv[++i]);
        } else if (std::string_view(argv[i]) == "--share-h264" && i + 1 < argc) {
            auto file = tavro::tools::read_h264(argv[++i]);
            if (!file) {
                std::fprintf(stderr, "ipc-probe: %s\n", file.error().c_str());
                return 2;
            }
            share = std::make_unique<FileShare>(std::move(*file));
        } else {
            std::fprintf(stderr, "ipc-probe: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    auto builder = tavro::make_builder(true);
    builder.args({argv[0]});
    tavro::desktop::Context context = tavro::build_desktop_context();
    // Headless: no windows, and no claim of the link scheme for this tool.
    context.windows.clear();
    if (context.plugin_settings.contains("deep-link")) {
        context.plugin_settings["deep-link"]["desktop"]["schemes"] = Json::array();
    }
    tavro::desktop::FakeDesktop fake;
    auto app = fake.build(builder, std::move(context));
    if (!app) {
        std::fprintf(stderr, "ipc-probe: the application could not be built: %s\n",
                     app.error().c_str());
        return 1;
    }
    for (std::string_view name : tavro::voice::kVoiceEventNames) {
        app->listen(std::string(name), [name](const Json& payload) {
            emit(Json{{"event", name}, {"payload", payload}});
        });
    }
    for (const char* name : {"layout:changed", "update://downloading", "update://ready"}) {
        app->listen(name, [name](const Json& payload) {
            emit(Json{{"event", name}, {"payload", payload}});
        });
    }
    if (share) {
        // The share outlives every listener: the process ends by _Exit.
        app->listen("voice://connection-state", [&app = *app, s = share.get()](const Json& p) {
            s->on_connection_state(app, p);
        });
    }
    fake.start();  // runs setup

    auto [tx, rx] = tavro::channel<std::string>();
    std::thread reader([tx = std::move(tx)]() mutable {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!tx.send(line)) break;
        }
    });
    std::uint64_t seq = 0;
    while (true) {
        auto line = rx.recv_for(std::chrono::milliseconds(5));
        fake.drain();
        if (line) {
            handle(*app, seq++, *line);
            continue;
        }
        if (rx.is_closed()) break;
    }
    reader.join();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_pending.load() > 0 && std::chrono::steady_clock::now() < end) {
        fake.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    fake.drain();
    // As the program does when its event loop ends.
    tavro::flush_layouts_at_exit(*app);
    std::fflush(stdout);
    // Tasks still running after the wait are abandoned with the process.
    std::_Exit(0);
}
