// A security key's CBOR answer: the first byte picks the command (getInfo, makeCredential,
// getAssertion), the rest is the answer after its status byte. Items written again must
// read back as the same items in the same form, and an attestation object must read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <passkeys/answer.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace passkeys = tavro::passkeys;
    if (size == 0) return 0;
    std::span<const std::uint8_t> body(data + 1, size - 1);
    if (auto once = passkeys::canonical_cbor(body)) {
        auto twice = passkeys::canonical_cbor(*once);
        if (!twice || *twice != *once) std::abort();
    }
    switch (data[0] % 3) {
        case 0:
            (void)passkeys::decode_info(body);
            break;
        case 1:
            if (auto answer = passkeys::decode_make_credential(body)) {
                auto object = passkeys::attestation_object(*answer);
                auto again = passkeys::canonical_cbor(object);
                if (!again || *again != object) std::abort();
            }
            break;
        default:
            (void)passkeys::decode_assertion(body);
            break;
    }
    return 0;
}
