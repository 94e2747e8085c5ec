/*
 * Turns STUN and ICE errors into strings; a null parse_text() means the error holds an I/O error,
 * so io_error() is dereferenced only then.
 */
#include "rilk/ice/error.hpp"

namespace rilk {

std::string StunError::text() const {
    if (auto* t = parse_text()) return "STUN parse error: " + *t;
    return "STUN io: " + io_error()->text();
}
std::string StunError::debug() const {
    if (auto* t = parse_text()) return "Parse(" + debug_quote(*t) + ")";
    return "Io(" + io_error()->debug() + ")";
}

std::string IceError::debug() const {
    return "BadCandidate(" + debug_quote(detail) + ")";
}

}  // namespace rilk
