// The persisted session and the device fingerprint in the keyring.

#include <mutex>

#include <fmt/format.h>
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"

#include "tavro/blocking.hpp"
#include "tavro/session.hpp"

namespace tavro {

namespace {

using desktop::Json;
using platform::keyring::Error;

// The two user names keep the session and the fingerprint in separate entries of one service, so
// clearing the session leaves the fingerprint alone.
constexpr std::string_view kSessionUser = "session";
constexpr std::string_view kFingerprintUser = "device-fingerprint";

// One fingerprint is read, made and stored at a time.
std::mutex g_fingerprint;

// Null gives an empty optional and a string gives its value; another JSON type fails with the text
// from as_string.
std::expected<std::optional<std::string>, std::string> device_of(const Json& v) {
    if (v.is_null()) return std::optional<std::string>();
    TAVRO_TRY(auto s, json::as_string(v));
    return std::optional<std::string>(std::move(s));
}

}  // namespace

std::expected<std::string, std::string> write_session(const PersistedSession& s) {
    return json::dump(session_json(s));
}

// The device_id key is written even without a device, as null: a token "abc" alone gives
// refresh_token "abc" and device_id null, which read_session turns back into an empty optional.
Json session_json(const PersistedSession& s) {
    Json out = Json::object();
    out["refresh_token"] = s.refresh_token;
    out["device_id"] = s.device_id ? Json(*s.device_id) : Json(nullptr);
    return out;
}

std::expected<PersistedSession, std::string> read_session(std::string_view text) {
    // Repeats are collected while parsing, because the finished object holds each key once and
    // could no longer show them.
    auto parsed = json::parse_bounded_noting_repeats(text);
    if (!parsed) return std::unexpected(parsed.error().message);
    const Json& v = parsed->value;
    PersistedSession s;
    if (v.is_object()) {
        // A repeat is an error just for the two known keys; repeats of others are ignored like the
        // keys themselves.
        for (const auto& key : parsed->repeated_keys)
            if (key == "refresh_token" || key == "device_id")
                return std::unexpected(fmt::format("duplicate field `{}`", key));
        const Json* token = json::find(v, "refresh_token");
        if (!token) return std::unexpected(json::missing_field("refresh_token"));
        TAVRO_TRY(auto t, json::as_string(*token));
        s.refresh_token = std::move(t);
        // A missing device_id leaves the optional empty, the same result as an explicit null,
        // whereas a missing refresh_token has already failed above.
        if (const Json* device = json::find(v, "device_id")) {
            TAVRO_TRY(auto d, device_of(*device));
            s.device_id = std::move(d);
        }
        return s;
    }
    // The positional form needs exactly two elements, checked before indexing: ["abc", null] is a
    // token without a device, while ["abc"] fails with "invalid length 1".
    if (v.is_array()) {
        if (v.size() != 2)
            return std::unexpected(fmt::format(
                "invalid length {}, expected struct PersistedSession with 2 elements", v.size()));
        TAVRO_TRY(auto t, json::as_string(v[0]));
        TAVRO_TRY(auto d, device_of(v[1]));
        return PersistedSession{std::move(t), std::move(d)};
    }
    return std::unexpected(json::invalid_type(v, "struct PersistedSession"));
}

// The caller owns the returned entry. Keyring errors are reduced to their text here, so callers
// can just put the failed step in front.
std::expected<std::unique_ptr<platform::keyring::Entry>, std::string> keyring_entry(
    platform::keyring::Keyring& keyring, std::string_view user) {
    auto entry = keyring.open(kKeyringService, user);
    if (!entry) return std::unexpected(entry.error().text());
    return std::move(*entry);
}

std::expected<void, std::string> save_session(platform::keyring::Keyring& keyring,
                                              std::string refresh_token,
                                              std::optional<std::string> device_id) {
    // The text is built before the keyring is opened, so a failure to serialize leaves the stored
    // session as it was.
    auto text = write_session(PersistedSession{std::move(refresh_token), std::move(device_id)});
    if (!text) return std::unexpected("session serialize failed: " + text.error());
    auto entry = keyring_entry(keyring, kSessionUser);
    if (!entry) return std::unexpected("keyring init failed: " + entry.error());
    if (auto stored = (*entry)->set_password(*text); !stored)
        return std::unexpected("keyring write failed: " + stored.error().text());
    return {};
}

std::expected<std::optional<PersistedSession>, std::string> load_session(
    platform::keyring::Keyring& keyring) {
    auto entry = keyring_entry(keyring, kSessionUser);
    if (!entry) return std::unexpected("keyring init failed: " + entry.error());
    auto text = (*entry)->get_password();
    if (!text) {
        // No entry is the normal signed-out state, so it is a success with an empty optional.
        // Other read failures, and text that read_session refuses, are errors.
        if (text.error().kind == Error::Kind::NoEntry) return std::optional<PersistedSession>();
        return std::unexpected("keyring read failed: " + text.error().text());
    }
    auto session = read_session(*text);
    if (!session) return std::unexpected("session deserialize failed: " + session.error());
    return std::optional<PersistedSession>(std::move(*session));
}

std::expected<void, std::string> clear_session(platform::keyring::Keyring& keyring) {
    auto entry = keyring_entry(keyring, kSessionUser);
    if (!entry) return std::unexpected("keyring init failed: " + entry.error());
    auto removed = (*entry)->delete_password();
    // An entry that is already absent counts as cleared, so calling this twice in a row succeeds.
    if (!removed && removed.error().kind != Error::Kind::NoEntry)
        return std::unexpected("keyring delete failed: " + removed.error().text());
    return {};
}

// Unknown facts become empty text but their separators stay, so the fields keep their places. Host
// "pc", version "12", no OS name, kernel "6.1", no CPU and uuid "u" give "pc|Linux 12 |6.1||u".
std::string fingerprint_input(const platform::sysinfo::SystemFacts& f, std::string_view uuid) {
    auto v = [](const std::optional<std::string>& s) { return s ? std::string_view(*s) : ""; };
    return fmt::format("{}|{}|{}|{}|{}", v(f.host_name),
                       fmt::format("{} {} {}", "Linux", v(f.os_version), v(f.os_name)),
                       v(f.kernel_release), v(f.cpu_brand), uuid);
}

std::expected<std::string, std::string> device_fingerprint(platform::keyring::Keyring& keyring,
                                                           const std::filesystem::path& root) {
    // Held from the read to the store. Without it two callers in this process could both find
    // nothing stored and return different fingerprints, of which the keyring would keep one.
    std::lock_guard lock(g_fingerprint);
    auto entry = keyring_entry(keyring, kFingerprintUser);
    if (!entry) return std::unexpected("keyring init failed: " + entry.error());
    // A stored but empty value is treated as no fingerprint and replaced.
    if (auto stored = (*entry)->get_password(); stored && !stored->empty()) return *stored;
    auto facts = platform::sysinfo::read_system_facts(root);
    // The random UUID makes each new hash differ even when the facts are the same, so the value
    // cannot be recomputed; it stays stable only because it is stored.
    std::string fingerprint = sha256_hex(fingerprint_input(facts, Uuid::new_v4().to_string()));
    // The new value is returned only once it is stored; otherwise the next call would produce
    // another one.
    if (auto kept = (*entry)->set_password(fingerprint); !kept)
        return std::unexpected("keyring persist failed: " + kept.error().text());
    return fingerprint;
}

Seam<std::filesystem::path, SystemRootTestAccess> fingerprint_root{std::filesystem::path("/")};

Task<std::expected<void, std::string>> session_save(std::string refresh_token,
                                                    std::optional<std::string> device_id) {
    // The job's result has two layers: the outer one reports a throw, a panic or a dropped job,
    // the inner one is what save_session returned. The other commands below nest theirs the same
    // way.
    auto job = on_blocking_pool<std::expected<void, std::string>>(
        [token = std::move(refresh_token), device = std::move(device_id)] {
            return save_session(*platform::keyring::current_keyring(), token, device);
        });
    // finished() holds job by reference while suspended, so job has to remain a named local until
    // the await ends.
    TAVRO_CO_TRY(auto done, co_await finished(job));
    co_return std::move(done);
}

Task<std::expected<Json, std::string>> session_load() {
    using Loaded = std::expected<std::optional<PersistedSession>, std::string>;
    auto job = on_blocking_pool<Loaded>(
        [] { return load_session(*platform::keyring::current_keyring()); });
    TAVRO_CO_TRY(auto done, co_await finished(job));
    if (!done) co_return std::unexpected(std::move(done.error()));
    // No stored session is answered with JSON null, which the caller can tell apart from a
    // failure.
    if (!*done) co_return Json(nullptr);
    co_return session_json(**done);
}

Task<std::expected<void, std::string>> session_clear() {
    auto job = on_blocking_pool<std::expected<void, std::string>>(
        [] { return clear_session(*platform::keyring::current_keyring()); });
    TAVRO_CO_TRY(auto done, co_await finished(job));
    co_return std::move(done);
}

Task<std::expected<std::string, std::string>> get_device_fingerprint() {
    auto job = on_blocking_pool<std::expected<std::string, std::string>>([] {
        // The root is read when the job runs on the pool, not when the command is called.
        return device_fingerprint(*platform::keyring::current_keyring(), fingerprint_root.get());
    });
    TAVRO_CO_TRY(auto done, co_await finished(job));
    co_return std::move(done);
}

}  // namespace tavro
