#pragma once
// Secrets kept in the desktop keyring, one text per (service, user name). The real
// keyring is the Secret Service through libsecret: items carry the attributes
// "service" and "username" and are matched on them alone, so items that other tools
// store with the same two attributes are found too.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/seam.hpp"

namespace tavro::platform::keyring {

struct Error {
    enum class Kind {
        NoEntry,  // nothing is stored under the entry
        Failure,  // the keyring could not be asked, or refused
    };
    Kind kind = Kind::Failure;
    std::string detail;
    std::string text() const { return detail; }
};

// One entry; its operations are synchronous and may block on the keyring service.
class Entry {
  public:
    virtual ~Entry() = default;
    // Stores text as the secret, replacing any earlier one.
    virtual std::expected<void, Error> set_password(std::string_view text) = 0;
    // The secret as text (Failure when it is no UTF-8 text).
    virtual std::expected<std::string, Error> get_password() = 0;
    virtual std::expected<void, Error> delete_password() = 0;
};

class Keyring {
  public:
    virtual ~Keyring() = default;
    // Opens the entry; fails only when the keyring itself cannot be reached.
    virtual std::expected<std::unique_ptr<Entry>, Error> open(std::string_view service,
                                                              std::string_view user) = 0;
};

// The process's keyring: the Secret Service unless a test replaced it.
std::shared_ptr<Keyring> current_keyring();

struct KeyringTestAccess;
// The keyring a test installed (KeyringTestAccess); empty: the Secret Service.
extern Seam<std::shared_ptr<Keyring>, KeyringTestAccess> installed_keyring;

// The Secret Service keyring.
std::shared_ptr<Keyring> secret_service_keyring();

}  // namespace tavro::platform::keyring
