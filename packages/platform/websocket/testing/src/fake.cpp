/*
 * Plays the server side of WebSocket connections in memory. A gateway registers a connector for
 * its host; each connect() to that host runs it, which records the request and then accepts,
 * refuses or stays silent. Accepting creates one Link, shared by the FakePeer queued for the test
 * and the FakeStream returned to the client. Frames cross through the Link's two queues under its
 * mutex. Test threads wait on a condition variable and client coroutines on timers, so a change of
 * the Link's state must be followed by notify_locked(), which wakes both.
 */
#include "platform/websocket/testing/fake.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "base/runtime_asio.hpp"
#include "connector_test_access.hpp"

namespace tavro::platform::websocket::testing {

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using Timer = asio::steady_timer;

// Connectors are looked up by exact host text, so the gateway registers its name in lower case.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return s;
}

// The handshake key is 16 random bytes in base64, which gives 24 characters.
std::string random_key() {
    std::uint8_t bytes[16];
    random_bytes(bytes);
    return base64_encode(std::span<const std::uint8_t>(bytes));
}

}  // namespace

// Both ends of one connection. The client side runs on the strand; its waits are timers
// that a change of state cancels.
struct FakePeer::Link {
    explicit Link(std::string p)
        : peer(std::move(p)), strand(asio::make_strand(runtime::io_context())) {}

    const std::string peer;  // host:port
    // Timers are created, awaited and cancelled on this strand, because a timer object may not be
    // used from two threads at once.
    const Strand strand;
    // Guards the mutable fields below; peer and strand are const and need no lock.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Frame> to_client;
    bool peer_done = false;  // the peer sent a close frame or dropped the connection
    bool dropped = false;
    std::deque<Frame> to_peer;
    // Never goes back to false. Set when the client closes, aborts, times out, takes a close frame
    // or sends on a dropped connection.
    bool client_closed = false;
    bool stalled = false;
    // One timer for each client operation now suspended in FakeStream::wait().
    std::vector<std::shared_ptr<Timer>> waiters;

    // With the lock held: wakes the test thread and every waiting client operation.
    void notify_locked() {
        changed.notify_all();
        for (auto& timer : waiters) {
            // The caller may be a test thread, so the cancel is posted to the strand. The captured
            // pointer keeps the timer valid even if its operation has finished by then.
            asio::post(strand, [timer] { timer->cancel(); });
        }
    }
};

namespace {

using Link = FakePeer::Link;

// The client's end of a Link. Each operation runs as a coroutine on the strand and holds its own
// pointer to the Link, so it does not depend on the FakeStream staying alive.
class FakeStream final : public detail::Stream {
  public:
    explicit FakeStream(std::shared_ptr<Link> link) : link_(std::move(link)) {}

    Task<detail::ReadResult> read(
        std::optional<std::chrono::steady_clock::duration> limit) override {
        std::optional<SteadyTime> deadline;
        // Fixed once as a point in time, so that wakeups for unrelated changes do not extend the
        // limit.
        if (limit) deadline = std::chrono::steady_clock::now() + *limit;
        co_return co_await asio::co_spawn(link_->strand, read_on_strand(link_, deadline),
                                          asio::use_awaitable);
    }

    Task<std::expected<void, Error>> send_text(std::string text,
                                               std::optional<SteadyTime> deadline) override {
        Frame frame{Frame::Kind::Text, std::move(text)};
        co_return co_await asio::co_spawn(
            link_->strand, send_on_strand(link_, std::move(frame), deadline), asio::use_awaitable);
    }

    Task<std::expected<void, Error>> close(SteadyTime deadline) override {
        // An empty close frame takes the same path as a text, so a stall, a drop or the deadline
        // affects close() in the same way.
        Frame frame{Frame::Kind::Close, {}};
        co_return co_await asio::co_spawn(
            link_->strand, send_on_strand(link_, std::move(frame), deadline), asio::use_awaitable);
    }

    // Needs only the mutex, not the strand. Pending operations wake, find client_closed set and
    // fail; the peer gets no close frame.
    void abort() override {
        std::lock_guard lock(link_->mutex);
        link_->client_closed = true;
        link_->notify_locked();
    }

  private:
    // Waits on the strand for a change of the link's state, or the deadline.
    static Task<void> wait(const std::shared_ptr<Link>& link, std::unique_lock<std::mutex>& lock,
                           std::optional<SteadyTime> deadline) {
        // Without a deadline the timer is set to the end of time, and only a cancel ends the wait.
        auto timer = std::make_shared<Timer>(link->strand, deadline.value_or(SteadyTime::max()));
        link->waiters.push_back(timer);
        // No wakeup is lost between here and async_wait: this code occupies the strand, so a
        // cancel posted in the gap runs only once the wait has begun. The mutex must be free
        // before suspending, or the test thread could not change the state.
        lock.unlock();
        boost::system::error_code ignored;
        // A cancelled wait reports an error code, which redirect_error keeps from being thrown.
        // The callers look at the state again, so expiry and cancel need no telling apart.
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        lock.lock();
        std::erase(link->waiters, timer);
    }

    static Task<detail::ReadResult> read_on_strand(std::shared_ptr<Link> link,
                                                   std::optional<SteadyTime> deadline) {
        std::unique_lock lock(link->mutex);
        // The order of the checks matters. A closed client gets no more frames, even queued ones;
        // queued frames come before a drop, so what was sent earlier is still read; the deadline
        // is last, so a frame already there wins over an expired limit.
        for (;;) {
            if (link->client_closed) {
                co_return detail::ReadResult{
                    std::unexpected(Error{fmt::format("connection to {} closed", link->peer)}),
                    false};
            }
            if (!link->to_client.empty()) {
                Frame f = std::move(link->to_client.front());
                link->to_client.pop_front();
                if (f.kind == Frame::Kind::Ping) {
                    // The payload is copied, not moved, because the ping itself is also returned
                    // to the reader.
                    link->to_peer.push_back(Frame{Frame::Kind::Pong, f.data});
                } else if (f.kind == Frame::Kind::Close) {
                    // The code is the first two bytes, big-endian. A payload too short to hold one
                    // gives \x03\xe8, that is 3 * 256 + 232 = 1000.
                    std::string code =
                        f.data.size() >= 2 ? f.data.substr(0, 2) : std::string("\x03\xe8");
                    link->to_peer.push_back(Frame{Frame::Kind::Close, code});
                    link->client_closed = true;
                }
                link->notify_locked();
                co_return detail::ReadResult{std::move(f), false};
            }
            if (link->dropped) {
                co_return detail::ReadResult{
                    std::unexpected(Error{
                        fmt::format("connection to {} ended without a close frame", link->peer)}),
                    false};
            }
            if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                // A read that times out ends the whole connection, so a pending send fails too.
                link->client_closed = true;
                link->notify_locked();
                co_return detail::ReadResult{
                    std::unexpected(Error{fmt::format("read from {} timed out", link->peer)}),
                    true};
            }
            co_await wait(link, lock, deadline);
        }
    }

    static Task<std::expected<void, Error>> send_on_strand(std::shared_ptr<Link> link, Frame frame,
                                                           std::optional<SteadyTime> deadline) {
        const char* what = frame.kind == Frame::Kind::Close ? "close of" : "send to";
        std::unique_lock lock(link->mutex);
        for (;;) {
            if (link->client_closed) {
                co_return std::unexpected(
                    Error{fmt::format("{} {} failed: connection closed", what, link->peer)});
            }
            // Tested before the stall, so that drop() also ends a send that is being held back.
            if (link->dropped) {
                link->client_closed = true;
                link->notify_locked();
                co_return std::unexpected(
                    Error{fmt::format("{} {} failed: connection reset by peer", what, link->peer)});
            }
            if (!link->stalled) break;
            // The deadline counts only while sends are stalled; otherwise a send goes out even if
            // its deadline has passed.
            if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                link->client_closed = true;
                link->notify_locked();
                co_return std::unexpected(Error{fmt::format("{} {} timed out", what, link->peer)});
            }
            co_await wait(link, lock, deadline);
        }
        // Set under the same lock that queues the frame, so a test that has taken the Close frame
        // also sees closed() return true.
        if (frame.kind == Frame::Kind::Close) link->client_closed = true;
        link->to_peer.push_back(std::move(frame));
        link->notify_locked();
        co_return std::expected<void, Error>{};
    }

    std::shared_ptr<Link> link_;
};

}  // namespace

std::size_t FakeRequest::count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(),
                      [&](const Header& h) { return detail::equal_ignoring_case(h.name, name); }));
}

std::optional<std::string> FakeRequest::header(std::string_view name) const {
    for (const Header& h : headers) {
        if (detail::equal_ignoring_case(h.name, name)) return h.value;
    }
    return std::nullopt;
}

FakePeer::FakePeer(FakeRequest request, std::shared_ptr<Link> link)
    : request_(std::move(request)), link_(std::move(link)) {}

const FakeRequest& FakePeer::request() const {
    return request_;
}

// Frames after a close frame, a drop or the client's close are discarded without an error. Since
// peer_done is set under the lock, a Close is the last frame in to_client.
void FakePeer::push(Frame frame) {
    std::lock_guard lock(link_->mutex);
    if (link_->peer_done || link_->client_closed) return;
    if (frame.kind == Frame::Kind::Close) link_->peer_done = true;
    link_->to_client.push_back(std::move(frame));
    link_->notify_locked();
}

void FakePeer::send_text(std::string text) {
    push(Frame{Frame::Kind::Text, std::move(text)});
}
void FakePeer::send_binary(std::string data) {
    push(Frame{Frame::Kind::Binary, std::move(data)});
}
void FakePeer::send_ping(std::string data) {
    push(Frame{Frame::Kind::Ping, std::move(data)});
}
void FakePeer::send_pong(std::string data) {
    push(Frame{Frame::Kind::Pong, std::move(data)});
}
void FakePeer::send_close(std::string payload) {
    push(Frame{Frame::Kind::Close, std::move(payload)});
}

// Leaves to_client alone, so the client still reads the frames sent earlier. After a close frame
// or an earlier drop it has no effect.
void FakePeer::drop() {
    std::lock_guard lock(link_->mutex);
    if (link_->peer_done) return;
    link_->peer_done = true;
    link_->dropped = true;
    link_->notify_locked();
}

void FakePeer::stall_sends(bool stall) {
    std::lock_guard lock(link_->mutex);
    link_->stalled = stall;
    // Wakes the held sends, which test stalled again and go out once it is false.
    link_->notify_locked();
}

std::optional<Frame> FakePeer::next_frame(std::chrono::milliseconds limit) {
    std::unique_lock lock(link_->mutex);
    // Looks only at the queue, so frames the client sent before it closed can still be taken
    // afterwards.
    if (!link_->changed.wait_for(lock, limit, [&] { return !link_->to_peer.empty(); })) {
        return std::nullopt;
    }
    Frame f = std::move(link_->to_peer.front());
    link_->to_peer.pop_front();
    return f;
}

bool FakePeer::wait_closed(std::chrono::milliseconds limit) {
    std::unique_lock lock(link_->mutex);
    // The condition is tested before waiting, so an already closed connection returns at once.
    return link_->changed.wait_for(lock, limit, [&] { return link_->client_closed; });
}

bool FakePeer::closed() const {
    std::lock_guard lock(link_->mutex);
    return link_->client_closed;
}

// Shared with the connector, so a connect() still in progress can finish after the gateway is
// destroyed.
struct FakeGateway::State {
    mutable std::mutex mutex;
    std::condition_variable accepted_cv;
    Answer answer = Answer::Accept;
    int status = 403;
    std::deque<std::shared_ptr<FakePeer>> accepted;
    std::vector<FakeRequest> requests;
};

FakeGateway::FakeGateway(std::string host)
    : host_(lower(std::move(host))), state_(std::make_shared<State>()) {
    detail::ConnectorTestAccess::set_connector(
        host_, [state = state_](detail::Target t) -> Task<detail::StreamResult> {
            // Built by the client's own request_headers(), so a test sees the caller's headers
            // replace the defaults.
            FakeRequest request{t.tls, t.port, t.target, detail::request_headers(t, random_key())};
            Answer answer;
            int status;
            {
                // The answer is copied out under the lock, so the mutex is not held across the
                // co_await below. A later set_answer() does not change a request already past this
                // point.
                std::lock_guard lock(state->mutex);
                state->requests.push_back(request);
                answer = state->answer;
                status = state->status;
            }
            if (answer == Answer::Silent) {
                // Waits out the client's own deadline, then fails with timed_out set.
                Timer timer(co_await asio::this_coro::executor, t.deadline);
                boost::system::error_code ignored;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                co_return std::unexpected(
                    ConnectError{true, Error{fmt::format("timeout connecting to {}", t.peer)}});
            }
            if (answer == Answer::Refuse) {
                co_return std::unexpected(ConnectError{
                    false, Error{fmt::format("upgrade refused by {}: HTTP {}", t.peer, status)}});
            }
            auto link = std::make_shared<FakePeer::Link>(t.peer);
            auto peer = std::make_shared<FakePeer>(std::move(request), link);
            {
                std::lock_guard lock(state->mutex);
                // The peer is queued before the client's connect() completes, so next_peer() may
                // return first.
                state->accepted.push_back(std::move(peer));
            }
            state->accepted_cv.notify_all();
            co_return detail::StreamResult(std::make_shared<FakeStream>(std::move(link)));
        });
}

FakeGateway::~FakeGateway() {
    // An empty connector removes the route. Connections already open go on, since their ends hold
    // the Link themselves.
    detail::ConnectorTestAccess::set_connector(host_, {});
}

void FakeGateway::set_answer(Answer answer, int status) {
    std::lock_guard lock(state_->mutex);
    state_->answer = answer;
    state_->status = status;
}

std::shared_ptr<FakePeer> FakeGateway::next_peer(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    if (!state_->accepted_cv.wait_for(lock, limit, [&] { return !state_->accepted.empty(); })) {
        return nullptr;
    }
    auto peer = std::move(state_->accepted.front());
    state_->accepted.pop_front();
    return peer;
}

std::vector<FakeRequest> FakeGateway::requests() const {
    // Returns a copy, because further requests may be added once the lock is released.
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

}  // namespace tavro::platform::websocket::testing
