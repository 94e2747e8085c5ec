#pragma once
// Pieces of the GUI tests around the voice panel: child processes (the loopback voice
// service, voice-call), the probe script a page loads and the lines it logs, and the fake
// audio host on the wall clock.

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include "desktop/desktop.hpp"
#include "platform/audio/testing/fake.hpp"

#include "tavro/logging.hpp"

namespace tavro::testing {

namespace pa = tavro::platform::audio;

inline std::string run_text(const std::string& command) {
    gchar* out = nullptr;
    gint status = 0;
    if (!g_spawn_command_line_sync(command.c_str(), &out, nullptr, &status, nullptr)) return {};
    std::string text = out ? out : "";
    g_free(out);
    if (status != 0) return {};
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The voice service's user id for a token.
inline std::string user_id(const std::string& token) {
    return run_text(
        fmt::format("/usr/bin/python3 -c \"import uuid; "
                    "print(uuid.uuid5(uuid.NAMESPACE_URL, 'voice-test-user:{}'))\"",
                    token));
}

// A child process with a pipe to its standard input (and, when asked, from its output).
struct Child {
    GPid pid = 0;
    int in = -1;
    FILE* out = nullptr;

    bool start(std::vector<std::string> args, bool read_output, const std::string& err_file) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out_fd = -1, err_fd = -1;
        const auto flags =
            GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | (read_output ? 0 : G_SPAWN_STDOUT_TO_DEV_NULL));
        if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, &pid,
                                      &in, read_output ? &out_fd : nullptr, &err_fd, nullptr))
            return false;
        // Our ends stay out of the processes started later (the web view's among them), so
        // that closing the input is an end of file for the child.
        (void)::fcntl(in, F_SETFD, FD_CLOEXEC);
        if (read_output) {
            (void)::fcntl(out_fd, F_SETFD, FD_CLOEXEC);
            out = fdopen(out_fd, "r");
        }
        // Standard error goes to a file, read on failure.
        std::thread([err_fd, err_file] {
            FILE* f = std::fopen(err_file.c_str(), "w");
            char buf[4096];
            for (ssize_t n; (n = ::read(err_fd, buf, sizeof buf)) > 0;)
                if (f) std::fwrite(buf, 1, static_cast<std::size_t>(n), f);
            if (f) std::fclose(f);
            ::close(err_fd);
        }).detach();
        return true;
    }
    std::string line() {
        char buf[4096];
        if (!out || !std::fgets(buf, sizeof buf, out)) return {};
        return buf;
    }
    bool write(const std::string& text) const {
        return in >= 0 && ::write(in, text.data(), text.size()) == ssize_t(text.size());
    }
    // Closing the input asks both peers to end.
    void close_input() {
        if (in >= 0) ::close(in);
        in = -1;
    }
    // Ends by itself once its input is closed; one still running after 10 s is killed.
    void stop() {
        close_input();
        if (pid <= 0) return;
        bool ended = false;
        for (int i = 0; i < 1000 && !ended; ++i) {
            ended = waitpid(pid, nullptr, WNOHANG) == pid;
            if (!ended) g_usleep(10000);
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        g_spawn_close_pid(pid);
        pid = 0;
    }
    ~Child() {
        stop();
        if (out) std::fclose(out);
    }
};

// Serves `script` as /voice-probe.js, each placeholder of `values` (such as "%ROOM%")
// replaced by its value as a JSON string, and loads it as a module in every page of ctx.
inline void inject_probe_script(
    desktop::Context& ctx, std::string script,
    std::initializer_list<std::pair<std::string_view, std::string>> values) {
    for (const auto& [key, value] : values)
        script.replace(script.find(key), key.size(), desktop::Json(value).dump());
    ctx.resolve_asset = [real = std::move(ctx.resolve_asset),
                         script = std::move(script)](std::string_view url) {
        if (url == "tavro://app/voice-probe.js")
            return desktop::AssetResponse{200, "text/javascript", {}, script};
        desktop::AssetResponse r = real(url);
        auto head = r.body.find("</head>");
        if (r.content_type.starts_with("text/html") && head != std::string::npos)
            r.body.insert(head, "<script type=\"module\" src=\"/voice-probe.js\"></script>\n");
        return r;
    };
}

// Probe lines by number, collected from the recent-lines ring before it lets them go.
struct ProbeLines {
    std::map<std::pair<std::string, int>, std::string> lines;
    void collect() {
        for (const auto& l : tavro::logging::recent_log_lines()) {
            auto at = l.find("probe #");
            if (at == std::string::npos) continue;
            auto colon = l.find(':', at), text = l.find(' ', at + 7);
            if (colon == std::string::npos || text == std::string::npos || colon > text) continue;
            const int n = std::atoi(l.c_str() + colon + 1);
            lines.emplace(std::pair(l.substr(at + 7, colon - at - 7), n), l.substr(text + 1));
        }
    }
    bool has(std::string_view prefix) const {
        for (const auto& [n, l] : lines)
            if (l.starts_with(prefix)) return true;
        return false;
    }
    std::string first(std::string_view prefix) const {
        for (const auto& [n, l] : lines)
            if (l.starts_with(prefix)) return l;
        return {};
    }
    // Payloads of one event kind, in the order the page saw them.
    std::vector<std::string> payloads(std::string_view kind) const {
        const std::string prefix = fmt::format("event voice://{} ", kind);
        std::vector<std::string> out;
        for (const auto& [n, l] : lines)
            if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
        return out;
    }
};

// The fake audio host with a microphone and a speaker, its clock following the wall clock.
struct AudioClock {
    std::shared_ptr<pa::FakeHost> host = pa::FakeHost::create();
    std::atomic<bool> stop{false};
    std::thread thread;
    AudioClock() {
        host->add_device(pa::fake_microphone("mic", "Test microphone"));
        host->add_device(pa::fake_speaker("speaker", "Test speaker"));
        host->set_default_input("mic");
        host->set_default_output("speaker");
        // A tone on the microphone, so the own level moves.
        std::vector<float> tone(48000 * 90);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = 0.3f * std::sin(2.0 * M_PI * 330.0 * double(i) / 48000.0);
        host->set_input_signal("mic", std::move(tone));
        pa::HostTestAccess::set_current_host(host);
        thread = std::thread([this] {
            const auto start = std::chrono::steady_clock::now();
            std::uint64_t done = 0;
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
                const std::uint64_t due = std::uint64_t(us) * 48 / 1000;
                if (due > done)
                    host->advance(std::uint32_t(std::min<std::uint64_t>(due - done, 48000)));
                done = due;
                (void)host->take_output("speaker");
            }
        });
    }
    ~AudioClock() {
        stop = true;
        thread.join();
    }
};
}  // namespace tavro::testing
