// The client against the loopback HTTP(S) server of tests/peers/https_peer.py.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "platform/http/http.hpp"
#include "platform/http/testing/fake.hpp"

namespace tavro::platform::http {
namespace {

using namespace std::chrono_literals;

// Makes n bytes that look random but are the same for the same seed in every run, so a lost,
// repeated or swapped piece of a body shows up in a comparison. The unsigned arithmetic wraps by
// definition.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte of the state, because the low bits of such a generator repeat after
        // short periods.
        c = static_cast<char>(x >> 24);
    }
    return s;
}

const std::string small_body = pattern(1000, 1);
// 716,813 bytes, so under the 256 KiB limit on a chunk it needs at least three calls of the sink,
// and its length is no multiple of a round block size.
const std::string big_body = pattern(700 * 1024 + 13, 2);

// One server process and one folder serve the whole suite, as starting a server for each test
// would be slow. The tests therefore share the server's state and must not rely on a fresh one.
class ClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new tavro::testing::TempDir("http-client");
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before the server starts on the folder.
        std::ofstream(dir->file("small.bin"), std::ios::binary) << small_body;
        std::ofstream(dir->file("big.bin"), std::ios::binary) << big_body;
        peer = new testing::HttpsPeer(dir->path());
    }
    static void TearDownTestSuite() {
        // The server goes first: its destructor waits for the process to end, and only then does
        // the folder it serves disappear.
        delete peer;
        delete dir;
    }
    void SetUp() override {
        ASSERT_TRUE(peer->ok()) << "the test server did not start";
        // Certificate settings inherited from the caller's shell could change which servers are
        // trusted, so each test begins without them. TrustFromTheEnvironment sets its own.
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
    }
    static Options trusting() {
        Options o;
        o.ca_file = peer->ca_file();
        return o;
    }

    static tavro::testing::TempDir* dir;
    static testing::HttpsPeer* peer;
};
tavro::testing::TempDir* ClientTest::dir = nullptr;
testing::HttpsPeer* ClientTest::peer = nullptr;

// Text for failed assertions. It gives the size of a body rather than its bytes, and the error
// kind as the number of its enumerator.
std::string describe(const std::expected<Response, Error>& r) {
    if (r)
        return "status " + std::to_string(r->status) + ", " + std::to_string(r->body.size()) +
               " bytes";
    return "error " + std::to_string(static_cast<int>(r.error().kind)) + " (in body " +
           std::to_string(r.error().in_body) + "): " + r.error().text();
}

// A port on which nothing listens.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, which lets the kernel pick a free one; getsockname then
    // reads back which. The socket never listens, and closing it gives the port up again, so a
    // connection there is refused.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST_F(ClientTest, CollectedBodiesAndStatuses) {
    struct Case {
        const char* name;
        std::string url;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"https file", peer->https("/files/small.bin"), 200, small_body},
        {"several chunks", peer->https("/files/big.bin"), 200, big_body},
        {"close-delimited", peer->https("/files/small.bin?length=none"), 200, small_body},
        {"plain http to loopback", peer->http("/files/small.bin"), 200, small_body},
        {"localhost by name",
         "https://localhost:" + peer->https().substr(peer->https().rfind(':') + 1) +
             "/files/small.bin",
         200, small_body},
        {"404 without its body", peer->https("/files/absent.bin"), 404, ""},
        {"500 without its body", peer->https("/status/500"), 500, ""},
        {"204", peer->https("/status/204"), 204, ""},
        {"redirect to https", peer->https("/redirect?to=/files/small.bin"), 200, small_body},
        {"redirect to loopback http", peer->https("/redirect?to=") + peer->http("/files/small.bin"),
         200, small_body},
        {"fragment not sent", peer->https("/files/small.bin#part"), 200, small_body},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = get(c.url, trusting());
        ASSERT_TRUE(r) << describe(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body.size(), c.body.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of up to 700
        // KiB; the size check before it gives the useful hint.
        EXPECT_TRUE(r->body == c.body);
    }
}

TEST_F(ClientTest, Failures) {
    Options capped = trusting();
    // 999 for a body of 1000 bytes, so the cap is missed by a single byte.
    capped.max_body_bytes = small_body.size() - 1;
    Options exact = trusting();
    exact.max_body_bytes = small_body.size();
    Options short_total = trusting();
    short_total.total_timeout = 1500ms;
    Options stall = trusting();
    // Without a total limit, only the stall limit of one second can end the request, so the
    // TimedOut result must come from it.
    stall.total_timeout.reset();
    stall.stall_timeout = 1s;
    Options few_hops = trusting();
    few_hops.max_redirects = 3;
    // Holds three nested redirects, the innermost with its "?" and "=" percent-encoded. The test
    // case puts one more in front, which makes four hops against the three that few_hops allows.
    std::string loop =
        peer->https("/redirect?to=") + peer->https("/redirect?to=/redirect%3Fto%3D/status/200");
    std::string refused = "https://127.0.0.1:" + std::to_string(closed_port()) + "/x";

    struct Case {
        const char* name;
        std::string url;
        Options options;
        ErrorKind kind;
        // Whether the failure counts as coming after the head. A body announced as too large is
        // expected to say true, even though its length is known from the head alone.
        bool in_body;
    };
    const Case cases[] = {
        {"plain http to another host", "http://example.invalid/a", trusting(),
         ErrorKind::SchemeRefused, false},
        {"ftp", "ftp://127.0.0.1/a", trusting(), ErrorKind::SchemeRefused, false},
        {"not a URL", "no url at all", trusting(), ErrorKind::InvalidUrl, false},
        {"CA not trusted", peer->https("/files/small.bin"), Options{}, ErrorKind::Tls, false},
        {"nothing listens", refused, trusting(), ErrorKind::Connect, false},
        {"announced length past the cap", peer->https("/files/small.bin"), capped,
         ErrorKind::BodyTooLarge, true},
        {"streamed body past the cap", peer->https("/files/small.bin?length=none"), capped,
         ErrorKind::BodyTooLarge, true},
        {"cut body", peer->https("/files/small.bin?cut=400"), trusting(), ErrorKind::Body, true},
        {"head never comes", peer->https("/hang"), short_total, ErrorKind::TimedOut, false},
        {"body stalls, total time-out", peer->https("/files/small.bin?stall=300"), short_total,
         ErrorKind::TimedOut, true},
        {"body stalls, stall time-out", peer->https("/files/small.bin?stall=300"), stall,
         ErrorKind::TimedOut, true},
        {"redirect to plain http elsewhere", peer->https("/redirect?to=http://example.invalid/a"),
         trusting(), ErrorKind::SchemeRefused, false},
        {"too many redirects", peer->https("/redirect?to=") + loop, few_hops,
         ErrorKind::TooManyRedirects, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = get(c.url, c.options);
        ASSERT_FALSE(r) << describe(r);
        EXPECT_EQ(r.error().kind, c.kind) << describe(r);
        EXPECT_EQ(r.error().in_body, c.in_body) << describe(r);
        EXPECT_FALSE(r.error().text().empty());
        // The paths of the served files must not show up in error texts, which may name only the
        // host and port.
        EXPECT_EQ(r.error().text().find("/files"), std::string::npos) << describe(r);
    }
    // A cap of exactly the body's length passes.
    auto r = get(peer->https("/files/small.bin?length=none"), exact);
    // This reply announces no length, so the cap can only be held against the bytes counted on
    // arrival: 1000 of 1000 passes, where a cap of 999 failed above.
    ASSERT_TRUE(r) << describe(r);
    EXPECT_EQ(r->body, small_body);
}

TEST_F(ClientTest, TrustFromTheEnvironment) {
    setenv("SSL_CERT_FILE", peer->ca_file().c_str(), 1);
    auto r = get(peer->https("/files/small.bin"));
    // Cleared before the assertion, which would leave the function on failure with the variable
    // still set.
    unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(r) << describe(r);
    EXPECT_EQ(r->body, small_body);
}

TEST_F(ClientTest, StreamingHandsOverChunksAfterOneHead) {
    struct Case {
        const char* name;
        std::string path;
        std::size_t length;
        // Whether the reply states its length. The 204 reply does not, yet its head is expected to
        // carry a length, which is why the last check also accepts an empty body.
        bool announced;
    };
    const Case cases[] = {
        {"announced", "/files/big.bin", big_body.size(), true},
        {"close-delimited", "/files/big.bin?length=none", big_body.size(), false},
        {"paced", "/files/small.bin?chunk=100&pace_ms=5", small_body.size(), true},
        {"empty", "/status/204", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> calls;
        std::string body;
        std::size_t biggest = 0;
        Sink sink{[&](const Head& h) {
                      calls.push_back("head " + std::to_string(h.status) + " " +
                                      (h.content_length ? std::to_string(*h.content_length) : "-"));
                      return true;
                  },
                  [&](std::string_view chunk) {
                      // Runs of data calls fold into one entry, so the log of a good request is
                      // "head 200 716813" and "data" however many chunks came. A second head, or
                      // one in the middle of the body, would make it longer than two.
                      if (calls.back() != "data") calls.push_back("data");
                      biggest = std::max(biggest, chunk.size());
                      body.append(chunk);
                      return true;
                  }};
        auto head = get_streaming(peer->https(c.path), trusting(), sink);
        ASSERT_TRUE(head) << head.error().text();
        ASSERT_FALSE(calls.empty());
        EXPECT_TRUE(calls[0].starts_with("head "));
        EXPECT_EQ(calls.size(), c.length ? 2u : 1u);
        EXPECT_EQ(body.size(), c.length);
        EXPECT_LE(biggest, 256u * 1024);
        EXPECT_EQ(head->content_length.has_value(), c.announced || c.length == 0);
    }
    // The loop compares only sizes; this request checks that the chunks, joined in the order of
    // arrival, give the exact bytes.
    auto big = std::string_view(big_body);
    std::string got;
    auto head = get_streaming(peer->https("/files/big.bin"), trusting(),
                              Sink{[](const Head&) { return true; },
                                   [&](std::string_view chunk) {
                                       got.append(chunk);
                                       return true;
                                   }});
    ASSERT_TRUE(head);
    EXPECT_TRUE(got == big);
}

TEST_F(ClientTest, SinkStopsTheRequest) {
    // Shared by both requests and not reset: it must still be 0 after the refusal at the head, and
    // exactly 1 after the refusal of the first chunk, as a further call would raise it to 2.
    int chunks = 0;
    auto at_head = get_streaming(
        peer->https("/files/big.bin"), trusting(),
        Sink{[](const Head&) { return false; }, [&](std::string_view) { return ++chunks, true; }});
    ASSERT_FALSE(at_head);
    EXPECT_EQ(at_head.error().kind, ErrorKind::Stopped);
    EXPECT_EQ(chunks, 0);
    auto in_body = get_streaming(
        peer->https("/files/big.bin"), trusting(),
        Sink{[](const Head&) { return true; }, [&](std::string_view) { return ++chunks, false; }});
    ASSERT_FALSE(in_body);
    EXPECT_EQ(in_body.error().kind, ErrorKind::Stopped);
    EXPECT_TRUE(in_body.error().in_body);
    EXPECT_EQ(chunks, 1);
}

// The fallback text has to cover both an unassigned code inside the usual range, 299, and one
// beyond it, 600.
TEST(StatusText, RegisteredAndUnknownCodes) {
    const std::pair<int, const char*> cases[] = {
        {200, "200 OK"},
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {503, "503 Service Unavailable"},
        {299, "299 <unknown status code>"},
        {600, "600 <unknown status code>"},
    };
    for (auto [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

}  // namespace
}  // namespace tavro::platform::http
