#pragma once
// ipc-probe as a child process whose input stays open: lines go in one at a time, the
// answer of each is awaited by its "seq", and events are collected as they pass.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"

namespace probe_test {

// Limits for waits on a loaded machine; no result depends on them.
inline constexpr auto kPatience = std::chrono::seconds(60);

class ProbeProcess {
  public:
    // env: "KEY=value" entries that replace the whole environment.
    ProbeProcess(const std::string& binary, const std::vector<std::string>& env,
                 const std::vector<std::string>& args = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<char*> argv{const_cast<char*>(binary.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            ::execve(binary.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~ProbeProcess() {
        close_input();
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (from_ >= 0) ::close(from_);
    }
    ProbeProcess(const ProbeProcess&) = delete;
    ProbeProcess& operator=(const ProbeProcess&) = delete;

    bool started() const { return pid_ > 0 && to_ >= 0; }
    pid_t pid() const { return pid_; }

    // Sends one command line; returns its seq.
    std::uint64_t send(const tavro::Json& line) { return send_raw(line.dump()); }
    // Sends lines in one write; returns the seq of the first.
    std::uint64_t send_raw(const std::string& text) {
        std::string l = text + "\n";
        std::size_t done = 0;
        while (done < l.size()) {
            ssize_t n = ::write(to_, l.data() + done, l.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        const std::uint64_t first = next_seq_;
        next_seq_ += 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
        return first;
    }
    // The answer line of seq (nullopt when the probe ended or the wait ran out).
    std::optional<tavro::Json> answer(std::uint64_t seq) {
        auto until = std::chrono::steady_clock::now() + kPatience;
        while (!answers_.contains(seq)) {
            if (!read_some(until)) return std::nullopt;
        }
        return answers_[seq];
    }
    tavro::Json call(const tavro::Json& line) {
        auto a = answer(send(line));
        return a ? *a : tavro::Json();
    }
    const std::vector<tavro::Json>& events() const { return events_; }
    void close_input() {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
    }
    // Reads everything up to the probe's end; its exit status.
    int wait_exit() {
        close_input();
        auto until = std::chrono::steady_clock::now() + kPatience;
        while (read_some(until)) {
        }
        int status = -1;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
        exited_ = true;
        return status;
    }
    void kill_now() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        exited_ = true;
    }

  private:
    bool read_some(std::chrono::steady_clock::time_point until) {
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                tavro::Json line = tavro::Json::parse(buffer_.substr(0, nl), nullptr, false);
                buffer_.erase(0, nl + 1);
                if (line.is_object() && line.contains("seq"))
                    answers_[line["seq"].get<std::uint64_t>()] = line;
                else if (line.is_object() && line.contains("event"))
                    events_.push_back(line);
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || from_ < 0) return false;
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[65536];
            ssize_t n = ::read(from_, buf, sizeof buf);
            if (n <= 0) return false;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    bool exited_ = false;
    std::uint64_t next_seq_ = 0;
    std::string buffer_;
    std::map<std::uint64_t, tavro::Json> answers_;
    std::vector<tavro::Json> events_;
};

// Waits for cond() with the patience limit.
template <typename Cond>
bool eventually(Cond cond) {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace probe_test
