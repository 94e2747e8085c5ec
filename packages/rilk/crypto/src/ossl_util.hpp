#pragma once
// Small helpers shared by the OpenSSL-backed implementations.

#include <string>
#include <string_view>

namespace rilk::ossl {

// The text of the oldest queued OpenSSL error (the queue is cleared), or `fallback`.
std::string error_text(std::string_view fallback = "unknown error");

// A broken invariant of the crypto layer.
[[noreturn]] void invariant(std::string_view message);

}  // namespace rilk::ossl
