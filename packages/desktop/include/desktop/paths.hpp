#pragma once
// Path resolver and URL helpers of the framework.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::desktop {

// The user's data directory: XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share; nothing when neither gives one. Read afresh on each call.
std::optional<std::filesystem::path> data_dir();
// The user's configuration directory: XDG_CONFIG_HOME when absolute, else $HOME/.config.
std::optional<std::filesystem::path> config_dir();

// A URL in its serialised form (URL Standard), or nothing when the text is no absolute URL.
std::optional<std::string> parse_url(std::string_view text);

// The arguments of this process, program path first (from /proc/self/cmdline).
std::vector<std::string> process_args();

}  // namespace tavro::desktop
