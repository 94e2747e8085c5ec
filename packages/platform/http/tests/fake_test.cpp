// The fake host behind the real get() and get_streaming().

#include <gtest/gtest.h>

#include "platform/http/http.hpp"
#include "platform/http/testing/fake.hpp"

namespace tavro::platform::http {
namespace {

// Runs the real client calls against an in-process host, so canned replies pass through the rules
// that apply to network ones. The first test covers a joined body, an unserved path, a refused
// scheme, the body cap, failures before and during the body, and chunking. The second shows that a
// route lasts only as long as the FakeHost object that serves it.
TEST(FakeHost, AnswersThroughTheClientsRules) {
    testing::FakeHost host("notes.test");
    host.serve("/a.opus", testing::FakeReply::with(200, {"abc", "def"}));
    host.serve("/big", testing::FakeReply::with(200, {std::string(300 * 1024, 'x')}));
    auto cut_reply = testing::FakeReply::with(200, {"abc"});
    // Ten bytes are announced but three arrive before the failure, so the error comes with the
    // body under way and in_body must be true.
    cut_reply.content_length = 10;
    cut_reply.fail_in_body = Error{ErrorKind::Body, "connection reset"};
    host.serve("/cut", cut_reply);
    host.serve("/down", testing::FakeReply::failing(Error{ErrorKind::Connect, "unreachable"}));

    auto a = get("https://notes.test/a.opus");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "abcdef");

    auto missing = get("https://notes.test/other");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "");

    auto plain = get("http://notes.test/a.opus");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, ErrorKind::SchemeRefused);

    Options cap;
    // The body comes as 3 + 3 bytes: the first chunk fits under 5, the second makes 6 and breaks
    // the cap.
    cap.max_body_bytes = 5;
    auto capped = get("https://notes.test/a.opus", cap);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().kind, ErrorKind::BodyTooLarge);

    auto cut = get("https://notes.test/cut");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, ErrorKind::Body);
    EXPECT_TRUE(cut.error().in_body);

    auto down = get("https://notes.test/down");
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind, ErrorKind::Connect);
    EXPECT_FALSE(down.error().in_body);

    std::size_t chunks = 0;
    // The reply is one 300 KiB piece, yet the sink expects at most 256 KiB per call, hence two
    // calls.
    auto big =
        get_streaming("https://notes.test/big", {},
                      Sink{[](const Head&) { return true; },
                           [&](std::string_view c) { return ++chunks, c.size() <= 256 * 1024; }});
    ASSERT_TRUE(big);
    EXPECT_EQ(chunks, 2u);

    // The capped request counts too: it reached the host although its body was refused.
    EXPECT_EQ(host.count("/a.opus"), 2u);  // the refused plain request never arrived
    EXPECT_EQ(host.count("/other"), 1u);
    EXPECT_EQ(host.urls().front(), "https://notes.test/a.opus");
}

TEST(FakeHost, RouteEndsWithTheHost) {
    {
        testing::FakeHost host("gone.test");
        host.serve("/", testing::FakeReply::with(200, {"x"}));
        ASSERT_TRUE(get("https://gone.test/"));
    }
    Options quick;
    quick.connect_timeout = std::chrono::milliseconds(2000);
    quick.total_timeout = std::chrono::milliseconds(4000);
    auto r = get("https://gone.test/", quick);  // the real client: the name does not resolve
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Connect);
}

}  // namespace
}  // namespace tavro::platform::http
