// The UUID argument of the command rows.

#include <string>

#include "base/try.hpp"

#include <fmt/format.h>

#include "tavro/command_rows.hpp"

namespace tavro {

arg::Read<::tavro::Uuid> arg::Uuid::read(const desktop::Invoke& inv) const {
    TAVRO_TRY(auto v, inv.value(key));
    // The type check has to come before get_ref, which needs a string. A JSON number 7 is reported
    // as a wrong type, while the text "7" reaches the parser and is reported as invalid.
    if (!v.is_string())
        return std::unexpected(desktop::Args::wrong_type(inv.command, key, v, "a UUID string"));
    auto id = ::tavro::Uuid::parse(v.get_ref<const std::string&>());
    if (!id) {
        return std::unexpected(desktop::Args::invalid(
            inv.command, key, fmt::format("UUID parsing failed: {}", id.error().message)));
    }
    return *id;
}

}  // namespace tavro
