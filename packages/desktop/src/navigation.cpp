/*
 * Decides what becomes of an address that a page wants to go to: load it, refuse it, treat it as a
 * deep link or pass it to the opener. The rules run in order and the first that fits wins; an
 * address that none fits, or that does not parse, is refused. A decision on a parsed address
 * carries its normalized form.
 */
#include "desktop/navigation.hpp"

#include <algorithm>

#include "base/url.hpp"

namespace tavro::desktop {

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A port or credentials make it another origin, even when scheme and host agree.
bool same_origin(const NavigationPolicy& policy, const Url& url) {
    return url.scheme() == ascii_lower(policy.page_scheme) && url.has_host() &&
           url.hostname() == policy.page_host && !url.port_number() && !url.has_credentials();
}

}  // namespace

NavigationDecision decide_navigation(const NavigationPolicy& policy, NavigationStage stage,
                                     std::string_view target) {
    auto url = Url::parse(target);
    if (!url) return {NavigationVerdict::Refuse, {}};
    auto decided = [&](NavigationVerdict v) { return NavigationDecision{v, url->href()}; };
    const std::string& scheme = url->scheme();
    bool frame = stage == NavigationStage::Navigation;

    if (same_origin(policy, *url)) {
        return decided(stage == NavigationStage::NewWindow ? NavigationVerdict::Refuse
                                                           : NavigationVerdict::Allow);
    }
    // Tested before the web and mail rules, so a scheme the application claims wins over them,
    // also for a new window.
    if (std::any_of(policy.link_schemes.begin(), policy.link_schemes.end(),
                    [&](const std::string& s) { return ascii_lower(s) == scheme; })) {
        return decided(NavigationVerdict::DeepLink);
    }
    if (stage == NavigationStage::NewWindow) return decided(NavigationVerdict::Refuse);
    // Documents that frames of our page make for themselves.
    if (frame && scheme == "about" && (url->pathname() == "blank" || url->pathname() == "srcdoc")) {
        return decided(NavigationVerdict::Allow);
    }
    if (frame && scheme == "blob") {
        auto inner = Url::parse(url->pathname());
        if (inner && same_origin(policy, *inner)) return decided(NavigationVerdict::Allow);
        return decided(NavigationVerdict::Refuse);
    }
    if (scheme == "http" || scheme == "https") {
        // NewWindow has been refused above, so what goes to the opener here is a stage other than
        // Navigation.
        return decided(frame ? NavigationVerdict::Allow : NavigationVerdict::Opener);
    }
    if (scheme == "mailto" || scheme == "tel") return decided(NavigationVerdict::Opener);
    return decided(NavigationVerdict::Refuse);
}

}  // namespace tavro::desktop
