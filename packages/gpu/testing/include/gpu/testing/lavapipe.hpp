#pragma once
// Tests on the real loader with lavapipe only: the environment that restricts the loader to
// lavapipe (HOME and the cache folder temporary), and an instance with the validation layer
// whose every message is kept.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "gpu/gpu.hpp"

namespace tavro::gpu::testing {

inline constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// Sets VK_DRIVER_FILES (lavapipe, or the given file), HOME and XDG_CACHE_HOME while it lives.
class LoaderEnvironment {
  public:
    explicit LoaderEnvironment(std::string driver_files = kLavapipeIcd);
    ~LoaderEnvironment();
    LoaderEnvironment(const LoaderEnvironment&) = delete;
    LoaderEnvironment& operator=(const LoaderEnvironment&) = delete;

  private:
    tavro::testing::TempDir home_{"tavro-gpu-home"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Validation messages of one instance.
class ValidationLog {
  public:
    void add(std::string_view message);
    std::vector<std::string> messages() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

struct ValidatedInstance {
    std::shared_ptr<ValidationLog> log = std::make_shared<ValidationLog>();
    std::shared_ptr<Instance> instance;
    // The first lavapipe adapter (nullptr when there is none).
    std::unique_ptr<Adapter> adapter;
};

// An instance with the validation layer and VK_EXT_debug_utils on lavapipe; fails the test
// (ADD_FAILURE) and leaves instance empty when it cannot be made.
ValidatedInstance make_validated_instance();

}  // namespace tavro::gpu::testing
