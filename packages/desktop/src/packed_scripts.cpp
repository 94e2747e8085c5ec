/*
 * Fills a packed script's %KEY% marks in one pass from left to right, and fails if the script is
 * not packed or a given key does not occur.
 */
#include "packed_scripts.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace tavro::desktop {

std::expected<std::string, std::string> filled_script(
    std::string_view name,
    std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    auto packed = packed_script(name);
    if (!packed) return std::unexpected(fmt::format("no script {} is packed in this build", name));
    std::vector<std::string> placeholders;
    for (const auto& [key, value] : values) placeholders.push_back(fmt::format("%{}%", key));
    std::vector<bool> used(placeholders.size(), false);
    // One pass over the packed text: what a value holds is never taken for a placeholder.
    std::string text;
    std::string_view rest = *packed;
    while (!rest.empty()) {
        std::size_t at = rest.find('%');
        text.append(rest.substr(0, at));
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at);
        // With X given as 1, "a%X%b" copies "a", matches "%X%", writes "1" and goes on at "b".
        auto match = std::find_if(placeholders.begin(), placeholders.end(),
                                  [rest](const std::string& p) { return rest.starts_with(p); });
        if (match == placeholders.end()) {
            // A percent sign that starts no known placeholder is ordinary script text, such as the
            // remainder operator. Skipping that one character lets the search go on right behind
            // it.
            text.push_back('%');
            rest.remove_prefix(1);
            continue;
        }
        auto i = static_cast<std::size_t>(match - placeholders.begin());
        text.append(values.begin()[i].second);
        used[i] = true;
        rest.remove_prefix(match->size());
    }
    // An unused value points to a script and caller that no longer agree, so it is an error.
    for (std::size_t i = 0; i < used.size(); ++i) {
        if (!used[i])
            return std::unexpected(fmt::format("the script {} has no {}", name, placeholders[i]));
    }
    return text;
}

}  // namespace tavro::desktop
