// The typed command table over test-only rows: the body gets the call and the values
// in order, the first bad argument answers before the body runs, and every answer form.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/command_table.hpp"
#include "desktop/testing/fake.hpp"

using namespace tavro::desktop;

namespace {

namespace arg = table::arg;

// An error type with its own form: the table answers with what serialize() returns, here an object
// holding the code.
struct Record {
    std::string code;
    Json serialize() const { return Json{{"code", code}}; }
};

// A reader for arg::Custom. A failed read passes its error on, while c.bad() builds the full
// message around the given reason: n = 3 answers "invalid args `n` for command `custom_first`: an
// odd number", and n = 2 yields 2.
std::expected<int, std::string> read_even(const table::Call& c, std::string_view key) {
    auto n = c.inv.u32(key);
    if (!n) return std::unexpected(n.error());
    if (*n % 2 != 0) return c.bad(key, "an odd number");
    return static_cast<int>(*n);
}

// Raised by the bodies of 'two' and 'custom_first', so a test can see whether one ran. Being
// global, it is reset in SetUp().
int g_bodies = 0;

std::span<const table::Row> test_rows() {
    // Static because the function returns a span, which does not own the rows.
    static const std::vector<table::Row> rows{
        table::row(
            "two",
            [](table::Call&, std::string s, bool f) {
                ++g_bodies;
                return s + (f ? "!" : "");
            },
            arg::Text{"s"}, arg::Flag{"f"}),
        table::row(
            "custom_first",
            [](table::Call&, int n, std::string) {
                ++g_bodies;
                return n;
            },
            arg::Custom<int>{"n", read_even}, arg::Text{"after"}),
        table::row("call",
                   [](table::Call& c) {
                       return Json{{"owner", c.owner}, {"scope", c.scope}};
                   }),
        table::row("none", [](table::Call&) { return std::optional<int>(); }),
        table::row("bytes",
                   [](table::Call&) {
                       return Bytes{1, 2};
                   }),
        table::row("record_error",
                   [](table::Call&) -> std::expected<void, Record> {
                       return std::unexpected(Record{"x.y"});
                   }),
        table::row("text_error",
                   [](table::Call&) -> std::expected<int, std::string> {
                       return std::unexpected(std::string("refused"));
                   }),
        table::row("unwritable", [](table::Call&) { return std::string("\xff"); }),
        table::unsupported("gone"),
    };
    return rows;
}

struct TableFixture : ::testing::Test {
    FakeDesktop fake;
    void SetUp() override {
        Builder b;
        ASSERT_TRUE(fake.build(b, Context{}).has_value());
        g_bodies = 0;
    }
    // The answer of one call, or nothing when no row matched.
    std::optional<Resolver::Answer> call(const std::string& name, Payload payload,
                                         const Json& scope = Json::object()) {
        // The resolver writes here through a reference, so a row used in these tests must answer
        // before dispatch() returns; a later answer would write to a dead local.
        std::optional<Resolver::Answer> got;
        Invoke inv;
        inv.command = name;
        inv.payload = std::move(payload);
        inv.webview = {fake.app, "main", "main"};
        inv.resolver = Resolver([&got](Resolver::Answer a) { got = std::move(a); });
        bool found = table::dispatch(test_rows(), inv, name, scope);
        EXPECT_EQ(found, got.has_value()) << name;
        if (!found) return std::nullopt;
        return got;
    }
    // An answer of another kind comes back as a marker string, so the comparison in the test fails
    // visibly instead of reading a field that does not apply.
    Json value(const std::string& name, Payload payload = Json::object()) {
        auto a = call(name, std::move(payload));
        if (!a || a->kind != Resolver::Answer::Kind::Value) return Json("no value");
        return a->value;
    }
    Json error(const std::string& name, Payload payload = Json::object()) {
        auto a = call(name, std::move(payload));
        if (!a || a->kind != Resolver::Answer::Kind::Error) return Json("no error");
        return a->value;
    }
};

TEST_F(TableFixture, ArgumentsAreReadInOrderAndTheFirstFaultAnswers) {
    // The undeclared key `other` is ignored, and this call is the one body run counted below.
    EXPECT_EQ(value("two", Json{{"s", "a"}, {"f", true}, {"other", 1}}), "a!");
    // The first case has two faults, a missing s and a string for f; s is declared first, so its
    // error is the one expected. In the last, n = 2 passes the custom reader and the error comes
    // from the argument after it.
    struct Case {
        const char* row;
        Json payload;
        std::string error;
    } cases[] = {
        {"two",
         {{"f", "x"}},
         "invalid args `s` for command `two`: command two missing required key s"},
        {"two",
         {{"s", "a"}, {"f", "x"}},
         "invalid args `f` for command `two`: invalid type: string \"x\", expected a boolean"},
        {"custom_first", {{"n", 3}}, "invalid args `n` for command `custom_first`: an odd number"},
        {"custom_first",
         {{"n", 2}},
         "invalid args `after` for command `custom_first`: command custom_first missing required "
         "key after"},
    };
    for (const auto& c : cases) EXPECT_EQ(error(c.row, c.payload), c.error) << c.payload.dump();
    EXPECT_EQ(g_bodies, 1) << "no body ran after an argument error";
    // An empty string counts as present, unlike a missing key, so the body runs and returns 4.
    EXPECT_EQ(value("custom_first", Json{{"n", 4}, {"after", ""}}), 4);
    EXPECT_EQ(error("two", Bytes{1}),
              "invalid args `s` for command `two`: command two expected a value for key s but the "
              "IPC call used a bytes payload");
}

TEST_F(TableFixture, EveryAnswerFormAndExactNames) {
    auto a = call("call", Json::object(), Json{{"allow", Json::array()}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->value, (Json{{"owner", "main"}, {"scope", {{"allow", Json::array()}}}}));
    // An empty optional is a value answer of null, not an error.
    EXPECT_EQ(value("none"), nullptr);
    auto bytes = call("bytes", Json::object());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->kind, Resolver::Answer::Kind::Bytes);
    EXPECT_EQ(bytes->bytes, (Bytes{1, 2}));
    EXPECT_EQ(error("record_error"), (Json{{"code", "x.y"}}));
    EXPECT_EQ(error("text_error"), "refused");
    // The body returns the byte 0xff, which is not valid UTF-8 and cannot be written as JSON, so
    // the call ends in an error answer.
    Json unwritable = error("unwritable");
    ASSERT_TRUE(unwritable.is_string());
    EXPECT_NE(unwritable.get<std::string>().find("invalid UTF-8"), std::string::npos)
        << unwritable.dump();
    EXPECT_EQ(error("gone"), "gone is not supported on this platform");
    // A change of case, a trailing space, a prefix and the empty name match no row, so call()
    // returns nothing.
    for (const char* name : {"Two", "two ", "tw", ""}) EXPECT_FALSE(call(name, Json::object()));
}

}  // namespace
