// SHA-256 against the FIPS 180-2 example messages, whole and fed in chunks.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/sha256.hpp"

namespace {

// A message and its expected digest as 64 lowercase hex digits; name only labels failures.
struct Vector {
    const char* name;
    std::string message;
    const char* digest;
};

// The lengths are 0, 3, 56 and 1,000,000 bytes. At 56 bytes the padding byte and the 8-byte length
// no longer fit into the first 64-byte block (56 + 1 + 8 = 65), so padding spills into a second
// one.
std::vector<Vector> vectors() {
    return {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a", std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

TEST(Sha256, OneShotMatchesTheStandardsExamples) {
    for (const auto& v : vectors()) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(tavro::sha256_hex(v.message), v.digest);
        EXPECT_EQ(tavro::hex_lower(tavro::sha256(v.message)), v.digest);
        const std::vector<std::uint8_t> bytes(v.message.begin(), v.message.end());
        // The byte-span and the text overload must agree on the same bytes.
        EXPECT_EQ(tavro::sha256(std::span<const std::uint8_t>(bytes)), tavro::sha256(v.message));
    }
}

TEST(Sha256, ChunksGiveTheDigestOfTheWhole) {
    // Chunk sizes around the 64-byte block, and empty chunks between them.
    for (std::size_t chunk : {1u, 3u, 55u, 63u, 64u, 65u, 4096u}) {
        // One hasher serves all messages of a chunk size, so state left over from one message
        // would spoil the next digest.
        tavro::Sha256 hasher;
        for (const auto& v : vectors()) {
            SCOPED_TRACE(std::string(v.name) + ", chunks of " + std::to_string(chunk));
            std::string_view rest = v.message;
            while (!rest.empty()) {
                // The last chunk may be shorter: 56 bytes in chunks of 55 are fed as 55 and 1. For
                // the empty message the loop is skipped and finish sees no input.
                const std::size_t n = std::min(chunk, rest.size());
                hasher.update(rest.substr(0, n));
                hasher.update(std::string_view());
                rest.remove_prefix(n);
            }
            // finish starts over, so the same hasher serves the next message.
            EXPECT_EQ(tavro::hex_lower(hasher.finish()), v.digest);
        }
    }
}

TEST(Sha256, MovedHasherKeepsWhatWasFed) {
    tavro::Sha256 first;
    first.update("ab");
    // The partly filled block must move along with the state: "ab" from the first hasher and "c"
    // from the second give the digest of "abc".
    tavro::Sha256 second = std::move(first);
    second.update("c");
    EXPECT_EQ(tavro::hex_lower(second.finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HexLower, TwoDigitsPerByte) {
    // Values below 0x10 check that the leading zero is kept, as in 0x0f giving "0f".
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x7e};
    EXPECT_EQ(tavro::hex_lower(bytes), "000fa0ff7e");
    EXPECT_EQ(tavro::hex_lower({}), "");
}

}  // namespace
