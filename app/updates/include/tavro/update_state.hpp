#pragma once
// Managed state of the update services.

#include <filesystem>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "update/startup.hpp"

namespace tavro {

// A downloaded, verified package waiting to be applied.
struct StagedUpdate {
    update::SemVer version;
    std::filesystem::path package;
    std::string sha256;  // the package's digest, re-checked by the updater
};

class PendingUpdate {
  public:
    // False when nothing is staged or the lock is poisoned.
    bool is_staged();
    Guarded<std::optional<StagedUpdate>>& guarded() { return staged_; }

  private:
    Guarded<std::optional<StagedUpdate>> staged_;
};

class UpdateChannel {
  public:
    explicit UpdateChannel(std::string name = "stable") : name_(std::move(name)) {}
    // A copy of the channel; "stable" when the lock is poisoned.
    std::string get();
    Guarded<std::string>& guarded() { return name_; }

  private:
    Guarded<std::string> name_;
};

}  // namespace tavro
