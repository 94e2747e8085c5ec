// A panel window of the real GTK/WebKit backend as the X server sees it (xwininfo,
// xprop): its size, minimum size and missing decorations; a second open only focuses it;
// with main gone, a second launch builds main again and shows it.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gui_script.hpp"
#include "tavro/app_context.hpp"
#include "tavro/logging.hpp"
#include "tavro/router.hpp"
#include "tavro/shell.hpp"

using tavro::desktop::App;
using tavro::desktop::Json;
using tavro::testing::exit_on_timeout;
using tavro::testing::Script;

namespace {

// Drives the real application through a list of steps, each pairing a condition to wait for with
// an action, ticked by a GLib timer while the main loop runs. Conditions look at the log, at the
// answers collected from commands and at the windows the X server lists. Window checks go through
// xwininfo and xprop rather than the toolkit, so they see what was really applied. The order of
// steps matters, because each one relies on the windows left by the one before.
bool has_line(const std::string& text) {
    for (const auto& l : tavro::logging::recent_log_lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Returns standard output only. A command that cannot run or fails yields little or no text, which
// callers simply see as no match.
std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

// Ids of the top-level windows of the given inner size.
std::vector<std::string> windows_of_size(const std::string& size) {
    std::vector<std::string> ids;
    std::istringstream tree(sh("xwininfo -root -children"));
    for (std::string line; std::getline(tree, line);) {
        // The space before and the plus sign after pin the whole size: "480x680" matches "
        // 480x680+0+0" but not " 1480x680+0+0".
        if (line.find(" " + size + "+") == std::string::npos) continue;
        // The id runs from "0x" to the next space, so a line starting with 0x1a00007 and a title
        // gives "0x1a00007", the form xprop accepts.
        auto start = line.find("0x");
        if (start != std::string::npos)
            ids.push_back(line.substr(start, line.find(' ', start) - start));
    }
    return ids;
}

// Held by shared pointer because the resolver's callback keeps its own reference and may run after
// open_panel has returned.
struct Answers {
    std::vector<Json> got;
};

void open_panel(const App& a, std::shared_ptr<Answers> answers, Json args) {
    tavro::desktop::Invoke inv;
    inv.command = "open_panel_window";
    inv.payload = std::move(args);
    inv.webview = {a, "main", "main"};
    inv.resolver = tavro::desktop::Resolver(
        [answers](tavro::desktop::Resolver::Answer r) { answers->got.push_back(r.value); });
    ASSERT_TRUE(tavro::invoke_handler(inv));
}

}  // namespace

TEST(PanelGui, SizeMinimumAndDecorationsAsTheWindowSystemSeesThem) {
    std::filesystem::path home = tavro::testing::fresh_home("tavro-panel-gui");
    auto builder = tavro::make_builder(true);
    builder.args({"tavro-desktop"});
    tavro::desktop::Context ctx = tavro::build_desktop_context();
    ctx.ephemeral_web_data = true;
    auto app = builder.build(std::move(ctx));
    ASSERT_TRUE(app.has_value()) << app.error();
    App a = *app;
    auto answers = std::make_shared<Answers>();
    const Json args{{"instanceId", "7"}, {"section", "notes"}, {"x", 40}};
    std::string id;
    Script script;
    script.steps = {
        {[] { return has_line("ui ready in main"); }, [&] { open_panel(a, answers, args); }},
        {[&] { return answers->got.size() == 1 && !windows_of_size("480x680").empty(); },
         [&] {
             EXPECT_EQ(answers->got[0], nullptr);
             auto ids = windows_of_size("480x680");
             // Stops this step unless exactly one window matched, which also guards the access to
             // ids[0].
             ASSERT_EQ(ids.size(), 1u);
             id = ids[0];
             std::string props = sh("xprop -id " + id + " WM_NORMAL_HINTS _MOTIF_WM_HINTS");
             EXPECT_NE(props.find("program specified minimum size: 360 by 420"), std::string::npos)
                 << props;
             // Motif hints: the decorations flag set, no decorations.
             EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"),
                       std::string::npos)
                 << props;
             // The same arguments are sent again, and the next step waits for the second answer.
             open_panel(a, answers, args);
         }},
        {[&] { return answers->got.size() == 2; },
         [&] {
             EXPECT_EQ(answers->got[1], nullptr) << "an open panel is focused, not an error";
             // The same single id shows that the window was neither duplicated nor replaced.
             EXPECT_EQ(windows_of_size("480x680"), std::vector<std::string>{id});
             // Main goes while the panel keeps the program running.
             ASSERT_TRUE(a.get_window("main")->destroy());
         }},
        {[&] { return !a.get_window("main"); },
         [&] {
             App app = a;
             tavro::on_second_instance(app, {"tavro-desktop"}, "/");
         }},
        {[&] {
             // The window may not exist yet, and a failed visibility query counts as not visible,
             // so the step just keeps waiting.
             auto main = a.get_window("main");
             return main && main->is_visible().value_or(false) &&
                    has_line("a second launch found no main window; rebuilding it");
         },
         [&] {
             EXPECT_FALSE(has_line("could not rebuild main"));
             EXPECT_EQ(windows_of_size("1280x800").size(), 1u) << "the configured main window";
             ASSERT_TRUE(a.get_window("main")->close());
         }},
    };
    // The steps capture locals by reference and the timer holds a plain pointer to script, so all
    // of them must outlive the run call below.
    g_timeout_add(20, &Script::tick, &script);
    exit_on_timeout(60, a);
    EXPECT_EQ(a.run(), 0);
    // Exactly two answers show that both requests were sent and that neither was answered twice.
    EXPECT_EQ(answers->got.size(), 2u);
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing and failing the test.
    std::filesystem::remove_all(home, ec);
}
