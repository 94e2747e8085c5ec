// Accelerator texts and the choice of key grabber.

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "desktop/shortcut.hpp"

namespace tavro::desktop::global_shortcut {

namespace {

// Turns accelerator text such as "ctrl+shift+k" into a set of modifier bits and one canonical key
// code, maps such codes to X keysyms, and picks the object that grabs keys. parse_accelerator cuts
// the text at plus signs and tries each piece as a modifier name, then as a key through key_code.
// User input is matched without regard to case, but what key_code returns has one fixed spelling,
// and key_keysym relies on that by comparing exactly. system_grabber chooses by session type, with
// a grabber that refuses everything on Wayland.
struct KeyName {
    std::string_view code;
    std::uint32_t keysym;
};

// Key code values and their X keysyms; letters, digits and function keys are made below.
constexpr KeyName kNamedKeys[] = {
    {"ArrowLeft", 0xff51},
    {"ArrowUp", 0xff52},
    {"ArrowRight", 0xff53},
    {"ArrowDown", 0xff54},
    {"Backquote", 0x60},
    {"Minus", 0x2d},
    {"Equal", 0x3d},
    {"BracketLeft", 0x5b},
    {"BracketRight", 0x5d},
    {"Backslash", 0x5c},
    {"Semicolon", 0x3b},
    {"Quote", 0x27},
    {"Comma", 0x2c},
    {"Period", 0x2e},
    {"Slash", 0x2f},
    {"Space", 0x20},
    {"Tab", 0xff09},
    {"CapsLock", 0xffe5},
    {"Insert", 0xff63},
    {"Delete", 0xffff},
    {"Home", 0xff50},
    {"End", 0xff57},
    {"PageUp", 0xff55},
    {"PageDown", 0xff56},
    {"Enter", 0xff0d},
    {"Escape", 0xff1b},
    {"Backspace", 0xff08},
    {"PrintScreen", 0xff61},
    {"ScrollLock", 0xff14},
    {"Pause", 0xff13},
    {"NumLock", 0xff7f},
    {"NumpadAdd", 0xffab},
    {"NumpadSubtract", 0xffad},
    {"NumpadMultiply", 0xffaa},
    {"NumpadDivide", 0xffaf},
    {"NumpadDecimal", 0xffae},
    {"NumpadEnter", 0xff8d},
    {"ContextMenu", 0xff67},
};

// Short names and the code value they stand for.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"Up", "ArrowUp"},       {"Down", "ArrowDown"},  {"Left", "ArrowLeft"},
    {"Right", "ArrowRight"}, {"`", "Backquote"},     {"-", "Minus"},
    {"=", "Equal"},          {"[", "BracketLeft"},   {"]", "BracketRight"},
    {"\\", "Backslash"},     {";", "Semicolon"},     {"'", "Quote"},
    {",", "Comma"},          {".", "Period"},        {"/", "Slash"},
    {"Esc", "Escape"},       {"Return", "Enter"},    {"Del", "Delete"},
    {"PgUp", "PageUp"},      {"PgDown", "PageDown"}, {"PrtSc", "PrintScreen"},
    {"Menu", "ContextMenu"},
};

// Several names share one bit, and the bits are or-ed together, so "Ctrl+Control+K" is accepted
// and equals "Ctrl+K".
constexpr std::pair<std::string_view, std::uint8_t> kModifiers[] = {
    {"Control", kControl},   {"Ctrl", kControl},
    {"CmdOrCtrl", kControl}, {"CommandOrControl", kControl},
    {"Alt", kAlt},           {"Option", kAlt},
    {"Shift", kShift},       {"Super", kSuper},
    {"Meta", kSuper},        {"Cmd", kSuper},
    {"Command", kSuper},
};

bool same_text(std::string_view a, std::string_view b) {
    // The size test must come first: std::equal is given no end for b and would read past it if b
    // were shorter.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter because std::tolower is undefined for negative values, which a
               // plain char can hold for non-ASCII bytes.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// The code value of a key token, or nothing.
std::optional<std::string> key_code(std::string_view token) {
    // A lone letter or digit gets its code here, "k" giving "KeyK" and "5" giving "Digit5"; other
    // single characters such as "-" fall through to the aliases.
    if (token.size() == 1) {
        const auto c = static_cast<unsigned char>(token[0]);
        if (std::isalpha(c)) return std::string("Key") + static_cast<char>(std::toupper(c));
        if (std::isdigit(c)) return std::string("Digit") + static_cast<char>(c);
    }
    // The table's spelling is returned, not the user's, so "esc" and "ESC" both become "Escape".
    for (const auto& [alias, code] : kAliases)
        if (same_text(token, alias)) return std::string(code);
    for (const auto& k : kNamedKeys)
        if (same_text(token, k.code)) return std::string(k.code);
    // Reads the number after a prefix and accepts it only from lo to hi; a bare prefix with no
    // digits yields nothing.
    auto numbered = [&](std::string_view prefix, int lo, int hi) -> std::optional<int> {
        if (token.size() <= prefix.size() || !same_text(token.substr(0, prefix.size()), prefix))
            return std::nullopt;
        const std::string_view rest = token.substr(prefix.size());
        // Two digits at most and no leading zero, so "F5" is accepted while "F05" and "F100" are
        // not, and n cannot pass 99.
        if (rest.size() > 2 || (rest.size() == 2 && rest[0] == '0')) return std::nullopt;
        int n = 0;
        for (char c : rest) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (n < lo || n > hi) return std::nullopt;
        return n;
    };
    // Full code values are accepted as input too, in any case: "keyk" gives "KeyK". This lets the
    // output of Shortcut::text be parsed again.
    if (token.size() == 4 && same_text(token.substr(0, 3), "key") &&
        std::isalpha(static_cast<unsigned char>(token[3])))
        return std::string("Key") +
               static_cast<char>(std::toupper(static_cast<unsigned char>(token[3])));
    if (token.size() == 6 && same_text(token.substr(0, 5), "digit") &&
        std::isdigit(static_cast<unsigned char>(token[5])))
        return std::string("Digit") + token[5];
    if (auto n = numbered("F", 1, 24)) return fmt::format("F{}", *n);
    if (auto n = numbered("Numpad", 0, 9); n && token.size() == 7)
        return fmt::format("Numpad{}", *n);
    return std::nullopt;
}

}  // namespace

// Modifiers come out in a fixed order whatever order they were typed in, so "shift+ctrl+k" reads
// back as "Control+Shift+KeyK".
std::string Shortcut::text() const {
    std::string out;
    if (modifiers & kControl) out += "Control+";
    if (modifiers & kAlt) out += "Alt+";
    if (modifiers & kShift) out += "Shift+";
    if (modifiers & kSuper) out += "Super+";
    return out + key;
}

// Modifiers and the key may come in any order, but there must be exactly one key. The first bad
// piece ends the parse with a message meant for the user.
std::expected<Shortcut, std::string> parse_accelerator(std::string_view text) {
    Shortcut out;
    std::optional<std::string_view> key_token;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = text.find('+', start);
        const std::string_view token = trim(text.substr(
            start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        // Catches empty text, a leading or trailing plus and doubled ones. The plus sign is
        // therefore never a key itself: "Ctrl++" fails here.
        if (token.empty()) return std::unexpected(std::string("the accelerator has an empty part"));
        bool modifier = false;
        for (const auto& [name, bit] : kModifiers) {
            if (same_text(token, name)) {
                out.modifiers |= bit;
                modifier = true;
                break;
            }
        }
        if (!modifier) {
            auto code = key_code(token);
            if (!code) return std::unexpected(fmt::format("`{}` is not a key name", token));
            // A second key is refused even when it repeats the first. key_token keeps the piece as
            // it was typed, so the message quotes the user's words rather than the code values.
            if (key_token)
                return std::unexpected(fmt::format("the accelerator names two keys, `{}` and `{}`",
                                                   *key_token, token));
            key_token = token;
            out.key = std::move(*code);
        }
        if (plus == std::string_view::npos) break;
        // After a trailing plus, start equals the text's size, which substr still allows; it
        // yields an empty piece and the check above rejects it.
        start = plus + 1;
    }
    if (!key_token) return std::unexpected(std::string("the accelerator names no key"));
    return out;
}

// Expects the exact spelling key_code produces; "keyk" or an alias such as "Esc" yields nothing.
std::optional<std::uint32_t> key_keysym(std::string_view key) {
    if (key.size() == 4 && key.starts_with("Key") && key[3] >= 'A' && key[3] <= 'Z')
        return static_cast<std::uint32_t>(key[3] - 'A' + 'a');
    // For digits and the lowercase letters above, the X keysym equals the ASCII code, so "KeyA"
    // gives 0x61 and "Digit5" gives 0x35.
    if (key.size() == 6 && key.starts_with("Digit") && key[5] >= '0' && key[5] <= '9')
        return static_cast<std::uint32_t>(key[5]);
    if (key.size() == 7 && key.starts_with("Numpad") && key[6] >= '0' && key[6] <= '9')
        return 0xffb0u + static_cast<std::uint32_t>(key[6] - '0');
    // Function keys have consecutive keysyms starting at F1, so "F5" is 0xffbe + 4 = 0xffc2.
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
        int n = 0;
        for (char c : key.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (n >= 1 && n <= 24) return 0xffbeu + static_cast<std::uint32_t>(n - 1);
        return std::nullopt;
    }
    for (const auto& k : kNamedKeys)
        if (k.code == key) return k.keysym;
    return std::nullopt;
}

bool wayland_session() {
    // Being set is enough, whatever the value, and this outranks XDG_SESSION_TYPE.
    if (std::getenv("WAYLAND_DISPLAY") != nullptr) return true;
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return type != nullptr && std::strcmp(type, "wayland") == 0;
}

namespace {

// Stands in where keys cannot be grabbed: each grab fails with the reason given at construction.
// As no grab ever succeeds, ungrab can truthfully report that the shortcut is not registered.
class RefusingGrabber : public KeyGrabber {
  public:
    explicit RefusingGrabber(std::string why) : why_(std::move(why)) {}
    std::expected<void, std::string> grab(const Shortcut&) override {
        return std::unexpected(why_);
    }
    std::expected<void, std::string> ungrab(const Shortcut& s) override {
        return std::unexpected(fmt::format("{} is not registered", s.text()));
    }

  private:
    std::string why_;
};

}  // namespace

std::unique_ptr<KeyGrabber> system_grabber(KeyGrabber::Deliver deliver) {
    // Wayland is tested first because an X server may be reachable there as well, through
    // XWayland. deliver is dropped on this path, since no key press will ever be reported.
    if (wayland_session()) return std::make_unique<RefusingGrabber>(std::string(kWaylandRefusal));
    return x11_grabber(std::move(deliver));
}

}  // namespace tavro::desktop::global_shortcut
