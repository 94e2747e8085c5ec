// The update package's one use of OpenSSL.
#include "ed25519.hpp"

#include <openssl/evp.h>

#include <memory>

namespace tavro::update {

// Checks one signature in a single OpenSSL call: the raw key bytes become a key object, a digest
// context is bound to it, and the whole message is verified at once. Setup failures return false,
// just like a mismatch.
bool ed25519_valid(std::span<const std::uint8_t, 32> key, std::string_view message,
                   std::span<const std::uint8_t> signature) {
    if (signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
        EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest type stays null because Ed25519 does its own hashing.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

}  // namespace tavro::update
