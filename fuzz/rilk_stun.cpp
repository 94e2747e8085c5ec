// libFuzzer target for the STUN parser: any datagram parses or fails cleanly; what
// parses and can be written again parses again with valid integrity and fingerprint.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rilk/crypto/ossl.hpp"
#include "rilk/ice/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const rilk::OsslSha1HmacProvider hmac;
    static const std::uint8_t password[] = {'f', 'u', 'z', 'z', '-', 'p', 'w'};
    auto parsed = rilk::StunMessage::parse(rilk::ByteView(data, size));
    if (!parsed) return 0;
    (void)parsed->check_integrity(password, hmac);
    if (parsed->username) (void)rilk::stun::split_username(*parsed->username);

    std::vector<std::uint8_t> out(1150);
    auto n = parsed->to_bytes(out, password, hmac);
    if (!n) return 0;
    out.resize(*n);
    auto again = rilk::StunMessage::parse(out);
    if (!again) std::abort();
    if (!again->check_integrity(password, hmac)) std::abort();
    if (!again->fingerprint ||
        *again->fingerprint !=
            (rilk::stun::crc32(rilk::ByteView(out).first(out.size() - 8)) ^ 0x5354554Eu))
        std::abort();
    if (again->cls != parsed->cls || again->method != parsed->method ||
        again->username != parsed->username || again->priority != parsed->priority ||
        again->xor_mapped_address != parsed->xor_mapped_address)
        std::abort();
    return 0;
}
