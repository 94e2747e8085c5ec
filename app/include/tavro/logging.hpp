#pragma once
// Application log (interim until the log module is merged).

#include <string>
#include <string_view>
#include <vector>

namespace tavro::logging {

bool install(int fd);
void log_from_webview(std::string_view level, std::string_view message);
std::vector<std::string> recent_log_lines();

}  // namespace tavro::logging
