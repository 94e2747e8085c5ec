/*
 * Builds the Content Security Policy text and adapts it for pages that carry inline hashes. The
 * service domain is expanded into host sources, which build_policy_text joins into one policy
 * string. page_policy then parses such a string into an ordered directive list, adds the hashes
 * and writes it out again. Parsing and writing share that list, so directive order survives the
 * round trip.
 */
#include "tavro/context/csp.hpp"

#include <algorithm>

namespace tavro::context {
namespace {

std::string_view trim(std::string_view s) {
    const auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Copies the name and sources into one string, for example "font-src 'self' data:".
std::string directive(std::string_view name, std::initializer_list<std::string_view> sources) {
    std::string out(name);
    for (auto s : sources) {
        out += ' ';
        out += s;
    }
    return out;
}

}  // namespace

#ifndef TAVRO_SERVICE_DOMAIN
// A build can override this by defining the macro as a string literal.
#define TAVRO_SERVICE_DOMAIN "tavro.app"
#endif

std::string_view configured_service_domain() {
    return TAVRO_SERVICE_DOMAIN;
}

CspHosts CspHosts::for_service_domain(std::string_view domain) {
    CspHosts h;
    const std::string d(domain);
    h.service_wildcard = "https://*." + d;
    h.service_api = "https://api." + d;
    h.service_realtime = "wss://rt." + d;
    h.service_voice = "wss://voice." + d;
    h.service_media = "https://media." + d;
    h.service_avatars = "https://avatars." + d;
    h.service_games = "https://games." + d;
    h.service_cdn = "https://cdn." + d;
    return h;
}

CspHosts configured_csp_hosts() {
    return CspHosts::for_service_domain(configured_service_domain());
}

std::string build_policy_text(const CspHosts& h) {
    const std::string parts[] = {
        directive("default-src", {"'self'"}),
        directive("script-src", {"'self'", h.payment_script}),
        directive("style-src", {"'self'", "'unsafe-inline'"}),
        directive("img-src", {"'self'", "data:", "blob:", h.service_wildcard,
                              h.object_storage_wildcard, h.gif_static}),
        directive("font-src", {"'self'", "data:"}),
        directive("frame-src", {h.payment_script, h.payment_hooks, h.payment_network}),
        directive("media-src",
                  {"'self'", "blob:", h.service_wildcard, h.asset_scheme, h.asset_loopback}),
        directive("connect-src",
                  {"'self'", h.payment_api, h.payment_reporting, h.ipc_scheme, h.ipc_loopback,
                   h.dev_api_a, h.dev_api_b, h.dev_server_ws, h.service_api, h.service_realtime,
                   h.service_voice, h.object_storage_wildcard, h.service_media, h.service_avatars,
                   h.service_games, h.service_cdn, h.speed_test, h.gif_static}),
    };
    std::string out;
    for (const auto& p : parts) {
        // Writing the separator before every part but the first leaves no trailing "; ".
        if (!out.empty()) out += "; ";
        out += p;
    }
    return out;
}

// Empty pieces, as from a trailing ';', are skipped. A repeated directive is merged into its first
// occurrence: "img-src a; img-src b" becomes one img-src with a and b.
CspDirectives CspDirectives::parse(std::string_view policy) {
    CspDirectives result;
    while (true) {
        const auto semi = policy.find(';');
        const auto piece = trim(policy.substr(0, semi));
        if (!piece.empty()) {
            std::vector<std::string> words;
            std::string_view rest = piece;
            while (!rest.empty()) {
                const auto sp = rest.find(' ');
                const auto word = rest.substr(0, sp);
                // Runs of spaces produce empty words, which are dropped here.
                if (!word.empty()) words.emplace_back(word);
                if (sp == std::string_view::npos) break;
                rest.remove_prefix(sp + 1);
            }
            if (!words.empty()) {
                auto& sources = result.get_or_insert(words.front());
                // The first word is the directive name, so the sources start at the second.
                sources.insert(sources.end(), std::make_move_iterator(words.begin() + 1),
                               std::make_move_iterator(words.end()));
            }
        }
        if (semi == std::string_view::npos) break;
        policy.remove_prefix(semi + 1);
    }
    return result;
}

// Null means the directive is absent; an empty list means it is present without sources. Names are
// compared case-sensitively.
const std::vector<std::string>* CspDirectives::find(std::string_view name) const {
    for (const auto& [n, sources] : directives_)
        if (n == name) return &sources;
    return nullptr;
}

// New directives go to the end. Use the returned reference before the next insertion, which may
// move the stored elements.
std::vector<std::string>& CspDirectives::get_or_insert(std::string_view name) {
    for (auto& [n, sources] : directives_)
        if (n == name) return sources;
    directives_.emplace_back(std::string(name), std::vector<std::string>{});
    return directives_.back().second;
}

std::string CspDirectives::to_string() const {
    std::string out;
    for (const auto& [name, sources] : directives_) {
        if (!out.empty()) out += "; ";
        out += name;
        for (const auto& s : sources) {
            out += ' ';
            out += s;
        }
    }
    return out;
}

std::string page_policy(std::string_view policy, std::span<const CspHash> hashes) {
    auto directives = CspDirectives::parse(policy);
    const std::pair<std::string_view, CspHash::Kind> kinds[] = {
        {"script-src", CspHash::Kind::Script}, {"style-src", CspHash::Kind::Style}};
    for (const auto& [name, kind] : kinds) {
        const bool any = std::any_of(hashes.begin(), hashes.end(),
                                     [&](const CspHash& h) { return h.kind == kind; });
        // A kind without hashes leaves its directive alone. This matters for style-src, because
        // browsers ignore 'unsafe-inline' in a list that contains a hash.
        if (!any) continue;
        auto& sources = directives.get_or_insert(name);
        // A newly added script-src or style-src replaces the default-src fallback, so without
        // 'self' the page's own files would be blocked. "default-src 'self'" plus one script hash
        // becomes "default-src 'self'; script-src 'self' <hash>", with the hash source copied
        // verbatim, quotes included.
        if (std::find(sources.begin(), sources.end(), "'self'") == sources.end())
            sources.emplace_back("'self'");
        for (const auto& h : hashes)
            if (h.kind == kind) sources.emplace_back(h.source);
    }
    return directives.to_string();
}

}  // namespace tavro::context
