/*
 * Runs voice-note commands against an in-process application and gives tests their answers and
 * events to check. A command goes through the command table with a resolver that stores the
 * converted answer in a shared slot; the poller drains the fake's loop and then reads that slot,
 * and the blocking call is a timed loop around the poller. Events take another path: listeners
 * registered at construction append them to a mutex-guarded list, which tests read as copies. A
 * silent loopback listener and small helpers for shell commands, raw bytes and float samples stand
 * beside the application.
 */
#pragma once
// An application over the fake desktop with the voice-note state managed, its router driven
// like a page would, and the "voice-note://" events it emits collected.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/fake.hpp"

#include "tavro/layout.hpp"
#include "tavro/router.hpp"
#include "tavro/voice/notes.hpp"

namespace notes_test {

using namespace std::chrono_literals;
using tavro::desktop::Bytes;
using tavro::desktop::Json;

// None is left only on an Answer that was never filled, such as the one call() returns after a
// timeout, so ok() is false for a timeout as well as for an error.
struct Answer {
    enum class Kind { None, Value, Bytes, Error } kind = Kind::None;
    Json value;
    Bytes bytes;
    bool ok() const { return kind == Kind::Value || kind == Kind::Bytes; }
    // An error is either an object with a code and a message or a bare string; a bare string has
    // no code and gives an empty one.
    std::string code() const {
        return kind == Kind::Error && value.is_object() ? value.value("code", "") : "";
    }
    std::string message() const {
        if (kind != Kind::Error) return "";
        if (value.is_string()) return value.get<std::string>();
        return value.value("message", "");
    }
};

struct Emitted {
    std::string event;
    Json payload;
};

inline std::string invalid_args(const std::string& cmd, const std::string& key,
                                const std::string& why) {
    return "invalid args `" + key + "` for command `" + cmd + "`: " + why;
}

// Polls pred (with a short pause between looks) until it holds or the generous limit passes.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 60s) {
    // The limit is looked at only after pred has failed, so pred runs at least once, and on the
    // caller's thread, which lets it turn an event loop.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A TCP listener that takes connections and never says anything: the kernel completes each
// handshake into the backlog and holds the request; closing the listener resets them all.
class SilentServer {
  public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // Binding with port 0 lets the kernel pick a free one, which getsockname writes back into
        // addr; on any failure port() stays 0.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 512) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Marks the descriptor as gone, so that the destructor after an early close() does not
        // close it again.
        fd_ = -1;
    }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class NotesApp {
  public:
    NotesApp() {
        notes = std::make_shared<tavro::voice::VoiceNotes>();
        tavro::desktop::Builder b;
        b.manage(notes);
        b.manage(std::make_shared<tavro::LayoutStore>("com.tavro.notes-test"));
        tavro::desktop::Context ctx;
        ctx.identifier = "com.tavro.notes-test";
        tavro::desktop::WindowSettings main;
        main.label = "main";
        ctx.windows.push_back(main);
        // A constructor cannot use ASSERT_TRUE, which returns from the function, so a failed build
        // is recorded and the test goes on.
        EXPECT_TRUE(fake.build(b, std::move(ctx)).has_value());
        fake.start();
        for (std::string_view name :
             {tavro::voice::kNoteLevelEvent, tavro::voice::kNoteFullEvent,
              tavro::voice::kNoteFailedEvent, tavro::voice::kNoteProgressEvent,
              tavro::voice::kNoteFinishedEvent, tavro::voice::kModelProgressEvent}) {
            fake.app.listen(std::string(name), [this, name = std::string(name)](const Json& p) {
                std::lock_guard lock(mutex_);
                events_.push_back(Emitted{name, p});
            });
        }
    }

    // Dispatches through the application's table; the poller turns the loop and gives the
    // one answer once it is there.
    std::function<std::optional<Answer>()> call_async(const std::string& name,
                                                      Json args = Json::object()) {
        // Both lambdas share ownership of the slot and its mutex, so an answer that comes after
        // call() has given up still writes to live memory.
        auto slot = std::make_shared<std::optional<Answer>>();
        auto mutex = std::make_shared<std::mutex>();
        tavro::desktop::Invoke inv;
        inv.command = name;
        inv.payload = std::move(args);
        inv.webview = {fake.app, "main", "main"};
        inv.resolver = tavro::desktop::Resolver([slot, mutex](tavro::desktop::Resolver::Answer a) {
            using K = tavro::desktop::Resolver::Answer::Kind;
            Answer out;
            out.kind = a.kind == K::Value   ? Answer::Kind::Value
                       : a.kind == K::Bytes ? Answer::Kind::Bytes
                                            : Answer::Kind::Error;
            out.value = std::move(a.value);
            out.bytes = std::move(a.bytes);
            std::lock_guard lock(*mutex);
            *slot = std::move(out);
        });
        EXPECT_TRUE(tavro::dispatch(tavro::command_table(), inv)) << name;
        return [this, slot, mutex]() -> std::optional<Answer> {
            // Drained before the lock is taken: a resolver that runs inside drain() takes the same
            // mutex and would deadlock.
            fake.drain();
            std::lock_guard lock(*mutex);
            return *slot;
        };
    }

    // Dispatches and waits for the one answer.
    Answer call(const std::string& name, Json args = Json::object()) {
        auto poll = call_async(name, std::move(args));
        std::optional<Answer> got;
        if (!wait_until([&] { return (got = poll()).has_value(); }, 120s)) {
            ADD_FAILURE() << name << " never answered";
            return {};
        }
        return *got;
    }

    std::vector<Emitted> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Json> payloads(std::string_view event) const {
        std::vector<Json> out;
        // events() hands over a copy, so the filter runs without the lock and new events can
        // arrive meanwhile.
        for (auto& e : events())
            if (e.event == event) out.push_back(e.payload);
        return out;
    }
    std::size_t count(std::string_view event) const { return payloads(event).size(); }
    void clear_events() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

    tavro::desktop::FakeDesktop fake;
    std::shared_ptr<tavro::voice::VoiceNotes> notes;

  private:
    mutable std::mutex mutex_;
    std::vector<Emitted> events_;
};

inline std::string quoted(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

// Gives the raw wait status, so only a comparison with 0 is direct: on Linux exit code 1 comes
// back as 256. The redirection binds to the last command of a list such as "a; b".
inline int run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

inline void write_bytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
}

// Whole samples only, in the machine's byte order: a 10-byte file gives 2 floats and the last 2
// bytes are dropped; a file that cannot be opened gives none.
inline std::vector<float> read_f32(const std::filesystem::path& file) {
    auto bytes = read_bytes(file);
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

inline void write_f32(const std::filesystem::path& file, std::span<const float> samples) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size_bytes()));
}

}  // namespace notes_test
