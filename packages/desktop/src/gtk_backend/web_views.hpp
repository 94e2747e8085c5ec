#pragma once
// The web views and the page bridge: the web context and its page scheme, the scripts every
// page gets, the bridge's messages both ways and the navigations a page may make.
//
// The JS bridge: a user script in an isolated script world, injected into the top frame only,
// is the one holder of the native message handler. It accepts requests only when its own
// document has the application's origin, and talks to the page's main world through DOM events
// on the top document, which cross-origin frames cannot reach. Page scripts cannot see that
// world, so they cannot forge its messages; the native side checks the web view's URI again on
// receipt.

#include "desktop/navigation.hpp"
#include "gtk_backend/shared.hpp"

namespace tavro::desktop {

// The bridge's two scripts for a page: its isolated world's and its main world's.
struct BridgeScripts {
    std::string isolated;
    std::string main;
};

class GtkWebViews : public WebViewBackend {
  public:
    GtkWebViews(GtkShared& shared, bool ephemeral) : shared_(shared), ephemeral_(ephemeral) {}

    // The web context: its page scheme, and drawing without compositing on a software renderer.
    void init();
    // A new window's web view: its scripts first (they may fail), then the view with the
    // bridge, and once the window is in the map its page.
    std::expected<BridgeScripts, std::string> scripts(const std::string& label) const;
    void attach(const std::string& label, GtkWin& w, const WindowSettings& s,
                const BridgeScripts& scripts);
    static void load(GtkWin& w, const std::string& url);
    // The window is gone: what its web view holds goes with it.
    static void forget(GtkWin& w);

    std::expected<void, std::string> open_inspector(const std::string& label) override;
    std::expected<void, std::string> toggle_inspector(const std::string& label) override;
    std::expected<void, std::string> reload(const std::string& label) override;
    std::expected<void, std::string> editing_command(const std::string& label,
                                                     std::string_view command) override;
    void deliver(const std::string& label, const std::string& message) override;
    void deliver_bytes(const std::string& label, std::uint64_t channel,
                       std::span<const std::uint8_t> bytes) override;

  private:
    using Data = LabelData<GtkWebViews>;

    void connect_signals(const std::string& label, GtkWin& w);
    NavigationPolicy navigation_policy() const;
    bool serve_blob(WebKitURISchemeRequest* request);

    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer p);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*,
                                   gpointer p);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason why,
                                          gpointer p);
    static void on_inspector_closed(WebKitWebInspector*, gpointer p);
    static void on_scheme(WebKitURISchemeRequest* request, gpointer p);

    GtkShared& shared_;
    bool ephemeral_;
    WebKitWebContext* web_context_ = nullptr;
    bool software_gl_ = false;
    std::uint64_t next_blob_ = 1;
};

}  // namespace tavro::desktop
