// Answers of the typed command tables.

#include "desktop/command_table.hpp"

namespace tavro::desktop::table {

// Finds out by a trial dump, which throws on a string that is not valid UTF-8; answer_json and
// reject_json then reject with the exception's text in place of the value.
std::optional<std::string> unwritable(const Json& value) {
    try {
        (void)value.dump();
    } catch (const Json::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

void answer_json(const Resolver& r, Json value) {
    if (auto why = unwritable(value)) return r.reject(Json(std::move(*why)));
    r.resolve(std::move(value));
}

void reject_json(const Resolver& r, Json error) {
    if (auto why = unwritable(error)) return r.reject(Json(std::move(*why)));
    r.reject(std::move(error));
}

}  // namespace tavro::desktop::table
