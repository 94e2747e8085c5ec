#pragma once
// The CBOR answers of a security key (authenticatorGetInfo, authenticatorMakeCredential,
// authenticatorGetAssertion) read member by member, and the attestation object built
// from a makeCredential answer. Every item is written again in the deterministic form:
// definite lengths, shortest heads, map entries in the order the key sent them.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavro::passkeys {

using Bytes = std::vector<std::uint8_t>;

struct InfoAnswer {
    std::vector<std::string> versions;                   // member 1
    std::optional<std::vector<std::string>> transports;  // member 9; absent: nothing
};

struct MakeCredentialAnswer {
    std::optional<std::string> fmt;       // 1
    std::optional<Bytes> auth_data;       // 2
    std::optional<Bytes> att_stmt;        // 3, as CBOR
    std::optional<bool> ep_att;           // 4
    std::optional<Bytes> large_blob_key;  // 5
};

struct AssertionAnswer {
    std::optional<Bytes> credential_id;          // 1 "id"
    std::optional<std::string> credential_type;  // 1 "type"
    std::optional<Bytes> auth_data;              // 2
    std::optional<Bytes> signature;              // 3
    std::optional<Bytes> user_id;                // 4 "id"
};

// `body` is the answer after its status byte: one CBOR map keyed by small integers.
// Members of the wrong kind fail; unknown members are skipped.
std::expected<InfoAnswer, std::string> decode_info(std::span<const std::uint8_t> body);
std::expected<MakeCredentialAnswer, std::string> decode_make_credential(
    std::span<const std::uint8_t> body);
std::expected<AssertionAnswer, std::string> decode_assertion(std::span<const std::uint8_t> body);

// The map of "fmt", "authData", "attStmt", "epAtt", "largeBlobKey" in this order; a
// member the key left out is null.
Bytes attestation_object(const MakeCredentialAnswer& answer);

// One CBOR item written again in the deterministic form; fails on input that is not
// exactly one well-formed item, holds a tag or nests deeper than 32 levels.
std::expected<Bytes, std::string> canonical_cbor(std::span<const std::uint8_t> item);

}  // namespace tavro::passkeys
