// The shell over the headless backend: routing, window events and commands,
// deep links, the log file and the setup lines.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <thread>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include "base/log_limit.hpp"
#include "base/testing/program_setup.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/time_scale.hpp"
#include "desktop/plugins.hpp"
#include "desktop/testing/fake.hpp"
#include "sylde/core/queues.hpp"

#include "tavro/app_context.hpp"
#include "tavro/context/context.hpp"
#include "tavro/logging.hpp"
#include "tavro/router.hpp"
#include "tavro/shell.hpp"
#include "tavro/update_state.hpp"
#include "tavro/voice/hotkeys.hpp"
#include "tavro/windows.hpp"

using tavro::desktop::Bytes;
using tavro::desktop::FakeDesktop;
using tavro::desktop::Json;

namespace {

using tavro::testing::make_temp_dir;

// One private home for the whole process, set before anything reads it.
const std::filesystem::path& shell_home() {
    static const std::filesystem::path h = [] {
        auto p = make_temp_dir("tavro-shell");
        setenv("HOME", p.c_str(), 1);
        setenv("XDG_DATA_HOME", (p / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (p / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (p / "cache").c_str(), 1);
        return p;
    }();
    return h;
}
const tavro::testing::ProgramSetup g_setup(__FILE__, [] { shell_home(); });

struct Shell {
    FakeDesktop fake;
    explicit Shell(std::vector<std::string> args = {"/opt/tavro/tavro-desktop"}) {
        auto b = tavro::make_builder(true);
        b.args(std::move(args));
        auto app = fake.build(b, tavro::build_desktop_context());
        EXPECT_TRUE(app.has_value());
        fake.start();
    }
    void open(const std::string& label) {
        tavro::desktop::WindowSettings s;
        s.label = label;
        ASSERT_TRUE(fake.app.create_window(s).has_value());
    }
    void listen(const std::string& label, const std::string& event) {
        ASSERT_EQ(fake.invoke(label, "plugin:event|listen", Json{{"event", event}})["ok"], true);
    }
    std::vector<std::string> labels() const {
        std::vector<std::string> out;
        for (const auto& w : fake.app.webview_windows()) out.push_back(w.label());
        return out;
    }
};

}  // namespace

TEST(LaunchUrlArgs, SummarisesLinksForTheLog) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"tavro://room/lobby", "tavro://room/<redacted>"},
        {"tavro://room/a/b/", "tavro://room/<redacted>/<redacted>"},
        {"tavro://room//lobby", "tavro://room/<redacted>"},
        {"tavro://open?room=1&mode=call", "tavro://open ?room,mode"},
        {"tavro://open?", "tavro://open ?"},
        {"tavro://open?=x&&a=1", "tavro://open ?a"},
        {"tavro://a?next=/b/c", "tavro://a ?next"},
        {"tavro://", "tavro://"},
        {"x://y://z", "x://y/<redacted>"},
        {"tavro://user:pw@host/a?token=1", "tavro://host/<redacted> ?token"},
        {"tavro://user@host:99/a", "tavro://host:99/<redacted>"},
        {"tavro://a@b:c@host/", "tavro://host"},
        {"https://u:p@Example.COM:443\\a", "https://example.com"},
        {"tavro://u:p?w@host/", "<malformed>"},
        {"tavro://[::1/x", "<malformed>"},
        {"mailto:someone", "<malformed>"},
        {"tavro://room/lobby?mode=call&x", "tavro://room/<redacted> ?mode,x"},
    };
    for (const auto& c : cases) EXPECT_EQ(tavro::launch_url_args(c.in), c.out) << c.in;
}

TEST(LaunchLine, ListFormQuotesAndEscapes) {
    EXPECT_EQ(tavro::debug_list({}), "[]");
    EXPECT_EQ(tavro::debug_list({"/bin/t", "a\"b\\c\nd\x01"}), R"(["/bin/t", "a\"b\\c\nd\u{1}"])");
}

TEST(Router, MatchesExactNamesOnly) {
    Shell s;
    for (const char* name :
         {"Recent_log_lines", "recent_log_lines ", "recent_log_line", "recent_log_linesx", ""}) {
        // Outlives inv: an unanswered resolver answers when inv goes.
        bool answered = false;
        tavro::desktop::Invoke inv;
        inv.command = name;
        inv.payload = Json::object();
        inv.webview = {s.fake.app, "main", "main"};
        inv.resolver = tavro::desktop::Resolver([&](auto) { answered = true; });
        EXPECT_FALSE(tavro::invoke_handler(inv)) << name;
        EXPECT_EQ(s.fake.invoke("main", name)["error"],
                  std::string("Command ") + name + " not found");
    }
    std::vector<std::string> names;
    for (const auto& c : tavro::command_table()) names.emplace_back(c.name);
    EXPECT_EQ(names.size(), 65u);
    // The table's own names, in its order, for a console that lists every command.
    EXPECT_EQ(s.fake.invoke("main", "command_names")["value"], Json(names));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    for (const auto& n : names) {
        EXPECT_GE(n.size(), 10u);
        EXPECT_LE(n.size(), 28u);
    }
}

TEST(Router, LogCommandsReadArgumentsInOrderAndAcceptRawBytesOnlyWithoutKeys) {
    Shell s;
    Json ok = s.fake.invoke("main", "log_from_webview",
                            Json{{"level", "WARN"}, {"message", "from the page"}, {"x", 1}});
    EXPECT_EQ(ok["ok"], true);
    EXPECT_TRUE(ok["value"].is_null());
    Json lines = s.fake.invoke("main", "recent_log_lines")["value"];
    ASSERT_TRUE(lines.is_array());
    EXPECT_EQ(lines.back(), "WARN from the page");

    EXPECT_EQ(s.fake.invoke("main", "log_from_webview", Json{{"message", "m"}})["error"],
              "invalid args `level` for command `log_from_webview`: command log_from_webview "
              "missing required key level");
    EXPECT_EQ(
        s.fake.invoke("main", "log_from_webview", Json{{"level", 1}, {"message", 2}})["error"],
        "invalid args `level` for command `log_from_webview`: invalid type: integer `1`, expected "
        "a string");
    EXPECT_EQ(s.fake.invoke("main", "log_from_webview", Json{{"level", "info"}})["error"],
              "invalid args `message` for command `log_from_webview`: command log_from_webview "
              "missing required key "
              "message");
    EXPECT_EQ(s.fake.invoke("main", "log_from_webview", Bytes{1, 2})["ok"], false);
    EXPECT_EQ(s.fake.invoke("main", "recent_log_lines", Bytes{1, 2})["ok"], true);
    EXPECT_EQ(s.fake.invoke("main", "deep_link_launch_urls", Bytes{1})["value"], Json::array());
}

TEST(PanelEvents, PanelCloseRequestTellsMainTheInstanceId) {
    struct {
        const char* label;
        std::optional<std::string> id;
    } cases[] = {
        {"panel-notes__7", "7"},       {"panel-x__a__b", "a__b"}, {"panel-x__", ""},
        {"panel-nosep", std::nullopt}, {"panel-__", ""},
    };
    for (const auto& c : cases) {
        Shell s;
        s.listen("main", "panel:close");
        s.open(c.label);
        s.fake.request_close(c.label);
        auto events = s.fake.events("main", "panel:close");
        if (c.id) {
            ASSERT_EQ(events.size(), 1u) << c.label;
            EXPECT_EQ(events[0], (Json{{"instanceId", *c.id}}));
        } else {
            EXPECT_TRUE(events.empty()) << c.label;
        }
        EXPECT_FALSE(s.fake.app.get_window(c.label)) << "the panel still closes";
    }
}

TEST(PanelEvents, ClosingMainDestroysEveryOtherWindowWithoutPanelClose) {
    Shell s;
    s.listen("main", "panel:close");
    for (const char* l : {"panel-a__1", "voice-overlay", "Main", "other"}) s.open(l);
    for (const char* l : {"voice-overlay", "Main", "other"}) s.fake.request_close(l);
    EXPECT_EQ(s.labels(), (std::vector<std::string>{"main", "panel-a__1"}))
        << "other windows close alone";
    s.open("voice-overlay");
    s.fake.shared->destroyed.clear();
    s.fake.request_close("main");
    EXPECT_TRUE(s.labels().empty());
    EXPECT_EQ(s.fake.shared->destroyed.size(), 3u);
    EXPECT_NE(std::find(s.fake.shared->destroyed.begin(), s.fake.shared->destroyed.end(), "main"),
              s.fake.shared->destroyed.end());
    EXPECT_EQ(s.fake.shared->quit_code, 0) << "the loop ends with the last window";
}

TEST(PageEnds, ThreeEndsWithinTheSpanGiveThePageUp) {
    using std::chrono::seconds;
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    struct Case {
        std::vector<seconds> ends;  // after t0, one label's
        std::vector<bool> reload;
    };
    const std::vector<Case> cases = {
        {{seconds(0), seconds(1), seconds(2)}, {true, true, false}},
        // The oldest end leaves the span before the third.
        {{seconds(0), seconds(30), seconds(60)}, {true, true, true}},
        {{seconds(0), seconds(30), seconds(59), seconds(61)}, {true, true, false, false}},
        {{seconds(0), seconds(100), seconds(200), seconds(300)}, {true, true, true, true}},
    };
    for (const auto& c : cases) {
        tavro::PageRestarts restarts;
        std::vector<bool> got;
        for (auto at : c.ends) got.push_back(restarts.note_end("main", t0 + at));
        EXPECT_EQ(got, c.reload) << "ends at " << c.ends.back().count() << " s";
        EXPECT_TRUE(restarts.note_end("panel-x__1", t0 + c.ends.back())) << "per window";
    }
}

TEST(PageEnds, ThePageComesBackMutedAndAPageThatKeepsEndingLeavesTheCall) {
    using Cmd = sylde::ControllerCommand;
    auto [handle, commands] = sylde::controller_channel();
    FakeDesktop fake;
    auto b = tavro::make_builder(true);
    b.manage(std::make_shared<sylde::ControllerHandle>(handle));
    ASSERT_TRUE(fake.build(b, tavro::build_desktop_context()).has_value());
    fake.start();
    auto next = [&commands]() -> std::optional<Cmd> {
        return commands.raw().recv_for(std::chrono::seconds(20));
    };
    auto answer = [](Cmd& c, sylde::ConnectionState state) {
        auto* get = std::get_if<Cmd::GetState>(&c.command);
        if (!get) return false;
        sylde::VoiceSnapshot snapshot;
        snapshot.state = state;
        (void)get->reply.send(std::move(snapshot));
        return true;
    };

    // In a call: the state is read, the microphone muted, the page loaded again.
    fake.end_web_process("main", "crashed");
    auto c = next();
    ASSERT_TRUE(c && answer(*c, sylde::ConnectionState::Connected));
    c = next();
    ASSERT_TRUE(c);
    auto* mute = std::get_if<Cmd::SetMute>(&c->command);
    ASSERT_TRUE(mute) << "command " << c->command.index();
    EXPECT_TRUE(mute->muted);
    EXPECT_EQ(fake.shared->windows["main"].reloads, 1);
    bool logged = false;
    for (const auto& l : tavro::logging::recent_log_lines())
        logged = logged || l.find(
                               "the page of window `main` crashed: the microphone is muted and "
                               "the page is loaded again") != std::string::npos;
    EXPECT_TRUE(logged);

    // Without a call nothing is muted.
    fake.end_web_process("main", "exceeded its memory limit");
    c = next();
    ASSERT_TRUE(c && answer(*c, sylde::ConnectionState::Idle));
    EXPECT_EQ(fake.shared->windows["main"].reloads, 2);

    // The third end in a minute: the call is left and the page stays as it is.
    fake.end_web_process("main", "crashed");
    int leaves = 0, reads = 0;
    for (int i = 0; i < 2; ++i) {
        c = next();
        ASSERT_TRUE(c);
        leaves += std::holds_alternative<Cmd::Leave>(c->command);
        reads += answer(*c, sylde::ConnectionState::Idle);
    }
    EXPECT_EQ(leaves, 1);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(fake.shared->windows["main"].reloads, 2);

    // The window says so in place of the dead page and offers to load it again or to quit.
    auto& main = fake.shared->windows["main"];
    ASSERT_TRUE(main.notice) << "the window still shows the page that is gone";
    EXPECT_EQ(main.notice->heading, "This window stopped working");
    EXPECT_EQ(main.notice->text,
              "Its page crashed 3 times within a minute and could not be kept running, so it is "
              "not loaded again by itself. Any call you were in has been left. Reload the page "
              "to try again, or quit Tavro.");
    EXPECT_EQ(main.notice->buttons, (std::vector<std::string>{"Reload", "Quit"}));
    EXPECT_FALSE(fake.shared->quit_code);

    // Reload: the page comes back and gets its three ends again.
    ASSERT_TRUE(fake.choose_notice("main", 0));
    EXPECT_EQ(main.reloads, 3);
    EXPECT_FALSE(main.notice);
    for (int end = 1; end <= 3; ++end) {
        fake.end_web_process("main", "crashed");
        for (int i = 0; i < (end < 3 ? 1 : 2); ++i) {
            c = next();
            ASSERT_TRUE(c);
            (void)answer(*c, sylde::ConnectionState::Idle);
        }
        EXPECT_EQ(main.reloads, end < 3 ? 3 + end : 5) << "end " << end;
        EXPECT_EQ(main.notice.has_value(), end == 3) << "end " << end;
    }
    // Quit ends the program.
    ASSERT_TRUE(fake.choose_notice("main", 1));
    EXPECT_EQ(fake.shared->quit_code, 0);
}

TEST(WindowCommands, OpaqueBackgroundIsSetAndCleared) {
    Shell s;
    auto& w = s.fake.shared->windows["main"];
    EXPECT_EQ(s.fake.invoke("main", "set_window_opaque", Json{{"opaque", true}})["ok"], true);
    EXPECT_EQ(w.background, tavro::kOpaqueBackground);
    EXPECT_EQ(w.webview_background, (tavro::desktop::Rgba{16, 16, 20, 255}));
    EXPECT_EQ(s.fake.invoke("main", "set_window_opaque", Json{{"opaque", false}})["ok"], true);
    EXPECT_FALSE(w.background);
    EXPECT_FALSE(w.webview_background);
    EXPECT_EQ(s.fake.invoke("main", "set_window_opaque", Json{{"opaque", "yes"}})["ok"], false);
    s.fake.shared->fail_next = "the window system refused";
    EXPECT_EQ(s.fake.invoke("main", "set_window_opaque", Json{{"opaque", true}})["error"],
              "the window system refused");
}

TEST(WindowCommands, ClosePanelWindowDestroysEveryLabelWithTheSuffix) {
    Shell s;
    s.listen("main", "panel:close");
    for (const char* l : {"panel-a__1", "panel-b__1", "x__1", "panel-c__11", "panel-d_1",
                          "panel-e__2", "panel-f__"})
        s.open(l);
    Json a = s.fake.invoke("main", "close_panel_window", Json{{"instanceId", "1"}});
    EXPECT_EQ(a["ok"], true);
    s.fake.drain();
    EXPECT_EQ(s.labels(), (std::vector<std::string>{"main", "panel-c__11", "panel-d_1",
                                                    "panel-e__2", "panel-f__"}));
    EXPECT_EQ(s.fake.invoke("main", "close_panel_window", Json{{"instanceId", ""}})["ok"], true);
    s.fake.drain();
    EXPECT_EQ(s.labels(),
              (std::vector<std::string>{"main", "panel-c__11", "panel-d_1", "panel-e__2"}));
    EXPECT_EQ(s.fake.invoke("main", "close_panel_window", Json{{"instanceId", "nothing"}})["ok"],
              true);
    EXPECT_TRUE(s.fake.events("main", "panel:close").empty());
}

TEST(WindowCommands, FocusPanelRestoresThenFocuses) {
    Shell s;
    s.open("panel-a__9");
    ASSERT_TRUE(s.fake.app.get_window("panel-a__9")->minimize().has_value());
    EXPECT_EQ(s.fake.invoke("main", "focus_panel_window", Json{{"instanceId", "9"}})["ok"], true);
    EXPECT_FALSE(s.fake.shared->windows["panel-a__9"].minimized);
    EXPECT_TRUE(s.fake.shared->windows["panel-a__9"].focused);
    EXPECT_EQ(s.fake.invoke("main", "focus_panel_window", Json{{"instanceId", "none"}})["ok"],
              true);
    EXPECT_EQ(s.fake.invoke("main", "focus_panel_window", Json{})["ok"], false);
}

TEST(WindowCommands, DevtoolsAndBrandedCursor) {
    Shell s;
    EXPECT_TRUE(s.fake.invoke("main", "open_devtools")["value"].is_null());
    EXPECT_TRUE(s.fake.shared->windows["main"].inspector);
    s.fake.shared->fail_next = "no inspector";
    EXPECT_EQ(s.fake.invoke("main", "open_devtools")["ok"], true)
        << "the inspector's own result is discarded";
    EXPECT_EQ(s.fake.invoke("main", "set_branded_cursor", Json{{"enabled", true}})["ok"], true);
    EXPECT_EQ(s.fake.invoke("main", "set_branded_cursor", Json{{"enabled", "true"}})["error"],
              "invalid args `enabled` for command `set_branded_cursor`: invalid type: string "
              "\"true\", expected a boolean");
}

TEST(WindowCommands, TheProductIconIsEveryWindowsDefaultIcon) {
    Shell s;
    const tavro::context::Icon icon = tavro::context::default_window_icon();
    ASSERT_TRUE(s.fake.shared->default_icon.has_value());
    EXPECT_EQ(s.fake.shared->default_icon->width, icon.width);
    EXPECT_EQ(s.fake.shared->default_icon->height, icon.height);
    EXPECT_TRUE(std::equal(icon.rgba.begin(), icon.rgba.end(),
                           s.fake.shared->default_icon->rgba.begin(),
                           s.fake.shared->default_icon->rgba.end()));
}

TEST(WindowCommands, OpenPanelWindowRunsAsATaskAndCreatesTheLabelledPanel) {
    Shell s;
    Json a =
        s.fake.invoke("main", "open_panel_window",
                      Json{{"instanceId", "42"}, {"section", "notes"}, {"width", 300}, {"x", 50}});
    EXPECT_EQ(a["ok"], true) << a.dump();
    EXPECT_EQ(a["value"], nullptr);
    ASSERT_TRUE(s.fake.shared->windows.contains("panel-notes__42"));
    auto& panel = s.fake.shared->windows["panel-notes__42"];
    EXPECT_EQ(panel.url, "tavro://app/index.html");
    EXPECT_EQ(panel.settings.title, "Tavro");
    EXPECT_EQ(panel.settings.width, 300);
    EXPECT_EQ(panel.settings.height, 680);
    EXPECT_EQ(panel.settings.min_width, 360);
    EXPECT_EQ(panel.settings.min_height, 420);
    EXPECT_FALSE(panel.settings.decorations);
    EXPECT_FALSE(panel.settings.x.has_value()) << "x alone places nothing";
    EXPECT_FALSE(panel.settings.y.has_value());
    const tavro::desktop::Rgba dark{16, 16, 20, 255};
    EXPECT_EQ(panel.background, dark);
    EXPECT_EQ(panel.webview_background, dark);
    // Both coordinates place it; the same label again only focuses the open panel.
    Json placed =
        s.fake.invoke("main", "open_panel_window",
                      Json{{"instanceId", "43"}, {"section", "notes"}, {"x", 10}, {"y", 20}});
    EXPECT_EQ(placed["ok"], true);
    EXPECT_EQ(s.fake.shared->windows["panel-notes__43"].settings.x, 10);
    EXPECT_EQ(s.fake.shared->windows["panel-notes__43"].settings.y, 20);
    Json again = s.fake.invoke("main", "open_panel_window",
                               Json{{"instanceId", "42"}, {"section", "notes"}, {"width", 900}});
    EXPECT_EQ(again["ok"], true) << again.dump();
    EXPECT_EQ(again["value"], nullptr);
    EXPECT_TRUE(s.fake.shared->windows["panel-notes__42"].focused);
    EXPECT_FALSE(s.fake.shared->windows["panel-notes__43"].focused);
    EXPECT_EQ(s.fake.shared->windows["panel-notes__42"].settings.width, 300) << "not resized";
    // Another section with the same instance is another window.
    EXPECT_EQ(s.fake.invoke("main", "open_panel_window",
                            Json{{"instanceId", "42"}, {"section", "chat"}})["ok"],
              true);
    EXPECT_TRUE(s.fake.shared->windows.contains("panel-chat__42"));
    Json bad = s.fake.invoke("main", "open_panel_window",
                             Json{{"instanceId", "1"}, {"section", "n"}, {"y", "1"}});
    EXPECT_EQ(bad["error"],
              "invalid args `y` for command `open_panel_window`: invalid type: string \"1\", "
              "expected f64");
    // A size or position beyond the screen's range never reaches the window.
    Json huge = s.fake.invoke("main", "open_panel_window",
                              Json{{"instanceId", "7"}, {"section", "n"}, {"width", 1e300}});
    EXPECT_EQ(huge["error"],
              "the window `panel-n__7` cannot have width 1e+300: expected 1 to 32767");
    EXPECT_FALSE(s.fake.shared->windows.contains("panel-n__7"));
}

TEST(DeepLinks, LaunchLinkAndSecondLaunchReachThePage) {
    Shell s({"/opt/tavro/tavro-desktop", "tavro://room/lobby"});
    EXPECT_EQ(s.fake.invoke("main", "deep_link_launch_urls")["value"],
              Json::array({"tavro://room/lobby"}));
    s.listen("main", "deep-link");
    ASSERT_TRUE(s.fake.app.get_window("main")->minimize().has_value());
    auto app = s.fake.app;
    tavro::on_second_instance(app, {"/opt/tavro/tavro-desktop", "tavro://room/next?x=1"}, "/");
    s.fake.drain();
    EXPECT_EQ(s.fake.events("main", "deep-link"),
              (std::vector<Json>{Json::array({"tavro://room/next?x=1"})}));
    EXPECT_EQ(s.fake.invoke("main", "deep_link_launch_urls")["value"],
              Json::array({"tavro://room/next?x=1"}));
    EXPECT_FALSE(s.fake.shared->windows["main"].minimized);
    EXPECT_TRUE(s.fake.shared->windows["main"].focused);

    // Not exactly one link of our scheme: nothing changes, main still comes forward.
    tavro::on_second_instance(app, {"/p", "tavro://room/a", "extra"}, "/");
    tavro::on_second_instance(app, {"/p", "https://example.org/"}, "/");
    s.fake.drain();
    EXPECT_EQ(s.fake.events("main", "deep-link").size(), 1u);

    // A notification that is not an array of URLs is ignored; an empty one is forwarded.
    tavro::forward_deep_link(app, Json{{"not", "array"}});
    tavro::forward_deep_link(app, Json::array({"no url"}));
    tavro::forward_deep_link(app, Json::array());
    s.fake.drain();
    EXPECT_EQ(s.fake.events("main", "deep-link").back(), Json::array());
    EXPECT_EQ(s.fake.events("main", "deep-link").size(), 2u);
}

TEST(DeepLinks, LinksAreReadAsTheUrlStandardReadsThem) {
    struct Case {
        std::string arg;
        std::optional<std::string> link;  // the current link, nothing when dropped
        bool warned;                      // dropped with a warning (ours, but no URL)
    };
    const Case cases[] = {
        {"tavro://room/%", "tavro://room/%", false},
        {" tavro://room/lobby\t", "tavro://room/lobby", false},
        {"tavro://ro\nom/lo\tbby", "tavro://room/lobby", false},
        {"TAVRO://Room/a/../b?q=%zz#f", "tavro://Room/b?q=%zz#f", false},
        {"tavro://room/a b?c d", "tavro://room/a%20b?c%20d", false},
        {"tavro:join/abc", "tavro:join/abc", false},
        {"tavro://room/caf\xe9", "tavro://room/caf%EF%BF%BD", false},
        {"tavro://[::1/x", std::nullopt, true},
        {" Tavro://ro^om/", std::nullopt, true},
        {"https://example.org/", std::nullopt, false},
        {"--tavro-updated", std::nullopt, false},
    };
    auto warnings = [] {
        auto lines = tavro::logging::recent_log_lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("dropped a link that is no valid URL") != std::string::npos;
        });
    };
    for (const auto& c : cases) {
        auto before = warnings();
        Shell launched({"/opt/tavro/tavro-desktop", c.arg});
        EXPECT_EQ(launched.fake.invoke("main", "deep_link_launch_urls")["value"],
                  c.link ? Json::array({*c.link}) : Json::array())
            << c.arg;
        EXPECT_EQ(warnings() - before, c.warned ? 1 : 0) << c.arg;

        Shell running;
        running.listen("main", "deep-link");
        auto app = running.fake.app;
        tavro::on_second_instance(app, {"/opt/tavro/tavro-desktop", c.arg}, "/");
        running.fake.drain();
        EXPECT_EQ(running.fake.events("main", "deep-link"),
                  c.link ? std::vector<Json>{Json::array({*c.link})} : std::vector<Json>{})
            << c.arg;
        EXPECT_EQ(warnings() - before, c.warned ? 2 : 0) << c.arg;
    }
}

// What another process of the user can send through second launches stays bounded: a link
// past the cap is dropped with a limited warning, the log's "deep link arrived" line is
// limited, and links that come faster than they are sent reach the page as the newest one.
TEST(DeepLinks, AFloodOfHandOversIsCappedCoalescedAndLoggedWithinALimit) {
    tavro::log::reset_rate_limits();
    auto count_lines = [](const std::string& text) {
        auto lines = tavro::logging::recent_log_lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        });
    };
    // Waits for the page's deep-link events to end with `url`.
    auto delivered = [](Shell& s, const std::string& url) {
        return s.fake.drain_until(
            [&] {
                auto events = s.fake.events("main", "deep-link");
                return !events.empty() && events.back() == Json::array({url});
            },
            tavro::testing::scaled(std::chrono::seconds(30)));
    };
    const std::string head = "tavro://room/";
    const std::string at_cap = head + std::string(8192 - head.size(), 'a');
    struct Case {
        std::string link;
        bool kept;
    };
    const Case cases[] = {
        {at_cap, true},
        {at_cap + "b", false},
        {head + std::string(20 << 20, 'c'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link.size());
        Shell s;
        s.listen("main", "deep-link");
        auto app = s.fake.app;
        const auto warned =
            count_lines("dropped a link: a link of " + std::to_string(c.link.size()) +
                        " bytes is longer than the 8192 bytes allowed");
        tavro::on_second_instance(app, {"/opt/tavro/tavro-desktop", c.link}, "/");
        s.fake.drain();
        EXPECT_EQ(s.fake.events("main", "deep-link").size(), c.kept ? 1u : 0u);
        // Compared whole, not printed: the links are long.
        EXPECT_TRUE(s.fake.invoke("main", "deep_link_launch_urls")["value"] ==
                    (c.kept ? Json::array({c.link}) : Json::array()));
        EXPECT_EQ(count_lines("dropped a link: a link of " + std::to_string(c.link.size()) +
                              " bytes is longer than the 8192 bytes allowed") -
                      warned,
                  c.kept ? 0 : 1);
    }

    // A burst of hand-overs: the page hears at most the first and then the newest.
    Shell s;
    s.listen("main", "deep-link");
    auto app = s.fake.app;
    const int kBurst = 2000;
    for (int i = 0; i < kBurst; ++i)
        tavro::on_second_instance(
            app,
            {"/opt/tavro/tavro-desktop", head + std::to_string(i) + "?x=" + std::string(2000, 'x')},
            "/");
    const std::string last = head + std::to_string(kBurst - 1) + "?x=" + std::string(2000, 'x');
    ASSERT_TRUE(delivered(s, last));
    const auto events = s.fake.events("main", "deep-link");
    EXPECT_LE(events.size(), 2u);
    if (events.size() == 2u) {
        EXPECT_EQ(events.front(), Json::array({head + "0?x=" + std::string(2000, 'x')}));
    }
    EXPECT_EQ(s.fake.invoke("main", "deep_link_launch_urls")["value"], Json::array({last}));
    // Links sent one by one, as fast as they come, and links refused as fast: each line has a
    // limit.
    tavro::log::reset_rate_limits();
    TAVRO_INFO("shell_test", "the flood of links starts");
    for (int i = 0; i < kBurst; ++i) {
        tavro::forward_deep_link(app, Json::array({head + std::to_string(i)}));
        tavro::on_second_instance(app, {"/p", at_cap + "b"}, "/");
    }
    s.fake.drain();
    EXPECT_EQ(s.fake.events("main", "deep-link").size(), events.size() + kBurst)
        << "every link still reaches the page";
    // Counted in the log file (it has the info lines too) after the mark.
    std::ifstream in(shell_home() / "data" / "com.tavro.desktop" / "tavro.log");
    std::stringstream text;
    text << in.rdbuf();
    const std::string file = text.str();
    const auto mark = file.rfind("the flood of links starts");
    ASSERT_NE(mark, std::string::npos) << "the log file has no mark";
    auto since_mark = [&](const std::string& needle) {
        int n = 0;
        for (auto at = file.find(needle, mark); at != std::string::npos;
             at = file.find(needle, at + 1))
            ++n;
        return n;
    };
    EXPECT_LE(since_mark("deep link arrived: "), 10);
    EXPECT_LE(since_mark("dropped a link: "), 10);
    tavro::log::reset_rate_limits();
}

TEST(DeepLinks, SecondLaunchRebuildsAMissingMain) {
    Shell s({"/p"});
    s.open("panel-a__1");
    s.fake.request_close("main");  // also destroys the panel
    s.fake.shared->quit_code.reset();
    auto app = s.fake.app;
    tavro::on_second_instance(app, {"/p"}, "/");
    // The callback only starts the rebuild; the window comes through the event loop.
    EXPECT_FALSE(s.fake.app.get_window("main"));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!s.fake.app.get_window("main") && std::chrono::steady_clock::now() < until) {
        s.fake.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(s.fake.app.get_window("main"));
    EXPECT_EQ(s.fake.shared->windows["main"].settings.width, 1280) << "the configured window";
    EXPECT_TRUE(s.fake.shared->windows["main"].visible) << "rebuilt and shown";
    auto lines = tavro::logging::recent_log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("a second launch found no main window; rebuilding it") != std::string::npos;
    }));
}

TEST(LogFile, TrimRuleAndPrivateModes) {
    auto base = make_temp_dir("tavro-log");
    setenv("XDG_DATA_HOME", (base / "d").c_str(), 1);
    auto dir = base / "d" / "com.tavro.desktop";
    for (auto [size, kept] :
         {std::pair<std::uintmax_t, bool>{2'097'152, true}, {2'097'153, false}}) {
        std::filesystem::create_directories(dir);
        {
            std::ofstream out(dir / "tavro.log", std::ios::binary | std::ios::trunc);
            std::string chunk(size, 'x');
            out << chunk;
        }
        std::string err;
        auto log = tavro::open_log_file("com.tavro.desktop", &err);
        ASSERT_TRUE(log);
        EXPECT_TRUE(err.empty()) << err;
        ASSERT_GE(log->fd, 0);
        ASSERT_EQ(::write(log->fd, "line\n", 5), 5);
        ::close(log->fd);
        ::close(log->dir_fd);
        EXPECT_EQ(std::filesystem::file_size(log->path), kept ? size + 5 : 5u) << size;
        struct stat st {};
        ASSERT_EQ(::stat(log->path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    std::filesystem::remove_all(base / "d");
    auto fresh = tavro::open_log_file("com.tavro.desktop", nullptr);
    ASSERT_TRUE(fresh);
    ::close(fresh->fd);
    ::close(fresh->dir_fd);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((base / "d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Relative XDG_DATA_HOME: the home's .local/share.
    setenv("XDG_DATA_HOME", "relative/dir", 1);
    auto rel = tavro::open_log_file("com.tavro.desktop", nullptr);
    ASSERT_TRUE(rel);
    ::close(rel->fd);
    ::close(rel->dir_fd);
    EXPECT_EQ(rel->path, shell_home() / ".local/share/com.tavro.desktop/tavro.log");

    // A parent that is a file: both lines on the error stream, no log.
    std::ofstream(base / "file") << "x";
    setenv("XDG_DATA_HOME", (base / "file").c_str(), 1);
    std::string err;
    auto none = tavro::open_log_file("com.tavro.desktop", &err);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->fd, -1);
    std::string dir2 = (base / "file" / "com.tavro.desktop").string();
    EXPECT_EQ(err, "no log directory at " + dir2 + ": Not a directory\ncould not open " + dir2 +
                       "/tavro.log: Not a directory\n");

    // No data directory at all.
    unsetenv("XDG_DATA_HOME");
    std::string saved = getenv("HOME");
    unsetenv("HOME");
    EXPECT_FALSE(tavro::open_log_file("com.tavro.desktop", nullptr));
    setenv("HOME", saved.c_str(), 1);
    setenv("XDG_DATA_HOME", (shell_home() / "data").c_str(), 1);
    std::filesystem::remove_all(base);
}

// Only a regular file of ours in a private directory of ours becomes the log; anything
// else is refused with one line and no descriptor, and nothing is written into it.
TEST(LogFile, RefusesAnythingButAPrivateRegularFileOfOurs) {
    const uid_t me = ::geteuid();
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& dir)> prepare;
        uid_t owner;
        const char* says;
    };
    const Case cases[] = {
        {"fifo without a reader",
         [](const auto& dir) { ASSERT_EQ(::mkfifo((dir / "tavro.log").c_str(), 0600), 0); }, me,
         "is a FIFO, not a regular file"},
        {"fifo with a reader",
         [](const auto& dir) {
             ASSERT_EQ(::mkfifo((dir / "tavro.log").c_str(), 0600), 0);
             // Left open for the rest of the test: a reader lets the open itself succeed.
             ASSERT_GE(::open((dir / "tavro.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), 0);
         },
         me, "is a FIFO, not a regular file"},
        {"symbolic link",
         [](const auto& dir) {
             std::ofstream(dir / "elsewhere") << "keep\n";
             std::filesystem::create_symlink(dir / "elsewhere", dir / "tavro.log");
         },
         me, "is a symbolic link, not a regular file"},
        {"dangling symbolic link",
         [](const auto& dir) {
             std::filesystem::create_symlink(dir / "missing", dir / "tavro.log");
         },
         me, "is a symbolic link, not a regular file"},
        {"directory", [](const auto& dir) { std::filesystem::create_directory(dir / "tavro.log"); },
         me, "is a directory, not a regular file"},
        {"file with a second name",
         [](const auto& dir) {
             std::ofstream(dir / "elsewhere") << "keep\n";
             std::filesystem::create_hard_link(dir / "elsewhere", dir / "tavro.log");
         },
         me, "has 2 links, not one"},
        // The directory and the file are ours; as far as the check knows they are another's.
        {"directory and file of another user",
         [](const auto& dir) { std::ofstream(dir / "tavro.log") << "keep\n"; }, me + 1,
         "is owned by another user"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // A real foreign owner needs root.
    if (me == 0) {
        all.push_back({"file of another user in our directory",
                       [](const auto& dir) {
                           std::ofstream(dir / "tavro.log") << "keep\n";
                           ASSERT_EQ(::chown((dir / "tavro.log").c_str(), 1, 1), 0);
                       },
                       me, "is owned by another user"});
    }
    for (const auto& c : all) {
        auto dir = make_temp_dir("tavro-logdir");
        ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
        c.prepare(dir);
        std::string err;
        auto log = tavro::open_log_in(dir, c.owner, &err);
        EXPECT_EQ(log.fd, -1) << c.name;
        EXPECT_EQ(log.dir_fd, -1) << c.name;
        if (log.fd >= 0) ::close(log.fd);
        EXPECT_NE(err.find(c.says), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(err.find("not logging to a file: "), 0u) << c.name << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
        std::error_code ec;
        auto st = std::filesystem::symlink_status(dir / "tavro.log", ec);
        if (std::filesystem::is_regular_file(st)) {
            EXPECT_EQ(std::filesystem::file_size(dir / "tavro.log"), 5u) << c.name;
        }
        if (std::filesystem::exists(dir / "elsewhere")) {
            EXPECT_EQ(std::filesystem::file_size(dir / "elsewhere"), 5u) << c.name;
        }
        ::chmod(dir.c_str(), 0700);
        std::filesystem::remove_all(dir);
    }
    // The ordinary case still opens: an existing private file of ours, and a fresh one.
    auto dir = make_temp_dir("tavro-logdir");
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    for (int round = 0; round < 2; ++round) {
        std::string err;
        auto log = tavro::open_log_in(dir, me, &err);
        EXPECT_GE(log.fd, 0) << err;
        EXPECT_TRUE(err.empty()) << err;
        ASSERT_EQ(::write(log.fd, "line\n", 5), 5);
        EXPECT_EQ(::fcntl(log.fd, F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND);
        ::close(log.fd);
        ::close(log.dir_fd);
    }
    EXPECT_EQ(std::filesystem::file_size(dir / "tavro.log"), 10u);
    std::filesystem::remove_all(dir);
}

// A directory and a file of ours that others may read or write (an older folder made
// under umask 002) are made private and used.
TEST(LogFile, OursWithLooseModesIsTightenedAndUsed) {
    struct Case {
        mode_t dir_mode;
        std::optional<mode_t> file_mode;  // none: no file yet
    };
    const Case cases[] = {
        {0775, 0664}, {0775, std::nullopt}, {0777, 0666}, {0703, 0602},
        {0700, 0620}, {0755, 0644},         {0700, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("dir {:o} file {:o}", c.dir_mode, c.file_mode.value_or(0)));
        auto dir = make_temp_dir("tavro-logdir");
        if (c.file_mode) {
            std::ofstream(dir / "tavro.log") << "keep\n";
            ASSERT_EQ(::chmod((dir / "tavro.log").c_str(), *c.file_mode), 0);
        }
        ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
        std::string err;
        auto log = tavro::open_log_in(dir, ::geteuid(), &err);
        ASSERT_GE(log.fd, 0) << err;
        EXPECT_TRUE(err.empty()) << err;
        ASSERT_EQ(::write(log.fd, "line\n", 5), 5);
        ::close(log.fd);
        ::close(log.dir_fd);
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(::stat((dir / "tavro.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(std::filesystem::file_size(dir / "tavro.log"), c.file_mode ? 10u : 5u);
        std::filesystem::remove_all(dir);
    }
}

TEST(Assembly, UpdateStatesStartEmptyAndStable) {
    Shell s;
    auto channel = s.fake.app.state<tavro::UpdateChannel>();
    auto pending = s.fake.app.state<tavro::PendingUpdate>();
    ASSERT_TRUE(channel && pending);
    EXPECT_EQ(channel->get(), "stable");
    EXPECT_FALSE(pending->is_staged());
    EXPECT_TRUE(s.fake.app.state<tavro::desktop::deep_link::DeepLink>());
    EXPECT_TRUE(s.fake.app.state<tavro::desktop::global_shortcut::GlobalShortcut>());
    auto hotkeys = s.fake.app.state<tavro::voice::HotkeyState>();
    ASSERT_TRUE(hotkeys) << "setup manages the hotkey state";
    for (const auto& text : hotkeys->bindings.lock()->texts) EXPECT_FALSE(text.has_value());
    EXPECT_TRUE(hotkeys->arrange_keys.lock()->empty());
}

TEST(VoiceController, SetupManagesItsHandleAndTheControllerAnswers) {
    EXPECT_EQ(tavro::user_agent("0.1.0-beta.41"), "Tavro/0.1.0-beta.41 (desktop; linux)");
    Shell s;
    auto handle = s.fake.app.state<sylde::ControllerHandle>();
    ASSERT_TRUE(handle) << "the controller's handle is managed state";
    auto [reply, answer] = tavro::oneshot<sylde::VoiceSnapshot>();
    ASSERT_TRUE(
        handle->send(sylde::ControllerCommand{sylde::ControllerCommand::GetState{std::move(reply)}})
            .has_value());
    auto snapshot = answer.recv_for(std::chrono::seconds(10));
    ASSERT_TRUE(snapshot.has_value()) << "the controller task runs and answers";
    EXPECT_EQ(snapshot->state, sylde::ConnectionState::Idle);
    EXPECT_FALSE(snapshot->room_id.has_value());
}
