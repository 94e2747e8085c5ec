// The Secret Service keyring over libsecret's synchronous calls.

#include <libsecret/secret.h>

#include <mutex>

#include "platform/keyring/keyring.hpp"

namespace tavro::platform::keyring {

namespace {

// Items match on "service" and "username" only (not on the schema name), as the
// items of secret-tool do.
const SecretSchema* schema() {
    // The entry with a null name ends the attribute list. The names must stay equal to those
    // passed in the calls below, whose argument lists also end with a null.
    static const SecretSchema s = {"com.tavro.desktop.Entry",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Takes ownership of err and frees it after copying the message. A null err, or one without a
// message, gives the fallback text.
Error failure(GError* err, const char* fallback) {
    Error e{Error::Kind::Failure, err && err->message ? err->message : fallback};
    if (err) g_error_free(err);
    return e;
}

// Holds only the two names that identify the item. Secrets are not cached, so each operation asks
// the service again and sees changes made by other programs.
class SecretEntry final : public Entry {
  public:
    SecretEntry(std::string service, std::string user)
        : service_(std::move(service)), user_(std::move(user)) {}

    // An item another client stored under the same service and user (secret-tool,
    // another schema) gets the new secret in place, so there is only ever one.
    std::expected<void, Error> set_password(std::string_view text) override {
        GError* err = nullptr;
        // The reference obtained here is released at the end of the method, so the later failures
        // set result and fall through instead of returning early.
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
        if (!service) return std::unexpected(failure(err, "the Secret Service is unavailable"));
        GHashTable* attrs = secret_attributes_build(schema(), "service", service_.c_str(),
                                                    "username", user_.c_str(), nullptr);
        // SECRET_SEARCH_ALL is needed to see duplicates, as the search otherwise returns just one
        // item; SECRET_SEARCH_UNLOCK asks for locked matches to be unlocked.
        GList* items = secret_service_search_sync(
            service, schema(), attrs,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr,
            &err);
        g_hash_table_unref(attrs);
        std::expected<void, Error> result;
        // The error is tested before the list because an empty list alone only means that nothing
        // matched, which leads to the store call below.
        if (err) {
            result = std::unexpected(failure(err, "the secret could not be stored"));
        } else if (items) {
            SecretValue* value =
                secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
            auto* first = static_cast<SecretItem*>(items->data);
            // The new secret is written before any duplicate is deleted, so a failure here leaves
            // the other items in place. With three matches, the first is updated and the other two
            // are then deleted.
            if (!secret_item_set_secret_sync(first, value, nullptr, &err))
                result = std::unexpected(failure(err, "the secret could not be stored"));
            secret_value_unref(value);
            // Copies left by earlier clients would answer lookups at random.
            for (GList* l = items->next; result && l; l = l->next) {
                // The first failed deletion ends the loop and is reported as Failure, even though
                // the first item already holds the new secret.
                if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &err))
                    result = std::unexpected(failure(err, "the secret could not be stored"));
            }
        } else {
            // The label is for people browsing the keyring; lookups do not use it.
            std::string label = service_ + " " + user_;
            std::string secret(text);
            if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                            secret.c_str(), nullptr, &err, "service",
                                            service_.c_str(), "username", user_.c_str(), nullptr))
                result = std::unexpected(failure(err, "the secret could not be stored"));
        }
        g_list_free_full(items, g_object_unref);
        g_object_unref(service);
        return result;
    }

    std::expected<std::string, Error> get_password() override {
        GError* err = nullptr;
        // The binary lookup returns a value with its length, so the bytes can be checked before
        // they are passed on as text.
        SecretValue* value =
            secret_password_lookup_binary_sync(schema(), nullptr, &err, "service", service_.c_str(),
                                               "username", user_.c_str(), nullptr);
        // A null value without an error means no match, so the error has to be ruled out first. An
        // item with an empty secret is still found and gives an empty string, not NoEntry.
        if (err) return std::unexpected(failure(err, "the secret could not be read"));
        if (!value) return std::unexpected(Error{Error::Kind::NoEntry, "no matching entry found"});
        gsize length = 0;
        const gchar* data = secret_value_get(value, &length);
        // The data belongs to value, so it is copied before the reference is dropped.
        std::string text(data ? data : "", data ? length : 0);
        secret_value_unref(value);
        // Given an explicit length, this check also rejects text containing zero bytes.
        if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
            return std::unexpected(Error{Error::Kind::Failure, "the secret is not UTF-8 text"});
        return text;
    }

    std::expected<void, Error> delete_password() override {
        GError* err = nullptr;
        // FALSE covers both an error and no match; err tells them apart.
        gboolean removed =
            secret_password_clear_sync(schema(), nullptr, &err, "service", service_.c_str(),
                                       "username", user_.c_str(), nullptr);
        if (err) return std::unexpected(failure(err, "the secret could not be deleted"));
        if (!removed)
            return std::unexpected(Error{Error::Kind::NoEntry, "no matching entry found"});
        return {};
    }

  private:
    std::string service_;
    std::string user_;
};

// Keeps no state of its own. Opening does not look for the item, so a missing secret shows up only
// when the entry is read or deleted.
class SecretServiceKeyring final : public Keyring {
  public:
    std::expected<std::unique_ptr<Entry>, Error> open(std::string_view service,
                                                      std::string_view user) override {
        // Reaching the service is what can fail here; libsecret keeps it for later calls.
        GError* err = nullptr;
        SecretService* proxy = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
        if (!proxy) return std::unexpected(failure(err, "the Secret Service is unavailable"));
        g_object_unref(proxy);
        return std::make_unique<SecretEntry>(std::string(service), std::string(user));
    }
};

}  // namespace

Seam<std::shared_ptr<Keyring>, KeyringTestAccess> installed_keyring;

std::shared_ptr<Keyring> secret_service_keyring() {
    return std::make_shared<SecretServiceKeyring>();
}

std::shared_ptr<Keyring> current_keyring() {
    // The seam is asked on every call, so a keyring installed later still takes precedence over
    // the static one below.
    if (auto keyring = installed_keyring.get()) return keyring;
    // Built on the first call that finds no installed keyring, then shared by later callers; C++
    // makes this initialisation happen once even across threads.
    static const std::shared_ptr<Keyring> secret_service = secret_service_keyring();
    return secret_service;
}

}  // namespace tavro::platform::keyring
