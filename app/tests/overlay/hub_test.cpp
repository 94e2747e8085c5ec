// The overlay hub and its socket server over real Unix sockets, with socat as an
// independent client: what each layer receives and when, slow and stopped readers,
// other users, and the socket's file.

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"
#include "overlay/layout.hpp"
#include "overlay/publish.hpp"
#include "overlay/records.hpp"
#include "overlay/socket.hpp"

#include "socket_client.hpp"
#include "tavro/testing/overlay_test_access.hpp"
#include "tavro/voice/overlay.hpp"

namespace {

using namespace overlay_test;
using tavro::overlay::OverlayParticipant;
using tavro::overlay::OverlayState;
using tavro::voice::OverlayHub;
using tavro::voice::OverlayHubTestAccess;

// What a layer receives for a state: the capped line (the whole state's line while
// everyone has a row).
std::string line_of(const OverlayState& state) {
    return tavro::overlay::serialize_published_line(state);
}

OverlayState state_with(int people, std::size_t name_length = 8) {
    OverlayState s;
    s.in_call = true;
    for (int i = 0; i < people; ++i) {
        OverlayParticipant p;
        p.name = std::to_string(i) + std::string(name_length, 'n');
        p.level = static_cast<float>(i) / 16.0f;
        p.speaking = i % 2 == 0;
        s.participants.push_back(p);
    }
    return s;
}

// A server thread over one hub, listening in its own runtime directory.
struct Server : ::testing::Test {
    tavro::testing::TempDir dir{"overlay-hub"};
    std::shared_ptr<OverlayHub> hub = std::make_shared<OverlayHub>();
    int stop = ::eventfd(0, EFD_CLOEXEC);
    std::thread thread;
    std::string path;

    void start(const std::string& runtime_dir) {
        ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
        path = tavro::voice::overlay_socket_path();
        auto h = hub;
        thread =
            std::thread([h, this] { tavro::voice::run_overlay_server([h] { return h; }, stop); });
    }
    void start() { start(dir.path().string()); }
    void TearDown() override {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop, &one, sizeof one);
            thread.join();
        }
        ::close(stop);
    }
    // Our own client, admitted once it has the first line.
    std::unique_ptr<LineReader> client(const std::string& first_line) {
        auto r = std::make_unique<LineReader>(connect_when_listening(path));
        EXPECT_EQ(r->next(), first_line);
        return r;
    }
};

TEST_F(Server, SocatGetsTheDefaultLineThenEveryPublishedState) {
    // A file left at the socket's path by an earlier run is replaced.
    {
        std::FILE* f = std::fopen(dir.file("tavro-voice-overlay.sock").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    start();
    ASSERT_TRUE(wait_for([&] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    Child socat({"socat", "-u", "UNIX-CONNECT:" + path, "STDOUT"});
    ASSERT_TRUE(socat.started());
    EXPECT_EQ(socat.out().next(), line_of(OverlayState{}));
    ASSERT_TRUE(wait_for([&] { return hub->client_count() == 1; }));
    const OverlayState states[] = {state_with(1), state_with(12), state_with(0)};
    for (const auto& s : states) {
        hub->broadcast(s);
        EXPECT_EQ(socat.out().next(), line_of(s));
    }
    EXPECT_EQ(hub->snapshot(), states[2]);
}

TEST_F(Server, NewLayersGetTheCurrentStateAndNoOneElseIsWritten) {
    start();
    // Published before anyone listens: stored, and the first layer gets it.
    const OverlayState first = state_with(2);
    hub->broadcast(first);
    auto a = client(line_of(first));
    const OverlayState second = state_with(3);
    hub->broadcast(second);
    EXPECT_EQ(a->next(), line_of(second));
    auto b = client(line_of(second));
    EXPECT_EQ(hub->client_count(), 2u);
    // The first layer was not written again when the second came: its next line is the
    // next publish.
    const OverlayState third = state_with(4);
    hub->broadcast(third);
    EXPECT_EQ(a->next(), line_of(third));
    EXPECT_EQ(b->next(), line_of(third));

    // A layer that has gone is closed at once, before any publish; the others still get
    // the next one, and a later layer gets the current state.
    a->close();
    ASSERT_TRUE(wait_for([&] { return hub->client_count() == 1; }));
    const OverlayState fourth = state_with(5);
    hub->broadcast(fourth);
    EXPECT_EQ(b->next(), line_of(fourth));
    auto c = client(line_of(fourth));
    const OverlayState fifth = state_with(6);
    hub->broadcast(fifth);
    EXPECT_EQ(b->next(), line_of(fifth));
    EXPECT_EQ(c->next(), line_of(fifth));
}

TEST_F(Server, AStoppedLayerNeverStallsPublishingAndIsDropped) {
    start();
    auto good = client(line_of(OverlayState{}));
    // Connected, and never reads a byte.
    const int stopped = connect_when_listening(path);
    ASSERT_GE(stopped, 0);
    ASSERT_TRUE(wait_for([&] { return hub->client_count() == 2; }));
    // A suspended process: socat, stopped once it has its first line.
    Child socat({"socat", "-u", "UNIX-CONNECT:" + path, "STDOUT"});
    ASSERT_TRUE(socat.started());
    EXPECT_EQ(socat.out().next(), line_of(OverlayState{}));
    socat.signal(SIGSTOP);
    ASSERT_TRUE(wait_for([&] { return hub->client_count() == 3; }));

    const OverlayState big = state_with(200, 300);
    const std::string line = line_of(big);
    std::size_t published = 0;
    while (hub->client_count() > 1) {
        ASSERT_LT(published, 5000u) << "the stopped layer was never dropped";
        hub->broadcast(big);
        ++published;
        // The reader keeps up; publishing never waits for the stopped one.
        ASSERT_EQ(good->next(), line);
    }
    // It held no more than its socket and the queue's limit before it was dropped.
    EXPECT_GT(published * line.size(), tavro::voice::kMaxClientBacklog);
    // Dropped for good: its connection ends after whole lines (and perhaps the start of
    // one, which no reader can take for a state).
    LineReader rest(stopped);
    EXPECT_EQ(rest.next(), line_of(OverlayState{}));
    while (auto l = rest.next()) ASSERT_TRUE(*l == line) << "a line that was not published";
    EXPECT_TRUE(rest.at_end());
    // socat, let go again, finds its connection closed and ends.
    socat.signal(SIGCONT);
    while (socat.out().next()) {
    }
    EXPECT_TRUE(socat.out().at_end());
    const int status = socat.wait();
    EXPECT_TRUE(WIFEXITED(status)) << status;
    hub->broadcast(state_with(1));
    EXPECT_EQ(good->next(), line_of(state_with(1)));
}

TEST_F(Server, ASlowLayerGetsEveryLineOnceItReadsAgain) {
    start();
    auto slow = client(line_of(OverlayState{}));
    // More than a socket buffer holds, less than the queue's limit beyond it.
    std::vector<std::string> sent;
    std::size_t bytes = 0;
    for (int i = 0; bytes < 300 * 1024; ++i) {
        auto s = state_with(100 + i, 300);
        sent.push_back(line_of(s));
        bytes += sent.back().size();
        hub->broadcast(s);
    }
    ASSERT_EQ(hub->client_count(), 1u);
    // Nothing else is published: the server thread sends the rest as the socket drains.
    for (const auto& l : sent) ASSERT_EQ(slow->next(), l);
}

TEST_F(Server, PoisonedLocks) {
    start();
    auto a = client(line_of(OverlayState{}));
    // A poisoned state lock: nothing is stored, the line still goes out, and a new layer
    // receives the default state.
    OverlayHubTestAccess::poison_state(*hub);
    hub->broadcast(state_with(5));
    EXPECT_EQ(a->next(), line_of(state_with(5)));
    EXPECT_EQ(hub->snapshot(), OverlayState{});
    auto b = client(line_of(OverlayState{}));
    hub->broadcast(state_with(7));
    EXPECT_EQ(a->next(), line_of(state_with(7)));
    // A poisoned client lock: nothing is written and a new layer is closed.
    OverlayHubTestAccess::poison_clients(*hub);
    hub->broadcast(state_with(6));
    LineReader c(connect_when_listening(path));
    EXPECT_TRUE(c.ends_without_data());
    hub = nullptr;
}

TEST_F(Server, PrivateDirectoryWithoutARuntimeDirectory) {
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    start("");
    const std::string private_dir =
        (dir.path() / ("tavro-overlay-" + std::to_string(::geteuid()))).string();
    EXPECT_EQ(path, private_dir + "/tavro-voice-overlay.sock");
    auto a = client(line_of(OverlayState{}));
    struct stat st {};
    ASSERT_EQ(::stat(private_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::unsetenv("TMPDIR");
}

// A second user: refused by the socket's mode, and by the peer check when the mode would
// let it in.
TEST_F(Server, AnotherUserIsRefused) {
    // Running a client as another user takes root; setpriv comes with util-linux.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    ASSERT_EQ(std::system("command -v setpriv >/dev/null 2>&1"), 0) << "setpriv is missing";
    // A directory the other user can reach.
    const auto open_dir = dir.path() / "open";
    std::filesystem::create_directory(open_dir);
    ::chmod(open_dir.c_str(), 0755);
    ::chmod(dir.path().c_str(), 0755);
    start(open_dir.string());
    auto mine = client(line_of(OverlayState{}));
    const std::vector<std::string> as_nobody = {
        "setpriv", "--reuid=65534",        "--regid=65534", "--clear-groups", "socat",
        "-u",      "UNIX-CONNECT:" + path, "STDOUT"};
    {
        Child refused(as_nobody);
        ASSERT_TRUE(refused.started());
        EXPECT_TRUE(refused.out().ends_without_data());
        const int status = refused.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "socat connected";
    }
    // With the file opened to everyone, the peer check still closes the connection
    // before a byte is written.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    {
        Child refused(as_nobody);
        ASSERT_TRUE(refused.started());
        EXPECT_TRUE(refused.out().ends_without_data());
    }
    EXPECT_EQ(hub->client_count(), 1u);
    hub->broadcast(state_with(2));
    EXPECT_EQ(mine->next(), line_of(state_with(2)));
}

// A full hub makes room for each new client by closing an older one: the oldest that has
// written anything (a layer never writes), else the oldest of all. The newcomer gets the
// current state at once, nobody else is closed or written a second time, and the warning
// does not repeat for each client closed.
TEST_F(Server, AFullHubClosesAnOlderClientForEachNewOne) {
    auto& logs = tavro::testing::CapturingLogger::installed();
    logs.clear();
    start();
    const std::size_t cap = tavro::voice::kMaxOverlayClients;
    struct Case {
        const char* what;
        std::vector<std::size_t> writers;  // clients, in accept order, that send a byte
        int newcomers;
        std::vector<std::size_t> closed;  // in the order they are closed
    };
    std::vector<std::size_t> everyone(cap);
    for (std::size_t i = 0; i < cap; ++i) everyone[i] = i;
    std::vector<std::size_t> newer_half(everyone.begin() + cap / 2, everyone.end());
    std::vector<std::size_t> first_twenty(everyone.begin(), everyone.begin() + 20);
    const Case cases[] = {
        {"idle clients", {}, 20, first_twenty},
        {"every client wrote", everyone, 2, {0, 1}},
        {"the newer half wrote", newer_half, 2, {cap / 2, cap / 2 + 1}},
        {"one wrote", {40}, 2, {40, 0}},
    };
    const auto first_replacement = std::chrono::steady_clock::now();
    int published = 0;
    for (const auto& c : cases) {
        const OverlayState current = state_with(++published);
        hub->broadcast(current);
        std::vector<std::unique_ptr<LineReader>> clients;
        for (std::size_t i = 0; i < cap; ++i) clients.push_back(client(line_of(current)));
        ASSERT_EQ(hub->client_count(), cap) << c.what;
        for (std::size_t i : c.writers)
            ASSERT_EQ(::send(clients[i]->fd(), "x", 1, MSG_NOSIGNAL), 1) << c.what;

        for (int i = 0; i < c.newcomers; ++i) {
            clients.push_back(client(line_of(current)));
            EXPECT_EQ(hub->client_count(), cap) << c.what;
        }
        // The ones closed end after their first line; everyone else gets the next publish.
        const OverlayState next = state_with(++published);
        hub->broadcast(next);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const bool closed = std::find(c.closed.begin(), c.closed.end(), i) != c.closed.end();
            if (closed)
                EXPECT_TRUE(clients[i]->ends_without_data()) << c.what << ": client " << i;
            else
                EXPECT_EQ(clients[i]->next(), line_of(next)) << c.what << ": client " << i;
        }
        for (auto& l : clients) l->close();
        ASSERT_TRUE(wait_for([&] { return hub->client_count() == 0; })) << c.what;
    }
    const auto elapsed = std::chrono::steady_clock::now() - first_replacement;
    // One line, and one more per 10 s that the replacements took.
    const auto lines = logs.count(tavro::log::Level::Warn, "to make room");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 1 + static_cast<std::size_t>(elapsed / std::chrono::seconds(10)));

    // Below the cap nobody is closed: layers that go make room at once.
    std::vector<std::unique_ptr<LineReader>> layers;
    for (std::size_t i = 0; i < cap; ++i) layers.push_back(client(line_of(state_with(published))));
    for (std::size_t i = 0; i < 10; ++i) layers[i]->close();
    ASSERT_TRUE(wait_for([&] { return hub->client_count() == cap - 10; }));
    for (std::size_t i = 0; i < 10; ++i) layers[i] = client(line_of(state_with(published)));
    EXPECT_EQ(hub->client_count(), cap);
    hub->broadcast(state_with(1));
    for (auto& l : layers) ASSERT_EQ(l->next(), line_of(state_with(1)));
}

// A large room: the line each layer receives stays within what the layer reads, and
// reads back to the same panel as the whole state, up to the publish cap.
TEST_F(Server, ALargeRoomStaysWithinWhatTheLayerReads) {
    start();
    auto layer = client(line_of(OverlayState{}));
    for (const int people : {400, 1006, 5000}) {
        OverlayState room = state_with(people, 40);
        room.participants[people / 2].is_self = true;
        room.participants[people / 2].muted = true;
        hub->broadcast(room);
        const auto line = layer->next();
        ASSERT_TRUE(line) << people;
        EXPECT_LE(line->size(), tavro::overlay::kMaxOverlayLineBytes + 1) << people;
        const auto read = tavro::overlay::deserialize_overlay_state(*line);
        ASSERT_TRUE(read) << people << ": " << read.error();
        const auto shown = tavro::overlay::layout_panel(*read, 1920, 1080, false);
        ASSERT_TRUE(shown);
        const std::size_t more =
            std::min<std::size_t>(people - 6, tavro::overlay::kMaxPublishedOthers);
        ASSERT_GE(shown->rows.size(), 8u);
        EXPECT_EQ(shown->rows[6], tavro::overlay::LayoutItem(tavro::overlay::item::More{more}))
            << people;
        EXPECT_EQ(shown->rows[7], tavro::overlay::LayoutItem(tavro::overlay::item::OwnMute{}))
            << people;
    }
    EXPECT_EQ(hub->client_count(), 1u) << "the layer was never dropped";
}

}  // namespace
