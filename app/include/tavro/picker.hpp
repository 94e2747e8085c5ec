#pragma once
// The file picker: this platform has no native dialog, so "pick_files" answers
// "unsupported" and the web UI opens its own file input. PickedFiles is the set of
// paths a picker handed out this run, the only files "read_picked_bytes" serves.

#include <expected>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/guarded.hpp"
#include "base/task.hpp"
#include "desktop/desktop.hpp"

namespace tavro {

struct PickedFiles {
    Guarded<std::unordered_set<std::string>> paths;
};

struct PickRequest {
    bool multiple = false;
    std::vector<std::string> extensions;
};
// {"multiple", "extensions"} (other keys ignored) or [multiple, extensions].
std::expected<PickRequest, std::string> read_pick_request(const desktop::Json& v);

Task<std::expected<void, std::string>> pick_files(desktop::App app,
                                                  std::shared_ptr<PickedFiles> picked,
                                                  PickRequest request);

// The whole file when the picker handed out exactly this path; else the refusal.
std::expected<desktop::Bytes, std::string> read_picked_bytes(
    const std::shared_ptr<PickedFiles>& picked, const std::string& path);

}  // namespace tavro
