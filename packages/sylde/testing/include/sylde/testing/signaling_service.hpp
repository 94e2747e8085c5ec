#pragma once
// The loopback voice service (tests/peers/voice_service.py) as a child process: its
// announced URLs, its events (one JSON object per stdout line) and its stdin commands.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/tree_path.hpp"

namespace sylde::test {

class VoiceService {
  public:
    using Json = nlohmann::json;

    explicit VoiceService(std::vector<std::string> extra_args = {}) {
        std::vector<std::string> argv{
            "/usr/bin/python3", tavro::testing::tree_path(VOICE_SERVICE_SCRIPT),
            "--plain",          "--events",
            "--max-seconds",    "120"};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        int out[2], in[2];
        if (pipe(out) != 0 || pipe(in) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(in[0], 0);
            close(out[0]);
            close(in[1]);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        in_ = in[1];
        reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
        listening_ = next_event([](const Json& e) { return e.value("event", "") == "listening"; },
                                std::chrono::seconds(30));
    }

    ~VoiceService() {
        if (in_ >= 0) close(in_);  // the service stops at the end of its input
        if (pid_ > 0) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (waitpid(pid_, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
                usleep(10000);
            }
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    VoiceService(const VoiceService&) = delete;
    VoiceService& operator=(const VoiceService&) = delete;

    bool ok() const { return listening_.has_value(); }
    std::string wss_url() const { return listening_->at("ws_url").get<std::string>(); }
    std::string plain_url() const { return listening_->at("plain_url").get<std::string>(); }
    std::string ca_file() const { return listening_->at("ca_file").get<std::string>(); }

    // The next event (in output order) that matches, removing it and every event before it.
    std::optional<Json> next_event(const std::function<bool(const Json&)>& match,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (!events_.empty()) {
                Json e = std::move(events_.front());
                events_.pop_front();
                if (match(e)) return e;
            }
            if (ended_ || changed_.wait_until(lock, end) == std::cv_status::timeout) {
                if (events_.empty()) return std::nullopt;
            }
        }
    }

    // The next event of the kind on the connection (conn 0: any).
    std::optional<Json> next(std::string_view kind, int conn = 0,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return next_event(
            [&](const Json& e) {
                return e.value("event", "") == kind && (conn == 0 || e.value("conn", 0) == conn);
            },
            limit);
    }

    // How many events of the kind the connection has had so far, consumed ones included.
    std::size_t count(std::string_view kind, int conn) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(history_.begin(), history_.end(), [&](const Json& e) {
                return e.value("event", "") == kind && e.value("conn", 0) == conn;
            }));
    }

    // The first event at or after position `from` of the whole output that matches, waiting
    // for it; `from` then stands just past it. Unlike next_event, this removes nothing.
    std::optional<Json> find_from(std::size_t& from, const std::function<bool(const Json&)>& match,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (; from < history_.size(); ++from) {
                if (match(history_[from])) return history_[from++];
            }
            if (ended_ || changed_.wait_until(lock, end) == std::cv_status::timeout) {
                if (from >= history_.size()) return std::nullopt;
            }
        }
    }
    // How many events the service has written so far.
    std::size_t written() {
        std::lock_guard lock(mutex_);
        return history_.size();
    }

    // A command on stdin; answered by a "cmd" event.
    std::optional<Json> command(const Json& cmd) {
        std::string line = cmd.dump() + "\n";
        if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return std::nullopt;
        }
        return next("cmd");
    }

  private:
    void read_lines(int fd) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
                Json e = Json::parse(buffer.substr(0, nl), nullptr, false);
                buffer.erase(0, nl + 1);
                if (e.is_discarded()) continue;
                std::lock_guard lock(mutex_);
                history_.push_back(e);
                events_.push_back(std::move(e));
                changed_.notify_all();
            }
        }
        close(fd);
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    int in_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Json> events_;
    std::vector<Json> history_;
    bool ended_ = false;
    std::optional<Json> listening_;
};

}  // namespace sylde::test
