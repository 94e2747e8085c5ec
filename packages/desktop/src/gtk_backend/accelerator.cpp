// Accelerator texts of menu items in GTK's form.

#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "desktop/backend.hpp"

namespace tavro::desktop {

// Splits the text at each plus sign: the parts before the last become GTK modifier tags, and the
// last part becomes a key name. "Ctrl+Shift+S" gives "<Control><Shift>s". The answer is nullopt
// for an unknown modifier, an unknown key or a missing one, so "Ctrl+" and an empty text both
// fail.
std::optional<std::string> gtk_accelerator(std::string_view text) {
    std::string out;
    std::string key;
    std::size_t start = 0;
    // The bound includes text.size() because a trailing plus leaves start there. substr then gives
    // an empty last part, which matches no key.
    while (start <= text.size()) {
        auto plus = text.find('+', start);
        // "Ctrl++" names the plus key.
        if (plus == start && plus + 1 == text.size()) plus = std::string_view::npos;
        std::string_view part = text.substr(
            start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        bool last = plus == std::string_view::npos;
        std::string p(part);
        // Names match in any ASCII letter case, and letter keys come out in lower case. Spaces are
        // not trimmed, so "Ctrl + S" is refused.
        for (auto& ch : p) ch = static_cast<char>(g_ascii_tolower(ch));
        if (!last) {
            if (p == "cmdorctrl" || p == "commandorcontrol" || p == "ctrl" || p == "control") {
                out += "<Control>";
            } else if (p == "shift") {
                out += "<Shift>";
            } else if (p == "alt" || p == "option") {
                out += "<Alt>";
            } else if (p == "super" || p == "cmd" || p == "command" || p == "meta") {
                out += "<Super>";
            } else {
                // An empty part before another plus also ends here: in "Shift++A" the second part
                // is empty and is not the last.
                return std::nullopt;
            }
            start = plus + 1;
            continue;
        }
        static const std::pair<std::string_view, std::string_view> names[] = {
            {"space", "space"},
            {"enter", "Return"},
            {"return", "Return"},
            {"tab", "Tab"},
            {"escape", "Escape"},
            {"esc", "Escape"},
            {"backspace", "BackSpace"},
            {"delete", "Delete"},
            {"del", "Delete"},
            {"insert", "Insert"},
            {"home", "Home"},
            {"end", "End"},
            {"pageup", "Page_Up"},
            {"pagedown", "Page_Down"},
            {"up", "Up"},
            {"down", "Down"},
            {"left", "Left"},
            {"right", "Right"},
            {"arrowup", "Up"},
            {"arrowdown", "Down"},
            {"arrowleft", "Left"},
            {"arrowright", "Right"},
            {"plus", "plus"},
            {"+", "plus"},
            {"minus", "minus"},
            {"-", "minus"},
            {"=", "equal"},
            {",", "comma"},
            {".", "period"},
            {"/", "slash"},
        };
        for (const auto& [from, to] : names) {
            if (p == from) key = std::string(to);
        }
        // Letters and digits stand for themselves. A lone "f" is taken here, which is why the
        // function key test below needs at least two characters.
        if (key.empty() && p.size() == 1 && g_ascii_isalnum(p[0])) key = p;
        if (key.empty() && p.size() >= 2 && p.size() <= 3 && p[0] == 'f') {
            int n = std::atoi(p.c_str() + 1);
            // Comparing the number's own text with the input refuses what atoi lets through: "f12"
            // passes, while "f05" gives 5 and "5" differs from "05".
            if (n >= 1 && n <= 24 && std::to_string(n) == p.substr(1))
                key = "F" + std::to_string(n);
        }
        break;
    }
    if (key.empty()) return std::nullopt;
    out += key;
    guint keyval = 0;
    GdkModifierType mods{};
    // GTK has the last word on the built text. It sets keyval to 0 when it cannot parse it, so a
    // returned string is one that GTK accepts.
    gtk_accelerator_parse(out.c_str(), &keyval, &mods);
    if (keyval == 0) return std::nullopt;
    return out;
}

}  // namespace tavro::desktop
