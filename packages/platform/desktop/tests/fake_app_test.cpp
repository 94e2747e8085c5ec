// Framework core over the headless backend: argument kinds, routing, events,
// access checks, window lifecycle.

#include <gtest/gtest.h>

#include <platform/desktop/fake.hpp>
#include <platform/desktop/plugins.hpp>

using namespace tavro::platform::desktop;

namespace {

// Exercises the application core without a display. Harness builds an application on FakeDesktop
// with a handler of small test commands; a test then invokes a command as a page would and
// compares the JSON answer, whose "ok" tells whether to look at "value" or "bytes", or at "error".
// The context made here supplies one hidden window, "main", and the link scheme "tavro". Some
// effects are queued, so tests call drain() before checking event delivery or a destroyed window.
// No application is shared between tests.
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

// The handlers registered in the constructor capture this, so a Harness has to stay where it was
// built and must not be copied or moved.
struct Harness {
    FakeDesktop fake;
    std::vector<std::string> seen;  // commands that reached the handler
    std::vector<std::pair<std::string, WindowEventKind>> window_events;

    explicit Harness(Context ctx = base_context(), std::vector<std::string> args = {"prog"}) {
        Builder b;
        b.args(std::move(args));
        b.plugin(deep_link::init());
        b.plugin(opener::init(true));
        b.invoke_handler([this](Invoke& inv) {
            // Recorded before any name is matched, so commands the handler declines show up as
            // well.
            seen.push_back(inv.command);
            if (inv.command == "echo") {
                // std::get throws if the payload holds bytes, so "echo" is for JSON calls; "bytes"
                // covers the other kind.
                inv.resolver.resolve(std::get<Json>(inv.payload));
                return true;
            }
            if (inv.command == "args") {
                auto t = inv.text("t");
                // The comma expression sends the error and then returns true, meaning answered.
                // Reading stops at the first bad argument, in the order t, o, n, f, x, and that
                // order decides which key an error names.
                if (!t) return inv.resolver.reject(t.error()), true;
                auto o = inv.optional_text("o");
                if (!o) return inv.resolver.reject(o.error()), true;
                auto n = inv.u32("n");
                if (!n) return inv.resolver.reject(n.error()), true;
                auto f = inv.flag("f");
                if (!f) return inv.resolver.reject(f.error()), true;
                auto x = inv.optional_number("x");
                if (!x) return inv.resolver.reject(x.error()), true;
                // The fallbacks "-" and -1 make a missing optional visible in the answer.
                inv.resolver.resolve(Json{{"t", *t},
                                          {"o", o->value_or("-")},
                                          {"n", *n},
                                          {"f", *f},
                                          {"x", x->value_or(-1)}});
                return true;
            }
            if (inv.command == "stream") {
                // Both messages go out before the call is answered, the value first and the bytes
                // second; the channel test relies on that order.
                auto ch = inv.channel("frames");
                if (!ch) return inv.resolver.reject(ch.error()), true;
                (void)ch->send(Json{{"frame", 1}});
                (void)ch->send_bytes(Bytes{7, 8});
                inv.resolver.resolve(nullptr);
                return true;
            }
            if (inv.command == "bytes") {
                if (auto* b = std::get_if<Bytes>(&inv.payload)) {
                    // Reversing a copy proves that the bytes really passed through the handler and
                    // were not just echoed.
                    Bytes r = *b;
                    std::reverse(r.begin(), r.end());
                    inv.resolver.resolve_bytes(r);
                } else {
                    inv.resolver.reject("expected bytes");
                }
                return true;
            }
            // Declining the command is what leads to the "not found" answer.
            return false;
        });
        b.on_window_event([this](Window& w, const WindowEvent& e) {
            window_events.emplace_back(w.label(), e.kind);
        });
        // EXPECT is used because gtest's ASSERT macros return from the function and cannot be used
        // in a constructor. Windows from the context are there for the tests once start() has run.
        EXPECT_TRUE(fake.build(b, std::move(ctx)).has_value());
        fake.start();
    }
};

}  // namespace

TEST(FakeApp, StartCreatesConfiguredWindowsHiddenWithPageUrl) {
    Harness h;
    // Checked with ASSERT first, since operator[] on the map would insert an empty window and blur
    // the failure.
    ASSERT_TRUE(h.fake.shared->windows.contains("main"));
    EXPECT_EQ(h.fake.shared->windows["main"].url, "tavro://app/index.html");
    EXPECT_FALSE(h.fake.shared->windows["main"].visible);
}

TEST(FakeApp, AnswersValueErrorAndBytes) {
    Harness h;
    Json a = h.fake.invoke("main", "echo", Json{{"k", 1}});
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["value"], (Json{{"k", 1}}));

    // Differs from "echo" only in case, which shows that command names are matched exactly.
    Json nf = h.fake.invoke("main", "Echo");
    EXPECT_EQ(nf["ok"], false);
    EXPECT_EQ(nf["error"], "Command Echo not found");

    Json b = h.fake.invoke("main", "bytes", Bytes{1, 2, 250});
    EXPECT_EQ(b["ok"], true);
    // The bytes FA 02 01 split into the 6-bit groups 62, 32, 8 and 1, which encode as "+", "g",
    // "I" and "B".
    EXPECT_EQ(b["bytes"], "+gIB");  // base64 of {250, 2, 1}
}

TEST(FakeApp, ArgumentKindsAndFrameworkMessages) {
    Harness h;
    // The passing rows cover the edges: the largest u32, zero, an empty string, a null optional
    // and an extra key that is ignored. For n, a whole number just outside the range (-1 or
    // 4294967296) is an "invalid value", while 1.5 is an "invalid type".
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
            // The payload is printed because all rows share these lines, and a failure would
            // otherwise not say which row it was.
            EXPECT_EQ(a["ok"], true) << c.payload.dump() << " " << a.dump();
        } else {
            EXPECT_EQ(a["ok"], false) << c.payload.dump();
            EXPECT_EQ(a["error"], c.expect) << c.payload.dump();
        }
    }
    // A null x and an absent o both read as no value, hence -1 and "-" in the answer.
    Json first =
        h.fake.invoke("main", "args", Json{{"t", "a"}, {"n", 1}, {"f", true}, {"x", nullptr}});
    EXPECT_EQ(first["value"], (Json{{"t", "a"}, {"o", "-"}, {"n", 1}, {"f", true}, {"x", -1}}));
    // A bytes payload has no keys at all, so the error names t, the first argument the handler
    // reads.
    Json raw = h.fake.invoke("main", "args", Bytes{1});
    EXPECT_EQ(
        raw["error"],
        "invalid args `t` for command `args`: command args expected a value for key t but the IPC "
        "call used a bytes payload");
}

TEST(FakeApp, PluginCallsPassTheAccessCheckFirst) {
    Context ctx = base_context();
    std::vector<std::string> checked;
    // Captures checked by reference, which works because the vector is declared before the Harness
    // and outlives it. Each request is recorded before the decision; a returned object grants the
    // call and an error becomes the page's answer.
    ctx.check_access = [&](const AccessRequest& r) -> std::expected<Json, std::string> {
        checked.emplace_back(r.command);
        if (r.command == "plugin:deep-link|get_current" && r.window_label == "main" &&
            r.local_origin) {
            return Json::object();
        }
        return std::unexpected("Command " + std::string(r.command) + " not allowed by ACL");
    };
    // The argument after the program name is the link that get_current reports.
    Harness h(ctx, {"prog", "tavro://room/lobby"});
    Json ok = h.fake.invoke("main", "plugin:deep-link|get_current");
    EXPECT_EQ(ok["value"], Json::array({"tavro://room/lobby"}));
    Json refused = h.fake.invoke("main", "plugin:opener|open_path", Json{{"path", "/"}});
    EXPECT_EQ(refused["error"], "Command plugin:opener|open_path not allowed by ACL");
    // One check per call, the refused one included.
    EXPECT_EQ(checked.size(), 2u);
    EXPECT_TRUE(h.seen.empty()) << "plug-in commands never reach the application's handler";
}

TEST(FakeApp, OpenerOpensOnlyUrlsOfItsScope) {
    // The extra braces make each "allow" entry an object of its own, so the list holds two objects
    // with a "url" pattern each.
    Json scope{{"allow", {{{"url", "mailto:*"}}, {{"url", "https://*"}}}}, {"deny", Json::array()}};
    EXPECT_TRUE(opener::url_allowed(scope, "https://example.org/a"));
    EXPECT_TRUE(opener::url_allowed(scope, "mailto:x@y"));
    EXPECT_FALSE(opener::url_allowed(scope, "file:///etc/passwd"));
    EXPECT_FALSE(opener::url_allowed(scope, "HTTPS://example.org"));
    Context ctx = base_context();
    // The value returned by the access check is the scope the opener then applies. The call itself
    // is granted here, so the refusal below comes from the URL rule.
    ctx.check_access = [&](const AccessRequest&) -> std::expected<Json, std::string> {
        return scope;
    };
    Harness h(ctx);
    Json a = h.fake.invoke("main", "plugin:opener|open_url", Json{{"url", "file:///etc/passwd"}});
    EXPECT_EQ(a["error"], "Not allowed to open url file:///etc/passwd");
}

// A star takes any run of characters, an empty one and slashes included, and the pattern must use
// up the whole text. For "*a*b" on "xxaxxb" both stars take "xx"; on "xxaxxbx" the final x is left
// over, so there is no match.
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

TEST(FakeApp, EventsReachOnlyListeningPagesAndAppListeners) {
    Harness h;
    WindowSettings p;
    p.label = "panel-a__1";
    ASSERT_TRUE(h.fake.app.create_window(p).has_value());
    std::vector<Json> app_side;
    // Registered on the application side, so it sees the emit to everyone but not the emit_to
    // aimed at a single window.
    h.fake.app.listen("e", [&](const Json& j) { app_side.push_back(j); });
    EXPECT_EQ(h.fake.invoke("main", "plugin:event|listen", Json{{"event", "e"}})["ok"], true);
    // Just the first of these three should arrive at a page: the panel never listened for "e", and
    // "main" never listened for "other".
    ASSERT_TRUE(h.fake.app.emit("e", Json{{"n", 1}}).has_value());
    ASSERT_TRUE(h.fake.app.emit_to("panel-a__1", "e", 2).has_value());
    ASSERT_TRUE(h.fake.app.emit_to("main", "other", 3).has_value());
    h.fake.drain();
    EXPECT_EQ(h.fake.events("main", "e"), (std::vector<Json>{Json{{"n", 1}}}));
    EXPECT_TRUE(h.fake.events("panel-a__1", "e").empty());
    EXPECT_TRUE(h.fake.events("main", "other").empty());
    EXPECT_EQ(app_side, (std::vector<Json>{Json{{"n", 1}}}));
    EXPECT_EQ(h.fake.invoke("main", "plugin:event|unlisten", Json{{"event", "e"}})["ok"], true);
    (void)h.fake.app.emit("e", 4);
    h.fake.drain();
    // The count stays at 1: the earlier delivery is still on record and the event sent after
    // unlisten adds nothing.
    EXPECT_EQ(h.fake.events("main", "e").size(), 1u);
}

TEST(FakeApp, CloseRequestRunsHandlersThenDestroysAndLastWindowEndsLoop) {
    Harness h;
    WindowSettings p;
    p.label = "panel-a__1";
    ASSERT_TRUE(h.fake.app.create_window(p).has_value());
    EXPECT_FALSE(h.fake.app.create_window(p).has_value()) << "labels are unique";
    h.fake.request_close("panel-a__1");
    // Guards the two index accesses that follow; ASSERT ends the test here if the events are
    // missing.
    ASSERT_GE(h.window_events.size(), 2u);
    EXPECT_EQ(h.window_events[0],
              std::make_pair(std::string("panel-a__1"), WindowEventKind::CloseRequested));
    EXPECT_EQ(h.window_events[1],
              std::make_pair(std::string("panel-a__1"), WindowEventKind::Destroyed));
    EXPECT_FALSE(h.fake.app.get_window("panel-a__1"));
    // "main" is still open, so closing the panel must not end the loop.
    EXPECT_FALSE(h.fake.shared->quit_code);
    // destroy() is queued: it happens only when the loop turns.
    ASSERT_TRUE(h.fake.app.get_window("main")->destroy().has_value());
    EXPECT_TRUE(h.fake.app.get_window("main"));
    h.fake.drain();
    EXPECT_FALSE(h.fake.app.get_window("main"));
    // With the last window gone the loop ends by itself, with exit code 0.
    EXPECT_EQ(h.fake.shared->quit_code, 0);
}

TEST(FakeApp, ResolverAnswersOnceAndUnansweredCallsAreNotLeftHanging) {
    std::vector<Resolver::Answer> got;
    {
        // The inner block matters, as the resolver's destructor runs at its end. The first answer
        // wins: the late reject is ignored and the destructor adds nothing, so just the value 1
        // arrives.
        Resolver r([&](Resolver::Answer a) { got.push_back(std::move(a)); });
        r.resolve(1);
        r.reject("late");
        EXPECT_TRUE(r.answered());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value, 1);
    got.clear();
    {
        // Nothing answers this one, so its destructor has to send an error; otherwise a page would
        // wait forever.
        Resolver r([&](Resolver::Answer a) { got.push_back(std::move(a)); });
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, Resolver::Answer::Kind::Error);
}

// A link counts only when it is the sole argument after the program name and has the scheme set in
// base_context. The query string is kept as given, and every other row expects JSON null.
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
    for (const auto& c : cases) {
        // Arguments are fixed when the application is built, so each row needs a fresh one.
        Harness h(base_context(), c.args);
        EXPECT_EQ(h.fake.invoke("main", "plugin:deep-link|get_current")["value"], c.expect)
            << c.args.size();
    }
}

TEST(FakeApp, ManagedStateIsOnePerType) {
    Harness h;
    EXPECT_TRUE(h.fake.app.manage(std::make_shared<int>(3)));
    // The type is the key: a second int is refused and the first value, 3, stays. Asking for a
    // type that was not managed gives a null pointer.
    EXPECT_FALSE(h.fake.app.manage(std::make_shared<int>(4)));
    EXPECT_EQ(*h.fake.app.state<int>(), 3);
    EXPECT_EQ(h.fake.app.state<double>(), nullptr);
}

TEST(FakeApp, ChannelsCarryValuesAndBytesToTheirPage) {
    Harness h;
    // The page names its channel by a text of fixed prefix and number; the 12 comes back as the
    // "id" of each message.
    EXPECT_EQ(h.fake.invoke("main", "stream", Json{{"frames", "__CHANNEL__:12"}})["ok"], true);
    std::vector<Json> got;
    for (const auto& m : h.fake.shared->windows["main"].delivered) {
        if (m["kind"] == "channel") got.push_back(m);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Json{{"kind", "channel"}, {"id", 12}, {"value", {{"frame", 1}}}}));
    // The bytes 07 08 give the 6-bit groups 1, 48 and 32, so "Bwg" plus one padding sign.
    EXPECT_EQ(got[1]["bytes"], "Bwg=");
    // In turn: no number, a letter before the digit, the wrong prefix and a minus sign. These are
    // strings of the wrong form and count as an "invalid value"; the plain number 3 below is an
    // "invalid type".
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
    // Harness starts the application in its constructor, so this test builds its own to look at
    // the state between build and start.
    FakeDesktop fake;
    Builder b;
    b.args({"prog"});
    int runs = 0;
    bool had_main = false;
    b.setup([&](App& app) -> std::expected<void, std::string> {
        ++runs;
        // Sampled inside the callback, since looking after start() could not tell which came
        // first.
        had_main = app.get_window("main").has_value();
        return {};
    });
    ASSERT_TRUE(fake.build(b, base_context()).has_value());
    EXPECT_EQ(runs, 0) << "setup waits for the loop";
    fake.start();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(had_main);
}

// Pixels fit when there are width × height × 4 bytes: 2×1 needs 8 and has them, 2×2 needs 16 but
// gets 8. The 0×0 image satisfies the sum with no bytes, yet is not handed over either.
TEST(FakeApp, TheDefaultWindowIconReachesTheBackendWhenItsPixelsFitItsSize) {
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
            EXPECT_FALSE(h.fake.shared->default_icon.has_value())
                << (c.icon ? c.icon->rgba.size() : 0);
        }
        // An unusable icon is dropped without failing the build or the start.
        EXPECT_TRUE(h.fake.shared->windows.contains("main")) << "the application starts anyway";
    }
}
