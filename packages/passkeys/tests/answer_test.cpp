// The answer decoder and the attestation object against python3-cbor2, and the small
// pure rules of the client: base64 forms, client data, time limits, option reading.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "passkeys/answer.hpp"
#include "passkeys/passkey.hpp"

namespace passkeys = tavro::passkeys;
using passkeys::Bytes;
using tavro::Json;

namespace {

// Reads two digits per byte, so "18ff" gives 0x18 and 0xff. An odd last digit is dropped and a
// non-hex pair makes stoi throw.
Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    // A command that cannot be started reads like one that printed nothing, and the caller's
    // comparison then fails.
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

// cbor2's reading of `bytes` written again in its own shortest, definite form.
std::string cbor2_roundtrip(const Bytes& bytes) {
    tavro::testing::TempDir dir("tavro-cbor");
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before python opens it.
    std::ofstream(dir.path() / "in.cbor", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // Prints True only when cbor2 encodes the decoded value to the very same bytes, followed by
    // the map's keys in their order.
    return run(
        "/usr/bin/python3 -c \"import sys, cbor2; d = open(sys.argv[1], 'rb').read(); "
        "print(cbor2.dumps(cbor2.loads(d)) == d, list(cbor2.loads(d)) if "
        "isinstance(cbor2.loads(d), dict) else '')\" '" +
        (dir.path() / "in.cbor").string() + "'");
}

}  // namespace

// The decoder accepts loose encodings and writes them out tightly. 1900ff holds 255 in a two-byte
// head, and the one-byte head 18ff is the shortest; 3a00000006 means -1 - 6 = -7, which fits in
// the single byte 26. Map order must survive, since sorting the keys would change what the key
// reported.
TEST(Fido2Answer, ItemsAreWrittenAgainShortestAndDefinite) {
    struct Case {
        const char* in;   // hex
        const char* out;  // hex, "" for a failure
    };
    const Case cases[] = {
        {"1900ff", "18ff"},                        // integer in a long head
        {"3a00000006", "26"},                      // negative integer in a long head
        {"5f42010243030405ff", "450102030405"},    // byte string in chunks
        {"7f61616162ff", "626162"},                // text in chunks
        {"9f0102ff", "820102"},                    // indefinite array
        {"bf616101616202ff", "a2616101616202"},    // indefinite map, order kept
        {"b90002616202616101", "a2616202616101"},  // long map head, order kept
        {"c11a514b67b0", ""},                      // tags are refused
        {"f93c00", "fa3f800000"},                  // half float, written as a float
        {"f4f5", ""},                              // two items
        {"9bffffffffffffffff00", ""},              // a count beyond the bytes left
        {"5f4101", ""},                            // cut short
        {"", ""},
    };
    for (const auto& c : cases) {
        auto r = passkeys::canonical_cbor(hex(c.in));
        // An empty expectation stands for a refusal, so no accepted case can expect empty output.
        if (!*c.out) {
            EXPECT_FALSE(r) << c.in;
            continue;
        }
        ASSERT_TRUE(r) << c.in << ": " << r.error();
        EXPECT_EQ(*r, hex(c.out)) << c.in;
    }
    // Nesting deeper than the decoder allows fails instead of recursing on.
    Bytes deep(64, 0x81);
    // Each 0x81 opens an array of one item and this integer fills the innermost, so the input is
    // complete and only unusually deep.
    deep.push_back(0x01);
    EXPECT_FALSE(passkeys::canonical_cbor(deep));
}

// Members may come in another order, with long heads or beside unknown keys, yet the object has
// the same five names in the same order. In the last case b804 is a map of four pairs with a long
// head, 18ff is the unknown key 255, and bf63616c6726ff is an indefinite {"alg": -7}.
TEST(Fido2Answer, AttestationObjectHasFiveKeysInOrderAsCbor2ReadsIt) {
    struct Case {
        const char* answer;  // makeCredential answer body, hex
        std::optional<bool> ep_att;
        bool large_blob_key;
    };
    // {1:"none", 2:h'0102', 3:{}}; with 4: true; and {3:{}, 1:"none", 2:h'01', 5:h'aa', 4:false}
    const Case cases[] = {
        {"a301646e6f6e6502420102 03a0", std::nullopt, false},
        {"a401646e6f6e65024101 03a0 04f5", true, false},
        {"a503a001646e6f6e65024101 0541aa 04f4", false, true},
        {"b804 18ff4101 01646e6f6e65 024101 03bf63616c6726ff", std::nullopt, false},  // key 255
    };
    for (const auto& c : cases) {
        // The blanks only group the digits for the reader; hex() takes strict pairs, so they go
        // first.
        std::string h;
        for (char ch : std::string(c.answer))
            if (ch != ' ') h.push_back(ch);
        auto a = passkeys::decode_make_credential(hex(h));
        ASSERT_TRUE(a) << c.answer << ": " << a.error();
        EXPECT_EQ(a->fmt, "none");
        // An absent member and one that says false must stay apart, hence the optional.
        EXPECT_EQ(a->ep_att, c.ep_att);
        EXPECT_EQ(a->large_blob_key.has_value(), c.large_blob_key);
        std::string seen = cbor2_roundtrip(passkeys::attestation_object(*a));
        // The keys epAtt and largeBlobKey are expected even where the answer had no member 4 or 5.
        EXPECT_EQ(seen, "True ['fmt', 'authData', 'attStmt', 'epAtt', 'largeBlobKey']\n")
            << c.answer;
    }
    // Members of the wrong kind fail.
    for (const char* bad : {"a10102", "a1026161", "a10301", "a104f6", "a10501", "01", "a1"}) {
        // In turn: an integer for member 1, text for 2, integers for 3 and 5, null for 4, then an
        // item that is no map and a map head without its pair.
        EXPECT_FALSE(passkeys::decode_make_credential(hex(bad))) << bad;
    }
}

TEST(Fido2Answer, InfoAndAssertionMembers) {
    // {1:["FIDO_2_0"], 9:["usb","NFC"]}
    auto info =
        passkeys::decode_info(hex("a20181684649444f5f325f300982637573626"
                                  "34e4643"));
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->versions, std::vector<std::string>{"FIDO_2_0"});
    ASSERT_TRUE(info->transports);
    // The decoder keeps the names as the key spelt them, including the capitals.
    EXPECT_EQ(*info->transports, (std::vector<std::string>{"usb", "NFC"}));
    info = passkeys::decode_info(hex("a10181684649444f5f325f30"));
    ASSERT_TRUE(info);
    // A missing member 9 is "not reported", which differs from an empty list.
    EXPECT_FALSE(info->transports);
    // {1:{"id":h'01',"type":"public-key"}, 2:h'02', 3:h'03', 4:{"id":h'04'}}
    auto a = passkeys::decode_assertion(
        hex("a401a2626964410164747970656a7075626c69632d6b657902410203410304a16269644104"));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->credential_id, Bytes{1});
    EXPECT_EQ(a->credential_type, "public-key");
    EXPECT_EQ(a->auth_data, Bytes{2});
    EXPECT_EQ(a->signature, Bytes{3});
    // Comes from the id inside member 4, the user map, and not from the credential's own id in
    // member 1.
    EXPECT_EQ(a->user_id, Bytes{4});
}

// The bytes fb ff split into the six-bit values 62, 63 and 60, which is -_8 in the URL alphabet
// and +/8 in the standard one. All four spellings must give the same bytes, while one text that
// mixes the alphabets is refused.
TEST(Fido2Rules, Base64FormsDecodeInTheirOrder) {
    struct Case {
        const char* text;
        // No value means refused; the empty text is accepted and gives empty bytes.
        std::optional<Bytes> bytes;
    };
    const Case cases[] = {
        {"-_8", Bytes{0xfb, 0xff}},   // base64url without padding
        {"-_8=", Bytes{0xfb, 0xff}},  // base64url with padding
        {"+/8=", Bytes{0xfb, 0xff}},  // standard with padding
        {"+/8", Bytes{0xfb, 0xff}},   // standard without padding
        {"AAEC", Bytes{0, 1, 2}},    {"", Bytes{}},
        {"A", std::nullopt},         {"-/8=", std::nullopt},  // alphabets mixed
        {"AA=A", std::nullopt},      {"a b", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(passkeys::decode_base64_any(c.text), c.bytes) << c.text;
    EXPECT_EQ(passkeys::base64url(Bytes{0xfb, 0xff}), "-_8");
    // Four bytes leave one over after the group of three, and the encoder writes it without
    // padding.
    EXPECT_EQ(passkeys::base64url(Bytes{0, 1, 2, 3}), "AAECAw");
}

// Compared as exact text, because the authenticator signs over a hash of these bytes: another
// member order or a stray space would change the hash. The origin goes in as given, and
// tokenBinding is written as null rather than left out.
TEST(Fido2Rules, ClientDataIsCompactInItsMemberOrder) {
    EXPECT_EQ(
        passkeys::client_data("webauthn.create", Bytes{0xfb, 0xff, 0}, "https://tavro.app/"),
        R"({"type":"webauthn.create","challenge":"-_8A","origin":"https://tavro.app/","tokenBinding":null})");
    EXPECT_EQ(
        passkeys::client_data("webauthn.get", Bytes{}, "https://a.tavro.app/"),
        R"({"type":"webauthn.get","challenge":"","origin":"https://a.tavro.app/","tokenBinding":null})");
}

TEST(Fido2Rules, TimeLimitIsClamped) {
    using std::chrono::milliseconds;
    struct Case {
        std::optional<double> timeout;
        milliseconds limit;
    };
    // In milliseconds: limits are held between 10 s and 600 s, so 1000 becomes 10000 and 9e9
    // becomes 600000. No value and NaN both give 120 s, while a negative number is raised to the
    // minimum.
    const Case cases[] = {
        {std::nullopt, milliseconds(120000)}, {1000.0, milliseconds(10000)},
        {30000.0, milliseconds(30000)},       {9e9, milliseconds(600000)},
        {-5.0, milliseconds(10000)},          {std::nan(""), milliseconds(120000)},
    };
    for (const auto& c : cases) EXPECT_EQ(passkeys::time_limit(c.timeout), c.limit);
}

TEST(Fido2Rules, OptionsAreReadOrRefusedInTheReadersWords) {
    // Everything a creation request needs besides its challenge, so that each case can vary or
    // omit the challenge alone.
    const std::string pk_tail =
        R"("rp":{"id":"tavro.app","name":"T"},"user":{"id":"dXNlcg","name":"u","displayName":"U"},"pubKeyCredParams":[{"type":"public-key","alg":-7}])";
    struct Case {
        bool creation;
        std::string json;
        const char* error;  // nullptr: accepted
    };
    // The texts are compared whole, so a change of wording in the readers shows up here. For
    // requests, mediation may be absent, null or "conditional", and an empty allowCredentials
    // passes while a missing one does not.
    const Case cases[] = {
        {true, "{}", "missing field `publicKey`"},
        {true, R"({"publicKey":{"challenge":"AAAA",)" + pk_tail + "}}", nullptr},
        {true, R"({"publicKey":{"challenge":"+/8=","timeout":1000,)" + pk_tail + "}}", nullptr},
        {true, R"({"publicKey":{)" + pk_tail + "}}", "missing field `challenge`"},
        {true, R"({"publicKey":{"challenge":"!!",)" + pk_tail + "}}",
         "invalid value: string \"!!\", expected base64"},
        {false,
         R"({"publicKey":{"challenge":"AAAA","rpId":"tavro.app","allowCredentials":[],"userVerification":"preferred"}})",
         nullptr},
        {false,
         R"({"mediation":"conditional","publicKey":{"challenge":"AAAA","rpId":"tavro.app","allowCredentials":[],"userVerification":"required"}})",
         nullptr},
        {false,
         R"({"mediation":null,"publicKey":{"challenge":"AAAA","rpId":"tavro.app","allowCredentials":[],"userVerification":"discouraged"}})",
         nullptr},
        {false,
         R"({"mediation":"required","publicKey":{"challenge":"AAAA","rpId":"tavro.app","allowCredentials":[],"userVerification":"required"}})",
         "invalid value: string \"required\", expected null or \"conditional\""},
        {false,
         R"({"publicKey":{"challenge":"AAAA","allowCredentials":[],"userVerification":"required"}})",
         "missing field `rpId`"},
        {false, R"({"publicKey":{"challenge":"AAAA","rpId":"tavro.app","allowCredentials":[]}})",
         "missing field `userVerification`"},
        {false,
         R"({"publicKey":{"challenge":"AAAA","rpId":"tavro.app","userVerification":"required"}})",
         "missing field `allowCredentials`"},
    };
    for (const auto& c : cases) {
        // Each text is valid JSON, so a refusal comes from the option reader and not from the
        // parser.
        Json j = Json::parse(c.json);
        std::optional<std::string> error;
        if (c.creation) {
            auto o = passkeys::read_creation_options(j);
            if (!o) error = o.error();
        } else {
            auto o = passkeys::read_request_options(j);
            if (!o) error = o.error();
        }
        if (c.error)
            EXPECT_EQ(error, std::string(c.error)) << c.json;
        else
            EXPECT_FALSE(error) << c.json << ": " << *error;
    }
    auto std_form = passkeys::read_creation_options(
        Json::parse(R"({"publicKey":{"challenge":"+/8=",)" + pk_tail + "}}"));
    ASSERT_TRUE(std_form);
    // The challenge was given in the standard alphabet, so this shows it decoded to bytes and not
    // merely accepted.
    EXPECT_EQ(std_form->challenge, (Bytes{0xfb, 0xff}));
}
