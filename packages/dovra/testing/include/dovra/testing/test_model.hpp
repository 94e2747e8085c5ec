#pragma once
// Test support of the speech model: a generated whisper.cpp model whose transcript is known,
// and the replacement of the built-in model description while a test runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "dovra/model.hpp"

namespace dovra::testing {

// What the generated model transcribes any audio as, and the language it detects.
inline constexpr const char* kTestSentence = "Tavro notes speak clearly today.";
inline constexpr const char* kTestLanguage = "de";

struct WrittenModel {
    std::filesystem::path path;
    std::string sha256_hex;  // as Python's hashlib computes it
    std::uint64_t size_bytes = 0;
};

// Writes the model (testing/make_test_model.py) to path; nothing when that failed. A larger
// state or more layers make a slower model (16 and 1 are the smallest; the base model has
// 512 and 6).
std::optional<WrittenModel> write_test_model(const std::filesystem::path& path, int state = 16,
                                             int layers = 1);

// While it lives, base_model() and download_settings() answer these.
class ModelOverride {
  public:
    ModelOverride(ModelFile model, DownloadSettings settings);
    ~ModelOverride();
    ModelOverride(const ModelOverride&) = delete;
    ModelOverride& operator=(const ModelOverride&) = delete;

  private:
    ModelFile model_;
    DownloadSettings settings_;
};

}  // namespace dovra::testing
