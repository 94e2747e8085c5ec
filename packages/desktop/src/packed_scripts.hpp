#pragma once
// The scripts the framework injects into pages (src/scripts/*.js), packed into the library
// when it is built, and how they are filled in.

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavro::desktop {

// The packed script of this file name ("page_runtime.js"); nothing when none is packed.
std::optional<std::string_view> packed_script(std::string_view name);

// The packed script with every placeholder ("%NAME%") put in place; fails when the script is
// not packed or a placeholder does not occur in it.
std::expected<std::string, std::string> filled_script(
    std::string_view name,
    std::initializer_list<std::pair<std::string_view, std::string_view>> values);

}  // namespace tavro::desktop
