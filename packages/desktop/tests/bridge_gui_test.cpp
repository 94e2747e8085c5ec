// The real GTK/WebKit backend: a page served from our scheme invokes native
// commands and gets answers, receives native events, and frames of another
// origin cannot reach the bridge.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "desktop/desktop.hpp"
#include "desktop/plugins.hpp"

using namespace tavro::desktop;

namespace {

// The script is the last element of the body, so both links exist when it clicks them. One link is
// an external https address with target _blank, the other a path on the page's own origin: the two
// cases the click handling has to tell apart.
constexpr const char* kPage =
    R"(<!doctype html><html><body><p>bridge test</p><a id="ext" href="https://example.org/x" target="_blank">x</a>)"
    R"(<a id="local" href="/elsewhere">y</a><script src="/test.js"></script></body></html>)";

constexpr const char* kScript = R"JS(
(async () => {
  const b = window.__TAVRO_INTERNALS__;
  const report = (step, value) => b.invoke('report', { step, value });
  // Unhandled clicks on external links with target _blank go to the opener; others stay in the page.
  document.getElementById('ext').click();
  document.getElementById('local').addEventListener('click', (e) => e.preventDefault());
  document.getElementById('local').click();
  await report('label', b.metadata.windowLabel);
  await report('echo', await b.invoke('echo', { text: 'hé', n: 3 }));
  try { await b.invoke('missing', {}); } catch (e) { await report('notfound', e); }
  try { await b.invoke('fails', {}); } catch (e) { await report('error', e); }
  const bytes = await b.invoke('bytes', new Uint8Array([1, 2, 3, 250]));
  await report('bytes', Array.from(new Uint8Array(bytes)));
  const got = [];
  const ch = b.channel((m) => {
    got.push(m instanceof ArrayBuffer ? Array.from(new Uint8Array(m)) : m);
    if (got.length === 2) report('channel', got);
  });
  await b.invoke('stream', { frames: ch });
  await b.listen('ping', ({ payload }) => report('ping', payload));
  const exposed = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavro);
  window.addEventListener('message', (e) => report('frame', String(e.data)));
  const f = document.createElement('iframe');
  f.sandbox = 'allow-scripts';
  f.srcdoc = `<script>
    let r = [];
    try { top.document.dispatchEvent(new CustomEvent('tavro-bridge-out', { detail: JSON.stringify({ id: 999, cmd: 'report', payload: { step: 'forged', value: 1 } }) })); r.push('dispatched'); } catch (e) { r.push('blocked'); }
    try { window.webkit.messageHandlers.tavro.postMessage(JSON.stringify({ id: 998, cmd: 'report', payload: { step: 'forged', value: 2 } })); r.push('posted'); } catch (e) { r.push('nohandler'); }
    parent.postMessage(r.join(','), '*');
  <\/script>`;
  document.body.append(f);
  await report('listening', exposed ? 'exposed' : 'hidden');
})();
)JS";

}  // namespace

// The page drives the test: its script invokes commands, the handler stores what it reports, and
// the checks come after run() returns. The normal end is the 'frame' report, which starts a timer
// that calls exit(0). Handlers and timers hold references or pointers to locals of this body, so
// those must outlive run().
TEST(GtkBridge, PageInvokesCommandsAndReceivesEventsOnlyFromItsOwnTopFrame) {
    Context ctx;
    ctx.product_name = "Test";
    ctx.identifier = "org.example.bridgetest";
    ctx.ephemeral_web_data = true;
    WindowSettings w;
    w.label = "main";
    w.page = "index.html";
    w.visible = true;
    ctx.windows.push_back(w);
    std::vector<std::string> requested;
    ctx.resolve_asset = [&](std::string_view url) {
        requested.emplace_back(url);
        if (url.ends_with("/test.js")) return AssetResponse{200, "text/javascript", {}, kScript};
        return AssetResponse{200, "text/html", {}, kPage};
    };

    std::vector<std::string> plugin_calls;
    // The command is recorded before the decision, so a refused call is still counted; the final
    // checks rely on that to see the opener call that is turned down here.
    ctx.check_access = [&](const AccessRequest& r) -> std::expected<Json, std::string> {
        plugin_calls.emplace_back(r.command);
        if (r.command == "plugin:opener|open_url") {
            // Nothing allowed: the call is refused before anything is launched.
            return Json{{"allow", Json::array()}, {"deny", Json::array()}};
        }
        return Json::object();
    };
    std::map<std::string, Json> reports;
    std::vector<std::string> order;
    App app_handle;
    Builder b;
    b.args({"test"});
    b.plugin(opener::init(true));
    b.invoke_handler([&](Invoke& inv) {
        if (inv.command == "report") {
            const Json& p = std::get<Json>(inv.payload);
            std::string step = p.value("step", "");
            order.push_back(step);
            // A repeated step overwrites the earlier value, and a report without a value is still
            // entered, so contains() on this map tells whether a step was ever reported.
            reports[step] = p.contains("value") ? p["value"] : Json();
            if (step == "listening") (void)inv.webview.app.emit("ping", Json{{"n", 7}});
            if (step == "frame") {
                // Give a forged message time to arrive before ending.
                g_timeout_add(
                    400,
                    [](gpointer a) -> gboolean {
                        (void)static_cast<App*>(a)->exit(0);
                        return G_SOURCE_REMOVE;
                    },
                    &app_handle);
            }
            inv.resolver.resolve(nullptr);
            return true;
        }
        if (inv.command == "stream") {
            auto ch = inv.channel("frames");
            // The comma expression rejects the call and still returns true: a bad channel argument
            // is an answered command, not an unknown one.
            if (!ch) return inv.resolver.reject(ch.error()), true;
            // Sent from another thread, after the answer.
            inv.resolver.resolve(nullptr);
            // The thread is detached and may outlive this call, so it owns a copy of the channel
            // and touches neither inv nor the test's locals.
            std::thread([c = *ch] {
                (void)c.send(Json{{"frame", 1}});
                (void)c.send_bytes(Bytes{5, 6});
            }).detach();
            return true;
        }
        if (inv.command == "echo") {
            inv.resolver.resolve(std::get<Json>(inv.payload));
            return true;
        }
        if (inv.command == "fails") {
            inv.resolver.reject(Json{{"code", "x.y"}, {"message", "nope"}});
            return true;
        }
        if (inv.command == "bytes") {
            Bytes bytes = std::get<Bytes>(inv.payload);
            bytes.push_back(9);
            inv.resolver.resolve_bytes(bytes);
            return true;
        }
        // Declining the command is what gives the page its "Command missing not found" error for
        // the name 'missing'.
        return false;
    });
    auto app = b.build(std::move(ctx));
    ASSERT_TRUE(app.has_value()) << app.error();
    app_handle = *app;
    // Without this limit a page that never reports 'frame' would leave run() blocked. The lambda
    // captures nothing so that it converts to a C callback, which is why the app arrives through
    // the pointer.
    g_timeout_add_seconds(
        30,
        [](gpointer a) -> gboolean {
            ADD_FAILURE() << "timed out";
            (void)static_cast<App*>(a)->exit(1);
            return G_SOURCE_REMOVE;
        },
        &app_handle);
    EXPECT_EQ(app->run(), 0);

    EXPECT_EQ(reports["label"], "main");
    EXPECT_EQ(reports["echo"], (Json{{"text", "hé"}, {"n", 3}}));
    EXPECT_EQ(reports["notfound"], "Command missing not found");
    EXPECT_EQ(reports["error"], (Json{{"code", "x.y"}, {"message", "nope"}}));
    EXPECT_EQ(reports["bytes"], Json::array({1, 2, 3, 250, 9}));
    EXPECT_EQ(reports["ping"], (Json{{"n", 7}}));
    EXPECT_EQ(reports["channel"], (Json::array({Json{{"frame", 1}}, Json::array({5, 6})})));
    EXPECT_EQ(reports["listening"], "hidden") << "the message handler is not in the page's world";
    // The iframe joins its two results with a comma: dispatching on the top document threw, and so
    // did the call to the message handler.
    EXPECT_EQ(reports["frame"], "blocked,nohandler");
    EXPECT_FALSE(reports.contains("forged"));
    // The click on the external link made this one call; the local link, whose default action the
    // script prevents, added none.
    EXPECT_EQ(std::count(plugin_calls.begin(), plugin_calls.end(), "plugin:opener|open_url"), 1);
    EXPECT_EQ(std::count(plugin_calls.begin(), plugin_calls.end(), "plugin:event|listen"), 1);
    ASSERT_FALSE(requested.empty());
    EXPECT_EQ(requested.front(), "tavro://app/index.html");
}

namespace {

// After each change of location the script waits, so that the navigation can take effect before
// the next one replaces it. If one of them did replace the page, this script would stop before
// 'alive', and a reload of our page would send 'start' a second time.
constexpr const char* kLeavingScript = R"JS(
(async () => {
  const b = window.__TAVRO_INTERNALS__;
  const report = (step, value) => b.invoke('report', { step, value });
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  await report('start', location.href);
  location.href = 'tavro://join/abc?x=1#y';
  await wait(300);
  location.href = 'tavro://room/next';
  await wait(300);
  location.href = 'file:///etc/passwd';
  await wait(300);
  location.href = 'data:text/html,<p>away</p>';
  await wait(300);
  // No network here: the load fails, and our page must not give way to an error page.
  location.href = 'https://example.invalid/top';
  await wait(1500);
  await report('alive', location.href);
})();
)JS";

}  // namespace

TEST(GtkNavigation, ProductLinksBecomeDeepLinksAndThePageNeverLeavesItsOrigin) {
    Context ctx;
    ctx.product_name = "Test";
    ctx.identifier = "org.example.navtest";
    ctx.ephemeral_web_data = true;
    ctx.plugin_settings = Json{{"deep-link", {{"desktop", {{"schemes", {"tavro"}}}}}}};
    WindowSettings w;
    w.label = "main";
    w.visible = true;
    ctx.windows.push_back(w);
    std::vector<std::string> requested;
    // Any other URL gets the page that loads the script, so a product link mistaken for an asset
    // would start the script again and show up both here and in starts.
    ctx.resolve_asset = [&](std::string_view url) {
        requested.emplace_back(url);
        if (url.ends_with("/leave.js"))
            return AssetResponse{200, "text/javascript", {}, kLeavingScript};
        return AssetResponse{
            200, "text/html", {}, "<!doctype html><script src=\"/leave.js\"></script>"};
    };
    ctx.check_access = [](const AccessRequest&) -> std::expected<Json, std::string> {
        return Json{{"allow", Json::array()}, {"deny", Json::array()}};
    };
    std::vector<std::string> starts;
    std::optional<std::string> alive;
    App app_handle;
    Builder b;
    b.args({"test"});
    b.plugin(deep_link::init());
    b.plugin(opener::init(true));
    b.invoke_handler([&](Invoke& inv) {
        if (inv.command != "report") return false;
        const Json& p = std::get<Json>(inv.payload);
        std::string step = p.value("step", "");
        if (step == "start") starts.push_back(p.value("value", ""));
        if (step == "alive") {
            alive = p.value("value", "");
            (void)inv.webview.app.exit(0);
        }
        inv.resolver.resolve(nullptr);
        return true;
    });
    auto app = b.build(std::move(ctx));
    ASSERT_TRUE(app.has_value()) << app.error();
    app_handle = *app;
    std::vector<Json> announced;
    app->listen(std::string(deep_link::kNewUrlEvent),
                [&](const Json& payload) { announced.push_back(payload); });
    g_timeout_add_seconds(
        30,
        [](gpointer a) -> gboolean {
            ADD_FAILURE() << "timed out";
            (void)static_cast<App*>(a)->exit(1);
            return G_SOURCE_REMOVE;
        },
        &app_handle);
    EXPECT_EQ(app->run(), 0);

    EXPECT_EQ(alive, "tavro://app/index.html");
    EXPECT_EQ(starts, std::vector<std::string>{"tavro://app/index.html"}) << "loaded once only";
    // Two of the five navigations are announced, each as an array with one URL that keeps its
    // query and fragment; the file, data and https ones leave no entry.
    EXPECT_EQ(announced, (std::vector<Json>{Json::array({"tavro://join/abc?x=1#y"}),
                                            Json::array({"tavro://room/next"})}));
    auto current = app->state<deep_link::DeepLink>()->get_current();
    ASSERT_TRUE(current && *current);
    EXPECT_EQ(**current, std::vector<std::string>{"tavro://room/next"});
    for (const auto& r : requested) EXPECT_TRUE(r.starts_with("tavro://app/")) << r;
}
