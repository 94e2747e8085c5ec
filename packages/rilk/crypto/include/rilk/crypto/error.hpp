#pragma once
// The error of the crypto provider.

#include <cstdint>
#include <string>

#include "rilk/core/error.hpp"

namespace rilk {

class CryptoError {
  public:
    enum class Kind : std::uint8_t { DtlsImpl, Io, Other };
    // The DTLS implementation's own error (its text, and its error code where it has one).
    static CryptoError dtls_impl(std::string text, unsigned long code = 0);
    static CryptoError io(IoError e);
    static CryptoError other(std::string text);

    Kind kind() const { return kind_; }
    // The text it was made with (for DtlsImpl and Other) or the I/O error's.
    const std::string& detail() const { return detail_; }
    unsigned long code() const { return code_; }
    std::string text() const;
    std::string debug() const;
    friend bool operator==(const CryptoError&, const CryptoError&) = default;

  private:
    CryptoError(Kind k, std::string t, unsigned long c)
        : kind_(k), detail_(std::move(t)), code_(c) {}
    Kind kind_;
    std::string detail_;
    unsigned long code_ = 0;
};

}  // namespace rilk
