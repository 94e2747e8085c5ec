// Serves the fixture UI through the asset resolver to a real WebKitGTK web view
// and checks that the page policy is enforced: the page's own module scripts
// run, its unhashed inline script does not, and the same inline script runs
// once its hash is part of the policy.

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "tavro/context/assets.hpp"
#include "tavro/context/csp.hpp"
#include "tavro/testing/context_fixture_ui.hpp"

namespace tavro::context {
namespace {

// Recorded request URIs start with this text, and its scheme must stay the one that
// load_and_report registers and loads.
constexpr const char* kOrigin = "tavro://app";

// State behind the URI scheme for one page load. on_request gets a bare pointer to it, so it has
// to outlive the web view. The requests are kept in order of arrival.
struct Server {
    UiAssetTable table = testing::fixture_ui_assets();
    std::string policy;
    std::vector<std::string> requests;
};

// Answers one request for the custom scheme. The resolver picks status, type, headers and body
// from the table and the policy, and the rest copies these into WebKit's response object, which is
// all the page gets to see.
void on_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* server = static_cast<Server*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Recorded before the asset is resolved, so requests the resolver turns down are listed too.
    server->requests.emplace_back(uri);
    const AssetResponse r = resolve_asset(server->table, server->policy, uri, kOrigin, kOrigin);
    // g_bytes_new copies the body. WebKit may read the stream after this function has returned and
    // r is gone.
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    // No unref follows for the headers, because webkit_uri_scheme_response_set_http_headers takes
    // ownership of them.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r.headers())
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // WebKit holds its own references to what it still needs, so only the local ones are dropped
    // here.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Connects a callback with run_until_done. The callback sets done, and quits the loop only if one
// is running. If done is still false after the run, the time ran out.
struct Wait {
    GMainLoop* loop = nullptr;
    bool done = false;
    std::string value;
};

gboolean on_timeout(gpointer data) {
    g_main_loop_quit(static_cast<Wait*>(data)->loop);
    // The timer removes itself here, which is why run_until_done removes it only when the wait
    // ended otherwise.
    return G_SOURCE_REMOVE;
}

void run_until_done(Wait& wait, guint seconds) {
    wait.loop = g_main_loop_new(nullptr, FALSE);
    const guint timer = g_timeout_add_seconds(seconds, on_timeout, &wait);
    // The callback may have come before the loop existed. It then had nothing to quit, and running
    // the loop now would just wait for the timeout.
    if (!wait.done) g_main_loop_run(wait.loop);
    if (!wait.done) {
        // The timer already fired and removed itself.
    } else {
        // Left in place, the timer would fire in a later loop with a pointer to a Wait that may be
        // gone.
        g_source_remove(timer);
    }
    g_main_loop_unref(wait.loop);
    // A callback that comes late finds no loop and does not touch the freed one.
    wait.loop = nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* wait = static_cast<Wait*>(data);
    // The started and committed events are skipped. WebKit emits the finished event after a failed
    // load too, so done means that the load ended, not that it worked.
    if (event != WEBKIT_LOAD_FINISHED) return;
    wait->done = true;
    if (wait->loop != nullptr) g_main_loop_quit(wait->loop);
}

void on_script_done(GObject* view, GAsyncResult* result, gpointer data) {
    auto* wait = static_cast<Wait*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    // A null value means the evaluation failed. The error text then takes the place of the result
    // and shows up in the failed comparison of the test.
    if (value != nullptr) {
        char* text = jsc_value_to_string(value);
        wait->value = text;
        g_free(text);
        g_object_unref(value);
    } else {
        wait->value = std::string("error: ") + (error != nullptr ? error->message : "?");
        g_clear_error(&error);
    }
    wait->done = true;
    if (wait->loop != nullptr) g_main_loop_quit(wait->loop);
}

// Loads the page under `policy` and reports which scripts ran.
std::string load_and_report(const std::string& policy,
                            std::vector<std::string>* requests = nullptr) {
    Server server;
    server.policy = policy;
    // An ephemeral context keeps no website data on disk, so one load cannot answer from what an
    // earlier one cached.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "tavro");
    // Module scripts are fetched in CORS mode, so the custom scheme has to be registered for it.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tavro");
    webkit_web_context_register_uri_scheme(context, "tavro", on_request, &server, nullptr);

    // Nothing appears on screen, but GTK still needs a display for it, which the fixture checks
    // beforehand.
    GtkWidget* window = gtk_offscreen_window_new();
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);

    Wait loaded;
    const gulong handler =
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &loaded);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "tavro://app/");
    run_until_done(loaded, 20);
    // The handler holds a pointer to loaded, and no later load event should reach it.
    g_signal_handler_disconnect(view, handler);

    // This text survives only if the page never finished loading, since the loop body is then
    // never entered.
    std::string report = "load timed out";
    // Module scripts run before the load ends; ask a few times in case the view reports early.
    for (int attempt = 0; loaded.done && attempt < 20; ++attempt) {
        Wait script;
        // The scripts of the page leave their marks as data attributes on the root element, and a
        // missing mark reads as "no". The length of -1 tells WebKit that the text ends at its null
        // character.
        webkit_web_view_evaluate_javascript(
            WEBKIT_WEB_VIEW(view),
            "`module=${document.documentElement.dataset.module ?? 'no'} "
            "inline=${document.documentElement.dataset.inline ?? 'no'}`",
            -1, nullptr, nullptr, nullptr, on_script_done, &script);
        run_until_done(script, 10);
        report = script.done ? script.value : "script timed out";
        // The module's mark is enough to stop. An inline classic script runs while the page is
        // parsed and a deferred module after that, so the inline value is settled by then.
        if (report.starts_with("module=ran")) break;
        g_usleep(100000);
        // Handles the events that piled up during the sleep without blocking, so the page can move
        // on before the next question.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    // The view goes first, then the context, and the server on the stack last, because on_request
    // works through a pointer to it.
    gtk_widget_destroy(window);
    g_object_unref(context);
    if (requests != nullptr) *requests = server.requests;
    return report;
}

// Computes the policy source for the page's inline script. The hash covers the exact text between
// the tags, line breaks and indentation included, as the browser hashes it.
std::string inline_script_hash() {
    const auto page = testing::fixture_ui_assets().get("/index.html");
    const std::string html(page->begin(), page->end());
    // The opening tag is searched without attributes, so scripts with a type or a source are not
    // matched. The page must contain such a bare tag.
    const std::string open = "<script>", close = "</script>";
    const auto start = html.find(open) + open.size();
    const std::string script = html.substr(start, html.find(close, start) - start);
    return "'sha256-" + base64_encode(sha256(script)) + "'";
}

class WebViewPolicy : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The directories are set before GTK starts, because GLib remembers the user directories
        // once it has looked them up. The static keeps the path for the whole run.
        static const std::filesystem::path home = tavro::testing::make_temp_dir("tavro-csp-test");
        if (!home.empty()) {
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_CACHE_HOME", home.c_str(), 1);
            setenv("XDG_DATA_HOME", home.c_str(), 1);
        }
        ok_ = gtk_init_check(nullptr, nullptr);
    }
    void SetUp() override {
        // A fatal failure in SetUp makes googletest skip the test body, so no test touches GTK
        // without a display.
        ASSERT_TRUE(ok_)
            << "no display: the test runs under xvfb-run (scripts/install-deps.sh installs it)";
    }
    static inline bool ok_ = false;
};

TEST_F(WebViewPolicy, OwnModulesRunAndTheUnhashedInlineScriptIsBlocked) {
    std::vector<std::string> requests;
    // The module's mark is the control: it shows that the page loaded and that its scripts can
    // run, so the missing inline mark comes from the policy.
    EXPECT_EQ(load_and_report(build_policy_text(), &requests), "module=ran inline=no");
    // Both modules came through the resolver.
    const auto seen = [&](const char* path) {
        return std::find(requests.begin(), requests.end(), std::string(kOrigin) + path) !=
               requests.end();
    };
    EXPECT_TRUE(seen("/assets/index-8b1d4e70.js"));
    EXPECT_TRUE(seen("/assets/mark-51c0e9aa.js"));
}

TEST_F(WebViewPolicy, TheInlineScriptRunsOnceItsHashIsInThePolicy) {
    const std::string hash = inline_script_hash();
    const CspHash extra[] = {{CspHash::Kind::Script, hash}};
    // Same page and same table as in the test before. Only the added hash differs, so the changed
    // inline mark can be put down to it.
    EXPECT_EQ(load_and_report(page_policy(build_policy_text(), extra)), "module=ran inline=ran");
}

}  // namespace
}  // namespace tavro::context
