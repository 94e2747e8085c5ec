#pragma once
// Managed state of the update services.

#include <mutex>
#include <optional>
#include <string>

#include <update/startup.hpp>

namespace tavro {

// A downloaded, verified package waiting to be applied.
struct StagedUpdate {
    update::SemVer version;
    std::filesystem::path package;
};

class PendingUpdate {
public:
    // False when nothing is staged or the lock is poisoned.
    bool is_staged() const;
    void stage(StagedUpdate update);
    void poison_for_test();

private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    std::optional<StagedUpdate> staged_;
};

class UpdateChannel {
public:
    explicit UpdateChannel(std::string name = "stable") : name_(std::move(name)) {}
    // A copy of the channel; "stable" when the lock is poisoned.
    std::string get() const;
    // Replaces the channel; false when the lock is poisoned. `changed` tells whether the text differs.
    bool set(std::string name, bool* changed);
    void poison_for_test();

private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    std::string name_;
};

}  // namespace tavro
