#pragma once
// Where a web view of ours may go: the decision of the backend's navigation policy,
// as a pure function.

#include <string>
#include <string_view>
#include <vector>

namespace tavro::desktop {

struct NavigationPolicy {
    std::string page_scheme;  // the application's origin: page_scheme://page_host
    std::string page_host;
    std::vector<std::string> link_schemes;  // the deep-link schemes ("tavro")
};

enum class NavigationStage {
    // Before any request, for a frame that may be the top one or a sub-frame.
    Navigation,
    // The top frame's document is about to load (its response, or a failed load).
    MainFrame,
    // The page asks for a new window.
    NewWindow,
};

enum class NavigationVerdict {
    Allow,     // load it
    DeepLink,  // not loaded: opened as a launch link would be
    Opener,    // not loaded: handed to the opener's rules (desktop default application)
    Refuse,    // not loaded
};

struct NavigationDecision {
    NavigationVerdict verdict = NavigationVerdict::Refuse;
    std::string url;  // the target in its serialised form (empty when it is no URL)
};

// Pages stay on the application's origin: its own documents load anywhere; a link of
// a deep-link scheme is a deep link; http(s) may load in sub-frames (the page policy
// decides which) but never as the top document, where it goes to the opener like
// mailto: and tel:; anything else (javascript:, data:, file:, ...) is refused. Pages
// open no windows: a new-window request is refused unless it is a deep link.
NavigationDecision decide_navigation(const NavigationPolicy& policy, NavigationStage stage,
                                     std::string_view target);

}  // namespace tavro::desktop
