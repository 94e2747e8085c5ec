/*
 * Carries failures as comparable values: a STUN error holds either parse text or an I/O error, and
 * an ICE error holds a kind with its detail text. Both have named factories, and text and debug
 * turn them into messages.
 */
#pragma once
// Errors of STUN and the ICE agent.

#include <cstdint>
#include <string>
#include <variant>

#include "rilk/core/error.hpp"

namespace rilk {

class StunError {
  public:
    enum class Kind : std::uint8_t { Parse, Io };
    static StunError parse(std::string text) { return StunError(std::move(text)); }
    static StunError io(IoError e) { return StunError(std::move(e)); }
    // Derived from the alternative the variant holds, so kind and content cannot disagree; the
    // accessor for the other kind returns null.
    Kind kind() const { return std::holds_alternative<std::string>(v_) ? Kind::Parse : Kind::Io; }
    const std::string* parse_text() const { return std::get_if<std::string>(&v_); }
    const IoError* io_error() const { return std::get_if<IoError>(&v_); }
    std::string text() const;
    std::string debug() const;
    friend bool operator==(const StunError&, const StunError&) = default;

  private:
    using V = std::variant<std::string, IoError>;
    explicit StunError(V v) : v_(std::move(v)) {}
    V v_;
};

// The one error of the ICE agent.
struct IceError {
    enum class Kind : std::uint8_t { BadCandidate };
    Kind kind = Kind::BadCandidate;
    std::string detail;
    static IceError bad_candidate(std::string t) {
        return IceError{Kind::BadCandidate, std::move(t)};
    }
    std::string text() const { return "ICE bad candidate: " + detail; }
    std::string debug() const;
    friend bool operator==(const IceError&, const IceError&) = default;
};

}  // namespace rilk
