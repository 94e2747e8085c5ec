// Framework core over the headless backend: argument kinds, routing, events,
// access checks, window lifecycle.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/json.hpp"
#include "base/testing/program_setup.hpp"
#include "desktop/navigation.hpp"
#include "desktop/plugins.hpp"
#include "desktop/testing/fake.hpp"

using namespace tavro::desktop;

namespace {

// One private home for the process, set before GLib first reads the base directories.
const std::filesystem::path& test_home() {
    // A function-local static, so the lambda runs once and later calls return the same directory.
    static const std::filesystem::path h = [] {
        std::string tmpl = "/tmp/tavro-desktop-unit-XXXXXX";
        // mkdtemp replaces the X characters inside the string's own buffer, so the template must
        // be a modifiable string and not a literal.
        std::filesystem::path p = mkdtemp(tmpl.data());
        // The XDG variables are set as well as HOME, because they take precedence over it where
        // the environment already has them. Without that, the registration test could touch the
        // real mimeapps.list of whoever runs it.
        setenv("HOME", p.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (p / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (p / "data").c_str(), 1);
        return p;
    }();
    return h;
}
// test_home is called here for its effect on the environment; the returned path is not needed.
const tavro::testing::ProgramSetup g_setup(__FILE__, [] { test_home(); });

// Reads in binary so that texts can be compared byte for byte. A file that cannot be opened gives
// an empty string, the same as an empty file, so callers that need to tell them apart check for
// existence first.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Returned by value, so a test can add an access check, an icon or another window to its copy
// before handing it to Harness. The window starts hidden, and the deep-link settings name the
// single scheme tavro.
Context base_context() {
    Context c;
    c.product_name = "Test";
    c.version = "1.0.0";
    c.identifier = "org.example.test";
    WindowSettings w;
    w.label = "main";
    w.visible = false;
    c.windows.push_back(w);
    c.plugin_settings = Json{{"deep-link", {{"desktop", {{"schemes", {"tavro"}}}}}}};
    return c;
}

// An application with the deep-link and opener plug-ins and a small handler of its own commands.
// The callbacks capture `this`, so a Harness must stay where it was constructed. `seen` and
// `window_events` record, in order, what reached the application.
struct Harness {
    FakeDesktop fake;
    std::vector<std::string> seen;  // commands that reached the handler
    std::vector<std::pair<std::string, WindowEventKind>> window_events;

    explicit Harness(Context ctx = base_context(), std::vector<std::string> args = {"prog"}) {
        Builder b;
        b.args(std::move(args));
        b.plugin(deep_link::init());
        b.plugin(opener::init(true));
        // Returning true means the command was taken, false that it is unknown. The name is
        // recorded before that is decided, so `seen` also holds unknown commands, which the size
        // test relies on.
        b.invoke_handler([this](Invoke& inv) {
            seen.push_back(inv.command);
            if (inv.command == "echo") {
                // std::get throws if the payload is bytes, so echo has to be called with JSON.
                inv.resolver.resolve(std::get<Json>(inv.payload));
                return true;
            }
            // Reads one argument of each kind in the fixed order t, o, n, f, x and answers with
            // the first fault. The comma in the return statements rejects and then returns true,
            // since a refused command still counts as taken.
            if (inv.command == "args") {
                auto t = inv.text("t");
                if (!t) return inv.resolver.reject(t.error()), true;
                auto o = inv.optional_text("o");
                if (!o) return inv.resolver.reject(o.error()), true;
                auto n = inv.u32("n");
                if (!n) return inv.resolver.reject(n.error()), true;
                auto f = inv.flag("f");
                if (!f) return inv.resolver.reject(f.error()), true;
                auto x = inv.optional_number("x");
                if (!x) return inv.resolver.reject(x.error()), true;
                // The substitutes "-" and -1 make an absent optional value visible in the answer.
                inv.resolver.resolve(Json{{"t", *t},
                                          {"o", o->value_or("-")},
                                          {"n", *n},
                                          {"f", *f},
                                          {"x", x->value_or(-1)}});
                return true;
            }
            if (inv.command == "stream") {
                // The two sends go out before the call is answered, one as JSON and one as bytes,
                // and land in different records of the fake.
                auto ch = inv.channel("frames");
                if (!ch) return inv.resolver.reject(ch.error()), true;
                (void)ch->send(Json{{"frame", 1}});
                (void)ch->send_bytes(Bytes{7, 8});
                inv.resolver.resolve(nullptr);
                return true;
            }
            if (inv.command == "bytes") {
                // Reversing a copy shows that the bytes really passed through the handler and were
                // not just handed back.
                if (auto* b = std::get_if<Bytes>(&inv.payload)) {
                    Bytes r = *b;
                    std::reverse(r.begin(), r.end());
                    inv.resolver.resolve_bytes(r);
                } else {
                    inv.resolver.reject("expected bytes");
                }
                return true;
            }
            return false;
        });
        b.on_window_event([this](Window& w, const WindowEvent& e) {
            window_events.emplace_back(w.label(), e.kind);
        });
        // Build first, then start. Tests that need a different context or command line pass it to
        // the constructor, since nothing can be added once the application runs.
        EXPECT_TRUE(fake.build(b, std::move(ctx)).has_value());
        fake.start();
    }
};

}  // namespace

TEST(FakeApp, StartCreatesConfiguredWindowsHiddenWithPageUrl) {
    Harness h;
    // Fatal, because the lines below index the record of main. The settings name no page, so the
    // URL is that of the application's index page.
    ASSERT_TRUE(h.fake.shared->windows.contains("main"));
    EXPECT_EQ(h.fake.shared->windows["main"].url, "tavro://app/index.html");
    EXPECT_FALSE(h.fake.shared->windows["main"].visible);
}

TEST(FakeApp, AnswersValueErrorAndBytes) {
    Harness h;
    Json a = h.fake.invoke("main", "echo", Json{{"k", 1}});
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["value"], (Json{{"k", 1}}));

    // Command names are case-sensitive: the handler sees Echo, matches nothing and returns false,
    // which becomes the "not found" answer.
    Json nf = h.fake.invoke("main", "Echo");
    EXPECT_EQ(nf["ok"], false);
    EXPECT_EQ(nf["error"], "Command Echo not found");

    // 250 is above 127 and is not valid UTF-8 by itself, so bytes treated as text or as signed
    // numbers on the way would come back changed.
    Json b = h.fake.invoke("main", "bytes", Bytes{1, 2, 250});
    EXPECT_EQ(b["ok"], true);
    EXPECT_EQ(b["bytes"], "+gIB");  // base64 of {250, 2, 1}
}

// The table gives a row at most one fault, since the handler stops at the first. Keys the command
// does not ask for, like `extra`, are ignored. For u32, 4294967295 passes; 4294967296 and -1 are
// integers out of range and so an "invalid value", while 1.5 is an "invalid type".
TEST(FakeApp, ArgumentKindsAndFrameworkMessages) {
    Harness h;
    struct Case {
        Json payload;
        std::string expect;  // "" = success
    } cases[] = {
        {Json{{"t", "a"}, {"n", 4294967295u}, {"f", true}, {"extra", 1}}, ""},
        {Json{{"t", ""}, {"o", nullptr}, {"n", 0}, {"f", false}, {"x", 1.5}}, ""},
        {Json{{"n", 1}, {"f", true}},
         "invalid args `t` for command `args`: command args missing required key t"},
        {Json{{"t", 5}, {"n", 1}, {"f", true}},
         "invalid args `t` for command `args`: invalid type: integer `5`, expected a string"},
        {Json{{"t", "a"}, {"o", 3}, {"n", 1}, {"f", true}},
         "invalid args `o` for command `args`: invalid type: integer `3`, expected a string"},
        {Json{{"t", "a"}, {"n", -1}, {"f", true}},
         "invalid args `n` for command `args`: invalid value: integer `-1`, expected u32"},
        {Json{{"t", "a"}, {"n", 4294967296ull}, {"f", true}},
         "invalid args `n` for command `args`: invalid value: integer `4294967296`, expected u32"},
        {Json{{"t", "a"}, {"n", 1.5}, {"f", true}},
         "invalid args `n` for command `args`: invalid type: floating point `1.5`, expected u32"},
        {Json{{"t", "a"}, {"n", 1}, {"f", "true"}},
         "invalid args `f` for command `args`: invalid type: string \"true\", expected a boolean"},
        {Json{{"t", "a"}, {"n", 1}, {"f", true}, {"x", "1"}},
         "invalid args `x` for command `args`: invalid type: string \"1\", expected f64"},
    };
    for (const auto& c : cases) {
        Json a = h.fake.invoke("main", "args", c.payload);
        if (c.expect.empty()) {
            EXPECT_EQ(a["ok"], true) << c.payload.dump() << " " << a.dump();
        } else {
            EXPECT_EQ(a["ok"], false) << c.payload.dump();
            EXPECT_EQ(a["error"], c.expect) << c.payload.dump();
        }
    }
    // `o` is absent and `x` is null. Both count as not given, so the answer holds the substitutes
    // "-" and -1.
    Json first =
        h.fake.invoke("main", "args", Json{{"t", "a"}, {"n", 1}, {"f", true}, {"x", nullptr}});
    EXPECT_EQ(first["value"], (Json{{"t", "a"}, {"o", "-"}, {"n", 1}, {"f", true}, {"x", -1}}));
    // A bytes payload has no keys, so the first one asked for, t, is reported, with a reason that
    // differs from that of a missing key.
    Json raw = h.fake.invoke("main", "args", Bytes{1});
    EXPECT_EQ(
        raw["error"],
        "invalid args `t` for command `args`: command args expected a value for key t but the IPC "
        "call used a bytes payload");
}

// The access check sees a plug-in command before the plug-in does. `checked` is captured by
// reference, so it must outlive the application and is declared before the Harness.
TEST(FakeApp, PluginCallsPassTheAccessCheckFirst) {
    Context ctx = base_context();
    std::vector<std::string> checked;
    // A granted request returns a JSON scope for the plug-in; a refused one returns the text that
    // becomes the page's error.
    ctx.check_access = [&](const AccessRequest& r) -> std::expected<Json, std::string> {
        checked.emplace_back(r.command);
        if (r.command == "plugin:deep-link|get_current" && r.window_label == "main" &&
            r.local_origin) {
            return Json::object();
        }
        return std::unexpected("Command " + std::string(r.command) + " not allowed by ACL");
    };
    // The link on the command line is what get_current returns, which proves that the permitted
    // call really reached the plug-in.
    Harness h(ctx, {"prog", "tavro://room/lobby"});
    Json ok = h.fake.invoke("main", "plugin:deep-link|get_current");
    EXPECT_EQ(ok["value"], Json::array({"tavro://room/lobby"}));
    Json refused = h.fake.invoke("main", "plugin:opener|open_path", Json{{"path", "/"}});
    EXPECT_EQ(refused["error"], "Command plugin:opener|open_path not allowed by ACL");
    // One check for each of the two calls, the refused one included.
    EXPECT_EQ(checked.size(), 2u);
    EXPECT_TRUE(h.seen.empty()) << "plug-in commands never reach the application's handler";
}

TEST(FakeApp, OpenerOpensOnlyUrlsOfItsScope) {
    Json scope{{"allow", {{{"url", "mailto:*"}}, {{"url", "https://*"}}}}, {"deny", Json::array()}};
    EXPECT_TRUE(opener::url_allowed(scope, "https://example.org/a"));
    EXPECT_TRUE(opener::url_allowed(scope, "mailto:x@y"));
    EXPECT_FALSE(opener::url_allowed(scope, "file:///etc/passwd"));
    EXPECT_FALSE(opener::url_allowed(scope, "HTTPS://example.org"));
    Context ctx = base_context();
    // Access to the command is granted here with the scope attached. The refusal below therefore
    // comes from the opener itself, as its different wording shows.
    ctx.check_access = [&](const AccessRequest&) -> std::expected<Json, std::string> {
        return scope;
    };
    Harness h(ctx);
    Json a = h.fake.invoke("main", "plugin:opener|open_url", Json{{"url", "file:///etc/passwd"}});
    EXPECT_EQ(a["error"], "Not allowed to open url file:///etc/passwd");
}

// The opener's and the deep-link plug-in's argument checks come before anything is
// opened; names they do not serve are not found.
TEST(FakeApp, OpenerAndDeepLinkCheckTheirArgumentsFirst) {
    // This context has no access check, so the calls reach the plug-ins, but it also gives the
    // opener no allowed URLs. That is why a well-formed https address is refused in the table.
    Harness h;
    struct Case {
        const char* command;
        Json args;
        std::string error;
    } cases[] = {
        {"plugin:opener|open_url", Json::object(),
         "invalid args `url` for command `plugin:opener|open_url`: command plugin:opener|open_url "
         "missing required key url"},
        {"plugin:opener|open_url",
         {{"url", 5}},
         "invalid args `url` for command `plugin:opener|open_url`: invalid type: integer `5`, "
         "expected a string"},
        {"plugin:opener|open_url",
         {{"url", "https://example.org/"}},
         "Not allowed to open url https://example.org/"},
        {"plugin:opener|reveal_item_in_dir", {{"path", "relative/x"}}, "the path must be absolute"},
        {"plugin:opener|reveal_item_in_dir",
         {{"path", true}},
         "invalid args `path` for command `plugin:opener|reveal_item_in_dir`: invalid type: "
         "boolean `true`, expected a string"},
        {"plugin:opener|open", Json::object(), "Command plugin:opener|open not found"},
        {"plugin:deep-link|get_currents", Json::object(),
         "Command plugin:deep-link|get_currents not found"},
    };
    // Every row ends in an error, so running this test opens nothing on the machine. Keep it so
    // when adding rows.
    for (const auto& c : cases) {
        Json a = h.fake.invoke("main", c.command, c.args);
        EXPECT_EQ(a["error"], c.error) << c.command << " " << c.args.dump();
    }
}

// A star matches any run of characters, also an empty one and one with a slash. The pattern must
// cover the whole text: "*a*b" fits "xxaxxb" as xx, a, xx, b, but in "xxaxxbx" the last x is left
// over.
TEST(FakeApp, GlobMatchesWholeLabels) {
    struct {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {{"main", "main", true},
                 {"main", "Main", false},
                 {"main", "main2", false},
                 {"panel-*", "panel-", true},
                 {"panel-*", "panel-a/b", true},
                 {"panel-*", "xpanel-a", false},
                 {"*a*b", "xxaxxb", true},
                 {"*a*b", "xxaxxbx", false},
                 {"", "", true},
                 {"*", "", true}};
    for (const auto& c : cases)
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

// Sends one broadcast and two events aimed at a window, then checks who got them. A page receives
// an event if it listens to that name and is addressed; the application's own listener gets the
// broadcast but not the one aimed at panel-a__1.
TEST(FakeApp, EventsReachOnlyListeningPagesAndAppListeners) {
    Harness h;
    WindowSettings p;
    p.label = "panel-a__1";
    ASSERT_TRUE(h.fake.app.create_window(p).has_value());
    std::vector<Json> app_side;
    h.fake.app.listen("e", [&](const Json& j) { app_side.push_back(j); });
    // main listens to "e" alone and the panel to nothing, so the second and third emit below each
    // reach a window that does not listen for them.
    EXPECT_EQ(h.fake.invoke("main", "plugin:event|listen", Json{{"event", "e"}})["ok"], true);
    ASSERT_TRUE(h.fake.app.emit("e", Json{{"n", 1}}).has_value());
    ASSERT_TRUE(h.fake.app.emit_to("panel-a__1", "e", 2).has_value());
    ASSERT_TRUE(h.fake.app.emit_to("main", "other", 3).has_value());
    // Turns the loop so that queued deliveries arrive before the records are read.
    h.fake.drain();
    EXPECT_EQ(h.fake.events("main", "e"), (std::vector<Json>{Json{{"n", 1}}}));
    EXPECT_TRUE(h.fake.events("panel-a__1", "e").empty());
    EXPECT_TRUE(h.fake.events("main", "other").empty());
    EXPECT_EQ(app_side, (std::vector<Json>{Json{{"n", 1}}}));
    EXPECT_EQ(h.fake.invoke("main", "plugin:event|unlisten", Json{{"event", "e"}})["ok"], true);
    (void)h.fake.app.emit("e", 4);
    h.fake.drain();
    // The record keeps earlier events, so it still holds the first one; a count of 2 would mean
    // that the emit after unlisten was delivered.
    EXPECT_EQ(h.fake.events("main", "e").size(), 1u);
}

// Covers two ways of ending a window: a close request, which first tells the handlers, and
// destroy, which is queued. The loop ends when the last window is gone.
TEST(FakeApp, CloseRequestRunsHandlersThenDestroysAndLastWindowEndsLoop) {
    Harness h;
    WindowSettings p;
    p.label = "panel-a__1";
    ASSERT_TRUE(h.fake.app.create_window(p).has_value());
    EXPECT_FALSE(h.fake.app.create_window(p).has_value()) << "labels are unique";
    h.fake.request_close("panel-a__1");
    // Guards the two index accesses that follow.
    ASSERT_GE(h.window_events.size(), 2u);
    EXPECT_EQ(h.window_events[0],
              std::make_pair(std::string("panel-a__1"), WindowEventKind::CloseRequested));
    EXPECT_EQ(h.window_events[1],
              std::make_pair(std::string("panel-a__1"), WindowEventKind::Destroyed));
    EXPECT_FALSE(h.fake.app.get_window("panel-a__1"));
    // main is still there, so no quit has been asked for.
    EXPECT_FALSE(h.fake.shared->quit_code);
    // destroy() is queued: it happens only when the loop turns.
    ASSERT_TRUE(h.fake.app.get_window("main")->destroy().has_value());
    EXPECT_TRUE(h.fake.app.get_window("main"));
    h.fake.drain();
    EXPECT_FALSE(h.fake.app.get_window("main"));
    // The exit code was empty before; now it is set to 0, so closing the last window ends the loop
    // as a success.
    EXPECT_EQ(h.fake.shared->quit_code, 0);
}

// A resolver passes on the first answer and drops later ones. If it is destroyed without one, it
// answers with an error itself, so a page waiting for the call is not left without a reply.
TEST(FakeApp, ResolverAnswersOnceAndUnansweredCallsAreNotLeftHanging) {
    // Declared outside the inner blocks because the callback still writes to it while the resolver
    // is being destroyed.
    std::vector<Resolver::Answer> got;
    {
        Resolver r([&](Resolver::Answer a) { got.push_back(std::move(a)); });
        r.resolve(1);
        // Must have no effect, as the call was already answered with 1.
        r.reject("late");
        EXPECT_TRUE(r.answered());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value, 1);
    got.clear();
    {
        Resolver r([&](Resolver::Answer a) { got.push_back(std::move(a)); });
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, Resolver::Answer::Kind::Error);
}

// A link counts when it is the one argument after the program name and has the configured scheme.
// An additional argument, another scheme or text that is no URL gives null.
TEST(FakeApp, DeepLinkTakesOnlyASingleLinkOfItsScheme) {
    struct {
        std::vector<std::string> args;
        Json expect;
    } cases[] = {
        {{"prog", "tavro://room/lobby?x=1"}, Json::array({"tavro://room/lobby?x=1"})},
        {{"prog"}, nullptr},
        {{"prog", "tavro://room/lobby", "more"}, nullptr},
        {{"prog", "https://example.org/"}, nullptr},
        {{"prog", "not a url"}, nullptr},
    };
    // A Harness per row, because the link is taken from the arguments the application is built
    // with.
    for (const auto& c : cases) {
        Harness h(base_context(), c.args);
        EXPECT_EQ(h.fake.invoke("main", "plugin:deep-link|get_current")["value"], c.expect)
            << c.args.size();
    }
}

// A page message nested deeper than 128 levels, or of more values than the JSON readers
// build, is answered with an error and never built into a value (50,000 levels used to
// overflow the stack; 16 M empty objects took some 1.9 GB).
TEST(FakeApp, DeeplyNestedOrHugeMessagesAreRefusedWithAnAnswer) {
    Harness h;
    // arrays(2) is "[[]]" and objects(2) below is {"a":{"a":0}}: n levels either way, as the
    // innermost 0 is no level.
    const auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    const auto objects = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "{\"a\":";
        return s + "0" + std::string(n, '}');
    };
    // An array of n empty objects.
    const auto empties = [](std::size_t n) {
        std::string s = "[";
        for (std::size_t i = 0; i < n; ++i) s += i ? ",{}" : "{}";
        return s + "]";
    };
    const std::string deep = "JSON nested deeper than 128 levels";
    const std::string large = "JSON of more than 1048576 values";
    struct Case {
        // So 126 levels inside x make 128 and pass, while 127 make 129 and are refused.
        std::string payload;  // the message and its payload object are two levels
        std::string error;    // empty: answered by the command
    };
    const Case cases[] = {
        {"{\"x\":" + arrays(126) + "}", ""},
        {"{\"x\":" + arrays(127) + "}", deep},
        {"{\"x\":" + objects(126) + "}", ""},
        {"{\"x\":" + objects(127) + "}", deep},
        {"{\"x\":" + arrays(50'000) + "}", deep},
        {"{\"x\":" + objects(50'000) + "}", deep},
        {"{\"x\":" + empties(1000) + "}", ""},
        {"{\"x\":" + empties(tavro::json::kMaxValues) + "}", large},
    };
    std::uint64_t id = 900;
    for (const auto& c : cases) {
        ++id;
        // Joined as text so that the test itself does not have to build the huge rows as JSON
        // values. The id comes first and can be read without parsing the payload.
        std::string message =
            "{\"id\":" + std::to_string(id) + ",\"cmd\":\"echo\",\"payload\":" + c.payload + "}";
        const auto seen_before = h.seen.size();
        // Hands raw text to the core, as a backend does with a page's message.
        core_on_page_message(*h.fake.shared->core, "main", message, true);
        h.fake.drain();
        Json answer;
        // The record grows from row to row, so the answer is picked by kind and by the row's own
        // id. The default 0 for a missing id cannot match, as the ids start at 901.
        for (const auto& m : h.fake.shared->windows["main"].delivered) {
            if (m.value("kind", "") == "answer" && m.value("id", 0ull) == id) answer = m;
        }
        ASSERT_TRUE(answer.is_object()) << id;
        if (!c.error.empty()) {
            EXPECT_EQ(answer["ok"], false) << id;
            EXPECT_EQ(answer["error"], c.error) << id;
            // Refused before the handler: had the command run first, its name would have been
            // added to `seen`.
            EXPECT_EQ(h.seen.size(), seen_before) << "the command must not run";
        } else {
            EXPECT_EQ(answer["ok"], true) << id;
            // Parsing the payload is fine here because only accepted rows get this far.
            EXPECT_EQ(answer["value"], Json::parse(c.payload)) << id;
        }
    }
    // Too deep and without a readable id: dropped, and the bridge keeps working.
    core_on_page_message(*h.fake.shared->core, "main", arrays(50'000), true);
    // An ordinary call must still be answered after the dropped message.
    EXPECT_EQ(h.fake.invoke("main", "echo", Json{{"k", 1}})["ok"], true);
}

// A page message over kMaxPageMessageBytes is answered with an error from its leading id
// and command alone; one at the limit reaches its command.
TEST(FakeApp, OversizedMessagesAreRefusedWithAnAnswer) {
    Harness h;
    // {"id":<id>,"cmd":"<cmd>","payload":{"t":"xxx..."}} of exactly `size` bytes.
    const auto message = [](std::uint64_t id, const std::string& cmd, std::size_t size) {
        // The filler makes up the difference to `size`. The size must be at least that of head and
        // tail together, or the unsigned subtraction wraps to a huge length.
        std::string head =
            "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"payload\":{\"t\":\"";
        const std::string tail = "\"}}";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    const auto answer_to = [&](std::uint64_t id) {
        Json answer;
        for (const auto& m : h.fake.shared->windows["main"].delivered) {
            if (m.value("kind", "") == "answer" && m.value("id", 0ull) == id) answer = m;
        }
        return answer;
    };
    struct Case {
        std::size_t size;
        bool refused;
    };
    // The limit itself and one byte more, so that an off-by-one in either direction shows.
    const Case cases[] = {{kMaxPageMessageBytes, false}, {kMaxPageMessageBytes + 1, true}};
    std::uint64_t id = 700;
    for (const Case& c : cases) {
        ++id;
        const auto seen_before = h.seen.size();
        // The handler does not serve "sized". At the limit the command is recorded and then
        // answered as not found, which is why that branch looks at `seen` and not at "ok".
        core_on_page_message(*h.fake.shared->core, "main", message(id, "sized", c.size), true);
        h.fake.drain();
        const Json answer = answer_to(id);
        ASSERT_TRUE(answer.is_object()) << c.size;
        if (c.refused) {
            EXPECT_EQ(answer["ok"], false);
            // The numbers are written out, 48 times 1048576 being 50331648, so a change of
            // kMaxPageMessageBytes needs a change here too.
            EXPECT_EQ(answer["error"], "message of 50331649 bytes is larger than 50331648 bytes");
            EXPECT_EQ(h.seen.size(), seen_before) << "the command must not run";
        } else {
            ASSERT_EQ(h.seen.size(), seen_before + 1) << c.size;
            EXPECT_EQ(h.seen.back(), "sized");
        }
    }
    // Without a leading id and command: dropped, and the bridge keeps working.
    std::string late = "{\"payload\":\"" + std::string(kMaxPageMessageBytes, 'x') +
                       "\",\"id\":1,\"cmd\":\"echo\"}";
    // The message above has its id and command behind an oversized payload, where they are not
    // looked for. It must neither run echo nor produce an answer.
    const auto seen_before = h.seen.size();
    core_on_page_message(*h.fake.shared->core, "main", late, true);
    h.fake.drain();
    EXPECT_EQ(h.seen.size(), seen_before);
    EXPECT_FALSE(answer_to(1).is_object());
    EXPECT_EQ(h.fake.invoke("main", "echo", Json{{"k", 1}})["ok"], true);
}

// State is keyed by its type. Managing a second int returns false and leaves the first in place,
// and asking for a type that was not managed gives a null pointer.
TEST(FakeApp, ManagedStateIsOnePerType) {
    Harness h;
    EXPECT_TRUE(h.fake.app.manage(std::make_shared<int>(3)));
    EXPECT_FALSE(h.fake.app.manage(std::make_shared<int>(4)));
    EXPECT_EQ(*h.fake.app.state<int>(), 3);
    EXPECT_EQ(h.fake.app.state<double>(), nullptr);
}

// Managing one type twice on the builder is a broken invariant of the program: a panic,
// which on the main thread ends the process with status 101.
TEST(FakeAppDeathTest, DuplicateBuilderStatePanicsWith101) {
    struct Counter {
        int n = 0;
    };
    // The statement runs in a child process, so the panic does not end the test run; exit status
    // and error output are checked from outside. The int between the two Counter entries shows
    // that the duplicate is found even when it does not directly follow the first.
    EXPECT_EXIT(
        {
            Builder b;
            b.manage(std::make_shared<Counter>());
            b.manage(std::make_shared<int>(1));
            b.manage(std::make_shared<Counter>());
        },
        ::testing::ExitedWithCode(101), "panicked at .*\n.*already being managed");
    // Distinct types are fine.
    Builder b;
    b.manage(std::make_shared<Counter>()).manage(std::make_shared<int>(1));
}

TEST(FakeApp, ChannelsCarryValuesAndBytesToTheirPage) {
    Harness h;
    // The handler turns the reference "__CHANNEL__:12" into a channel with id 12, the id expected
    // in both records below.
    EXPECT_EQ(h.fake.invoke("main", "stream", Json{{"frames", "__CHANNEL__:12"}})["ok"], true);
    std::vector<Json> got;
    // The delivered messages also contain the answer to the call, so the channel ones are filtered
    // out first.
    for (const auto& m : h.fake.shared->windows["main"].delivered) {
        if (m["kind"] == "channel") got.push_back(m);
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Json{{"kind", "channel"}, {"id", 12}, {"value", {{"frame", 1}}}}));
    // Bytes travel as bytes, not inside a JSON message.
    const auto& bytes = h.fake.shared->windows["main"].channel_bytes;
    ASSERT_EQ(bytes.size(), 1u);
    EXPECT_EQ(bytes[0].first, 12u);
    EXPECT_EQ(bytes[0].second, (Bytes{7, 8}));
    // No number, a number that does not start with a digit, a wrong prefix and a negative id. A
    // reference must be the exact prefix followed by an unsigned number.
    for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:x1", "channel:1", "__CHANNEL__:-1"}) {
        EXPECT_EQ(
            h.fake.invoke("main", "stream", Json{{"frames", bad}})["error"],
            std::string("invalid args `frames` for command `stream`: invalid value: string \"") +
                bad + "\", expected an IPC channel reference")
            << bad;
    }
    EXPECT_EQ(h.fake.invoke("main", "stream", Json{{"frames", 3}})["error"],
              "invalid args `frames` for command `stream`: invalid type: integer `3`, expected an "
              "IPC channel reference");
}

TEST(FakeApp, SetupRunsOnceAfterTheStartWindowsExist) {
    FakeDesktop fake;
    Builder b;
    b.args({"prog"});
    int runs = 0;
    bool had_main = false;
    // The result is an expected without a value, so the empty braces mean success. The counters
    // are captured by reference and read after start.
    b.setup([&](App& app) -> std::expected<void, std::string> {
        ++runs;
        had_main = app.get_window("main").has_value();
        return {};
    });
    // Building must not run the setup yet; it runs in start, when the windows from the context
    // already exist.
    ASSERT_TRUE(fake.build(b, base_context()).has_value());
    EXPECT_EQ(runs, 0) << "setup waits for the loop";
    fake.start();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(had_main);
}

// mimeapps.list changes only when our default is missing; it is replaced through a
// temporary file beside it that keeps its mode, and a linked list keeps its link.
TEST(DeepLinkRegistration, MimeappsListRewrittenOnlyWhenOurDefaultIsMissing) {
    namespace fs = std::filesystem;
    // The directory that test_home put into XDG_CONFIG_HOME, so the registration works on this
    // list.
    const fs::path config = test_home() / "config";
    const fs::path dotfiles = test_home() / "dotfiles";
    const fs::path list = config / "mimeapps.list";
    // The desktop file name is made from the name "Test" passed to register_scheme below.
    const std::string ours = "x-scheme-handler/tavro=Test-handler.desktop";
    // The mode is set with chmod, since the mode of a newly created file is cut by the umask. The
    // stream is a temporary and is closed before chmod runs.
    const auto write = [](const fs::path& p, const std::string& text, mode_t mode) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    };
    struct Case {
        const char* name;
        // Runs after both directories have been emptied and sets up the list for this row.
        std::function<void()> prepare;
        fs::path target;  // the file that holds the list
        bool rewritten;
        mode_t mode;       // of the target afterwards
        std::string kept;  // a line that must survive
    };
    const Case cases[] = {
        {"no list yet", [] {}, list, true,
         0666 &
             ~[] {
                 // The umask can be read only by setting it, so it is set to 0 and put back at
                 // once. A new file should get 0666 without those bits, for example 0644 with a
                 // umask of 022.
                 mode_t m = ::umask(0);
                 ::umask(m);
                 return m;
             }(),
         ""},
        {"other entries, group-writable",
         [&] { write(list, "# mine\n[Default Applications]\ntext/html=web.desktop\n", 0664); },
         list, true, 0664, "text/html=web.desktop"},
        {"another default for the scheme",
         [&] {
             // The scheme has a default, but it is not ours, so the list has to be rewritten. No
             // line is named as kept, as this one is to be replaced.
             write(list, "[Default Applications]\nx-scheme-handler/tavro=other.desktop\n", 0600);
         },
         list, true, 0600, ""},
        {"already ours, written in another style",
         [&] {
             // Spaces around the equals sign and extra blank lines do not matter to the meaning.
             // The check must compare the entry and not the text, and leave the file untouched.
             write(list,
                   "[Default Applications]\nx-scheme-handler/tavro = Test-handler.desktop\n\n\n",
                   0640);
         },
         list, false, 0640, "x-scheme-handler/tavro = Test-handler.desktop"},
        {"already ours first in a list",
         [&] {
             // The first entry of a list is the default, so being followed by b.desktop does not
             // call for a rewrite.
             write(
                 list,
                 "[Default Applications]\nx-scheme-handler/tavro=Test-handler.desktop;b.desktop;\n",
                 0600);
         },
         list, false, 0600, "b.desktop"},
        {"linked to a file elsewhere",
         [&] {
             // This list has no section for defaults at all; one has to be added while the
             // existing association stays.
             write(dotfiles / "mimeapps.list", "[Added Associations]\na/b=c.desktop\n", 0600);
             // A relative link is resolved from the directory that holds it, here config, and not
             // from the working directory.
             fs::create_symlink("../dotfiles/mimeapps.list", list);
         },
         dotfiles / "mimeapps.list", true, 0600, "a/b=c.desktop"},
        {"linked to a file not there yet",
         [&] { fs::create_symlink(dotfiles / "fresh.list", list); }, dotfiles / "fresh.list", true,
         0666 &
             ~[] {
                 mode_t m = ::umask(0);
                 ::umask(m);
                 return m;
             }(),
         ""},
    };
    // One object serves every row, so register_scheme must look at the file anew and not rely on
    // what it found before.
    deep_link::DeepLink links({"tavro"});
    for (const auto& c : cases) {
        // remove_all deletes a link itself and not its target, hence the separate removal of
        // dotfiles. Rows thus start from empty directories.
        fs::remove_all(config);
        fs::remove_all(dotfiles);
        fs::create_directories(config);
        fs::create_directories(dotfiles);
        c.prepare();
        // Asks about the link and not its target, so it is also true for the row whose target does
        // not exist yet.
        const bool linked = fs::is_symlink(list);
        const fs::path link_text = linked ? fs::read_symlink(list) : fs::path();
        struct stat before {};
        // stat fails for a file that is not there; then `before` has nothing to compare with, and
        // the inode check below is skipped.
        const bool existed = ::stat(c.target.c_str(), &before) == 0;
        const std::string old_text = existed ? slurp(c.target) : "";

        auto r = links.register_scheme("tavro", "Test");
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;

        struct stat after {};
        ASSERT_EQ(::stat(c.target.c_str(), &after), 0) << c.name;
        EXPECT_TRUE(S_ISREG(after.st_mode)) << c.name;
        // The mask removes the file type bits, leaving the permissions. For existing lists this
        // shows that the replacement file took over the old mode.
        EXPECT_EQ(after.st_mode & 07777, c.mode) << c.name;
        const std::string text = slurp(c.target);
        if (c.rewritten) {
            // The line break is part of the search, so our entry must be the whole value and not
            // be followed by the former default.
            EXPECT_NE(text.find(ours + "\n"), std::string::npos) << c.name << ":\n" << text;
            // Replaced by rename, not written in place.
            if (existed) {
                // A rename puts a different file under the name, so its inode number changes;
                // writing in place would keep it.
                EXPECT_NE(after.st_ino, before.st_ino) << c.name;
            }
        } else {
            EXPECT_EQ(text, old_text) << c.name;
            EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
        }
        if (!c.kept.empty()) {
            EXPECT_NE(text.find(c.kept), std::string::npos) << c.name;
        }
        // Replacing the link itself by a regular file would pass the text checks, so the link and
        // its wording are compared as well.
        EXPECT_EQ(fs::is_symlink(list), linked) << c.name;
        if (linked) {
            EXPECT_EQ(fs::read_symlink(list), link_text) << c.name;
        }
        // No temporary file is left behind in either directory.
        for (const auto& dir : {config, dotfiles}) {
            // Temporary files are recognised by a leading dot. Both directories are searched
            // because for a linked list the new file is written beside the target, in dotfiles.
            for (const auto& e : fs::directory_iterator(dir)) {
                EXPECT_NE(e.path().filename().string().front(), '.') << c.name << ": " << e.path();
            }
        }
    }
}

TEST(Navigation, PagesStayOnTheApplicationsOrigin) {
    const NavigationPolicy policy{"tavro", "app", {"tavro"}};
    using S = NavigationStage;
    using V = NavigationVerdict;
    // The same target can end differently by stage: an https address is allowed in a sub-frame,
    // goes to the opener from the top document and is refused as a new window.
    struct Case {
        S stage;
        const char* target;
        V verdict;
        const char* url;  // the serialised target handed on
    };
    const Case cases[] = {
        // our own documents
        {S::Navigation, "tavro://app/index.html", V::Allow, "tavro://app/index.html"},
        {S::MainFrame, "tavro://app/panel/notes?x=1#y", V::Allow, "tavro://app/panel/notes?x=1#y"},
        {S::Navigation, "TAVRO://app/a/../b", V::Allow, "tavro://app/b"},
        {S::Navigation, "about:srcdoc", V::Allow, "about:srcdoc"},
        {S::Navigation, "about:blank", V::Allow, "about:blank"},
        {S::Navigation, "blob:tavro://app/5b2e", V::Allow, "blob:tavro://app/5b2e"},
        {S::NewWindow, "tavro://app/index.html", V::Refuse, "tavro://app/index.html"},
        // product links are deep links, in any frame and at any stage
        {S::Navigation, "tavro://join/abc?x=1#y", V::DeepLink, "tavro://join/abc?x=1#y"},
        {S::MainFrame, "tavro://room/lobby", V::DeepLink, "tavro://room/lobby"},
        {S::NewWindow, "tavro://room/%", V::DeepLink, "tavro://room/%"},
        {S::Navigation, "tavro://app:1/x", V::DeepLink, "tavro://app:1/x"},
        {S::Navigation, "tavro://u:p@app/x", V::DeepLink, "tavro://u:p@app/x"},
        {S::Navigation, "tavro:join", V::DeepLink, "tavro:join"},
        // the web: sub-frames only; the top document goes to the opener
        {S::Navigation, "https://pay.example/frame", V::Allow, "https://pay.example/frame"},
        {S::MainFrame, "https://example.org/x", V::Opener, "https://example.org/x"},
        {S::MainFrame, "http://example.org", V::Opener, "http://example.org/"},
        {S::NewWindow, "https://example.org/", V::Refuse, "https://example.org/"},
        {S::Navigation, "mailto:a@example.org", V::Opener, "mailto:a@example.org"},
        {S::MainFrame, "tel:+123", V::Opener, "tel:+123"},
        // everything else
        {S::Navigation, "javascript:alert(1)", V::Refuse, "javascript:alert(1)"},
        {S::MainFrame, "javascript:alert(1)", V::Refuse, "javascript:alert(1)"},
        {S::Navigation, "data:text/html,<b>x</b>", V::Refuse, "data:text/html,<b>x</b>"},
        {S::Navigation, "file:///etc/passwd", V::Refuse, "file:///etc/passwd"},
        {S::MainFrame, "about:blank", V::Refuse, "about:blank"},
        {S::Navigation, "blob:https://evil.example/1", V::Refuse, "blob:https://evil.example/1"},
        {S::Navigation, "ws://app/x", V::Refuse, "ws://app/x"},
        {S::Navigation, "http://[::1/", V::Refuse, ""},
        {S::Navigation, "", V::Refuse, ""},
    };
    for (const auto& c : cases) {
        auto d = decide_navigation(policy, c.stage, c.target);
        EXPECT_EQ(d.verdict, c.verdict) << c.target << " at stage " << static_cast<int>(c.stage);
        EXPECT_EQ(d.url, c.url) << c.target;
    }
}

TEST(FakeApp, TheDefaultWindowIconReachesTheBackendWhenItsPixelsFitItsSize) {
    // Two pixels of four bytes each, so the eight bytes fit. The 2 by 2 row reuses them where 16
    // would be needed.
    const RgbaImage two_by_one{2, 1, Bytes{1, 2, 3, 4, 5, 6, 7, 8}};
    struct {
        std::optional<RgbaImage> icon;
        bool handed_over;
    } cases[] = {
        {two_by_one, true},
        {std::nullopt, false},
        {RgbaImage{2, 2, Bytes{1, 2, 3, 4, 5, 6, 7, 8}}, false},
        {RgbaImage{0, 0, Bytes{}}, false},
    };
    for (const auto& c : cases) {
        Context ctx = base_context();
        ctx.default_window_icon = c.icon;
        Harness h(ctx);
        if (c.handed_over) {
            EXPECT_EQ(h.fake.shared->default_icon, c.icon);
        } else {
            // An unusable icon is left out without an error. The 0 by 0 icon is among these
            // although its empty pixel data matches its size.
            EXPECT_FALSE(h.fake.shared->default_icon.has_value())
                << (c.icon ? c.icon->rgba.size() : 0);
        }
        EXPECT_TRUE(h.fake.shared->windows.contains("main")) << "the application starts anyway";
    }
}

// A channel reports its page's end: sends fail with Closed once the web view is gone,
// also after a new web view took the label; an oversized message is refused alone.
TEST(FakeApp, ChannelSendsReportAClosedPageAndRefuseOversizedBytes) {
    Context ctx = base_context();
    WindowSettings second;
    second.label = "second";
    second.visible = false;
    ctx.windows.push_back(second);
    // main stays open throughout, so closing "second" does not end the loop.
    Harness h(std::move(ctx));
    // Put together by hand and not sent through the fake, so that the test can keep the channel
    // after the call and create more from the same reference.
    Invoke inv;
    inv.command = "watch";
    inv.payload = Json{{"frames", "__CHANNEL__:4"}};
    inv.webview = Webview{h.fake.app, "second", "second"};
    auto ch = inv.channel("frames");
    ASSERT_TRUE(ch.has_value()) << ch.error();
    EXPECT_TRUE(ch->is_open());
    EXPECT_TRUE(ch->send_bytes(Bytes{1, 2, 3}).has_value());

    Bytes big(kMaxChannelBytes + 1, 0);
    auto refused = ch->send_bytes(big);
    ASSERT_FALSE(refused.has_value());
    // The kind matters: TooLarge concerns this one message, while Closed means the page is gone.
    EXPECT_EQ(refused.error().kind, ChannelError::Kind::TooLarge);
    // The refusal before must not have closed the channel.
    EXPECT_TRUE(ch->send_bytes(Bytes(kMaxChannelBytes, 9)).has_value())
        << "the limit itself passes";
    h.fake.drain();
    {
        // The inner block ends the use of this reference before the window and its record go away.
        const auto& got = h.fake.shared->windows["second"].channel_bytes;
        // Two entries, as the refused message left no trace.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], (std::pair<std::uint64_t, Bytes>{4, Bytes{1, 2, 3}}));
        EXPECT_EQ(got[1].second.size(), kMaxChannelBytes);
    }

    // A new document in the same web view has channels of its own.
    auto reloaded = inv.channel("frames");
    ASSERT_TRUE(reloaded.has_value());
    // The window and its label stay, but the document is new, so channels made before this point
    // are closed.
    core_on_page_replaced(*h.fake.shared->core, "second");
    EXPECT_FALSE(reloaded->send_bytes(Bytes{8}).has_value());
    // Made after the replacement, the channel belongs to the new document and works, although the
    // Invoke is the same.
    ch = inv.channel("frames");
    ASSERT_TRUE(ch.has_value());
    EXPECT_TRUE(ch->send_bytes(Bytes{9}).has_value());

    h.fake.request_close("second");
    EXPECT_FALSE(ch->is_open());
    // JSON and bytes must report the closed page alike.
    for (auto r : {ch->send_bytes(Bytes{6}), ch->send(Json{{"n", 1}})}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ChannelError::Kind::Closed);
    }
    ASSERT_TRUE(h.fake.app.create_window(second).has_value());
    EXPECT_FALSE(ch->send_bytes(Bytes{7}).has_value()) << "a new page under the label is not it";
    h.fake.drain();
    // Neither the 7 sent just now nor the 9 sent before the close may turn up in the new window.
    EXPECT_TRUE(h.fake.shared->windows["second"].channel_bytes.empty());

    // A caller that is no web view has no page to reach.
    inv.webview = Webview{h.fake.app, "", "probe"};
    auto orphan = inv.channel("frames");
    // The reference is well formed, so the channel is made; it is the sending that fails, as the
    // empty label names no web view.
    ASSERT_TRUE(orphan.has_value());
    EXPECT_FALSE(orphan->send_bytes(Bytes{1}).has_value());
}
