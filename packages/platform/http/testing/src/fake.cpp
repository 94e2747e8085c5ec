/*
 * Answers HTTP requests inside a test in two ways. A fake host installs a closure as the transport
 * for its host name; a request then reaches answer(), which records it, picks a reply and plays it
 * into the sink. The server peer is a Python child process driven over two pipes: a command line
 * goes to its stdin and one line of JSON comes back on its stdout. The child's first line comes
 * unasked and has to be read before any command is sent.
 */
#include "platform/http/testing/fake.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/testing/tree_path.hpp"
#include "base/url.hpp"
#include "route_test_access.hpp"

extern char** environ;

namespace tavro::platform::http::testing {

// Held by both the FakeHost and the routed closure, so it lives as long as either. The mutex
// covers the three containers, since a test may read counts while a request on another thread adds
// to them.
struct FakeHost::State {
    mutable std::mutex mutex;
    std::map<std::string, FakeReply, std::less<>> replies;
    std::vector<std::string> urls;
    std::map<std::string, std::size_t, std::less<>> counts;
};

namespace {

std::expected<Head, Error> answer(const std::shared_ptr<FakeHost::State>& state,
                                  const detail::Target& target, Sink& sink) {
    auto url = Url::parse(target.url);
    // Path plus query, so "/a" and "/a?x=1" have separate replies and counts.
    std::string key = url ? url->pathname() + url->search() : std::string();
    FakeReply reply;
    {
        // The reply is copied out under the lock and played after its release, so a sink callback
        // may itself call serve() or count() without deadlock.
        std::lock_guard lock(state->mutex);
        state->urls.push_back(target.url);
        ++state->counts[key];
        auto it = state->replies.find(key);
        if (it != state->replies.end()) {
            reply = it->second;
        } else {
            reply.status = 404;
            reply.chunks = {"not found"};
        }
    }
    if (reply.fail) return std::unexpected(*reply.fail);
    Head head;
    head.status = reply.status;
    std::uint64_t total = 0;
    for (const auto& c : reply.chunks) total += c.size();
    head.content_length = reply.content_length.value_or(total);
    if (!sink.head(head))
        return std::unexpected(Error{ErrorKind::Stopped, "stopped by the receiver"});
    constexpr std::size_t max_chunk = 256 * 1024;
    for (const auto& c : reply.chunks) {
        // A scripted chunk of 600 KiB arrives as 256, 256 and 88 KiB. An empty chunk makes no call
        // to the sink.
        for (std::size_t at = 0; at < c.size(); at += max_chunk) {
            if (!sink.data(std::string_view(c).substr(at, max_chunk))) {
                return std::unexpected(Error{ErrorKind::Stopped, "stopped by the receiver", true});
            }
        }
    }
    if (reply.fail_in_body) {
        Error e = *reply.fail_in_body;
        e.in_body = true;
        return std::unexpected(std::move(e));
    }
    return head;
}

}  // namespace

FakeHost::FakeHost(std::string host) : host_(std::move(host)), state_(std::make_shared<State>()) {
    detail::RouteTestAccess::set_route(
        host_, [state = state_](const detail::Target& t, const Options&, Sink& sink) {
            return answer(state, t, sink);
        });
}

FakeHost::~FakeHost() {
    detail::RouteTestAccess::set_route(host_, {});
}

void FakeHost::serve(std::string path_and_query, FakeReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->replies[std::move(path_and_query)] = std::move(reply);
}

std::size_t FakeHost::count(std::string_view path_and_query) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->counts.find(path_and_query);
    return it == state_->counts.end() ? 0 : it->second;
}

std::vector<std::string> FakeHost::urls() const {
    std::lock_guard lock(state_->mutex);
    return state_->urls;
}

HttpsPeer::HttpsPeer(std::filesystem::path dir) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string script = tavro::testing::tree_path(HTTPS_PEER_SCRIPT);
    std::string folder = dir.string();
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), folder.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/usr/bin/python3", &actions, nullptr, argv, environ);
    // The parent then drops its copies of the child's pipe ends. With the write end still open
    // here, reading the child's output would not reach end of file after the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = fdopen(out[0], "r");
    if (rc != 0) return;
    pid_ = pid;
    std::string first = command("");
    // With exceptions off, empty or malformed text gives a discarded value, which is no object;
    // https_ then stays empty and ok() is false.
    auto info = nlohmann::json::parse(first, nullptr, false);
    if (!info.is_object() || !info.contains("https")) return;
    https_ = info["https"].get<std::string>();
    http_ = info["http"].get<std::string>();
    ca_file_ = info["ca_file"].get<std::string>();
}

HttpsPeer::~HttpsPeer() {
    if (stdin_ >= 0) ::close(stdin_);  // the server stops at the end of its input
    if (stdout_) std::fclose(static_cast<FILE*>(stdout_));
    // The wait has to follow the close of stdin, which is what ends the server; the other way
    // round it could block for good.
    if (pid_ > 0) {
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::string HttpsPeer::command(std::string_view line) {
    if (!line.empty()) {
        std::string text = std::string(line) + "\n";
        if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            return {};
        }
    }
    std::string out;
    char buf[4096];
    // A line longer than the buffer comes in pieces that are joined up to the newline. At end of
    // file the text read so far is returned, possibly empty.
    while (stdout_ && std::fgets(buf, sizeof buf, static_cast<FILE*>(stdout_))) {
        out += buf;
        if (!out.empty() && out.back() == '\n') break;
    }
    return out;
}

bool HttpsPeer::release() {
    auto j = nlohmann::json::parse(command("release"), nullptr, false);
    return j.is_object() && j.value("released", false);
}

std::size_t HttpsPeer::count(std::string_view path) {
    auto j = nlohmann::json::parse(command("count " + std::string(path)), nullptr, false);
    return j.is_object() && j.contains("count") ? j["count"].get<std::size_t>() : 0;
}

}  // namespace tavro::platform::http::testing
