/*
 * Turns version and URL text into checked structures and back, and supplies the built-in icon and
 * main window settings. Both parsers follow one pattern: cut the optional or delimited parts off
 * the string view, check each piece, and return an empty optional at the first piece that breaks a
 * rule. The text functions reverse them, so they must agree with the parsers on what an absent
 * part looks like. The character tests compare ASCII ranges directly, which keeps the result
 * independent of the locale.
 */
#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "tavro/context/context.hpp"

namespace tavro::context {
namespace {

bool is_numeric_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    // A lone "0" passes, while "01" and "00" fail.
    return s.size() == 1 || s.front() != '0';
}

bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-'))
            return false;
    return true;
}

// Dot-separated identifiers; numeric ones without leading zeros when required.
bool valid_dotted(std::string_view s, bool numeric_no_leading_zero) {
    // An empty part ends the loop with false, so "a..b", ".a" and "a." all fail; for "a." the last
    // pass sees an empty rest.
    while (true) {
        const auto dot = s.find('.');
        const auto part = s.substr(0, dot);
        if (!is_identifier(part)) return false;
        if (numeric_no_leading_zero) {
            const bool all_digits = part.find_first_not_of("0123456789") == std::string_view::npos;
            // Only parts made wholly of digits face the zero rule: "01" fails, but "0a" passes.
            if (all_digits && !is_numeric_identifier(part)) return false;
        }
        if (dot == std::string_view::npos) return true;
        s.remove_prefix(dot + 1);
    }
}

std::optional<std::uint64_t> number(std::string_view s) {
    if (!is_numeric_identifier(s)) return std::nullopt;
    std::uint64_t v = 0;
    // from_chars reports values above 18446744073709551615 as out of range, so an oversized number
    // is refused instead of wrapping.
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// A rounded violet tile with a light ring, fixed at compile time.
constexpr std::array<std::uint8_t, 32 * 32 * 4> make_icon() {
    std::array<std::uint8_t, 32 * 32 * 4> px{};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Distance from the centre in half pixels, squared.
            const int dx = 2 * x + 1 - 32;
            const int dy = 2 * y + 1 - 32;
            // Doubling the coordinates keeps the centre between pixels in integers: dx and dy are
            // odd and run from -31 to 31. Corner pixel (0,0) gives 961 + 961 = 1922, above 900,
            // and stays transparent.
            const int d2 = dx * dx + dy * dy;
            std::uint8_t r = 0, g = 0, b = 0, a = 0;
            if (d2 <= 30 * 30) {
                r = 0x6c, g = 0x5c, b = 0xe7, a = 0xff;
                if (d2 >= 18 * 18 && d2 <= 22 * 22) r = 0xf0, g = 0xee, b = 0xff;
                // The outermost band gets half alpha to soften the edge: pixel (1,15) gives 29*29
                // + 1 = 842, between 784 and 900.
                if (d2 > 28 * 28) a = 0x80;
            }
            const std::size_t i = static_cast<std::size_t>(y * 32 + x) * 4;
            px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = a;
        }
    }
    return px;
}

constexpr auto kIcon = make_icon();

}  // namespace

// The '+' part is cut first because build metadata may itself contain '-'; in "1.2.3+a-b" the dash
// must not start a pre-release. "1.4.0-rc.1+build.07" yields build "build.07", then pre-release
// "rc.1", then 1, 4 and 0.
std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        const auto build = text.substr(plus + 1);
        if (!valid_dotted(build, false)) return std::nullopt;
        v.build_metadata = std::string(build);
        text = text.substr(0, plus);
    }
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        const auto pre = text.substr(dash + 1);
        if (!valid_dotted(pre, true)) return std::nullopt;
        v.pre_release = std::string(pre);
        text = text.substr(0, dash);
    }
    const auto d1 = text.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    const auto d2 = text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    const auto major = number(text.substr(0, d1));
    const auto minor = number(text.substr(d1 + 1, d2 - d1 - 1));
    const auto patch = number(text.substr(d2 + 1));
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major, v.minor = *minor, v.patch = *patch;
    return v;
}

std::string SemVer::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre_release.empty()) out += "-" + pre_release;
    if (!build_metadata.empty()) out += "+" + build_metadata;
    return out;
}

// Accepts a lowercase scheme, a host of letters, digits, '-' and '.', an optional port and a path.
// User info, bracketed IPv6 hosts and a query directly after the host fail the host check; after
// the first slash everything is kept unchecked as the path.
std::optional<Url> parse_url(std::string_view text) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    Url url;
    url.scheme = std::string(text.substr(0, sep));
    for (char c : url.scheme)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            return std::nullopt;
    auto rest = text.substr(sep + 3);
    const auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        const auto port = authority.substr(colon + 1);
        std::uint16_t p = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
        // Port 0 is refused because text() reads 0 as "no port". A value such as 70000 overflows
        // the 16-bit target and fails too.
        if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || p == 0)
            return std::nullopt;
        url.port = p;
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) return std::nullopt;
    for (char c : authority)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.'))
            return std::nullopt;
    url.host = std::string(authority);
    return url;
}

std::string Url::text() const {
    if (port != 0) return fmt::format("{}://{}:{}{}", scheme, host, port, path);
    return fmt::format("{}://{}{}", scheme, host, path);
}

// Returns the first match, or null. The pointer refers to an element of app.windows, so it must
// not outlive changes to that list.
const WindowSettings* ApplicationConfig::window(std::string_view label) const {
    for (const auto& w : app.windows)
        if (w.label == label) return &w;
    return nullptr;
}

Icon default_window_icon() {
    // The span views kIcon, which has static storage, so the pixels last as long as the program.
    return Icon{32, 32, std::span<const std::uint8_t>(kIcon)};
}

WindowSettings main_window_settings() {
    WindowSettings w;
    w.label = "main";
    w.url = "index.html";
    w.title = std::string(kProductName);
    w.width = 1280;
    w.height = 800;
    w.min_width = 720;
    w.min_height = 480;
    w.center = false;
    w.create = true;
    // The window is created at start but hidden, so it appears only once something shows it.
    w.visible = false;
    w.transparent = true;
    w.decorations = true;
    w.shadow = false;
    w.resizable = w.maximizable = w.minimizable = w.closable = true;
    w.fullscreen = w.maximized = false;
    w.focus = w.focusable = true;
    w.always_on_top = w.always_on_bottom = w.visible_on_all_workspaces = false;
    w.skip_taskbar = w.content_protected = false;
    w.drag_drop_enabled = true;
    w.zoom_hotkeys_enabled = w.incognito = w.browser_extensions_enabled = w.use_https_scheme =
        false;
    w.javascript_enabled = true;
    w.allow_link_preview = w.autofill = true;
    w.title_bar_style = "Overlay";
    w.hidden_title = true;
    return w;
}

}  // namespace tavro::context
