#include "base/udp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/channel_async.hpp"
#include "base/runtime.hpp"
#include "base/runtime_asio.hpp"
#include "base/task.hpp"
#include "base/testing/time_scale.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;

// Two sockets on loopback connected to each other.
struct Pair {
    UdpSocket a = *UdpSocket::bind({"127.0.0.1", 0});
    UdpSocket b = *UdpSocket::bind({"127.0.0.1", 0});
    Pair() {
        EXPECT_TRUE(a.connect(*b.local_addr()).has_value());
        EXPECT_TRUE(b.connect(*a.local_addr()).has_value());
    }
};

// Receives on `s`, waiting for readiness up to the limit.
std::optional<UdpSocket::Received> recv_within(UdpSocket& s, std::span<std::uint8_t> buf,
                                               std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto r = s.try_recv(buf);
        if (r) return *r;
        EXPECT_EQ(r.error(), std::errc::operation_would_block);
        std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
}

TEST(UdpSocket, BindsConnectsAndReportsItsAddress) {
    auto any = UdpSocket::bind({"0.0.0.0", 0});
    ASSERT_TRUE(any.has_value()) << any.error();
    EXPECT_EQ(any->local_addr()->ip, "0.0.0.0");
    Pair p;
    // Connected, the any-address becomes the interface toward the peer.
    ASSERT_TRUE(any->connect(*p.a.local_addr()).has_value());
    EXPECT_EQ(any->local_addr()->ip, "127.0.0.1");
    EXPECT_NE(any->local_addr()->port, 0);

    EXPECT_FALSE(UdpSocket::bind({"localhost", 0}).has_value());
    EXPECT_FALSE(any->connect({"::1", 9}).has_value());  // IPv6 from an IPv4 socket
    EXPECT_FALSE(any->connect({"not an address", 9}).has_value());
}

TEST(UdpSocket, ReportsTheRealSizeOfADatagramThatDidNotFit) {
    Pair p;
    std::vector<std::uint8_t> buf(2048);
    auto none = p.b.try_recv(buf);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), std::errc::operation_would_block);

    for (std::size_t size : {0u, 12u, 2048u, 2049u, 3000u}) {
        std::vector<std::uint8_t> out(size);
        for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7);
        auto sent = p.a.try_send(out);
        ASSERT_TRUE(sent.has_value()) << sent.error().message();
        EXPECT_EQ(*sent, size);
        std::fill(buf.begin(), buf.end(), 0xEE);
        auto got = recv_within(p.b, buf, 1000ms);
        ASSERT_TRUE(got.has_value()) << size;
        EXPECT_EQ(got->size, size);
        EXPECT_EQ(got->truncated, size > buf.size()) << size;
        const std::size_t kept = std::min(size, buf.size());
        EXPECT_TRUE(
            std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(kept), buf.begin()))
            << size;
    }
}

TEST(UdpSocket, ReadinessCombinesWithQueuesInASelect) {
    Pair p;
    auto [tx, rx] = channel<int>();
    auto readable_rx = std::move(rx);
    // Each round: which source woke the task, as seen by the task.
    auto [report_tx, report_rx] = channel<std::size_t>();
    auto [go_tx, go_rx] = channel<int>();
    boost::asio::co_spawn(
        runtime::io_context(),
        [&, report = std::move(report_tx), go = std::move(go_rx)]() mutable -> Task<> {
            std::vector<std::uint8_t> buf(64);
            for (int round = 0; round < 4; ++round) {
                const std::size_t which = co_await async_select(p.b.readable(), readable_rx);
                if (which == 0)
                    (void)p.b.try_recv(buf);
                else
                    (void)readable_rx.try_recv();
                (void)report.send(which);
                (void)co_await async_recv(go);
            }
        },
        boost::asio::detached);

    const std::vector<std::uint8_t> datagram = {1, 2, 3};
    // Rounds: a datagram, a queued value, a datagram after a wait on the queue won, and a
    // value after a wait on the socket won.
    const std::vector<std::size_t> plan = {0, 1, 0, 1};
    for (std::size_t want : plan) {
        std::this_thread::sleep_for(20ms);  // the task is waiting on both by now
        if (want == 0)
            ASSERT_TRUE(p.a.try_send(datagram).has_value());
        else
            ASSERT_TRUE(tx.send(7).has_value());
        auto got = report_rx.recv_for(2000ms);
        ASSERT_TRUE(got.has_value()) << "no wake for source " << want;
        EXPECT_EQ(*got, want);
        ASSERT_TRUE(go_tx.send(0).has_value());
    }
}

// Runtime workers held in handlers until let go; all go, and have left, when it ends.
struct Holds {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t entered = 0;
    std::size_t left = 0;
    std::size_t allowed = 0;
    bool ending = false;
    ~Holds() {
        std::unique_lock lock(mutex);
        ending = true;
        cv.notify_all();
        cv.wait(lock, [&] { return left == entered; });
    }
    void hold() {
        std::unique_lock lock(mutex);
        ++entered;
        cv.notify_all();
        cv.wait(lock, [&] { return allowed > 0 || ending; });
        if (allowed > 0) --allowed;
        ++left;
        cv.notify_all();
    }
    bool entered_by(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, testing::scaled(10s), [&] { return entered >= n; });
    }
    void let_go(std::size_t n) {
        std::lock_guard lock(mutex);
        allowed += n;
        cv.notify_all();
    }
};

// The runtime collects a socket's events first and acts on them later, from its queue. A
// datagram read without waiting in between, and a wait begun after that read, must not
// make the late event pass for a new datagram.
TEST(UdpSocket, AWaitIsNotEndedByTheEventOfADatagramAlreadyRead) {
    Pair p;
    Pair other;
    const std::vector<std::uint8_t> datagram = {1, 2, 3};
    std::vector<std::uint8_t> buf(64);

    Holds holds;
    const std::size_t workers = runtime::worker_count();
    for (std::size_t i = 0; i < workers; ++i) runtime::post([&] { holds.hold(); });
    ASSERT_TRUE(holds.entered_by(workers));
    ASSERT_TRUE(p.a.try_send(datagram).has_value());
    // One worker goes on: it collects the datagram's event, queues acting on it, then stops
    // in the next hold, queued before that.
    runtime::post([&] { holds.hold(); });
    holds.let_go(1);
    ASSERT_TRUE(holds.entered_by(workers + 1));

    ASSERT_TRUE(p.b.try_recv(buf).has_value());
    std::promise<bool> woke;  // whether a datagram was there when the wait ended
    std::atomic<int> wakes{0};
    p.b.readable().on_ready([&] {
        if (wakes.fetch_add(1) == 0) woke.set_value(p.b.readable().ready());
    });
    holds.let_go(workers);

    // A wake on another socket, whose event comes after the late one, shows that the runtime
    // has gone past it.
    std::promise<void> other_woke;
    other.b.readable().on_ready([&] { other_woke.set_value(); });
    ASSERT_TRUE(other.a.try_send(datagram).has_value());
    ASSERT_EQ(other_woke.get_future().wait_for(testing::scaled(10s)), std::future_status::ready);

    ASSERT_TRUE(p.a.try_send(datagram).has_value());
    auto f = woke.get_future();
    ASSERT_EQ(f.wait_for(testing::scaled(10s)), std::future_status::ready);
    EXPECT_TRUE(f.get()) << "the wait ended with nothing to read";
    EXPECT_EQ(wakes.load(), 1);
}

TEST(UdpSocket, WritableWhileTheSendBufferHasRoom) {
    Pair p;
    std::promise<std::size_t> woke;
    boost::asio::co_spawn(
        runtime::io_context(),
        [&]() -> Task<> { woke.set_value(co_await async_select(p.a.writable())); },
        boost::asio::detached);
    auto f = woke.get_future();
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(f.get(), 0u);
}

}  // namespace
}  // namespace tavro
