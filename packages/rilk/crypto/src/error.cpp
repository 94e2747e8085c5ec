/*
 * Builds a CryptoError from a kind, a message and a numeric code, which only dtls_impl takes from
 * its caller, and renders it either bare or wrapped in its kind's name.
 */
#include "rilk/crypto/error.hpp"

namespace rilk {

CryptoError CryptoError::dtls_impl(std::string text, unsigned long code) {
    return CryptoError(Kind::DtlsImpl, std::move(text), code);
}
CryptoError CryptoError::io(IoError e) {
    return CryptoError(Kind::Io, std::move(e.detail), 0);
}
CryptoError CryptoError::other(std::string text) {
    return CryptoError(Kind::Other, std::move(text), 0);
}

std::string CryptoError::text() const {
    return detail_;
}

std::string CryptoError::debug() const {
    switch (kind_) {
        case Kind::DtlsImpl:
            return "DtlsImpl(" + debug_quote(detail_) + ")";
        case Kind::Io:
            return "Io(" + IoError{detail_}.debug() + ")";
        case Kind::Other:
            return "Other(" + debug_quote(detail_) + ")";
    }
    // Reached only when kind_ matches no case above.
    return {};
}

}  // namespace rilk
