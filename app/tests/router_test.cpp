// The router's argument kinds and answer forms, over test-only rows.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <platform/desktop/testing/fake.hpp>

#include "tavro/command_error.hpp"
#include "tavro/router.hpp"

using tavro::command;
using tavro::CommandError;
using tavro::CommandSpec;
using tavro::Runs;
using tavro::platform::desktop::Bytes;
using tavro::platform::desktop::Json;
namespace arg = tavro::arg;

namespace {

struct Managed {
    int n = 7;
};
struct NeverManaged {};

struct Mode {
    std::string name;
};
std::expected<Mode, std::string> read_mode(const Json& j) {
    if (!j.is_object())
        return std::unexpected("invalid type: " + tavro::platform::desktop::Args::describe(j) +
                               ", expected struct Mode");
    auto it = j.find("name");
    if (it == j.end()) return std::unexpected(std::string("missing field `name`"));
    if (!it->is_string())
        return std::unexpected("invalid type: " + tavro::platform::desktop::Args::describe(*it) +
                               ", expected a string");
    return Mode{it->get<std::string>()};
}

struct Answer {
    std::string kind;  // "ok", "bytes", "err"
    Json value;
    Bytes bytes;
};

// Records every body run, so a test sees that argument errors stop before the body.
std::atomic<int> g_bodies{0};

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
        [](tavro::platform::desktop::Channel c) {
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
    t.push_back(command(
        "t_state_missing", Runs::Main, [](std::shared_ptr<NeverManaged>, bool) { ++g_bodies; },
        arg::State<NeverManaged>{"pending"}, arg::Flag{"b"}));
    t.push_back(command(
        "t_window", Runs::Main,
        [](tavro::platform::desktop::Window w) {
            ++g_bodies;
            return w.label();
        },
        arg::Window{}));
    t.push_back(command(
        "t_two", Runs::Main, [](std::string, bool) { ++g_bodies; }, arg::Text{"a"},
        arg::Flag{"b"}));
    t.push_back(command("t_null", Runs::Main, [] { ++g_bodies; }));
    t.push_back(command("t_bytes", Runs::Main, [] { return Bytes{0, 255, 7}; }));
    t.push_back(command("t_command_error", Runs::Main, []() -> std::expected<void, CommandError> {
        return std::unexpected(
            CommandError{"voice.error.internal", "internal: voice controller gone"});
    }));
    t.push_back(command("t_text_error", Runs::Main, []() -> std::expected<int, std::string> {
        return std::unexpected(std::string("unsupported"));
    }));
    t.push_back(command("t_unwritable", Runs::Main, [] { return std::string("\xff\xfe"); }));
    t.push_back(command(
        "t_task", Runs::Task,
        [](std::string s) {
            return std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + s;
        },
        arg::Text{"s"}));
    return t;
}

struct RouterFixture : ::testing::Test {
    tavro::platform::desktop::FakeDesktop fake;
    std::vector<CommandSpec> rows = test_rows();
    void SetUp() override {
        tavro::platform::desktop::Builder b;
        b.manage(std::make_shared<Managed>());
        tavro::platform::desktop::Context ctx;
        ctx.identifier = "com.tavro.router-test";
        ASSERT_TRUE(fake.build(b, std::move(ctx)).has_value());
        g_bodies = 0;
    }
    // Dispatches one invocation from a caller (a window label, or "" for none); waits for its
    // answer.
    std::optional<Answer> call(const std::string& name, tavro::platform::desktop::Payload payload,
                               std::string window = "main", bool* matched = nullptr) {
        auto slot = std::make_shared<std::pair<std::mutex, std::optional<Answer>>>();
        tavro::platform::desktop::Invoke inv;
        inv.command = name;
        inv.payload = std::move(payload);
        inv.webview = {fake.app, window, window.empty() ? "probe" : window};
        inv.resolver = tavro::platform::desktop::Resolver(
            [slot](tavro::platform::desktop::Resolver::Answer a) {
                Answer out;
                using K = tavro::platform::desktop::Resolver::Answer::Kind;
                out.kind = a.kind == K::Value ? "ok" : a.kind == K::Bytes ? "bytes" : "err";
                out.value = std::move(a.value);
                out.bytes = std::move(a.bytes);
                std::lock_guard lock(slot->first);
                slot->second = std::move(out);
            });
        bool found = tavro::dispatch(rows, inv);
        if (matched) *matched = found;
        if (!found) return std::nullopt;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard lock(slot->first);
                if (slot->second) return slot->second;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::nullopt;
    }
};

std::string inv_msg(const char* cmd, const char* key, const std::string& why) {
    return std::string("invalid args `") + key + "` for command `" + cmd + "`: " + why;
}
std::string missing(const char* cmd, const char* key) {
    return inv_msg(cmd, key, std::string("command ") + cmd + " missing required key " + key);
}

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
        g_bodies = 0;
        auto a = call(c.cmd, c.payload);
        ASSERT_TRUE(a) << c.cmd << " " << c.payload.dump();
        EXPECT_EQ(a->kind, c.kind) << c.cmd << " " << c.payload.dump() << " -> " << a->value.dump();
        EXPECT_EQ(a->value, c.expected) << c.cmd << " " << c.payload.dump();
        EXPECT_EQ(g_bodies.load(), std::string(c.kind) == "ok" ? 1 : 0)
            << c.cmd << " " << c.payload.dump();
    }
}

TEST_F(RouterFixture, BadUuidTextIsAnArgumentErrorWithTheParserMessage) {
    auto a = call("t_uuid", Json{{"id", "not-a-uuid"}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, "err");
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
    a = call("t_window", Json::object(), "panel-a__1");
    EXPECT_EQ(a->value, "panel-a__1");
    a = call("t_window", Json::object(), "");
    EXPECT_EQ(a->kind, "err");
    EXPECT_EQ(a->value, "command t_window was not called from a webview window");
    // Arguments are read in order: the first bad one is reported.
    g_bodies = 0;
    a = call("t_two", Json{{"b", 1}});
    EXPECT_EQ(a->value, missing("t_two", "a"));
    a = call("t_two", Json{{"a", "x"}, {"b", 1}});
    EXPECT_EQ(a->value, inv_msg("t_two", "b", "invalid type: integer `1`, expected a boolean"));
    EXPECT_EQ(g_bodies.load(), 0);
}

TEST_F(RouterFixture, RawBytesPayloadFailsEveryKeyedArgumentButNotArgumentlessRows) {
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
    auto a = call("t_null", Bytes{9});
    EXPECT_EQ(a->kind, "ok");
    EXPECT_TRUE(a->value.is_null());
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
    EXPECT_EQ(a->value.dump(),
              R"({"code":"voice.error.internal","message":"internal: voice controller gone"})");
    a = call("t_text_error", Json::object());
    EXPECT_EQ(a->kind, "err");
    EXPECT_EQ(a->value, "unsupported");
    a = call("t_unwritable", Json::object());
    EXPECT_EQ(a->kind, "err");
    ASSERT_TRUE(a->value.is_string());
    std::string writer;
    try {
        (void)Json("\xff\xfe").dump();
    } catch (const Json::exception& e) {
        writer = e.what();
    }
    EXPECT_FALSE(writer.empty());
    EXPECT_EQ(a->value, writer);
}

TEST_F(RouterFixture, TaskRowsReadArgumentsInTheTaskOffTheCallingThread) {
    std::string here = std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    auto a = call("t_task", Json{{"s", "!"}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, "ok");
    std::string v = a->value.get<std::string>();
    EXPECT_EQ(v.back(), '!');
    EXPECT_NE(v.substr(0, v.size() - 1), here);
    a = call("t_task", Json{{"s", 1}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->value, inv_msg("t_task", "s", "invalid type: integer `1`, expected a string"));
}

TEST_F(RouterFixture, OnlyExactNamesMatch) {
    for (const char* name : {"T_null", "t_null ", "t_nul", "t_nullx", ""}) {
        bool matched = true;
        EXPECT_FALSE(call(name, Json::object(), "main", &matched)) << name;
        EXPECT_FALSE(matched) << name;
    }
    EXPECT_EQ(g_bodies.load(), 0);
}

}  // namespace
