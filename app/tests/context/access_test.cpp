/*
 * Tests the tables that decide which page may call which plugin command. Manifests describe the
 * permissions, capabilities are resolved against them into grants, and check_plugin_call is then
 * asked with a command and a call site. The expected commands are written out by hand, so a change
 * in a manifest or capability shows up as a difference. The shared tables are built on first use
 * and only read afterwards, so the tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tavro/context/access.hpp"
#include "tavro/context/context.hpp"

namespace tavro::context {
namespace {

// Kept until exit, so pointers and references into the table stay valid across tests.
const ManifestTable& manifests() {
    static const ManifestTable table = build_manifest_table();
    return table;
}

// The application's capability alone. Tests that count grants or expect set_title to be refused
// need this one and not resolved_program.
const ResolvedAccess& resolved() {
    static const ResolvedAccess access = [] {
        const Capability caps[] = {application_capability()};
        auto r = resolve_access(manifests(), caps);
        // The streamed error is evaluated only if the expectation fails, so it is not read from a
        // successful result.
        EXPECT_TRUE(r.has_value()) << r.error();
        return std::move(*r);
    }();
    return access;
}

// The program's tables: the application's capability and the watch windows' title.
const ResolvedAccess& resolved_program() {
    static const ResolvedAccess access = [] {
        // The second capability adds a single command key, as GenerateContextCarriesTheSameTables
        // checks.
        const Capability caps[] = {application_capability(), watch_window_capability()};
        auto r = resolve_access(manifests(), caps);
        EXPECT_TRUE(r.has_value()) << r.error();
        return std::move(*r);
    }();
    return access;
}

// The commands a reference allows, as "plugin-key|command".
std::set<std::string> allowed_by(std::string_view reference) {
    // Keys keep the manifest's full name here, such as "core:window|show", while the resolved
    // tables use "plugin:window|show".
    auto expanded = expand_reference(manifests(), reference);
    EXPECT_TRUE(expanded.has_value()) << reference;
    std::set<std::string> out;
    // An ASSERT cannot be used in a function that returns a value, so a failed expansion is
    // recorded above and ends here with an empty set.
    if (!expanded) return out;
    for (const auto& e : *expanded)
        for (const auto& c : e.permission->allowed_commands) out.insert(e.plugin_key + "|" + c);
    return out;
}

// The granted commands, written out independently of the manifests.
const std::map<std::string, std::vector<std::string>>& granted_commands() {
    // Plugins appear under the names that calls use, without the manifests' "core:" prefix. The
    // lists add up to 109 commands, 40 of them for the window plugin.
    static const std::map<std::string, std::vector<std::string>> table = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", std::string(kFrameworkVersionCommand), "version"}},
        {"deep-link", {"get_current"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"resources", {"close"}},
        {"snap-layout", {"detach_snap_bounds", "update_snap_bounds"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name",
          "available_monitors",
          "center",
          "close",
          "current_monitor",
          "cursor_position",
          "destroy",
          "get_all_windows",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "minimize",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "scale_factor",
          "scene_identifier",
          "set_decorations",
          "set_fullscreen",
          "set_position",
          "set_shadow",
          "set_size",
          "show",
          "start_dragging",
          "theme",
          "title",
          "toggle_maximize"}},
    };
    return table;
}

// Puts the table into the form in which a page names a command, such as "plugin:opener|open_url".
std::vector<std::string> granted_keys() {
    std::vector<std::string> keys;
    for (const auto& [plugin, commands] : granted_commands())
        for (const auto& c : commands) keys.push_back("plugin:" + plugin + "|" + c);
    return keys;
}

// A call from the program's own page: one label serves as both window and webview, and the third
// value marks the page as local.
CallSite app_page(std::string_view window) {
    return CallSite{window, window, true, "tavro://app"};
}

// A command normally brings one "allow-" and one "deny-" permission, so 78 window commands make
// 156 permissions. opener has 7 for its 3 commands, because allow-default-urls stands outside the
// rule.
TEST(PluginManifests, CountsFollowTheNamingRule) {
    struct Row {
        const char* key;
        std::size_t commands, permissions, defaults;
    };
    // The last number counts the members of the default set, which need not be commands: "core"
    // has none of its own, but its set has 9 members.
    const Row rows[] = {{"core", 0, 0, 9},           {"core:app", 15, 30, 8},
                        {"core:event", 4, 8, 4},     {"core:image", 5, 10, 5},
                        {"core:menu", 22, 44, 22},   {"core:path", 8, 16, 8},
                        {"core:resources", 1, 2, 1}, {"core:tray", 12, 24, 12},
                        {"core:webview", 18, 36, 4}, {"core:window", 78, 156, 28},
                        {"deep-link", 4, 8, 1},      {"global-shortcut", 5, 10, 0},
                        {"opener", 3, 7, 3},         {"snap-layout", 2, 4, 2}};
    // Must stop the test on a mismatch, since the loop below moves an iterator along with the rows
    // and could run past the end.
    ASSERT_EQ(manifests().size(), std::size(rows));
    std::size_t total_commands = 0, total_permissions = 0;
    auto it = manifests().begin();
    for (const auto& row : rows) {
        ASSERT_EQ(it->first, row.key) << "keys are in byte-wise order";
        const PluginManifest& m = it->second;
        // Filled from the allowed and the denied lists; the set folds each pair into one command.
        std::set<std::string> commands;
        for (const auto& [id, p] : m.permissions) {
            EXPECT_EQ(id, p.identifier);
            for (const auto& c : p.allowed_commands) commands.insert(c);
            for (const auto& c : p.denied_commands) commands.insert(c);
            // This permission carries only a scope and names no command, so the checks below do
            // not fit it. It still counts in the number of permissions.
            if (id == "allow-default-urls") continue;
            // Exactly one command per permission, named by the dashed form.
            const bool allow = id.starts_with("allow-");
            // Picks the list that the prefix calls for; the other one must be empty.
            const auto& named = allow ? p.allowed_commands : p.denied_commands;
            // Guards the access to named[0] below.
            ASSERT_EQ(named.size(), 1u) << id;
            EXPECT_TRUE((allow ? p.denied_commands : p.allowed_commands).empty()) << id;
            // Derives the id back from the command: "set_size" becomes "set-size", and with its
            // prefix "allow-set-size".
            std::string dashed = named[0];
            std::replace(dashed.begin(), dashed.end(), '_', '-');
            EXPECT_EQ(id, (allow ? "allow-" : "deny-") + dashed);
            EXPECT_FALSE(p.scope_allow.has_value() || p.description.has_value() ||
                         p.version.has_value());
        }
        EXPECT_EQ(commands.size(), row.commands) << row.key;
        EXPECT_EQ(m.permissions.size(), row.permissions) << row.key;
        EXPECT_EQ(m.default_set.identifier, "default");
        EXPECT_EQ(m.default_set.members.size(), row.defaults) << row.key;
        EXPECT_TRUE(m.named_sets.empty());
        total_commands += commands.size();
        total_permissions += m.permissions.size();
        ++it;
    }
    EXPECT_EQ(total_commands, 177u);
    // Twice 177 is 354, and allow-default-urls is the one more.
    EXPECT_EQ(total_permissions, 355u);
    const auto& menu = manifests().at("core:menu").permissions;
    // Spelled out in full, so that the naming rule is also held against fixed text and not only
    // against its own derivation.
    EXPECT_EQ(menu.at("allow-set-as-windows-menu-for-nsapp").allowed_commands[0],
              "set_as_windows_menu_for_nsapp");
    EXPECT_EQ(menu.at("deny-set-as-windows-menu-for-nsapp").denied_commands[0],
              "set_as_windows_menu_for_nsapp");
}

TEST(PluginManifests, DefaultSetsExpandAsDeclared) {
    // The sum of the defaults of the nine core plugins in the table above: 8 + 4 + 5 + 22 + 8 + 1
    // + 12 + 4 + 28.
    EXPECT_EQ(allowed_by("core:default").size(), 92u);
    const auto core = allowed_by("core:default");
    EXPECT_TRUE(core.contains("core:window|internal_toggle_maximize"));
    // These commands exist but lie outside the default. The application is granted set_size and
    // show on top of it, and create_webview not at all.
    for (const char* absent :
         {"core:webview|create_webview", "core:window|set_size", "core:window|show"})
        EXPECT_FALSE(core.contains(absent)) << absent;

    const auto app = allowed_by("core:app:default");
    EXPECT_EQ(app.size(), 8u);
    EXPECT_TRUE(std::all_of(app.begin(), app.end(),
                            [](const std::string& s) { return s.starts_with("core:app|"); }));

    // An empty default set is still a valid reference: allowed_by would record a failure if it did
    // not expand.
    EXPECT_TRUE(allowed_by("global-shortcut:default").empty());
    EXPECT_EQ(allowed_by("deep-link:default"), (std::set<std::string>{"deep-link|get_current"}));
    EXPECT_EQ(allowed_by("opener:default"),
              (std::set<std::string>{"opener|open_url", "opener|reveal_item_in_dir"}));
    EXPECT_EQ(allowed_by("snap-layout:default"),
              (std::set<std::string>{"snap-layout|detach_snap_bounds",
                                     "snap-layout|update_snap_bounds"}));

    // Allows no command by itself; it only brings the URL patterns that limit what open_url may
    // open.
    const auto urls = expand_reference(manifests(), "opener:allow-default-urls");
    // The size is read only if the expansion succeeded, and the test stops here before the first
    // element is used.
    ASSERT_TRUE(urls && urls->size() == 1);
    const PluginPermission& p = *(*urls)[0].permission;
    EXPECT_TRUE(p.allowed_commands.empty());
    ASSERT_TRUE(p.scope_allow);
    // Comparing the dumped text fixes the order of the patterns as well as their content.
    EXPECT_EQ(ScopeValue(*p.scope_allow).dump(),
              R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
}

TEST(PluginManifests, BadReferencesAreErrors) {
    // An unknown plugin, an unknown permission, a bare name without a plugin, and references with
    // an empty part at the end or the start.
    for (const char* bad : {"nothing:default", "core:window:allow-fly", "default",
                            "core:", ":default", "core:window:"}) {
        EXPECT_FALSE(expand_reference(manifests(), bad).has_value()) << bad;
    }
}

// Compares in both directions: a command missing from the grants fails the test just as one
// granted beyond the list does.
TEST(ResolvedAccess, AllowsExactlyTheGrantedCommandsToTheThreeWindowPatterns) {
    const auto& access = resolved();
    std::vector<std::string> keys;
    std::size_t grants = 0;
    for (const auto& [key, list] : access.allowed) {
        keys.push_back(key);
        grants += list.size();
        for (const auto& g : list) {
            EXPECT_TRUE(g.origin.local);
            // Stops the test before the patterns are indexed. Their order is part of the
            // expectation.
            ASSERT_EQ(g.windows.size(), 3u);
            EXPECT_EQ(g.windows[0].text(), "main");
            EXPECT_EQ(g.windows[1].text(), "panel-*");
            EXPECT_EQ(g.windows[2].text(), "voice-overlay");
            // With no webview patterns, these grants are decided by the window label alone.
            EXPECT_TRUE(g.webviews.empty());
            EXPECT_FALSE(g.scope_id.has_value());
        }
    }
    auto expected = granted_keys();
    // The resolved keys are expected in byte-wise order. The hand-written list is sorted to match,
    // as the position of the framework version command depends on its text.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(keys.size(), 109u);
    // Eight commands are granted twice: 101 single grants and 8 double ones make 117, so no
    // command has three.
    EXPECT_EQ(grants, 117u);
    EXPECT_TRUE(access.denied.empty());
    EXPECT_TRUE(access.command_scopes.empty());

    std::set<std::string> doubled;
    // Names the commands that make up the difference between keys and grants: four of event and
    // four of window.
    for (const auto& [key, list] : access.allowed)
        if (list.size() == 2) doubled.insert(key);
    EXPECT_EQ(doubled, (std::set<std::string>{
                           "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
                           "plugin:event|unlisten", "plugin:window|current_monitor",
                           "plugin:window|is_fullscreen", "plugin:window|is_maximized",
                           "plugin:window|outer_position"}));

    // Of the granted plugins only opener has a scope that applies to all its commands.
    ASSERT_EQ(access.global_scopes.size(), 1u);
    const auto& opener = access.global_scopes.at("opener");
    EXPECT_EQ(ScopeValue(opener.allow).dump(),
              R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
    EXPECT_TRUE(opener.deny.empty());
}

TEST(ResolvedAccess, GenerateContextCarriesTheSameTables) {
    // An empty asset table is enough, as only the manifests and access tables are looked at here.
    const auto ctx = generate_context(UiAssetTable{});
    EXPECT_EQ(ctx.manifests.size(), 14u);
    EXPECT_EQ(ctx.access.allowed.size(), resolved_program().allowed.size());
    // The one key more is "plugin:window|set_title", which only the watch windows' capability
    // grants.
    EXPECT_EQ(ctx.access.allowed.size(), resolved().allowed.size() + 1);
    const auto ok = check_plugin_call(ctx.access, "plugin:window|show", app_page("main"));
    EXPECT_TRUE(ok.has_value());
}

TEST(AccessCheck, OnlyWatchWindowsSetTheirTitle) {
    // Any instance id will do, but the "__" before it is required: "panel-watch" alone is refused,
    // and so are main and the panels of other sections.
    const std::pair<const char*, bool> cases[] = {
        {"panel-watch__0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"panel-watch__own", true},
        {"main", false},
        {"panel-notes__1", false},
        {"voice-overlay", false},
        {"panel-watch", false},
    };
    for (const auto& [label, allowed] : cases) {
        const auto r =
            check_plugin_call(resolved_program(), "plugin:window|set_title", app_page(label));
        EXPECT_EQ(r.has_value(), allowed) << label;
        // Nothing else comes with it.
        if (std::string_view(label).starts_with("panel-watch__")) {
            // The watch capability must not widen anything else, so an ungranted command stays
            // refused in the same window.
            EXPECT_FALSE(
                check_plugin_call(resolved_program(), "plugin:window|hide", app_page(label)));
        }
    }
}

// Tries each label with all 109 granted commands. A label either passes for all of them or for
// none.
TEST(AccessCheck, WindowLabelsDecideForEveryGrantedCommand) {
    struct Case {
        const char* label;
        bool allowed;
    };
    // Fixed names must match in full and in case, so "main2", "main " and "Main" fail. "panel-"
    // passes because the star also matches nothing, while "panel" lacks the hyphen.
    const Case cases[] = {
        {"main", true},
        {"voice-overlay", true},
        {"panel-", true},
        {"panel-notes__42", true},
        {"panel-a/b*c", true},
        {"Main", false},
        {"MAIN", false},
        {"main2", false},
        {"main ", false},
        {"voice-overlay2", false},
        {"Voice-overlay", false},
        {"Panel-x", false},
        {"panel", false},
        {"xpanel-a", false},
        {"", false},
        {"overlay", false},
    };
    const auto keys = granted_keys();
    for (const auto& c : cases) {
        std::size_t passed = 0;
        for (const auto& key : keys) {
            const auto r = check_plugin_call(resolved(), key, app_page(c.label));
            if (r) {
                ++passed;
                // An allowed call also reports the grants that let it through.
                EXPECT_FALSE(r->grants.empty());
            } else {
                EXPECT_EQ(r.error(), "Command " + key + " not allowed by ACL");
            }
        }
        // Counting gives one result per label instead of one per command, and names the label when
        // it differs.
        EXPECT_EQ(passed, c.allowed ? keys.size() : 0u) << "label '" << c.label << "'";
    }
}

TEST(AccessCheck, UngrantedCommandsAreRefusedEverywhere) {
    // Besides real commands without a grant, the list holds misspelt forms: the manifest's "core:"
    // name, a wrong case, a missing command or prefix, and a trailing space. An application
    // command such as voice_join is not a plugin command and is refused here too.
    const char* refused[] = {
        "plugin:window|hide",
        "plugin:window|set_focus",
        "plugin:window|maximize",
        "plugin:window|unminimize",
        "plugin:window|set_title",
        "plugin:window|set_ignore_cursor_events",
        "plugin:window|create",
        "plugin:opener|open_path",
        "plugin:deep-link|register",
        "plugin:deep-link|is_registered",
        "plugin:app|app_show",
        "plugin:app|default_window_icon",
        "plugin:global-shortcut|register",
        "plugin:global-shortcut|register_all",
        "plugin:global-shortcut|is_registered",
        "plugin:global-shortcut|unregister_all",
        "plugin:webview|create_webview",
        "plugin:core:window|show",
        "plugin:window|Show",
        "plugin:window",
        "window|show",
        "voice_join",
        "plugin:snap-layout|update_snap_bounds ",
    };
    for (const char* label : {"main", "panel-x", "voice-overlay"}) {
        for (const char* command : refused) {
            const auto r = check_plugin_call(resolved(), command, app_page(label));
            // Stops the test before error() is called, which must not happen on a result that
            // holds a value.
            ASSERT_FALSE(r.has_value()) << command;
            EXPECT_EQ(r.error(), std::string("Command ") + command + " not allowed by ACL");
        }
    }
}

TEST(AccessCheck, PagesOfOtherOriginsGetNothing) {
    for (const auto& key : granted_keys()) {
        // The label is one that passes for all these commands on a local page, so only the origin
        // can cause the refusal.
        const CallSite remote{"main", "main", false, "https://evil.example"};
        const auto r = check_plugin_call(resolved(), key, remote);
        ASSERT_FALSE(r.has_value()) << key;
        EXPECT_EQ(r.error(), "Command " + key + " not allowed by ACL");
    }
}

TEST(AccessCheck, DoubleGrantedCommandPassesLikeASingleOne) {
    const auto listen = check_plugin_call(resolved(), "plugin:event|listen", app_page("main"));
    ASSERT_TRUE(listen.has_value());
    // Both grants are returned, not just the first match; a second grant neither blocks the call
    // nor adds a scope.
    EXPECT_EQ(listen->grants.size(), 2u);
    EXPECT_TRUE(listen->command_scopes.empty());
    // A plugin without a global scope gives a null pointer, so callers have to test for it, as
    // check_open_url does not require one either.
    EXPECT_EQ(listen->global_scope, nullptr);

    const auto open =
        check_plugin_call(resolved(), "plugin:opener|open_url", app_page("panel-x__1"));
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(open->grants.size(), 1u);
    ASSERT_NE(open->global_scope, nullptr);
    // An empty deny list is written out as an empty array and not left away.
    EXPECT_EQ(
        open->global_scope->to_json().dump(),
        R"({"allow":[{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}],"deny":[]})");
}

TEST(AccessCheck, OpenerOpensOnlyMailTelephoneAndWebLinks) {
    const ScopeValues* scope = &resolved().global_scopes.at("opener");
    for (const char* ok : {"mailto:someone@example.com", "tel:+4912345", "http://example.com/a?b=c",
                           "https://tavro.app/drop/1", "https://", "mailto:"})
        EXPECT_TRUE(check_open_url(scope, ok).has_value()) << ok;
    // The match starts at the first character, so a leading space is enough for a refusal. The
    // program's own "tavro:" scheme is not among the patterns.
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com",
                            "tavro://drop/1", " https://example.com", "smb://host/share", ""}) {
        const auto r = check_open_url(scope, bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + bad);
    }
    // No scope means that nothing may be opened, not that everything may.
    EXPECT_FALSE(check_open_url(nullptr, "https://example.com").has_value());
}

TEST(AccessCheck, ADeniedGrantOverridesAnAllowedOne) {
    // The application's capability allows dragging in all its windows; the second one takes it
    // back for panels only. Main must therefore keep the command while "panel-a" loses it,
    // although the allowing grant still matches there.
    Capability allow = application_capability();
    Capability deny;
    deny.identifier = "no-dragging-in-panels";
    deny.windows = {"panel-*"};
    deny.permissions = {"core:window:deny-start-dragging"};
    const Capability caps[] = {allow, deny};
    const auto access = resolve_access(manifests(), caps);
    ASSERT_TRUE(access.has_value()) << access.error();
    EXPECT_EQ(access->denied.size(), 1u);
    EXPECT_TRUE(
        check_plugin_call(*access, "plugin:window|start_dragging", app_page("main")).has_value());
    const auto r = check_plugin_call(*access, "plugin:window|start_dragging", app_page("panel-a"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Command plugin:window|start_dragging not allowed by ACL");
}

TEST(AccessCheck, RemoteCapabilityServesOnlyItsUrlsAndWebviewPatternsComeFirst) {
    Capability remote;
    remote.identifier = "docs";
    remote.local = false;
    remote.remote_urls = {"https://docs.tavro.app/*"};
    // Matches none of the calls below, so a call that passes can only have done so by its webview
    // label.
    remote.windows = {"nothing"};
    remote.webviews = {"docs-*"};
    remote.permissions = {"core:path:allow-join"};
    const Capability caps[] = {remote};
    const auto access = resolve_access(manifests(), caps);
    ASSERT_TRUE(access.has_value());
    // The three calls share their labels and differ only in origin: the listed site, another site,
    // and the program's own page. The last is refused because the capability is not local.
    const CallSite docs{"main", "docs-1", false, "https://docs.tavro.app/page"};
    const CallSite other{"main", "docs-1", false, "https://evil.example/"};
    const CallSite local{"main", "docs-1", true, "tavro://app"};
    EXPECT_TRUE(check_plugin_call(*access, "plugin:path|join", docs).has_value());
    EXPECT_FALSE(check_plugin_call(*access, "plugin:path|join", other).has_value());
    EXPECT_FALSE(check_plugin_call(*access, "plugin:path|join", local).has_value());
}

// A pattern has to cover the whole text. The star stands for any run of characters, including none
// and including slashes; everything else is compared literally and by case.
TEST(LabelPattern, GlobMatchesWholeTextCaseSensitively) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // "ab*ba" needs four characters, since its start and end may not share the b of "aba". In
    // "aXbYbZc" the stars of "a*b*c" can settle on either b, whereas "acb" fails because it does
    // not end in c.
    const Case cases[] = {
        {"main", "main", true},
        {"main", "mai", false},
        {"main", "mainx", false},
        {"panel-*", "panel-", true},
        {"panel-*", "panel-a/b", true},
        {"panel-*", "panel", false},
        {"*", "", true},
        {"*", "anything", true},
        {"", "", true},
        {"", "x", false},
        {"a*b", "ab", true},
        {"a*b", "axxb", true},
        {"a*b", "axxbc", false},
        {"ab*ba", "aba", false},
        {"ab*ba", "abba", true},
        {"*.js", "x.js", true},
        {"*.js", "x.jsx", false},
        {"a*b*c", "abc", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "acb", false},
        {"**", "z", true},
        {"https://*", "https://x", true},
        {"https://*", "HTTPS://x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LabelPattern(c.pattern).matches(c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(PluginCommand, SplitsAtTheFirstBar) {
    const auto p = parse_plugin_command("plugin:snap-layout|update_snap_bounds");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->plugin, "snap-layout");
    EXPECT_EQ(p->command, "update_snap_bounds");
    // Later bars belong to the command, so the plugin name can never contain one.
    const auto q = parse_plugin_command("plugin:a|b|c");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->plugin, "a");
    EXPECT_EQ(q->command, "b|c");
    // Without the "plugin:" prefix or without a bar there is nothing to split, and the result is
    // empty.
    EXPECT_FALSE(parse_plugin_command("voice_join"));
    EXPECT_FALSE(parse_plugin_command("plugin:window"));
}

}  // namespace
}  // namespace tavro::context
