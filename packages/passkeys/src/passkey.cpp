/*
 * Runs WebAuthn registration and sign-in against a CTAP2 security key through libfido2, from JSON
 * options to a JSON credential. The option readers turn JSON into structs and stop at the first
 * bad member with an error text. Both ceremonies then follow one path: check the origin against
 * the relying party ID, wait for a usable key, hash the client data, run the operation and build
 * the response. The response comes from the raw answers collected in an Exchange, not from
 * libfido2's own result objects, so the Exchange and its scope must be set up before a key is
 * opened. A terminal console at the end supplies messages and PIN entry.
 */
#include "passkeys/passkey.hpp"

#include <fido.h>
#include <libpsl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "base/try.hpp"
#include "base/url.hpp"
#include "transport.hpp"

namespace tavro::passkeys {

namespace {

// ---- base64 ----

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Collects six bits per character and emits a byte whenever eight are ready; any character outside
// the alphabet fails the whole text. With padding, "TWE=" loses its "=", T, W and E give 19, 22
// and 4, and the output is 4D 61. The two bits left at the end are dropped. Empty text decodes to
// no bytes.
std::optional<Bytes> decode_base64(std::string_view text, std::string_view alphabet, bool padded) {
    if (padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        // At most two "=" are removed. A third one stays in the text and then fails the alphabet
        // lookup.
        std::size_t pad = 0;
        while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
        text.remove_suffix(pad);
    } else if (text.size() % 4 == 1) {
        // One character beyond a group of four carries six bits, too few for a byte, so no valid
        // encoding has this length.
        return std::nullopt;
    }
    Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        auto pos = alphabet.find(c);
        if (pos == std::string_view::npos) return std::nullopt;
        // Old bits run off the top of acc harmlessly: fewer than eight are pending before each
        // shift, and the cast below keeps just the low byte.
        acc = (acc << 6) | static_cast<std::uint32_t>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    if (padded && text.size() % 4 == 1) return std::nullopt;
    return out;
}

// ---- reading the options ----

using Fault = std::unexpected<std::string>;

// The result is a pointer, so the JSON document has to stay alive while it is used. A member that
// is present but null counts as found; rejecting null is left to the type check that follows.
std::expected<const Json*, std::string> required(const Json& obj, std::string_view key) {
    const Json* v = json::find(obj, key);
    if (!v) return Fault(json::missing_field(key));
    return v;
}

std::expected<const Json*, std::string> object_member(const Json& obj, std::string_view key) {
    auto v = required(obj, key);
    if (!v) return v;
    if (!(*v)->is_object()) return Fault(json::invalid_type(**v, "a map"));
    return v;
}

// Three different failures keep their own message: the member is absent, it is not a string, or
// the string decodes under none of the accepted base64 forms.
std::expected<Bytes, std::string> base64_member(const Json& obj, std::string_view key) {
    auto v = required(obj, key);
    if (!v) return Fault(v.error());
    auto text = json::as_string(**v);
    if (!text) return Fault(text.error());
    auto bytes = decode_base64_any(*text);
    if (!bytes) return Fault(json::invalid_value(**v, "base64"));
    return *bytes;
}

// The match is exact and case-sensitive, so "Required" is refused. Later code compares against
// "discouraged" alone and relies on this check to have removed other spellings.
std::expected<std::string, std::string> user_verification(const Json& v) {
    auto text = json::as_string(v);
    if (!text) return text;
    if (*text != "required" && *text != "preferred" && *text != "discouraged")
        return Fault(
            fmt::format("unknown variant `{}`, expected one of `required`, `preferred`, "
                        "`discouraged`",
                        *text));
    return text;
}

// All or nothing: one malformed entry fails the whole list, and an empty array gives an empty
// list. Null is refused here, so a caller for whom the list is optional has to test for null
// first.
std::expected<std::vector<CredentialDescriptor>, std::string> descriptors(const Json& list) {
    if (!list.is_array()) return Fault(json::invalid_type(list, "a sequence"));
    std::vector<CredentialDescriptor> out;
    for (const auto& d : list) {
        if (!d.is_object()) return Fault(json::invalid_type(d, "a map"));
        CredentialDescriptor c;
        auto type = json::string_field(d, "type");
        if (!type) return Fault(type.error());
        c.type = std::move(*type);
        auto id = base64_member(d, "id");
        if (!id) return Fault(id.error());
        c.id = std::move(*id);
        // Missing and null transports both leave the vector empty, while any other value must be
        // an array of strings.
        if (const Json* t = json::find(d, "transports"); t && !t->is_null()) {
            if (!t->is_array()) return Fault(json::invalid_type(*t, "a sequence"));
            for (const auto& name : *t) {
                auto s = json::as_string(name);
                if (!s) return Fault(s.error());
                c.transports.push_back(std::move(*s));
            }
        }
        out.push_back(std::move(c));
    }
    return out;
}

// The outer expected reports a value of the wrong type; the inner optional is empty when the
// member is missing or null. Range limits are applied later by time_limit.
std::expected<std::optional<double>, std::string> timeout_member(const Json& pk) {
    const Json* t = json::find(pk, "timeout");
    if (!t || t->is_null()) return std::optional<double>();
    auto ms = json::as_f64(*t);
    if (!ms) return Fault(ms.error());
    return std::optional<double>(*ms);
}

// ---- the ceremony ----

std::string lower(std::string s) {
    // The cast to unsigned char matters because std::tolower has undefined behaviour for negative
    // values, which a plain char can hold for non-ASCII bytes.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Closes before freeing, since libfido2 needs the handle to release the connection. It also runs
// for a device whose open failed. fido_dev_free sets the pointer it is given to null, which here
// is the local copy.
struct DevDeleter {
    void operator()(fido_dev_t* d) const {
        fido_dev_close(d);
        fido_dev_free(&d);
    }
};
using Device = std::unique_ptr<fido_dev_t, DevDeleter>;

struct OpenedKey {
    Device dev;
    InfoAnswer info;
};

// The answer kept for `command`, after a zero status byte.
std::optional<Bytes> kept_answer(const Exchange& e, int command) {
    auto it = e.answers.find(command);
    // A CTAP2 answer starts with a status byte, zero for success. The bytes 00 A1 01 come back as
    // A1 01, while an empty answer or one starting with 2E counts as no answer.
    if (it == e.answers.end() || it->second.empty() || it->second[0] != 0) return std::nullopt;
    return Bytes(it->second.begin() + 1, it->second.end());
}

// Opens a reported key as a CTAP2 authenticator; nothing when it does not answer as one.
std::optional<OpenedKey> open_key(const std::string& path, const KeySource& source, Exchange& e) {
    Device dev(fido_dev_new());
    if (!dev) return std::nullopt;
    if (fido_dev_set_io_functions(dev.get(), &io_functions(source.kind)) != FIDO_OK)
        return std::nullopt;
    // A key that keeps silent is skipped after a while.
    fido_dev_set_timeout(dev.get(), 5000);
    // Answers of a key tried earlier must go, or its info could be taken for that of the key being
    // opened now.
    e.answers.clear();
    if (fido_dev_open(dev.get(), path.c_str()) != FIDO_OK) return std::nullopt;
    // A negative timeout makes libfido2 wait without its own limit. The five seconds suit the
    // opening handshake, but a person may need longer to touch the key.
    fido_dev_set_timeout(dev.get(), -1);
    if (!fido_dev_is_fido2(dev.get())) return std::nullopt;
    // Opening a FIDO2 device makes libfido2 send authenticatorGetInfo, command 0x04, so its answer
    // should already be in e and no second request is sent.
    auto body = kept_answer(e, 0x04);
    if (!body) return std::nullopt;
    auto info = decode_info(*body);
    if (!info) return std::nullopt;
    bool known = false;
    // One shared version is enough. A key that lists none of these three is passed over like one
    // that failed to open.
    for (std::string_view v : {"FIDO_2_1", "FIDO_2_1_PRE", "FIDO_2_0"}) {
        known = known ||
                std::find(info->versions.begin(), info->versions.end(), v) != info->versions.end();
    }
    if (!known) return std::nullopt;
    return OpenedKey{std::move(dev), std::move(*info)};
}

// Blocks until a reported key opens as CTAP2, the watch ends or the time runs out. A key that
// cannot be used does not end the wait, so the user can still plug in another one.
std::expected<OpenedKey, std::string> open_security_key(const Ceremony& c, Exchange& e) {
    auto watch = start_watch(c.source);
    if (!watch) return Fault(watch.error());
    for (;;) {
        WatchEvent ev = (*watch)->next(c.limit);
        switch (ev.kind) {
            case WatchEvent::Kind::Added:
                if (auto key = open_key(ev.path, c.source, e)) return std::move(*key);
                // Trying a key can itself take seconds, so the limit is tested again after a
                // failed attempt.
                if (c.limit.over())
                    return Fault(std::string("no compatible security key detected"));
                break;
            case WatchEvent::Kind::Removed:
            // Reaching the end of the keys already plugged in is no failure; the loop goes on
            // waiting for a new one.
            case WatchEvent::Kind::Enumerated:
                break;
            case WatchEvent::Kind::Ended:
            case WatchEvent::Kind::OutOfTime:
                return Fault(std::string("no compatible security key detected"));
        }
    }
}

// How the key verifies the user: its built-in way, its PIN, or not at all.
enum class Verification { None, BuiltIn, Pin };

// Built-in verification is preferred over a PIN. For a key with just a PIN set, "discouraged"
// still gives Pin when registering but None when signing in. A key with neither gives None even
// for "required", leaving the outcome to the key.
Verification verification(fido_dev_t* dev, std::string_view wish, bool registering) {
    if (wish != "discouraged" && fido_dev_has_uv(dev)) return Verification::BuiltIn;
    // A key with a PIN set asks for it to make a credential.
    if (fido_dev_has_pin(dev) && (registering || wish != "discouraged")) return Verification::Pin;
    return Verification::None;
}

// Holds the PIN for one operation and overwrites its text on destruction. The separate flag tells
// an empty PIN, passed on as "", from no PIN at all, passed as the null pointer libfido2 expects.
class Pin {
  public:
    ~Pin() {
        if (!text_.empty()) explicit_bzero(text_.data(), text_.size());
    }
    std::string text_;
    bool given = false;
    const char* c_str() const { return given ? text_.c_str() : nullptr; }
};

std::expected<void, std::string> ask_pin(Console* console, Pin& pin) {
    if (!console) return Fault(std::string("the key needs its PIN and nobody can enter it"));
    auto line = console->pin();
    if (!line) return Fault(std::string("no PIN was entered"));
    pin.text_ = std::move(*line);
    pin.given = true;
    explicit_bzero(line->data(), line->size());
    return {};
}

// Once the limit is over, the libfido2 code is most likely a consequence of that, so the time
// limit is reported in its place.
std::string device_failure(int r, const Limit& limit) {
    if (limit.over()) return "the time limit ran out";
    return fido_strerr(r);
}

// Verifies the user the way the key can (its own way, switched on by set_uv, or its PIN),
// runs the key's operation (given the PIN or null) and returns the key's answer to it.
template <typename SetUv, typename Run>
std::expected<Bytes, std::string> run_on_key(fido_dev_t* dev, const Ceremony& c, const Exchange& e,
                                             std::string_view wish, bool registering, int command,
                                             SetUv set_uv, Run run) {
    // Lives until the function returns, so the pointer passed to run stays valid for the whole key
    // operation.
    Pin pin;
    switch (verification(dev, wish, registering)) {
        case Verification::BuiltIn:
            set_uv();
            break;
        case Verification::Pin:
            TAVRO_TRY_VOID(ask_pin(c.console, pin));
            break;
        case Verification::None:
            break;
    }
    if (int r = run(pin.c_str()); r != FIDO_OK) {
        // Tells the key to drop the pending request, so that it does not go on waiting for a touch
        // after the caller has given up.
        if (c.limit.over()) fido_dev_cancel(dev);
        return Fault(device_failure(r, c.limit));
    }
    // Success from libfido2 is not enough: the response is built from the raw bytes, so the
    // operation fails if they were not recorded for this command.
    auto body = kept_answer(e, command);
    if (!body) return Fault(std::string("the key's answer was not seen"));
    return std::move(*body);
}

// Compares in lower case and drops unknown names, keeping order and duplicates: "USB", "cable",
// "nfc" becomes "usb", "nfc".
std::vector<std::string> known_transports(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) {
        std::string l = lower(n);
        for (std::string_view k : {"usb", "nfc", "ble", "internal", "hybrid", "test"}) {
            if (l == k) out.push_back(l);
        }
    }
    return out;
}

// A set of acceptable algorithms, not a ranking: the order in the creation options decides which
// one is used.
constexpr std::array<std::int64_t, 4> kAlgorithms = {COSE_ES256, COSE_EDDSA, COSE_ES384,
                                                     COSE_RS256};

}  // namespace

// ---- public ----

std::optional<Bytes> decode_base64_any(std::string_view text) {
    // Tries the URL alphabet first, then the standard one, with and without padding. "-_8"
    // succeeds at once, while "+/8=" fails twice and matches at the third attempt; both give FB
    // FF. Text that mixes the two alphabets fails all four.
    if (auto b = decode_base64(text, kUrl, false)) return b;
    if (auto b = decode_base64(text, kUrl, true)) return b;
    if (auto b = decode_base64(text, kStd, true)) return b;
    return decode_base64(text, kStd, false);
}

// Writes the URL alphabet without padding. The byte FF gives "_" for its top six bits; the
// remaining two are shifted up by four to 48, which is "w", so the result is "_w".
std::string base64url(std::span<const std::uint8_t> bytes) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kUrl[(acc >> bits) & 63]);
        }
    }
    if (bits > 0) out.push_back(kUrl[(acc << (6 - bits)) & 63]);
    return out;
}

// Members are checked in the order read, which decides the error reported when several are bad.
// The timeout, excludeCredentials and authenticatorSelection may be missing or null; everything
// else read directly here must be present.
std::expected<CreationOptions, std::string> read_creation_options(const Json& v) {
    if (!v.is_object()) return Fault(json::invalid_type(v, "struct PasskeyCreationOptions"));
    auto pk = object_member(v, "publicKey");
    if (!pk) return Fault(pk.error());
    const Json& p = **pk;
    CreationOptions o;
    auto rp = object_member(p, "rp");
    if (!rp) return Fault(rp.error());
    auto rp_id = json::string_field(**rp, "id");
    if (!rp_id) return Fault(rp_id.error());
    o.rp_id = std::move(*rp_id);
    auto rp_name = json::string_field(**rp, "name");
    if (!rp_name) return Fault(rp_name.error());
    o.rp_name = std::move(*rp_name);
    auto user = object_member(p, "user");
    if (!user) return Fault(user.error());
    auto uid = base64_member(**user, "id");
    if (!uid) return Fault(uid.error());
    o.user_id = std::move(*uid);
    auto uname = json::string_field(**user, "name");
    if (!uname) return Fault(uname.error());
    o.user_name = std::move(*uname);
    auto display = json::string_field(**user, "displayName");
    if (!display) return Fault(display.error());
    o.user_display_name = std::move(*display);
    auto challenge = base64_member(p, "challenge");
    if (!challenge) return Fault(challenge.error());
    o.challenge = std::move(*challenge);
    auto params = required(p, "pubKeyCredParams");
    if (!params) return Fault(params.error());
    if (!(*params)->is_array()) return Fault(json::invalid_type(**params, "a sequence"));
    for (const auto& param : **params) {
        if (!param.is_object()) return Fault(json::invalid_type(param, "a map"));
        auto type = json::string_field(param, "type");
        if (!type) return Fault(type.error());
        auto alg = required(param, "alg");
        if (!alg) return Fault(alg.error());
        auto n = json::as_i64(**alg);
        if (!n) return Fault(n.error());
        // Entries of another type are skipped, though their "alg" must still be an integer. The
        // list may end up empty; register_passkey then refuses it.
        if (*type == "public-key") o.algorithms.push_back(*n);
    }
    auto timeout = timeout_member(p);
    if (!timeout) return Fault(timeout.error());
    o.timeout_ms = *timeout;
    if (const Json* ex = json::find(p, "excludeCredentials"); ex && !ex->is_null()) {
        auto list = descriptors(*ex);
        if (!list) return Fault(list.error());
        o.exclude = std::move(*list);
    }
    if (const Json* sel = json::find(p, "authenticatorSelection"); sel && !sel->is_null()) {
        if (!sel->is_object()) return Fault(json::invalid_type(*sel, "a map"));
        if (const Json* uv = json::find(*sel, "userVerification"); uv && !uv->is_null()) {
            auto w = user_verification(*uv);
            if (!w) return Fault(w.error());
            // Left unset when the options do not say, in which case register_passkey uses
            // "preferred".
            o.user_verification = std::move(*w);
        }
    }
    return o;
}

// Stricter than the creation reader: allowCredentials and userVerification must both be present.
// An empty allowCredentials array is accepted and places no restriction on the credential.
std::expected<RequestOptions, std::string> read_request_options(const Json& v) {
    if (!v.is_object()) return Fault(json::invalid_type(v, "struct PasskeyRequestOptions"));
    if (const Json* m = json::find(v, "mediation"); m && !m->is_null()) {
        if (!m->is_string() || m->get_ref<const std::string&>() != "conditional")
            return Fault(json::invalid_value(*m, "null or \"conditional\""));
    }
    auto pk = object_member(v, "publicKey");
    if (!pk) return Fault(pk.error());
    const Json& p = **pk;
    RequestOptions o;
    auto challenge = base64_member(p, "challenge");
    if (!challenge) return Fault(challenge.error());
    o.challenge = std::move(*challenge);
    auto rp_id = json::string_field(p, "rpId");
    if (!rp_id) return Fault(rp_id.error());
    o.rp_id = std::move(*rp_id);
    auto allow = required(p, "allowCredentials");
    if (!allow) return Fault(allow.error());
    auto list = descriptors(**allow);
    if (!list) return Fault(list.error());
    o.allow = std::move(*list);
    auto uv = required(p, "userVerification");
    if (!uv) return Fault(uv.error());
    auto w = user_verification(**uv);
    if (!w) return Fault(w.error());
    o.user_verification = std::move(*w);
    auto timeout = timeout_member(p);
    if (!timeout) return Fault(timeout.error());
    o.timeout_ms = *timeout;
    return o;
}

// Accepts an https origin whose host is the service domain or lies below it, and whose relying
// party ID equals the host or is a parent of it that is not a public suffix. For host
// login.example.com, the ID example.com passes and com is refused. The serialised URL is returned
// for use in the client data.
std::expected<std::string, std::string> checked_origin(std::string_view origin,
                                                       std::string_view rp_id,
                                                       std::string_view service_domain) {
    auto url = Url::parse(origin);
    if (!url) return Fault(fmt::format("invalid RP origin: {}", url.error().message()));
    auto refuse = [&] { return Fault(fmt::format("invalid RP origin: {}", origin)); };
    if (url->scheme() != "https" || url->host_kind() != Url::HostKind::Domain) return refuse();
    std::string host = url->hostname();
    std::string domain = lower(std::string(service_domain));
    // The leading dot keeps the match on a label boundary, so notexample.com does not pass for
    // example.com.
    if (host != domain && !host.ends_with("." + domain)) return refuse();
    std::string rp = lower(std::string(rp_id));
    if (host == rp) return url->href();
    // Loaded on first use and shared by later calls. When neither the latest nor the built-in list
    // is available, a parent domain is refused, because it cannot be checked.
    static const psl_ctx_t* psl = [] {
        const psl_ctx_t* p = psl_latest(nullptr);
        return p ? p : psl_builtin();
    }();
    if (rp.empty() || !host.ends_with("." + rp) || !psl || psl_is_public_suffix(psl, rp.c_str()))
        return refuse();
    return url->href();
}

std::string client_data(std::string_view type, std::span<const std::uint8_t> challenge,
                        std::string_view origin) {
    Json c = Json::object();
    c["type"] = type;
    c["challenge"] = base64url(challenge);
    c["origin"] = origin;
    c["tokenBinding"] = nullptr;
    return c.dump();
}

// A missing or non-finite timeout gives 120 seconds; others are held between 10 and 600 seconds,
// so 5000 becomes 10000 ms. NaN has to be caught before the clamp, whose result would not be a
// usable number.
std::chrono::milliseconds time_limit(std::optional<double> timeout_ms) {
    if (!timeout_ms || !std::isfinite(*timeout_ms)) return std::chrono::seconds(120);
    double ms = std::clamp(*timeout_ms, 10000.0, 600000.0);
    return std::chrono::milliseconds(static_cast<long long>(ms));
}

std::expected<Json, std::string> register_passkey(const CreationOptions& o, std::string_view origin,
                                                  const Ceremony& c) {
    auto serialised = checked_origin(origin, o.rp_id, c.service_domain);
    if (!serialised) return Fault(serialised.error());
    Exchange e;
    e.limit = &c.limit;
    e.console = c.console;
    // Declared before the key, so on return the key is closed first, while the exchange and its
    // scope still exist.
    ExchangeScope scope(e);
    auto key = open_security_key(c, e);
    if (!key) return Fault(key.error());
    // Adds the ceremony's name to failures from here on. Errors about the origin or the search for
    // a key are returned without it.
    auto failed = [](std::string_view why) {
        return Fault(fmt::format("passkey register failed: {}", why));
    };

    // The key signs over the hash of this exact string and the relying party hashes clientDataJSON
    // again, so the same bytes must be returned below, not a fresh serialisation.
    std::string data = client_data("webauthn.create", o.challenge, *serialised);
    auto hash = sha256(data);
    std::unique_ptr<fido_cred_t, void (*)(fido_cred_t*)> cred(
        fido_cred_new(), [](fido_cred_t* p) { fido_cred_free(&p); });
    if (!cred) return failed("out of memory");
    // Picks the first requested algorithm that is supported: a request for RS256, then ES256 uses
    // RS256. A match is one of the COSE constants, so the cast to int below loses nothing.
    auto alg = std::find_first_of(o.algorithms.begin(), o.algorithms.end(), kAlgorithms.begin(),
                                  kAlgorithms.end());
    if (alg == o.algorithms.end()) return failed("no supported key algorithm is acceptable");
    int r = fido_cred_set_type(cred.get(), static_cast<int>(*alg));
    // The setters form a chain in which the first error is kept and later calls are skipped, so
    // one test after the loop covers them all.
    if (r == FIDO_OK) r = fido_cred_set_clientdata_hash(cred.get(), hash.data(), hash.size());
    if (r == FIDO_OK) r = fido_cred_set_rp(cred.get(), o.rp_id.c_str(), o.rp_name.c_str());
    if (r == FIDO_OK)
        r = fido_cred_set_user(cred.get(), o.user_id.data(), o.user_id.size(), o.user_name.c_str(),
                               o.user_display_name.c_str(), nullptr);
    for (const auto& ex : o.exclude) {
        if (r == FIDO_OK) r = fido_cred_exclude(cred.get(), ex.id.data(), ex.id.size());
    }
    if (r != FIDO_OK) return failed(fido_strerr(r));
    auto body = run_on_key(
        key->dev.get(), c, e, o.user_verification.value_or("preferred"), true, 0x01,
        [&] { fido_cred_set_uv(cred.get(), FIDO_OPT_TRUE); },
        [&](const char* pin) { return fido_dev_make_cred(key->dev.get(), cred.get(), pin); });
    if (!body) return failed(body.error());
    auto answer = decode_make_credential(*body);
    if (!answer) return failed(answer.error());
    if (!answer->fmt) return failed("the answer has no attestation format");
    if (!answer->auth_data) return failed("the answer has no authenticator data");
    const Bytes& ad = *answer->auth_data;
    // The credential ID follows the 32-byte relying party hash, one flag byte, a 4-byte counter
    // and a 16-byte AAGUID, 53 bytes in all, plus a big-endian length of two bytes. Length bytes
    // 00 40 mean 64, so the data must then hold at least 119 bytes.
    if (ad.size() < 55) return failed("the authenticator data holds no credential");
    std::size_t id_len = (std::size_t(ad[53]) << 8) | ad[54];
    if (ad.size() < 55 + id_len) return failed("the authenticator data holds no credential");
    std::string id = base64url(std::span(ad).subspan(55, id_len));

    Json transports = nullptr;
    // Null means the key did not report its transports; an empty array means it reported none that
    // are known here.
    if (key->info.transports) transports = known_transports(*key->info.transports);
    Json response = Json::object();
    response["attestationObject"] = base64url(attestation_object(*answer));
    response["clientDataJSON"] =
        base64url({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    response["transports"] = std::move(transports);
    Json out = Json::object();
    out["id"] = id;
    out["rawId"] = id;
    out["response"] = std::move(response);
    out["type"] = "public-key";
    out["extensions"] = Json::object();
    return out;
}

// Follows the same order as registration, with the client data type "webauthn.get" and command
// 0x02. The key's lifetime depends on the exchange in the same way.
std::expected<Json, std::string> authenticate_passkey(const RequestOptions& o,
                                                      std::string_view origin, const Ceremony& c) {
    auto serialised = checked_origin(origin, o.rp_id, c.service_domain);
    if (!serialised) return Fault(serialised.error());
    Exchange e;
    e.limit = &c.limit;
    e.console = c.console;
    ExchangeScope scope(e);
    auto key = open_security_key(c, e);
    if (!key) return Fault(key.error());
    auto failed = [](std::string_view why) {
        return Fault(fmt::format("passkey auth failed: {}", why));
    };

    std::string data = client_data("webauthn.get", o.challenge, *serialised);
    auto hash = sha256(data);
    std::unique_ptr<fido_assert_t, void (*)(fido_assert_t*)> assertion(
        fido_assert_new(), [](fido_assert_t* p) { fido_assert_free(&p); });
    if (!assertion) return failed("out of memory");
    int r = fido_assert_set_clientdata_hash(assertion.get(), hash.data(), hash.size());
    if (r == FIDO_OK) r = fido_assert_set_rp(assertion.get(), o.rp_id.c_str());
    // With no allowed credentials the loop does nothing and the key chooses among those it stores
    // itself, so its answer then has to name the credential.
    for (const auto& a : o.allow) {
        if (r == FIDO_OK) r = fido_assert_allow_cred(assertion.get(), a.id.data(), a.id.size());
    }
    if (r != FIDO_OK) return failed(fido_strerr(r));
    auto body = run_on_key(
        key->dev.get(), c, e, o.user_verification, false, 0x02,
        [&] { fido_assert_set_uv(assertion.get(), FIDO_OPT_TRUE); },
        [&](const char* pin) { return fido_dev_get_assert(key->dev.get(), assertion.get(), pin); });
    if (!body) return failed(body.error());
    auto answer = decode_assertion(*body);
    if (!answer) return failed(answer.error());
    if (!answer->auth_data) return failed("the answer has no authenticator data");
    if (!answer->signature) return failed("the answer has no signature");
    Bytes id;
    if (answer->credential_id) {
        id = *answer->credential_id;
    } else if (o.allow.size() == 1) {
        id = o.allow.front().id;  // a key may leave out the only allowed credential
    } else {
        return failed("the answer names no credential");
    }
    Json response = Json::object();
    response["authenticatorData"] = base64url(*answer->auth_data);
    response["clientDataJSON"] =
        base64url({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    response["signature"] = base64url(*answer->signature);
    // Null when the key returned no user ID, so the member is present in either case.
    response["userHandle"] = answer->user_id ? Json(base64url(*answer->user_id)) : Json(nullptr);
    Json extensions = Json::object();
    extensions["appid"] = nullptr;
    extensions["hmac_get_secret"] = nullptr;
    Json out = Json::object();
    out["id"] = base64url(id);
    out["rawId"] = out["id"];
    out["response"] = std::move(response);
    out["extensions"] = std::move(extensions);
    out["type"] = answer->credential_type.value_or("public-key");
    return out;
}

// ---- the terminal ----

namespace {

class TerminalConsole final : public Console {
  public:
    void line(std::string_view text) override {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    // Returns nothing when input ends before any byte arrives. Pressing Enter alone gives an empty
    // PIN, and input that ends without a newline still counts.
    std::optional<std::string> pin() override {
        std::fputs("Enter PIN: ", stdout);
        std::fflush(stdout);
        termios saved{};
        // Piped input fails this test and is read by the same loop without touching terminal
        // settings.
        bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
        if (tty) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // With ECHO off, ECHONL still shows the final newline, so later output starts on a
            // line of its own. TCSAFLUSH also discards anything typed before the prompt took
            // effect.
            quiet.c_lflag |= ECHONL;
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
        std::string line;
        bool any = false;
        for (;;) {
            char ch;
            // Reading single bytes past stdio leaves everything after the newline for later
            // readers. A call interrupted by a signal is repeated, so it is not mistaken for the
            // end of input.
            ssize_t n = ::read(STDIN_FILENO, &ch, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            any = true;
            if (ch == '\n') break;
            line.push_back(ch);
        }
        if (tty) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!any) return std::nullopt;
        return line;
    }
};

}  // namespace

// Created on first use and kept until the program exits, so callers may hold the reference but do
// not own it.
Console& terminal_console() {
    static TerminalConsole console;
    return console;
}

}  // namespace tavro::passkeys
