/*
 * Keeps the secrets in one map keyed by the pair of service and user. open() hands out entries
 * that hold no secret themselves: they lock the owner's mutex and work on its map, so two entries
 * for the same pair see each other's changes. A failure text set through fail() is checked before
 * an entry touches the map, and it stays in force until fail() is called again.
 */
#include "platform/keyring/testing/fake.hpp"

namespace tavro::platform::keyring {

class FakeEntry final : public Entry {
  public:
    FakeEntry(std::shared_ptr<FakeKeyring> owner, std::string service, std::string user)
        : owner_(std::move(owner)), key_(std::move(service), std::move(user)) {}

    std::expected<void, Error> set_password(std::string_view text) override {
        std::lock_guard lock(owner_->mutex_);
        if (owner_->failures_.write)
            return std::unexpected(Error{Error::Kind::Failure, *owner_->failures_.write});
        owner_->items_[key_] = std::string(text);
        // A write made to fail returns before this, so only stored passwords count, an overwrite
        // with the same text included.
        ++owner_->writes_;
        return {};
    }
    std::expected<std::string, Error> get_password() override {
        std::lock_guard lock(owner_->mutex_);
        if (owner_->failures_.read)
            return std::unexpected(Error{Error::Kind::Failure, *owner_->failures_.read});
        auto it = owner_->items_.find(key_);
        if (it == owner_->items_.end())
            return std::unexpected(Error{Error::Kind::NoEntry, "no matching entry found"});
        return it->second;
    }
    std::expected<void, Error> delete_password() override {
        std::lock_guard lock(owner_->mutex_);
        if (owner_->failures_.remove)
            return std::unexpected(Error{Error::Kind::Failure, *owner_->failures_.remove});
        if (owner_->items_.erase(key_) == 0)
            return std::unexpected(Error{Error::Kind::NoEntry, "no matching entry found"});
        return {};
    }

  private:
    // Shared ownership keeps the map and the mutex alive for as long as an entry exists.
    std::shared_ptr<FakeKeyring> owner_;
    std::pair<std::string, std::string> key_;
};

std::expected<std::unique_ptr<Entry>, Error> FakeKeyring::open(std::string_view service,
                                                               std::string_view user) {
    {
        std::lock_guard lock(mutex_);
        if (failures_.open) return std::unexpected(Error{Error::Kind::Failure, *failures_.open});
    }
    // shared_from_this() needs the keyring to be owned by a shared_ptr already; otherwise it
    // throws std::bad_weak_ptr.
    return std::make_unique<FakeEntry>(shared_from_this(), std::string(service), std::string(user));
}

void FakeKeyring::fail(Failures f) {
    std::lock_guard lock(mutex_);
    // Replaces the whole set, so an operation left empty in f works again.
    failures_ = std::move(f);
}

std::optional<std::string> FakeKeyring::secret(const std::string& service,
                                               const std::string& user) {
    std::lock_guard lock(mutex_);
    auto it = items_.find({service, user});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void FakeKeyring::put(const std::string& service, const std::string& user, std::string text) {
    std::lock_guard lock(mutex_);
    // Passes by the failure texts and the write count, so a test can prepare items without
    // changing writes().
    items_[{service, user}] = std::move(text);
}

int FakeKeyring::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

}  // namespace tavro::platform::keyring
