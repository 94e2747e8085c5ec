// A security key's CBOR answer: the first byte picks the command (getInfo, makeCredential,
// getAssertion), the rest is the answer after its status byte. Items written again must
// read back as the same items in the same form, and an attestation object must read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <platform/fido2/answer.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fido2 = tavro::platform::fido2;
    if (size == 0) return 0;
    std::span<const std::uint8_t> body(data + 1, size - 1);
    if (auto once = fido2::canonical_cbor(body)) {
        auto twice = fido2::canonical_cbor(*once);
        if (!twice || *twice != *once) std::abort();
    }
    switch (data[0] % 3) {
        case 0:
            (void)fido2::decode_info(body);
            break;
        case 1:
            if (auto answer = fido2::decode_make_credential(body)) {
                auto object = fido2::attestation_object(*answer);
                auto again = fido2::canonical_cbor(object);
                if (!again || *again != object) std::abort();
            }
            break;
        default:
            (void)fido2::decode_assertion(body);
            break;
    }
    return 0;
}
