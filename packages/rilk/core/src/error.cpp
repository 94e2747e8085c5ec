/*
 * Delegates quoting to the base library and wraps an error's quoted detail.
 */
#include "rilk/core/error.hpp"

#include "base/text.hpp"

namespace rilk {

std::string debug_quote(std::string_view text) {
    return tavro::debug_quote(text);
}

std::string IoError::debug() const {
    return "Custom(" + debug_quote(detail) + ")";
}

}  // namespace rilk
