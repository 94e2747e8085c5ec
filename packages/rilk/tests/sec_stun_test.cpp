// STUN codec: RFC 5769 samples, parse rules and errors, the writer, and messages
// exchanged with aioice in both directions.

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "rilk/crypto/ossl.hpp"
#include "rilk/ice/stun.hpp"
#include "sec_test_util.hpp"

namespace rilk {
namespace {

using test::hex;
using test::to_hex;

const OsslSha1HmacProvider kHmac;

// In these samples text is padded with 0x20, as after the nine bytes of the username, so the
// parser can't insist on zero padding.
const char* kRfc5769Request =
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74"
    "00240004"
    "6e0001ff"
    "80290008"
    "932ff9b151263b36000600096576746a3a6836765920202000"
    "0800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf";
const char* kRfc5769Ipv4Response =
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000"
    "080001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96";
const char* kRfc5769Ipv6Response =
    "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000"
    "140002a1470113a9faa5d3f179bc25f4b5bed2b9d900080014a382954e4be67bf11784c97c8292"
    "c275bfe3ed4180280004c8fb0b4c";

// The checksum covers what comes before the FINGERPRINT attribute, which takes the last 8 bytes (4
// of header, 4 of value), and is XORed with the constant STUN defines. The result is meaningful
// only for a message that ends in FINGERPRINT.
std::uint32_t fingerprint_of(const std::vector<std::uint8_t>& m) {
    return stun::crc32(ByteView(m).first(m.size() - 8)) ^ 0x5354554E;
}

TEST(StunRfc5769, SampleRequestParsesAndAuthenticates) {
    auto bytes = hex(kRfc5769Request);
    auto m = StunMessage::parse(bytes);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->cls, StunClass::Request);
    EXPECT_EQ(m->method, StunMethod::Binding);
    EXPECT_EQ(to_hex(m->transaction_id), "b7e7a701bc34d686fa87dfae");
    EXPECT_EQ(*m->username, "evtj:h6vY");
    EXPECT_EQ(*m->priority, 0x6e0001ffu);
    EXPECT_EQ(*m->ice_controlled, 0x932ff9b151263b36ull);
    EXPECT_EQ(*m->fingerprint, fingerprint_of(bytes));
    EXPECT_TRUE(m->check_integrity(test::bytes_of("VOkJxbRl1RmTxUk/WvJxBt"), kHmac));
    // This password differs from the right one just in the case of its last letter.
    EXPECT_FALSE(m->check_integrity(test::bytes_of("VOkJxbRl1RmTxUk/WvJxBT"), kHmac));
}

TEST(StunRfc5769, SampleResponsesCarryTheMappedAddress) {
    struct Case {
        const char* hex;
        const char* addr;
    };
    // An IPv4 address is masked with the magic cookie alone, an IPv6 address also with the
    // transaction id, so the second sample covers the longer mask.
    for (const Case& c :
         {Case{kRfc5769Ipv4Response, "192.0.2.1:32853"},
          Case{kRfc5769Ipv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}}) {
        auto bytes = hex(c.hex);
        auto m = StunMessage::parse(bytes);
        ASSERT_TRUE(m) << m.error().text();
        EXPECT_EQ(m->cls, StunClass::Success);
        ASSERT_TRUE(m->xor_mapped_address);
        EXPECT_EQ(m->xor_mapped_address->to_string(), c.addr);
        EXPECT_EQ(*m->fingerprint, fingerprint_of(bytes));
        EXPECT_TRUE(m->check_integrity(test::bytes_of("VOkJxbRl1RmTxUk/WvJxBt"), kHmac));
    }
}

// A message with the given attributes (type, value) after a 20-byte header.
std::vector<std::uint8_t> build(
    std::uint16_t type,
    std::initializer_list<std::pair<std::uint16_t, std::vector<std::uint8_t>>> attrs) {
    // The length at bytes 2 and 3 starts at 0 and is filled in once the attributes are in place.
    // Values aren't checked, which lets the tests below put together invalid messages.
    std::vector<std::uint8_t> m = {static_cast<std::uint8_t>(type >> 8),
                                   static_cast<std::uint8_t>(type),
                                   0,
                                   0,
                                   0x21,
                                   0x12,
                                   0xA4,
                                   0x42};
    for (int i = 0; i < 12; ++i) m.push_back(static_cast<std::uint8_t>(i + 1));
    for (const auto& [t, v] : attrs) {
        m.push_back(static_cast<std::uint8_t>(t >> 8));
        m.push_back(static_cast<std::uint8_t>(t));
        // The length field holds the size before padding: a 3-byte value writes 3 and still takes
        // 4 bytes. Padding by the size of the whole message works because the header's 20 bytes
        // are a multiple of 4.
        m.push_back(static_cast<std::uint8_t>(v.size() >> 8));
        m.push_back(static_cast<std::uint8_t>(v.size()));
        m.insert(m.end(), v.begin(), v.end());
        while (m.size() % 4) m.push_back(0);
    }
    // The length in the header leaves out the header itself but counts the padding.
    std::size_t len = m.size() - 20;
    m[2] = static_cast<std::uint8_t>(len >> 8);
    m[3] = static_cast<std::uint8_t>(len);
    return m;
}

std::vector<std::uint8_t> str(std::string_view s) {
    return {s.begin(), s.end()};
}
// parse checks that the attribute has 20 bytes, not that the HMAC is right; that is left to
// check_integrity, so a dummy value will do here.
const std::vector<std::uint8_t> kMi(20, 0xAA);

TEST(StunParse, RejectsWithTheDefinedTexts) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;
    };
    auto odd_len = build(0x0001, {});
    // A length of 2 doesn't match the datagram either, but the multiple-of-4 rule is checked first
    // and decides the text.
    odd_len[3] = 2;
    // The four bytes added below keep the datagram a multiple of 4, while the header still counts
    // just the 4-byte attribute.
    auto mismatch = build(0x0011, {{0x0025, {}}});
    mismatch.push_back(0);
    mismatch.push_back(0);
    mismatch.push_back(0);
    mismatch.push_back(0);
    auto cookie = build(0x0011, {});
    cookie[4] = 0x22;
    auto overlong = build(0x0011, {{0x0025, {}}});
    // Bytes 22 and 23 are the length of the first attribute. It claims 9 bytes although the
    // message ends right there, hence 9 > 0.
    overlong[22] = 0;
    overlong[23] = 9;
    // Type 0x0001 is a request, 0x0011 an indication, 0x0101 a success and 0x0111 a failure reply.
    // Many attributes are tested in indications because an indication needs none of them, so the
    // error can't come from a missing one. A null error text means the parse has to fail but the
    // wording isn't compared.
    const Case cases[] = {
        {"length not a multiple of 4", odd_len, "STUN parse error: len is not a multiple of 4"},
        {"length vs datagram", mismatch, "STUN parse error: STUN length vs UDP packet mismatch"},
        {"cookie", cookie, "STUN parse error: magic cookie mismatch"},
        {"attribute overruns", overlong, "STUN parse error: Bad STUN attribute length: 9 > 0"},
        {"bare binding request", build(0x0001, {}),
         "STUN parse error: No message integrity in incoming STUN binding request"},
        {"bare binding reply", build(0x0101, {}),
         "STUN parse error: No message integrity in incoming STUN binding reply"},
        {"short integrity", build(0x0011, {{0x0008, std::vector<std::uint8_t>(19)}}),
         "STUN parse error: Expected message integrity to have length 20"},
        {"reply without mapped address", build(0x0101, {{0x0008, kMi}}),
         "STUN parse error: STUN packet missing mapped addr"},
        {"request without username", build(0x0001, {{0x0024, {0, 0, 0, 1}}, {0x0008, kMi}}),
         "STUN parse error: STUN packet missing username"},
        {"request username without right part",
         build(0x0001, {{0x0006, str("abc:")}, {0x0024, {0, 0, 0, 1}}, {0x0008, kMi}}),
         "STUN parse error: STUN packet missing username"},
        {"request without priority", build(0x0001, {{0x0006, str("a:b")}, {0x0008, kMi}}),
         "STUN parse error: STUN packet missing priority"},
        {"username too long", build(0x0011, {{0x0006, std::vector<std::uint8_t>(514, 'u')}}),
         "STUN parse error: 0x0006 too long str len: 514 (max 513)"},
        {"realm not utf-8", build(0x0011, {{0x0014, {0xC3, 0x28}}}),
         "STUN parse error: 0x0014 malformed utf-8"},
        {"error code top", build(0x0111, {{0x0009, {0, 1, 4, 87}}}),
         "STUN parse error: Expected 0 at top of error code"},
        {"error class 2", build(0x0111, {{0x0009, {0, 0, 2, 0}}}),
         "STUN parse error: Error class is not in range: 200"},
        {"channel length", build(0x0011, {{0x000C, {0x40, 0}}}),
         "STUN parse error: Channel number that isn't 4 in length, was 2"},
        {"channel range", build(0x0011, {{0x000C, {0x80, 0, 0, 0}}}),
         "STUN parse error: Channel number 32768 is not in valid range 0x4000-0x7FFF"},
        {"lifetime", build(0x0011, {{0x000D, {0, 1}}}),
         "STUN parse error: Lifetime that isn't 4 in length"},
        {"priority", build(0x0011, {{0x0024, {0, 1}}}),
         "STUN parse error: Priority that isnt 4 in length"},
        {"use candidate", build(0x0011, {{0x0025, {1}}}),
         "STUN parse error: UseCandidate that isnt 0 in length"},
        {"controlled", build(0x0011, {{0x8029, {1, 2, 3, 4}}}),
         "STUN parse error: IceControlled that isnt 8 in length"},
        {"controlling", build(0x0011, {{0x802A, {1, 2, 3, 4}}}),
         "STUN parse error: IceControlling that isnt 8 in length"},
        {"xor too short", build(0x0011, {{0x0020, {}}}),
         "STUN parse error: XOR buffer is too short: 0 < 4"},
        {"xor v4 short", build(0x0011, {{0x0020, {0, 1}}}),
         "STUN parse error: Unknown IP version (1) or insufficient buffer length for it (0)"},
        {"xor family", build(0x0011, {{0x0020, {0, 3, 0, 0, 1, 2, 3, 4}}}),
         "STUN parse error: Unknown IP version (3) or insufficient buffer length for it (4)"},
        {"xor v6 short", build(0x0011, {{0x0020, {0, 2, 0, 0, 1, 2, 3, 4}}}),
         "STUN parse error: Unknown IP version (2) or insufficient buffer length for it (4)"},
        {"short fingerprint", build(0x0011, {{0x8028, {1, 2}}}), nullptr},
        {"short error code", build(0x0111, {{0x0009, {0, 0}}}), nullptr},
        {"too short", std::vector<std::uint8_t>(12, 0), nullptr},
    };
    for (const Case& c : cases) {
        auto r = StunMessage::parse(c.bytes);
        ASSERT_FALSE(r) << c.name;
        if (c.error != nullptr) {
            EXPECT_EQ(r.error().text(), c.error) << c.name;
        }
    }
}

TEST(StunParse, IndicationsOrderAndAttributesAfterIntegrity) {
    const auto empty = build(0x0011, {});
    auto ind = StunMessage::parse(empty);
    ASSERT_TRUE(ind);
    EXPECT_EQ(ind->cls, StunClass::Indication);
    EXPECT_FALSE(ind->username);

    // The later of two occurrences wins; after MESSAGE-INTEGRITY only FINGERPRINT counts,
    // even a malformed attribute there is skipped.
    // The message borrows from its datagram: keep the bytes alive.
    const auto bytes = build(0x0011, {{0x0024, {0, 0, 0, 1}},
                                      {0x0024, {0, 0, 0, 2}},
                                      {0x0008, kMi},
                                      {0x0006, str("late:user")},
                                      {0x0024, {9}},
                                      {0x8028, {1, 2, 3, 4}}});
    auto m = StunMessage::parse(bytes);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(*m->priority, 2u);
    EXPECT_FALSE(m->username);
    EXPECT_EQ(*m->fingerprint, 0x01020304u);
    // The 20-byte header and two PRIORITY attributes of 8 bytes come before the integrity
    // attribute. integrity_len is the header length that goes into the HMAC: those 16 bytes plus
    // 24 for MESSAGE-INTEGRITY itself, as though the message ended there.
    EXPECT_EQ(m->integrity_covered_len, 20u + 16u);
    EXPECT_EQ(m->integrity_len, 16 + 24);

    // 0x4242 is a type the parser doesn't know. It has to be skipped together with its padding
    // byte, or the attribute after it would be misread. 0x7FFF is the highest channel number
    // accepted.
    const auto extra_bytes = build(0x0017, {{0x000C, {0x7F, 0xFF, 0, 0}},
                                            {0xC057, {0, 5, 0, 10}},
                                            {0x0022, str("tok")},
                                            {0x4242, {1, 2, 3}},
                                            {0x0013, {9, 8, 7}}});
    auto extras = StunMessage::parse(extra_bytes);
    ASSERT_TRUE(extras) << extras.error().text();
    EXPECT_EQ(extras->method, StunMethod::Data);
    EXPECT_EQ(*extras->channel_number, 0x7FFF);
    EXPECT_EQ(extras->network_cost->network_id, 5);
    EXPECT_EQ(extras->network_cost->cost, 10);
    EXPECT_EQ(*extras->token_0022, "tok");
    EXPECT_EQ(to_hex(*extras->data), "090807");
    // Channel 0x4000 and a username of 513 bytes are the last values accepted at their ends of the
    // range. A temporary can be parsed here because nothing is read from the message after the
    // statement.
    EXPECT_TRUE(StunMessage::parse(build(0x0011, {{0x000C, {0x40, 0x00, 0, 0}}})));
    EXPECT_TRUE(StunMessage::parse(build(0x0011, {{0x0006, std::vector<std::uint8_t>(513, 'u')}})));
    const auto unknown_bytes = build(0x0012, {});
    auto unknown = StunMessage::parse(unknown_bytes);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->method, StunMethod::Unknown);
}

TEST(StunParse, UsernameSplit) {
    // The first colon splits, so later ones stay in the right part. The left part may be empty,
    // the right part may not.
    EXPECT_EQ(stun::split_username("a:b:c"),
              (std::pair<std::string_view, std::string_view>{"a", "b:c"}));
    EXPECT_EQ(stun::split_username(":b"), (std::pair<std::string_view, std::string_view>{"", "b"}));
    EXPECT_FALSE(stun::split_username("ab"));
    EXPECT_FALSE(stun::split_username("ab:"));
}

TEST(StunWrite, LayoutOfAddressesErrorsAndTheTrailer) {
    StunMessage m;
    m.cls = StunClass::Success;
    m.method = StunMethod::Binding;
    m.transaction_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    m.xor_mapped_address = SocketAddr::parse("192.0.2.1:32853");
    std::vector<std::uint8_t> buf(1150);
    auto n = m.to_bytes(buf, test::bytes_of("pw"), kHmac);
    ASSERT_TRUE(n);
    // 52 is the 20-byte header, 24 bytes of MESSAGE-INTEGRITY and 8 of FINGERPRINT; attributes_len
    // covers the rest.
    EXPECT_EQ(*n, m.attributes_len() + 52);
    // The port follows the 20-byte header, the 4-byte attribute header and 2 bytes for the address
    // family.
    EXPECT_EQ(buf[20 + 6], 0xA1);  // port 32853 ^ 0x2112 = 0xA147
    EXPECT_EQ(buf[20 + 7], 0x47);
    buf.resize(*n);
    auto back = StunMessage::parse(buf);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->xor_mapped_address, m.xor_mapped_address);
    EXPECT_EQ(*back->fingerprint, fingerprint_of(buf));
    EXPECT_TRUE(back->check_integrity(test::bytes_of("pw"), kHmac));

    StunMessage e;
    e.cls = StunClass::Failure;
    e.error_code = StunErrorCode{487, "Role Conflict"};
    // The attribute takes 4 bytes of header, 4 of code and 13 of reason padded to 16. Its length
    // field, checked below, stays at the unpadded 0x11 = 4 + 13, and 487 is split into class 4 and
    // number 0x57 = 87.
    EXPECT_EQ(e.attributes_len(), 4u + 4u + 16u);
    std::vector<std::uint8_t> eb(1150);
    ASSERT_TRUE(e.to_bytes(eb, test::bytes_of("pw"), kHmac));
    EXPECT_EQ(to_hex(ByteView(eb).subspan(20, 24)),
              "00090011"
              "00000457"
              "526f6c6520436f6e666c696374"
              "000000");
    EXPECT_EQ(eb[0], 0x01);
    EXPECT_EQ(eb[1], 0x11);
}

TEST(StunWrite, RefusesOversizedFieldsAndSmallBuffers) {
    // The writer's limit is tighter than the parser's, which takes usernames of up to 513 bytes.
    std::string long_name(129, 'x');
    StunMessage m = StunMessage::binding(StunClass::Request);
    m.username = long_name;
    std::vector<std::uint8_t> buf(1150);
    auto r = m.to_bytes(buf, test::bytes_of("pw"), kHmac);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "STUN io: 0x0006 too long str len: 129");
    m.username = "a:b";
    // One more than a 16-bit length can express. buf is far too small as well, but the size of the
    // attribute is reported first. m.data is a view, so data has to live until the call.
    std::vector<std::uint8_t> data(65536);
    m.data = ByteView(data);
    EXPECT_EQ(m.to_bytes(buf, test::bytes_of("pw"), kHmac).error().text(),
              "STUN io: Data attribute too long, max 65535 bytes");
    // Without the reset attributes_len would still count the data. The next buffer is one byte
    // short of the 52 that to_bytes adds.
    m.data.reset();
    std::vector<std::uint8_t> small(m.attributes_len() + 51);
    EXPECT_EQ(m.to_bytes(small, test::bytes_of("pw"), kHmac).error().text(),
              "STUN io: failed to write whole buffer");
    // Fresh transaction ids differ.
    EXPECT_NE(StunMessage::binding(StunClass::Request).transaction_id,
              StunMessage::binding(StunClass::Request).transaction_id);
}

// Returns what the command writes to standard output, prefixed with FAILED when it doesn't exit
// with 0, which the callers test with starts_with. If popen itself fails the result is empty, and
// a caller that counts the lines notices it there.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (pclose(p) != 0) out = "FAILED: " + out;
    return out;
}

// Empty lines are dropped and a last line without a newline still counts, so the size of the
// result can be compared with the number of messages.
std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> v;
    std::size_t at = 0;
    while (at < out.size()) {
        auto nl = out.find('\n', at);
        if (nl == std::string::npos) nl = out.size();
        if (nl > at) v.push_back(out.substr(at, nl - at));
        at = nl + 1;
    }
    return v;
}

TEST(StunAioice, AioiceAcceptsWhatWeWrite) {
    const auto pw = test::bytes_of("password22characters!!");
    StunMessage m = StunMessage::binding(StunClass::Request);
    m.username = "remote:local";
    m.priority = 1853824767;
    m.ice_controlling = 0x1122334455667788ull;
    m.use_candidate = true;
    StunMessage r = StunMessage::binding(StunClass::Success);
    r.xor_mapped_address = SocketAddr::parse("[2001:db8::42]:50000");
    StunMessage e = StunMessage::binding(StunClass::Failure);
    e.error_code = StunErrorCode{487, "Role Conflict"};
    std::string args;
    std::vector<std::uint8_t> error_bytes;
    // The order decides which output line belongs to which message: ls[0] is the request, ls[1]
    // the success, ls[2] the failure. error_bytes is overwritten in each round and ends up with
    // the failure message.
    for (const StunMessage* msg : {&m, &r, &e}) {
        std::vector<std::uint8_t> buf(1150);
        auto n = msg->to_bytes(buf, pw, kHmac);
        ASSERT_TRUE(n);
        buf.resize(*n);
        args += " " + to_hex(buf);
        error_bytes = buf;
    }
    // The script path is relative, so the test has to run from the directory that holds tests. The
    // password in the command has to be the same text as pw.
    std::string out =
        run("/usr/bin/python3 tests/stun_aioice.py check password22characters!!" + args);
    ASSERT_FALSE(out.starts_with("FAILED")) << out;
    auto ls = lines(out);
    ASSERT_EQ(ls.size(), 3u) << out;
    auto j = nlohmann::json::parse(ls[0]);
    EXPECT_EQ(j["USERNAME"], "remote:local");
    EXPECT_EQ(j["PRIORITY"], 1853824767);
    // The value needs more than 53 bits, so it has to come through the JSON as an integer; as a
    // double it would be rounded.
    EXPECT_EQ(j["ICE-CONTROLLING"], 0x1122334455667788ull);
    EXPECT_TRUE(j.contains("USE-CANDIDATE"));
    EXPECT_EQ(j["tid"], to_hex(m.transaction_id));
    EXPECT_EQ(nlohmann::json::parse(ls[1])["XOR-MAPPED-ADDRESS"],
              nlohmann::json::array({"2001:db8::42", 50000}));
    EXPECT_EQ(nlohmann::json::parse(ls[2])["ERROR-CODE"],
              nlohmann::json::array({487, "Role Conflict"}));
    // The wrong password is refused by aioice as well.
    EXPECT_TRUE(
        run("/usr/bin/python3 tests/stun_aioice.py check px " + to_hex(error_bytes) + " 2>&1")
            .starts_with("FAILED"));
}

TEST(StunAioice, WeAcceptWhatAioiceWrites) {
    // The script prints its messages as hex, one per line, in the order request, success, failure
    // that the checks at the end rely on.
    std::string out = run("/usr/bin/python3 tests/stun_aioice.py make secretpw");
    ASSERT_FALSE(out.starts_with("FAILED")) << out;
    std::vector<std::vector<std::uint8_t>> msgs;
    // Parsed messages borrow from these vectors, so msgs has to outlive req, ok and err.
    for (const std::string& l : lines(out)) msgs.push_back(hex(l));
    ASSERT_EQ(msgs.size(), 3u);
    for (const auto& raw : msgs) {
        auto m = StunMessage::parse(raw);
        ASSERT_TRUE(m) << m.error().text();
        EXPECT_TRUE(m->check_integrity(test::bytes_of("secretpw"), kHmac));
        EXPECT_FALSE(m->check_integrity(test::bytes_of("secretpx"), kHmac));
        ASSERT_TRUE(m->fingerprint);
        EXPECT_EQ(*m->fingerprint, fingerprint_of(raw));
    }
    auto req = *StunMessage::parse(msgs[0]);
    EXPECT_EQ(req.cls, StunClass::Request);
    EXPECT_EQ(*req.username, "remote:local");
    EXPECT_EQ(*req.priority, 1853824767u);
    EXPECT_EQ(*req.ice_controlling, 0x0102030405060708ull);
    EXPECT_TRUE(req.use_candidate);
    auto ok = *StunMessage::parse(msgs[1]);
    EXPECT_EQ(ok.cls, StunClass::Success);
    EXPECT_EQ(ok.xor_mapped_address->to_string(), "[2001:db8::7]:40000");
    auto err = *StunMessage::parse(msgs[2]);
    EXPECT_EQ(err.cls, StunClass::Failure);
    EXPECT_EQ(err.error_code->code, 487);
    EXPECT_EQ(err.error_code->reason, "Role Conflict");
}

}  // namespace
}  // namespace rilk
