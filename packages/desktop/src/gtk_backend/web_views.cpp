/*
 * Runs the web views inside the windows: injected scripts, messages both ways, navigation and the
 * answers to the page scheme. init() comes first, since attach() uses its web context and its
 * finding about the GL renderer; attach() then fits out a GtkWin, and load() starts the page. Text
 * reaches the page as evaluated script, while bytes wait in the window's blobs until the page
 * fetches them through on_scheme(). Signal handlers carry a label, and those that need the window
 * look it up again. Reports of an ended web process and links that may not load here are posted,
 * to run after the signal.
 */
#include "gtk_backend/web_views.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/log.hpp"
#include "desktop/plugins.hpp"
#include "desktop/renderer.hpp"
#include "packed_scripts.hpp"

namespace tavro::desktop {

namespace {

// Scripts in this world share the page's DOM but not its JS globals. The message handler is
// registered here alone, so page code in the main world doesn't see it, and deliver() must
// evaluate its script in this same world.
constexpr const char* kWorld = "tavro-bridge";
// The registration, the signal's detail and the HANDLER value in the isolated script all use this
// name; if they differ, messages from the page don't arrive.
constexpr const char* kHandler = "tavro";

// Byte messages wait at most this many at a time per page; a page that stops fetching
// loses the oldest.
constexpr std::size_t kMaxPendingBlobs = 64;
// Where the page fetches them: <origin>/__channel/<token>.
constexpr std::string_view kBlobPath = "/__channel/";

// The result includes the quotes, so it can be put straight into script text. Invalid UTF-8 is
// replaced, where the default setting of dump() would throw.
std::string js_string(const std::string& text) {
    // A JSON string literal is a valid JS string literal (U+2028/9 are legal since ES2019).
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A null world means the page's own. The script runs in the top frame alone, so embedded frames
// don't get it, and at document start, before the page's scripts.
void add_script(WebKitUserContentManager* ucm, const std::string& text, const char* world) {
    WebKitUserScript* script =
        world
            ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    // The manager holds its own reference from here on.
    webkit_user_script_unref(script);
}

}  // namespace

void GtkWebViews::init() {
    // An ephemeral context keeps cookies, caches and storage in memory and writes none of them to
    // disk.
    web_context_ = ephemeral_ ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
    // A software GL renderer (no GPU) makes composited drawing repaint whole layers on
    // the processor: web views then draw without compositing.
    if (auto renderer = query_gl_renderer()) {
        software_gl_ = is_software_gl_renderer(*renderer);
        TAVRO_INFO("platform_desktop::web_view", "web views: GL renderer {}{}",
                   renderer->substr(0, 200),
                   software_gl_ ? ", drawn in software: compositing off" : "");
    }
    const Context& ctx = core_context(*shared_.core);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context_);
    // Secure keeps the scheme from being treated as insecure content and opens the features
    // browsers limit to secure origins; the CORS entry lets cross-origin requests to it follow the
    // CORS rules. Both are set before a view uses the context.
    webkit_security_manager_register_uri_scheme_as_secure(sec, ctx.page_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, ctx.page_scheme.c_str());
    // The bare this is handed to on_scheme() for each request, so this object must outlive the use
    // of the context.
    webkit_web_context_register_uri_scheme(web_context_, ctx.page_scheme.c_str(),
                                           &GtkWebViews::on_scheme, this, nullptr);
}

// Gives attach() its two scripts, or the first error, before anything of the window's web view is
// made.
std::expected<BridgeScripts, std::string> GtkWebViews::scripts(const std::string& label) const {
    const Context& ctx = core_context(*shared_.core);
    // ORIGIN goes in as a quoted JS string, HANDLER as the bare name.
    auto isolated = filled_script("bridge_world.js",
                                  {{"ORIGIN", js_string(ctx.origin())}, {"HANDLER", kHandler}});
    if (!isolated) return std::unexpected(isolated.error());
    auto main = bridge_page_script(*shared_.core, label);
    if (!main) return std::unexpected(main.error());
    return BridgeScripts{std::move(*isolated), std::move(*main)};
}

void GtkWebViews::attach(const std::string& label, GtkWin& w, const WindowSettings& s,
                         const BridgeScripts& scripts) {
    // The scripts and the handler are added before the view exists, so its first document already
    // has them. This reference belongs to the window until forget().
    w.ucm = webkit_user_content_manager_new();
    add_script(w.ucm, scripts.isolated, kWorld);
    add_script(w.ucm, scripts.main, nullptr);
    webkit_user_content_manager_register_script_message_handler_in_world(w.ucm, kHandler, kWorld);
    // The detail after the colons limits the signal to this handler:
    // "script-message-received::tavro".
    std::string signal = fmt::format("script-message-received::{}", kHandler);
    connect_label(w.ucm, signal.c_str(), G_CALLBACK(&GtkWebViews::on_message), this, label);

    // The usual constructors take either a context or a content manager; setting both needs
    // g_object_new, as they can be given at construction only.
    w.webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                             "user-content-manager", w.ucm, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w.webview);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_enable_javascript(settings, TRUE);
    if (software_gl_) {
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    if (s.transparent) {
        // An alpha of 0 lets whatever lies behind the page show where the page itself paints
        // nothing.
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w.webview, &clear);
    }
    connect_signals(label, w);
}

void GtkWebViews::load(GtkWin& w, const std::string& url) {
    webkit_web_view_load_uri(w.webview, url.c_str());
    gtk_widget_show(GTK_WIDGET(w.webview));
}

// The handlers get the label instead of a reference to the window, so a signal that comes after
// the window has gone finds no entry, not a dangling reference.
void GtkWebViews::connect_signals(const std::string& label, GtkWin& w) {
    connect_label(webkit_web_view_get_inspector(w.webview), "closed",
                  G_CALLBACK(&GtkWebViews::on_inspector_closed), this, label);
    connect_label(w.webview, "decide-policy", G_CALLBACK(&GtkWebViews::on_decide_policy), this,
                  label);
    connect_label(w.webview, "load-failed", G_CALLBACK(&GtkWebViews::on_load_failed), this, label);
    connect_label(w.webview, "load-changed", G_CALLBACK(&GtkWebViews::on_load_changed), this,
                  label);
    connect_label(w.webview, "web-process-terminated",
                  G_CALLBACK(&GtkWebViews::on_web_process_terminated), this, label);
}

void GtkWebViews::forget(GtkWin& w) {
    // Gives back the reference taken in attach(); the web view holds its own to the manager.
    g_object_unref(w.ucm);
}

std::expected<void, std::string> GtkWebViews::open_inspector(const std::string& label) {
    return shared_.with(label, [](GtkWin& w) {
        webkit_web_inspector_show(webkit_web_view_get_inspector(w.webview));
        // WebKit's inspector has its own close button, so on_inspector_closed() clears this flag
        // too; without that the next toggle would try to close a closed inspector.
        w.inspector_open = true;
    });
}

std::expected<void, std::string> GtkWebViews::toggle_inspector(const std::string& label) {
    return shared_.with(label, [](GtkWin& w) {
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.webview);
        if (w.inspector_open) {
            webkit_web_inspector_close(inspector);
            w.inspector_open = false;
        } else {
            webkit_web_inspector_show(inspector);
            w.inspector_open = true;
        }
    });
}

std::expected<void, std::string> GtkWebViews::reload(const std::string& label) {
    return shared_.with(label, [](GtkWin& w) { webkit_web_view_reload(w.webview); });
}

std::expected<void, std::string> GtkWebViews::editing_command(const std::string& label,
                                                              std::string_view command) {
    // A string_view need not end in a null character, which the C call relies on.
    std::string c(command);
    return shared_.with(
        label, [&c](GtkWin& w) { webkit_web_view_execute_editing_command(w.webview, c.c_str()); });
}

void GtkWebViews::deliver(const std::string& label, const std::string& message) {
    auto* w = shared_.find(label);
    if (!w) return;
    // The message arrives as one JS string, not as an object. If the receiving function isn't
    // defined yet, the expression does nothing and the message is lost without an error, since no
    // callback is passed either.
    std::string script =
        fmt::format("window.__tavro_deliver && window.__tavro_deliver({});", js_string(message));
    webkit_web_view_evaluate_javascript(w->webview, script.c_str(),
                                        static_cast<gssize>(script.size()), kWorld, nullptr,
                                        nullptr, nullptr, nullptr);
}

// The bytes wait here, the page hears of them in a small message and fetches them over
// the page scheme as an ArrayBuffer: no text encoding of the bytes on either side.
void GtkWebViews::deliver_bytes(const std::string& label, std::uint64_t channel,
                                std::span<const std::uint8_t> bytes) {
    auto* w = shared_.find(label);
    if (!w) return;
    // One counter serves all windows, so two waiting messages don't share a token.
    const std::uint64_t token = next_blob_++;
    // Stored before the page is told, so that its fetch finds the bytes. With 64 waiting, a 65th
    // pushes one out, and a later fetch of that one gets the not-found error.
    w->blobs.emplace(token, Bytes(bytes.begin(), bytes.end()));
    while (w->blobs.size() > kMaxPendingBlobs) w->blobs.erase(w->blobs.begin());
    // Channel 7 with token 12 gives {"kind":"channel","id":7,"blob":"12"}. The token is sent as a
    // string because JS numbers are exact only up to 2^53.
    deliver(label, fmt::format(R"({{"kind":"channel","id":{},"blob":"{}"}})", channel, token));
}

void GtkWebViews::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason why,
                                            gpointer p) {
    auto* d = static_cast<Data*>(p);
    // Stands for a reason the switch doesn't know.
    std::string reason = "ended";
    switch (why) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            reason = "crashed";
            break;
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            reason = "exceeded its memory limit";
            break;
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            reason = "was terminated by the application";
            break;
    }
    // Handlers may reload or destroy the window: act once the signal is done.
    std::string label = d->label;
    AppCore* core = d->self->shared_.core;
    // The posted call has copies of the label and the reason, so it needs neither d nor the
    // window; the core, held as a bare pointer, must still exist when it runs.
    gtk_post([core, label, reason] {
        core_on_window_event(*core, label, WindowEventKind::WebProcessTerminated, reason);
    });
}

void GtkWebViews::on_inspector_closed(WebKitWebInspector*, gpointer p) {
    auto* d = static_cast<Data*>(p);
    if (auto* w = d->self->shared_.find(d->label)) w->inspector_open = false;
}

void GtkWebViews::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                             gpointer p) {
    auto* d = static_cast<Data*>(p);
    GtkShared& shared = d->self->shared_;
    auto* w = shared.find(d->label);
    if (!w) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Values other than strings are dropped without an answer.
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string message(text);
    g_free(text);
    const char* uri = webkit_web_view_get_uri(w->webview);
    std::string origin = core_context(*shared.core).origin() + "/";
    bool trusted = uri != nullptr && std::string_view(uri).starts_with(origin);
    // A message from another origin isn't dropped here: it goes on with the flag false, and the
    // core has to tell the two apart.
    core_on_page_message(*shared.core, d->label, message, trusted);
}

// Built anew for each decision, so a change in the deep-link schemes counts from the next
// navigation. Without the deep-link state the list is empty.
NavigationPolicy GtkWebViews::navigation_policy() const {
    const Context& ctx = core_context(*shared_.core);
    NavigationPolicy policy{ctx.page_scheme, ctx.page_host, {}};
    if (auto links = shared_.core->handle().state<deep_link::DeepLink>())
        policy.link_schemes = links->schemes();
    return policy;
}

// Pages never leave the application's origin: see decide_navigation.
gboolean GtkWebViews::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer p) {
    auto* d = static_cast<Data*>(p);
    NavigationStage stage = NavigationStage::Navigation;
    WebKitURIRequest* request = nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // Responses for images, scripts and frames inside the page get the default handling; just
        // the top document is judged at this stage.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(r)) return FALSE;
        stage = NavigationStage::MainFrame;
        request = webkit_response_policy_decision_get_request(r);
    } else {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            stage = NavigationStage::NewWindow;
        // The cast fits both remaining types, as a new-window request is a navigation decision
        // too.
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        request = webkit_navigation_action_get_request(action);
    }
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    NavigationDecision verdict =
        decide_navigation(d->self->navigation_policy(), stage, uri ? uri : "");
    if (verdict.verdict == NavigationVerdict::Allow) return FALSE;  // the default handling
    // Ignoring the decision stops the load, and returning TRUE tells WebKit that it has been dealt
    // with. What happens to the link instead is decided in the posted call.
    webkit_policy_decision_ignore(decision);
    App app = d->self->shared_.core->handle();
    std::string label = d->label;
    gtk_post([app, label, verdict] {
        if (verdict.verdict == NavigationVerdict::DeepLink) {
            deep_link::open(app, verdict.url);
            return;
        }
        if (verdict.verdict == NavigationVerdict::Opener) {
            // A link the opener's rules refuse falls through to the warning, like one with any
            // other verdict.
            if (opener::open_by_rules(app, label, verdict.url)) return;
        }
        // The link itself may carry credentials: only its scheme is logged.
        std::string_view scheme = verdict.url;
        // A link "foo:bar" is logged as "foo", and an empty scheme as "malformed".
        scheme = scheme.substr(0, scheme.find(':'));
        TAVRO_WARN("platform_desktop::navigation",
                   "window `{}` stays on the application's origin: a {} link was not opened", label,
                   scheme.empty() ? "malformed" : scheme);
    });
    return TRUE;
}

// A new document: the old page's channels and waiting byte messages are gone with it.
void GtkWebViews::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
    // Commit is the point where the new document takes over, on a reload as well. Clearing earlier
    // would take waiting bytes from a page that may yet stay, if the load fails before this.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* d = static_cast<Data*>(p);
    // The token counter runs on, so a token from the old page can't match a message for the new
    // one.
    if (auto* w = d->self->shared_.find(d->label)) w->blobs.clear();
    core_on_page_replaced(*d->self->shared_.core, d->label);
}

// A top document that failed to load leaves our page in place, not an error page.
gboolean GtkWebViews::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*,
                                     gpointer p) {
    auto* d = static_cast<Data*>(p);
    NavigationDecision verdict = decide_navigation(
        d->self->navigation_policy(), NavigationStage::MainFrame, failing_uri ? failing_uri : "");
    // TRUE keeps WebKit's error page away. For an address the policy allows, the default handling
    // goes on.
    return verdict.verdict == NavigationVerdict::Allow ? FALSE : TRUE;
}

// A waiting byte message of the requesting web view, handed over once.
bool GtkWebViews::serve_blob(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!path || !std::string_view(path).starts_with(kBlobPath)) return false;
    std::string_view digits = std::string_view(path).substr(kBlobPath.size());
    std::uint64_t token = 0;
    auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), token);
    WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
    GtkWin* owner = nullptr;
    // The owner is found by the view that sent the request, so a window can't fetch a message
    // waiting for another one.
    for (auto& [label, w] : shared_.windows)
        if (w.webview == from) owner = &w;
    Bytes* body = nullptr;
    // The whole rest of the path must be the number: "12x" parses as 12 but stops before the end,
    // an empty rest fails to parse, and a value beyond 64 bits gives a range error. All three end
    // as not found.
    if (owner && parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size()) {
        if (auto it = owner->blobs.find(token); it != owner->blobs.end()) {
            // The bytes are moved, not copied, into an object that outlives this call. With the
            // entry erased, a second fetch of the same token fails.
            body = new Bytes(std::move(it->second));
            owner->blobs.erase(it);
        }
    }
    if (!body) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such message");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return true;
    }
    // From here the GBytes owns the body and deletes it with its last reference, so the stream can
    // be read after this function has returned.
    GBytes* data = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer b) { delete static_cast<Bytes*>(b); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
    // The stream holds its own reference to the bytes.
    g_bytes_unref(data);
    webkit_uri_scheme_response_set_content_type(resp, "application/octet-stream");
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    return true;
}

void GtkWebViews::on_scheme(WebKitURISchemeRequest* request, gpointer p) {
    auto* self = static_cast<GtkWebViews*>(p);
    // Waiting messages share the scheme with the assets, so they are tried first; otherwise their
    // paths would go to the asset resolver.
    if (self->serve_blob(request)) return;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    AssetResponse r = core_resolve_asset(*self->shared_.core, uri ? uri : "");
    auto* body = new std::string(std::move(r.body));
    // The stream reads straight from the string, and its free function does nothing because the
    // string is deleted as a whole with the stream.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        body->data(), static_cast<gssize>(body->size()), [](gpointer) {});
    // Keep the body alive as long as the stream.
    g_object_set_data_full(G_OBJECT(stream), "tavro-body", body,
                           [](gpointer b) { delete static_cast<std::string*>(b); });
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
    // Our pages are UTF-8; say so unless the resolver named a charset.
    std::string type = r.content_type;
    bool textual =
        type.starts_with("text/") || type == "application/json" || type == "image/svg+xml";
    // "text/html" becomes "text/html; charset=utf-8", while "image/png" and a type that already
    // names a charset stay as they are.
    if (textual && type.find("charset") == std::string::npos) type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Appending keeps header names that occur more than once, where replacing would leave just the
    // last value.
    for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, resp);
    // These give up the local references; the request holds what it still needs to send the
    // answer.
    g_object_unref(resp);
    g_object_unref(stream);
}

}  // namespace tavro::desktop
