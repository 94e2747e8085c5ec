// The router's argument kinds and answer forms, over test-only rows.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/channel_async.hpp"
#include "base/panic.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "desktop/testing/fake.hpp"

#include "tavro/router.hpp"
#include "tavro/voice/command_error.hpp"

using tavro::command;
using tavro::CommandError;
using tavro::CommandSpec;
using tavro::Runs;
using tavro::desktop::Bytes;
using tavro::desktop::Json;
namespace arg = tavro::arg;

namespace {

using namespace std::chrono_literals;

// A suspension point: the coroutine bodies below answer only after it.
tavro::Task<> pause() {
    // The deadline lies 1 ms ahead, so a body awaiting this is meant to give up its thread and be
    // resumed by the runtime instead of running straight through.
    co_await tavro::runtime::sleep_until(std::chrono::steady_clock::now() + 1ms);
}

// SetUp registers one instance of this as managed state. The t_state row answers with n, so the
// tests that expect 7 depend on this default.
struct Managed {
    int n = 7;
};
// SetUp registers no instance of this type, which is what makes the state lookup of
// t_state_missing fail.
struct NeverManaged {};

struct Mode {
    std::string name;
};
// Reader that the t_named row passes to arg::Named. It returns only the bare reason; the router
// puts the "invalid args" prefix with key and command in front. Fields other than name are
// ignored, so {"name":"grid","other":1} reads as Mode{"grid"}.
std::expected<Mode, std::string> read_mode(const Json& j) {
    // Checked before the field lookup so that a payload such as "grid" is refused for its type and
    // not reported as a missing field.
    if (!j.is_object())
        return std::unexpected("invalid type: " + tavro::desktop::Args::describe(j) +
                               ", expected struct Mode");
    auto it = j.find("name");
    if (it == j.end()) return std::unexpected(std::string("missing field `name`"));
    if (!it->is_string())
        return std::unexpected("invalid type: " + tavro::desktop::Args::describe(*it) +
                               ", expected a string");
    return Mode{it->get<std::string>()};
}

// Flat copy of one resolver answer. The value carries the result for "ok" and the error for "err",
// so tests compare the same field in both cases; the bytes matter for "bytes".
struct Answer {
    std::string kind;  // "ok", "bytes", "err"
    Json value;
    Bytes bytes;
};

// Records every body run, so a test sees that argument errors stop before the body.
std::atomic<int> g_bodies{0};

// Builds the table that every fixture test dispatches against. The string in each arg kind is the
// JSON key, and the kinds stand in the order of the body's parameters. Not every body raises
// g_bodies: t_bytes, t_task, t_co_bytes and the rows that only fail leave it alone, so a count of
// 0 for those says nothing about whether they ran.
std::vector<CommandSpec> test_rows() {
    std::vector<CommandSpec> t;
    t.push_back(command(
        "t_text", Runs::Main,
        [](std::string s) {
            ++g_bodies;
            return s;
        },
        arg::Text{"s"}));
    t.push_back(command(
        "t_opt_text", Runs::Main,
        [](std::optional<std::string> s) {
            ++g_bodies;
            return s;
        },
        arg::OptionalText{"s"}));
    t.push_back(command(
        "t_flag", Runs::Main,
        [](bool b) {
            ++g_bodies;
            return b;
        },
        arg::Flag{"b"}));
    t.push_back(command(
        "t_uuid", Runs::Main,
        [](tavro::Uuid u) {
            ++g_bodies;
            return u.to_string();
        },
        arg::Uuid{"id"}));
    t.push_back(command(
        "t_u32", Runs::Main,
        [](std::uint32_t v) {
            ++g_bodies;
            return v;
        },
        arg::U32{"v"}));
    // The float is widened to double for the answer. The tests use 0.5 and 2, which a float holds
    // exactly; 0.1 would come back as about 0.100000001 and not compare equal.
    t.push_back(command(
        "t_float", Runs::Main,
        [](float v) {
            ++g_bodies;
            return static_cast<double>(v);
        },
        arg::Float{"v"}));
    t.push_back(command(
        "t_opt_number", Runs::Main,
        [](std::optional<double> v) {
            ++g_bodies;
            return v;
        },
        arg::OptionalNumber{"v"}));
    t.push_back(command(
        "t_channel", Runs::Main,
        [](tavro::desktop::Channel c) {
            ++g_bodies;
            return c.id();
        },
        arg::Channel{"ch"}));
    t.push_back(command(
        "t_named", Runs::Main,
        [](Mode m) {
            ++g_bodies;
            return m.name;
        },
        arg::Named<Mode>{"mode", read_mode}));
    t.push_back(command(
        "t_state", Runs::Main,
        [](std::shared_ptr<Managed> m) {
            ++g_bodies;
            return m->n;
        },
        arg::State<Managed>{"store"}));
    // The order of the arg kinds is the order of reading, so State has to stay in front of Flag
    // for the test that passes a bad flag as well.
    t.push_back(command(
        "t_state_missing", Runs::Main, [](std::shared_ptr<NeverManaged>, bool) { ++g_bodies; },
        arg::State<NeverManaged>{"pending"}, arg::Flag{"b"}));
    t.push_back(command(
        "t_window", Runs::Main,
        [](tavro::desktop::Window w) {
            ++g_bodies;
            return w.label();
        },
        arg::Window{}));
    t.push_back(command(
        "t_two", Runs::Main, [](std::string, bool) { ++g_bodies; }, arg::Text{"a"},
        arg::Flag{"b"}));
    t.push_back(command("t_null", Runs::Main, [] { ++g_bodies; }));
    // The values include 0 and 255, so an answer that treated the bytes as text or cut them at a
    // zero would not match.
    t.push_back(command("t_bytes", Runs::Main, [] { return Bytes{0, 255, 7}; }));
    t.push_back(command("t_command_error", Runs::Main, []() -> std::expected<void, CommandError> {
        return std::unexpected(
            CommandError{"voice.error.internal", "internal: voice controller gone"});
    }));
    // A plain string as the error type is answered as a JSON string, while the CommandError of the
    // row above becomes an object with code and message.
    t.push_back(command("t_text_error", Runs::Main, []() -> std::expected<int, std::string> {
        return std::unexpected(std::string("unsupported"));
    }));
    // The body itself succeeds, but 0xff and 0xfe never occur in UTF-8, so the JSON writer throws
    // when the answer is turned into text. The row covers an error that arises after the body has
    // returned.
    t.push_back(command("t_unwritable", Runs::Main, [] { return std::string("\xff\xfe"); }));
    // Answers with a hash of the thread the body ran on, followed by s. With a one-character s the
    // test can cut off the last character and compare the rest with its own thread.
    t.push_back(command(
        "t_task", Runs::Task,
        [](std::string s) {
            return std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + s;
        },
        arg::Text{"s"}));
    // An ordinary function body in a task row. The explicit int return type is needed because a
    // lambda that only throws would be deduced as returning void.
    t.push_back(command("t_task_throws", Runs::Task,
                        []() -> int { throw std::runtime_error("plain body failed"); }));
    // Coroutine bodies: awaited in the task, answered in every form.
    t.push_back(command("t_co_null", Runs::Task, []() -> tavro::Task<> {
        co_await pause();
        ++g_bodies;
    }));
    // The string is taken by value, so it is kept in the coroutine frame and is still valid after
    // the suspension. The counter goes up after the wait, so a count of 1 shows that the body was
    // resumed.
    t.push_back(command(
        "t_co_value", Runs::Task,
        [](std::string s) -> tavro::Task<std::string> {
            co_await pause();
            ++g_bodies;
            co_return s + "!";
        },
        arg::Text{"s"}));
    t.push_back(command(
        "t_co_optional", Runs::Task,
        [](std::optional<double> v) -> tavro::Task<std::optional<double>> {
            co_await pause();
            ++g_bodies;
            co_return v;
        },
        arg::OptionalNumber{"v"}));
    t.push_back(command("t_co_bytes", Runs::Task, []() -> tavro::Task<Bytes> {
        co_await pause();
        co_return Bytes{3, 2, 1};
    }));
    t.push_back(command(
        "t_co_command_error", Runs::Task, []() -> tavro::Task<std::expected<void, CommandError>> {
            co_await pause();
            co_return std::unexpected(CommandError{"voice.error.internal", "internal: gone"});
        }));
    t.push_back(command("t_co_text_error", Runs::Task,
                        []() -> tavro::Task<std::expected<int, std::string>> {
                            co_await pause();
                            co_return std::unexpected(std::string("unsupported"));
                        }));
    // The throw comes after the suspension, so the exception leaves a resumed coroutine and not
    // the first call of the body. t_task_throws covers the case without a suspension.
    t.push_back(command("t_co_throws", Runs::Task, []() -> tavro::Task<int> {
        co_await pause();
        throw std::runtime_error("coroutine body failed");
    }));
    // Like t_co_throws, but leaving through a panic. The test that calls it installs a silent
    // panic hook first.
    t.push_back(command("t_co_panics", Runs::Task, []() -> tavro::Task<int> {
        co_await pause();
        tavro::panic("coroutine body invariant");
    }));
    return t;
}

// gtest creates a new fixture for each test, so rows that one test appends are gone in the next.
// Tests go through call for a single answer, or through start, wait and answer_count when they
// need the slot itself.
struct RouterFixture : ::testing::Test {
    tavro::desktop::FakeDesktop fake;
    std::vector<CommandSpec> rows = test_rows();
    void SetUp() override {
        tavro::desktop::Builder b;
        // Registered on the builder before the build, since the state rows look it up in the
        // finished app.
        b.manage(std::make_shared<Managed>());
        tavro::desktop::Context ctx;
        ctx.identifier = "com.tavro.router-test";
        ASSERT_TRUE(fake.build(b, std::move(ctx)).has_value());
        // The counter is a global that outlives the fixture, so runs from the previous test have
        // to be cleared here.
        g_bodies = 0;
    }
    // Every answer one invocation got, in order.
    struct Slot {
        // Guards the answers: task rows may answer on a runtime thread while the test thread
        // polls.
        std::mutex mutex;
        // A list and not a single value, so that a second answer to the same invocation would show
        // up in answer_count instead of overwriting the first.
        std::vector<Answer> answers;
    };
    // Dispatches one invocation from a caller (a window label, or "" for none); nullptr when
    // no row matched.
    std::shared_ptr<Slot> start(const std::string& name, tavro::desktop::Payload payload,
                                std::string window = "main", bool* matched = nullptr) {
        // Shared with the resolver callback, so an answer that arrives after the test has stopped
        // waiting still has a valid place to go.
        auto slot = std::make_shared<Slot>();
        tavro::desktop::Invoke inv;
        inv.command = name;
        inv.payload = std::move(payload);
        // An empty label leaves the window field empty and only the last field gets "probe". The
        // t_window row then answers that it was not called from a webview window.
        inv.webview = {fake.app, window, window.empty() ? "probe" : window};
        inv.resolver = tavro::desktop::Resolver([slot](tavro::desktop::Resolver::Answer a) {
            Answer out;
            using K = tavro::desktop::Resolver::Answer::Kind;
            // Every kind other than Value and Bytes counts as "err".
            out.kind = a.kind == K::Value ? "ok" : a.kind == K::Bytes ? "bytes" : "err";
            out.value = std::move(a.value);
            out.bytes = std::move(a.bytes);
            // Taken only after the answer has been converted, so the lock covers nothing but the
            // append.
            std::lock_guard lock(slot->mutex);
            slot->answers.push_back(std::move(out));
        });
        // For a main row the answer is already in the slot when this returns; for a task row it
        // may come later, which is why callers go through wait.
        bool found = tavro::dispatch(rows, inv);
        if (matched) *matched = found;
        return found ? slot : nullptr;
    }
    // The first answer, waiting up to `limit` for it.
    static std::optional<Answer> wait(const std::shared_ptr<Slot>& slot,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        // The slot is checked before the clock, so an answer that is already there is returned
        // even with a limit of zero. The answer is copied and stays in the slot, so waiting again
        // gives the same one.
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                // The inner scope releases the lock before the sleep; otherwise the callback could
                // not add its answer while this loop pauses.
                std::lock_guard lock(slot->mutex);
                if (!slot->answers.empty()) return slot->answers.front();
            }
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // A snapshot under the lock: 0 means not answered yet, and more than 1 means the invocation
    // was answered twice.
    static std::size_t answer_count(const std::shared_ptr<Slot>& slot) {
        std::lock_guard lock(slot->mutex);
        return slot->answers.size();
    }
    // Dispatches one invocation and waits for its answer.
    std::optional<Answer> call(const std::string& name, tavro::desktop::Payload payload,
                               std::string window = "main", bool* matched = nullptr) {
        // An empty result has two possible causes, no matching row or no answer within the limit.
        // Pass matched to tell them apart.
        auto slot = start(name, std::move(payload), std::move(window), matched);
        if (!slot) return std::nullopt;
        return wait(slot);
    }
};

// Gives the full text of an argument error. For t_flag, b and a reason R it is: invalid args `b`
// for command `t_flag`: R.
std::string inv_msg(const char* cmd, const char* key, const std::string& why) {
    return std::string("invalid args `") + key + "` for command `" + cmd + "`: " + why;
}
// For t_text and s the reason part is "command t_text missing required key s", wrapped by inv_msg,
// so command and key each appear twice.
std::string missing(const char* cmd, const char* key) {
    return inv_msg(cmd, key, std::string("command ") + cmd + " missing required key " + key);
}

// The cases pin the limits of each kind. For u32, 4294967295 passes and 4294967296 is refused; -1
// is an invalid value while 1.5 is an invalid type. Optional kinds treat null like an absent key,
// keys are case-sensitive, and extra keys are ignored.
TEST_F(RouterFixture, KeyedArgumentKindsAcceptAndRefuseWithTheFrameworkTexts) {
    struct Case {
        const char* cmd;
        Json payload;
        const char* kind;  // "ok" or "err"
        Json expected;
    } cases[] = {
        {"t_text", {{"s", ""}, {"extra", 1}}, "ok", ""},
        {"t_text", Json::object(), "err", missing("t_text", "s")},
        {"t_text", {{"S", "x"}}, "err", missing("t_text", "s")},
        {"t_text",
         {{"s", 5}},
         "err",
         inv_msg("t_text", "s", "invalid type: integer `5`, expected a string")},
        {"t_text", Json::array(), "err",
         inv_msg("t_text", "s", "invalid type: a sequence, expected a map")},
        {"t_opt_text", Json::object(), "ok", nullptr},
        {"t_opt_text", {{"s", nullptr}}, "ok", nullptr},
        {"t_opt_text", {{"s", "dev"}}, "ok", "dev"},
        {"t_opt_text",
         {{"s", 3}},
         "err",
         inv_msg("t_opt_text", "s", "invalid type: integer `3`, expected a string")},
        {"t_flag", {{"b", true}}, "ok", true},
        {"t_flag",
         {{"b", "true"}},
         "err",
         inv_msg("t_flag", "b", "invalid type: string \"true\", expected a boolean")},
        {"t_uuid",
         {{"id", "67E55044-10B1-426F-9247-BB680E5FE0C8"}},
         "ok",
         "67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {"t_uuid",
         {{"id", "67e5504410b1426f9247bb680e5fe0c8"}},
         "ok",
         "67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {"t_uuid",
         {{"id", 12}},
         "err",
         inv_msg("t_uuid", "id", "invalid type: integer `12`, expected a UUID string")},
        {"t_uuid", Json::object(), "err", missing("t_uuid", "id")},
        {"t_u32", {{"v", 0}}, "ok", 0},
        {"t_u32", {{"v", 4294967295ull}}, "ok", 4294967295ull},
        {"t_u32",
         {{"v", -1}},
         "err",
         inv_msg("t_u32", "v", "invalid value: integer `-1`, expected u32")},
        {"t_u32",
         {{"v", 4294967296ull}},
         "err",
         inv_msg("t_u32", "v", "invalid value: integer `4294967296`, expected u32")},
        {"t_u32",
         {{"v", 1.5}},
         "err",
         inv_msg("t_u32", "v", "invalid type: floating point `1.5`, expected u32")},
        {"t_float", {{"v", 0.5}}, "ok", 0.5},
        {"t_float", {{"v", 2}}, "ok", 2.0},
        {"t_float",
         {{"v", "1"}},
         "err",
         inv_msg("t_float", "v", "invalid type: string \"1\", expected f32")},
        {"t_opt_number", Json::object(), "ok", nullptr},
        {"t_opt_number", {{"v", nullptr}}, "ok", nullptr},
        {"t_opt_number", {{"v", -3.25}}, "ok", -3.25},
        {"t_opt_number",
         {{"v", false}},
         "err",
         inv_msg("t_opt_number", "v", "invalid type: boolean `false`, expected f64")},
        {"t_channel", {{"ch", "__CHANNEL__:42"}}, "ok", 42},
        {"t_channel",
         {{"ch", "__CHANNEL__:x"}},
         "err",
         inv_msg("t_channel", "ch",
                 "invalid value: string \"__CHANNEL__:x\", expected an IPC channel reference")},
        {"t_channel",
         {{"ch", 1}},
         "err",
         inv_msg("t_channel", "ch",
                 "invalid type: integer `1`, expected an IPC channel reference")},
        {"t_named", {{"mode", {{"name", "grid"}, {"other", 1}}}}, "ok", "grid"},
        {"t_named",
         {{"mode", Json::object()}},
         "err",
         inv_msg("t_named", "mode", "missing field `name`")},
        {"t_named",
         {{"mode", "grid"}},
         "err",
         inv_msg("t_named", "mode", "invalid type: string \"grid\", expected struct Mode")},
        {"t_named", Json::object(), "err", missing("t_named", "mode")},
    };
    for (const auto& c : cases) {
        // Reset for each case, so the check below sees the runs of this call alone.
        g_bodies = 0;
        auto a = call(c.cmd, c.payload);
        ASSERT_TRUE(a) << c.cmd << " " << c.payload.dump();
        EXPECT_EQ(a->kind, c.kind) << c.cmd << " " << c.payload.dump() << " -> " << a->value.dump();
        EXPECT_EQ(a->value, c.expected) << c.cmd << " " << c.payload.dump();
        // An accepted payload must run the body exactly once, and a refused one must not reach it.
        EXPECT_EQ(g_bodies.load(), std::string(c.kind) == "ok" ? 1 : 0)
            << c.cmd << " " << c.payload.dump();
    }
}

TEST_F(RouterFixture, BadUuidTextIsAnArgumentErrorWithTheParserMessage) {
    auto a = call("t_uuid", Json{{"id", "not-a-uuid"}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, "err");
    // The expected text is taken from the parser itself, so this test fixes only the "UUID parsing
    // failed: " prefix and the wrapping, and survives a change in the parser's wording.
    auto parsed = tavro::Uuid::parse("not-a-uuid");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(a->value, inv_msg("t_uuid", "id", "UUID parsing failed: " + parsed.error().message));
    EXPECT_EQ(g_bodies.load(), 0);
}

TEST_F(RouterFixture, ContextArgumentsAndFirstBadArgumentStops) {
    auto a = call("t_state", Json::object());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->value, 7);
    // The state is read before the flag, so its error wins even when the flag is bad too.
    a = call("t_state_missing", Json{{"b", "x"}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, "err");
    EXPECT_EQ(a->value,
              "state not managed for field `pending` on command `t_state_missing`. You must call "
              "`.manage()` before "
              "using this command");
    // The label comes back unchanged, including its dash and underscores.
    a = call("t_window", Json::object(), "panel-a__1");
    EXPECT_EQ(a->value, "panel-a__1");
    a = call("t_window", Json::object(), "");
    EXPECT_EQ(a->kind, "err");
    EXPECT_EQ(a->value, "command t_window was not called from a webview window");
    // Arguments are read in order: the first bad one is reported.
    g_bodies = 0;
    // Here a is missing and b has the wrong type, yet only a is named. The next call supplies a
    // valid a, and then the error of b appears.
    a = call("t_two", Json{{"b", 1}});
    EXPECT_EQ(a->value, missing("t_two", "a"));
    a = call("t_two", Json{{"a", "x"}, {"b", 1}});
    EXPECT_EQ(a->value, inv_msg("t_two", "b", "invalid type: integer `1`, expected a boolean"));
    EXPECT_EQ(g_bodies.load(), 0);
}

TEST_F(RouterFixture, RawBytesPayloadFailsEveryKeyedArgumentButNotArgumentlessRows) {
    // Pairs of command and key, one for each keyed argument kind in the table. A new keyed kind
    // needs a pair here to be covered.
    const char* keyed[][2] = {{"t_text", "s"},       {"t_opt_text", "s"}, {"t_flag", "b"},
                              {"t_uuid", "id"},      {"t_u32", "v"},      {"t_float", "v"},
                              {"t_opt_number", "v"}, {"t_channel", "ch"}, {"t_named", "mode"}};
    for (const auto& [cmd, key] : keyed) {
        auto a = call(cmd, Bytes{1, 2, 3});
        ASSERT_TRUE(a) << cmd;
        EXPECT_EQ(a->kind, "err") << cmd;
        EXPECT_EQ(a->value, inv_msg(cmd, key,
                                    std::string("command ") + cmd + " expected a value for key " +
                                        key + " but the IPC call used a bytes payload"));
    }
    EXPECT_EQ(g_bodies.load(), 0);
    // A row without arguments never looks at the payload, so raw bytes do not make it fail.
    auto a = call("t_null", Bytes{9});
    EXPECT_EQ(a->kind, "ok");
    EXPECT_TRUE(a->value.is_null());
    // State comes from the app and not from the payload, so this row also works with a bytes
    // payload.
    EXPECT_EQ(call("t_state", Bytes{})->value, 7);
}

TEST_F(RouterFixture, AnswerForms) {
    auto a = call("t_null", Json::object());
    EXPECT_EQ(a->kind, "ok");
    EXPECT_TRUE(a->value.is_null());
    a = call("t_bytes", Json::object());
    EXPECT_EQ(a->kind, "bytes");
    EXPECT_EQ(a->bytes, (Bytes{0, 255, 7}));
    a = call("t_command_error", Json::object());
    EXPECT_EQ(a->kind, "err");
    // Compared as written text, which fixes the key names and their order as well as the values.
    EXPECT_EQ(a->value.dump(),
              R"({"code":"voice.error.internal","message":"internal: voice controller gone"})");
    a = call("t_text_error", Json::object());
    EXPECT_EQ(a->kind, "err");
    EXPECT_EQ(a->value, "unsupported");
    a = call("t_unwritable", Json::object());
    EXPECT_EQ(a->kind, "err");
    ASSERT_TRUE(a->value.is_string());
    // Provokes the same writer failure directly to learn its message, so the library's wording is
    // not repeated in the test.
    std::string writer;
    try {
        (void)Json("\xff\xfe").dump();
    } catch (const Json::exception& e) {
        writer = e.what();
    }
    // Shows that the direct attempt really threw. Without it, an empty expected text could hide
    // that nothing was provoked.
    EXPECT_FALSE(writer.empty());
    EXPECT_EQ(a->value, writer);
}

TEST_F(RouterFixture, TaskRowsReadArgumentsInTheTaskOffTheCallingThread) {
    // Built in the same form as the body of t_task builds it, so the two strings can be compared
    // directly.
    std::string here = std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    auto a = call("t_task", Json{{"s", "!"}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, "ok");
    std::string v = a->value.get<std::string>();
    EXPECT_EQ(v.back(), '!');
    // Drops the trailing "!" so that only the thread part is compared.
    EXPECT_NE(v.substr(0, v.size() - 1), here);
    a = call("t_task", Json{{"s", 1}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->value, inv_msg("t_task", "s", "invalid type: integer `1`, expected a string"));
}

TEST_F(RouterFixture, TaskRowsAwaitCoroutineBodiesAndAnswerOnceInEveryForm) {
    // The hook is shared by the whole process. It is replaced by a silent one for the panicking
    // row and put back at the end.
    auto previous = tavro::take_panic_hook();
    tavro::set_panic_hook([](const tavro::PanicInfo&) {});
    // The resolver's own failure when an invocation is dropped unanswered.
    std::string dropped;
    {
        auto slot = std::make_shared<std::optional<Json>>();
        {
            // Destroyed at the end of its scope without having been answered, which makes the
            // resolver answer by itself. The text it gives is what the throwing and panicking rows
            // are expected to answer.
            tavro::desktop::Resolver r([slot](auto a) { *slot = std::move(a.value); });
        }
        ASSERT_TRUE(slot->has_value());
        dropped = (*slot)->get<std::string>();
    }
    // The bodies field is the expected counter value: 1 for bodies that count after their wait, 0
    // where the argument is refused or the body does not count.
    struct Case {
        const char* cmd;
        Json payload;
        const char* kind;
        Json value;
        Bytes bytes;
        int bodies;
    } cases[] = {
        {"t_co_null", Json::object(), "ok", nullptr, {}, 1},
        {"t_co_value", {{"s", "x"}}, "ok", "x!", {}, 1},
        {"t_co_value",
         {{"s", 2}},
         "err",
         inv_msg("t_co_value", "s", "invalid type: integer `2`, expected a string"),
         {},
         0},
        {"t_co_optional", Json::object(), "ok", nullptr, {}, 1},
        {"t_co_optional", {{"v", 1.5}}, "ok", 1.5, {}, 1},
        {"t_co_bytes", Json::object(), "bytes", nullptr, {3, 2, 1}, 0},
        {"t_co_command_error",
         Json::object(),
         "err",
         {{"code", "voice.error.internal"}, {"message", "internal: gone"}},
         {},
         0},
        {"t_co_text_error", Json::object(), "err", "unsupported", {}, 0},
        {"t_co_throws", Json::object(), "err", dropped, {}, 0},
        {"t_co_panics", Json::object(), "err", dropped, {}, 0},
        {"t_task_throws", Json::object(), "err", dropped, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.payload.dump());
        g_bodies = 0;
        // Uses start and not call, because the slot is needed afterwards to count the answers.
        auto slot = start(c.cmd, c.payload);
        ASSERT_TRUE(slot);
        auto a = wait(slot);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->kind, c.kind);
        EXPECT_EQ(a->value, c.value);
        EXPECT_EQ(a->bytes, c.bytes);
        // The counting bodies raise the counter before they return, so it is settled once their
        // answer has arrived.
        EXPECT_EQ(g_bodies.load(), c.bodies);
        // Leaves a short time for a wrong second answer to arrive before the count is taken.
        std::this_thread::sleep_for(10ms);
        EXPECT_EQ(answer_count(slot), 1u);
    }
    tavro::set_panic_hook(std::move(previous));
}

// Many task rows wait at once, more than there are runtime workers, while another runtime
// task has to keep running. The ticking task stands in for a running call until the
// call engine's own task can take its place here.
TEST_F(RouterFixture, WaitingTaskRowsHoldNoWorkerWhileAStandInForACallTicks) {
    // Twice the worker count, so blocking waits could not all begin. With 4 workers there are 8
    // rows; if each held its worker, the waiting counter would stop at 4.
    const std::size_t n = 2 * tavro::runtime::worker_count();
    auto waiting = std::make_shared<std::atomic<std::size_t>>(0);
    // A deque leaves its earlier strings in place when it grows, so a reference to a name taken
    // for a row stays valid. A vector could move them.
    std::deque<std::string> names;
    // Keeps each sender alive until its value is sent. A receive that yields no value makes the
    // row answer "gate dropped".
    std::vector<tavro::OneShotSender<int>> gates;
    for (std::size_t i = 0; i < n; ++i) {
        auto [tx, rx] = tavro::oneshot<int>();
        gates.push_back(std::move(tx));
        // Shared, so that copies of the lambda would all refer to the one receiver. Captures live
        // in the lambda object and not in the coroutine frame, so that object has to outlive the
        // suspended body.
        auto gate = std::make_shared<tavro::OneShotReceiver<int>>(std::move(rx));
        names.push_back("t_wait_" + std::to_string(i));
        rows.push_back(command(names.back(), Runs::Task,
                               [gate, waiting]() -> tavro::Task<std::expected<int, std::string>> {
                                   // Raised just before the wait, so the test can tell when every
                                   // row has got this far.
                                   ++*waiting;
                                   auto v = co_await tavro::async_recv(*gate);
                                   if (!v) co_return std::unexpected(std::string("gate dropped"));
                                   co_return *v;
                               }));
    }

    auto ticks = std::make_shared<std::atomic<int>>(0);
    tavro::TaskHandle call_stand_in =
        tavro::runtime::spawn_abortable([ticks](tavro::AbortSignal abort) -> tavro::Task<> {
            for (;;) {
                tavro::Deadline next(std::chrono::steady_clock::now() + 10ms);
                // The result is the position of the argument that became ready: 0 is the deadline
                // and leads to a tick, 1 is the abort signal and ends the task.
                if (co_await tavro::async_select(next, abort) == 1) co_return;
                ++*ticks;
            }
        });

    std::vector<std::shared_ptr<Slot>> slots;
    // Started only after all rows have been added, since appending could move the table's elements
    // while a dispatched row is still in use.
    for (const std::string& name : names) {
        slots.push_back(start(name, Json::object()));
        ASSERT_TRUE(slots.back()) << name;
    }
    auto until = std::chrono::steady_clock::now() + 5s;
    while (waiting->load() < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    // Stops the test here when some rows never started, because the stall check below means
    // nothing unless all of them are waiting.
    ASSERT_EQ(waiting->load(), n) << "not every row got to its wait";

    // Every row is waiting now; the stand-in must still get runtime time.
    const int before = ticks->load();
    until = std::chrono::steady_clock::now() + 5s;
    // Five ticks at about 10 ms each take some 50 ms, so the 5 s limit leaves room for a loaded
    // machine.
    while (ticks->load() < before + 5 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_GE(ticks->load(), before + 5) << "the stand-in stalled while the rows waited";
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(answer_count(slots[i]), 0u) << "row " << i << " answered before its gate";

    // Each row gets its own value, such as 0, 3 and 6 for the first three, so answers delivered to
    // the wrong invocation would be noticed.
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(gates[i].send(static_cast<int>(i) * 3));
    for (std::size_t i = 0; i < n; ++i) {
        auto a = wait(slots[i]);
        ASSERT_TRUE(a) << "row " << i << " never answered";
        EXPECT_EQ(a->kind, "ok") << "row " << i;
        EXPECT_EQ(a->value, static_cast<int>(i) * 3) << "row " << i;
    }
    call_stand_in.abort();
    until = std::chrono::steady_clock::now() + 5s;
    // The abort is only a request that the task sees at its next select, so its end has to be
    // awaited.
    while (!call_stand_in.is_finished() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(call_stand_in.is_finished());
}

// A main row answers before dispatch returns, so a body that awaits cannot be one.
TEST(RouterTable, CoroutineBodyInAMainRowIsAConstructionFault) {
    // This style runs the test binary again for the child instead of continuing from a plain fork,
    // which matters in a process that may already have runtime threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The fault is raised when the row is built, before any dispatch: the child has to exit with
    // 101 and print the given text to stderr.
    EXPECT_EXIT((void)command("t_main_co", Runs::Main, []() -> tavro::Task<> { co_return; }),
                testing::ExitedWithCode(101), "a coroutine command body needs a task row");
}

// The names differ from t_null by case, a trailing space, a missing letter or an extra one, so
// trimming, case folding and prefix matching would all be caught.
TEST_F(RouterFixture, OnlyExactNamesMatch) {
    for (const char* name : {"T_null", "t_null ", "t_nul", "t_nullx", ""}) {
        // Starts as true, so the check below passes only if the dispatch result was really written
        // to it.
        bool matched = true;
        EXPECT_FALSE(call(name, Json::object(), "main", &matched)) << name;
        EXPECT_FALSE(matched) << name;
    }
    EXPECT_EQ(g_bodies.load(), 0);
}

}  // namespace
