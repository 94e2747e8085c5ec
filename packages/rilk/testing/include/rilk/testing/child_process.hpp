#pragma once
// A child process with its standard output (and error) read through a pipe and lines written
// to its standard input, for tests and benchmarks that run an independent peer.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace rilk::testing {

class Child {
  public:
    explicit Child(const std::vector<std::string>& argv) {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        if (pipe2(in, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            dup2(in[0], 0);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        out_ = out[0];
        in_ = in[1];
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    // `grace`: how long the child may take to leave on its own once its input is closed.
    Child(const std::vector<std::string>& argv, std::chrono::milliseconds grace) : Child(argv) {
        grace_ = grace;
    }
    ~Child() {
        if (in_ >= 0) close(in_);
        if (pid_ > 0) {
            const auto end = std::chrono::steady_clock::now() + grace_;
            while (waitpid(pid_, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
                usleep(10000);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    int fd() const { return out_; }

    // Reads what is available now.
    const std::string& pump() {
        char buf[4096];
        for (;;) {
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) break;
            text_.append(buf, static_cast<std::size_t>(n));
        }
        return text_;
    }
    // Waits until the output contains `needle` or the time is up.
    bool wait_for(const std::string& needle, std::chrono::milliseconds limit) {
        return wait_until([&] { return text_.find(needle) != std::string::npos; }, limit);
    }
    // Every complete line so far.
    const std::vector<std::string>& lines() {
        pump();
        for (std::size_t nl; (nl = text_.find('\n', parsed_)) != std::string::npos;) {
            lines_.push_back(text_.substr(parsed_, nl - parsed_));
            parsed_ = nl + 1;
        }
        return lines_;
    }
    // The first line that starts with `prefix`, waiting up to the limit.
    std::optional<std::string> line(const std::string& prefix, std::chrono::milliseconds limit) {
        std::optional<std::string> found;
        wait_until(
            [&] {
                for (const auto& l : lines())
                    if (l.starts_with(prefix)) {
                        found = l;
                        return true;
                    }
                return false;
            },
            limit);
        return found;
    }
    // All the output so far.
    const std::string& text() const { return text_; }
    // Writes one line to the child's input.
    bool write_line(const std::string& line) {
        const std::string l = line + "\n";
        return write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    }

  private:
    template <typename Done>
    bool wait_until(Done done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        pump();
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
            pump();
        }
        return true;
    }

    std::chrono::milliseconds grace_{0};
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string text_;
    std::size_t parsed_ = 0;
    std::vector<std::string> lines_;
};

}  // namespace rilk::testing
