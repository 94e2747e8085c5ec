// The one place of base that uses OpenSSL.
#include "base/sha256.hpp"

#include <openssl/evp.h>

#include "base/panic.hpp"

namespace tavro {

// Owns the OpenSSL context. EVP_MD_CTX_free accepts null, so a State without a context can be
// destroyed too.
struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {

// These fail only when the library cannot allocate or has no SHA-256 at all.
void start(EVP_MD_CTX* ctx) {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
        panic("SHA-256 is not available");
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // If start throws, state_ is already a complete member, so its destructor frees the context.
    state_->ctx = EVP_MD_CTX_new();
    start(state_->ctx);
}

// Defaulted here because State is a complete type only in this file.
Sha256::~Sha256() = default;
// The moved-from object has a null state_ and may only be destroyed or assigned to until it gets a
// new one.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1)
        panic("SHA-256 update failed");
}

void Sha256::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(state_->ctx, out.data(), &n) != 1 || n != out.size())
        panic("SHA-256 final failed");
    // Starts a new message in the same context, so the object can be used again and the next
    // digest covers only bytes added after this call.
    start(state_->ctx);
    return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest out{};
    unsigned int n = 0;
    // Hashes in one call without a Sha256 object; an empty span gives the digest of the empty
    // message.
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 ||
        n != out.size())
        panic("SHA-256 is not available");
    return out;
}

Sha256Digest sha256(std::string_view bytes) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High half first, always two digits: 0x0a becomes "0a".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    return hex_lower(sha256(bytes));
}

}  // namespace tavro
