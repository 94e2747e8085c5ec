#pragma once
// A keyring in memory. Each operation can be made to fail with a given text.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keyring/keyring.hpp"

namespace tavro::platform::keyring {

class FakeKeyring final : public Keyring, public std::enable_shared_from_this<FakeKeyring> {
  public:
    struct Failures {
        std::optional<std::string> open{}, read{}, write{}, remove{};
    };

    std::expected<std::unique_ptr<Entry>, Error> open(std::string_view service,
                                                      std::string_view user) override;

    void fail(Failures f);
    // The stored secret, if any.
    std::optional<std::string> secret(const std::string& service, const std::string& user);
    void put(const std::string& service, const std::string& user, std::string text);
    int writes() const;

  private:
    friend class FakeEntry;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;  // mutex_
    Failures failures_;                                                 // mutex_
    int writes_ = 0;                                                    // mutex_
};

}  // namespace tavro::platform::keyring
