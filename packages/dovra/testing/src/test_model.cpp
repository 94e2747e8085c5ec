/*
 * Generates a speech model for tests by running a Python script, and swaps the built-in model
 * description for another while a guard object lives. Two child processes run one after the other:
 * the generator writes the model, then a hashlib one-liner writes its digest to a file beside it,
 * which is read and removed. Any failed step gives nothing instead of a half-filled result.
 */
#include "dovra/testing/test_model.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/testing/tree_path.hpp"
#include "model_test_access.hpp"

extern char** environ;

namespace dovra::testing {

std::optional<WrittenModel> write_test_model(const std::filesystem::path& path, int state,
                                             int layers) {
    std::string script = tavro::testing::tree_path(DOVRA_TEST_MODEL_SCRIPT);
    std::string out = path.string();
    std::string state_text = std::to_string(state);
    std::string layers_text = std::to_string(layers);
    // posix_spawn wants mutable char pointers, hence data() and the casts. No shell is involved,
    // so a path with spaces needs no quoting.
    char* argv[] = {const_cast<char*>("/usr/bin/python3"),
                    script.data(),
                    out.data(),
                    const_cast<char*>("--state"),
                    state_text.data(),
                    const_cast<char*>("--layers"),
                    layers_text.data(),
                    nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/usr/bin/python3", nullptr, nullptr, argv, environ) != 0) {
        return std::nullopt;
    }
    int status = 0;
    // A child killed by a signal counts as failed, like one with a nonzero exit code.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    // The digest as an independent implementation computes it.
    std::string digest_file = out + ".sha256";
    // The paths come in as sys.argv[1] and [2] and are not pasted into the code, so quotes in them
    // do no harm.
    std::string code =
        "import "
        "hashlib,sys;open(sys.argv[2],'w').write(hashlib.sha256(open(sys.argv[1],'rb').read())."
        "hexdigest())";
    char* hash_argv[] = {const_cast<char*>("/usr/bin/python3"),
                         const_cast<char*>("-c"),
                         code.data(),
                         out.data(),
                         digest_file.data(),
                         nullptr};
    if (posix_spawn(&pid, "/usr/bin/python3", nullptr, nullptr, hash_argv, environ) != 0) {
        return std::nullopt;
    }
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    std::ifstream in(digest_file);
    std::stringstream digest;
    digest << in.rdbuf();
    std::filesystem::remove(digest_file);
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    // A SHA-256 is 64 hex digits; another length means the digest file was not read whole.
    if (ec || digest.str().size() != 64) return std::nullopt;
    return WrittenModel{path, digest.str(), size};
}

// The overrides point at this object's own members, which are set before the body runs. Overrides
// do not nest: the destructor clears both and does not bring back an earlier one.
ModelOverride::ModelOverride(ModelFile model, DownloadSettings settings)
    : model_(std::move(model)), settings_(std::move(settings)) {
    detail::ModelTestAccess::set_model_override(&model_, &settings_);
}

ModelOverride::~ModelOverride() {
    detail::ModelTestAccess::set_model_override(nullptr, nullptr);
}

}  // namespace dovra::testing
