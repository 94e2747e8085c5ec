// The setup hook: log file, start and launch lines, scheme claim and link hook.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <base/log.hpp>
#include <base/text.hpp>
#include <platform/desktop/paths.hpp>
#include <platform/desktop/plugins.hpp>

#include "tavro/logging.hpp"
#include "tavro/shell.hpp"

namespace tavro {

namespace {

constexpr std::string_view kRoot = "tavro_desktop_lib";
constexpr std::string_view kLogging = "tavro_desktop_lib::logging";

// Creates every missing directory of `dir` with mode 0700.
bool make_private_dirs(const std::filesystem::path& dir, std::string* why) {
    std::filesystem::path built;
    for (const auto& part : dir) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = std::strerror(errno);
            return false;
        }
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = std::strerror(ENOTDIR);
        return false;
    }
    return true;
}

}  // namespace

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += debug_quote(items[i]);
    }
    return out + "]";
}

std::optional<LogFile> open_log_file(std::string_view identifier, std::string* err) {
    auto data = platform::desktop::data_dir();
    if (!data) return std::nullopt;
    LogFile log;
    std::filesystem::path dir = *data / std::string(identifier);
    log.path = dir / "tavro.log";
    std::string why;
    if (!make_private_dirs(dir, &why)) {
        if (err) *err += fmt::format("no log directory at {}: {}\n", dir.string(), why);
    }
    struct stat st {};
    if (::lstat(log.path.c_str(), &st) == 0 &&
        static_cast<std::uintmax_t>(st.st_size) > kLogSizeLimit) {
        (void)::unlink(log.path.c_str());
    }
    log.fd = ::open(log.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (log.fd < 0) {
        if (err)
            *err += fmt::format("could not open {}: {}\n", log.path.string(), std::strerror(errno));
        return log;
    }
    // An older file may have been readable by others; the log is private.
    if (::fstat(log.fd, &st) == 0 && (st.st_mode & 077) != 0)
        (void)::fchmod(log.fd, st.st_mode & 0700);
    return log;
}

std::expected<void, std::string> setup(platform::desktop::App& app) {
    const auto& ctx = app.context();
    // Log file and logger.
    std::string err;
    if (auto log = open_log_file(ctx.identifier, &err)) {
        if (!err.empty()) fmt::print(stderr, "{}", err);
        if (log->fd >= 0) {
            logging::install(log->fd);
            TAVRO_INFO(kLogging, "tavro {}, log at {}", ctx.version, log->path.string());
        }
    }
    // Launch line.
    std::vector<std::string> shown;
    for (const auto& a : app.args())
        shown.push_back(a.find("://") != std::string::npos ? launch_url_args(a) : a);
    TAVRO_INFO(kRoot, "launched with: {}", debug_list(shown));
    if (std::getenv("TAVRO_ALLOW_MULTI") != nullptr) {
        TAVRO_WARN(
            kRoot,
            "TAVRO_ALLOW_MULTI is set: single-instance is off and tavro:// links will not arrive");
    }
    // Links.
    if (auto state = app.state<platform::desktop::deep_link::DeepLink>();
        state && app.args().size() == 2) {
        if (auto link = state->read_link(app.args()[1]); !link)
            warn_refused_link(link.error(), app.args()[1]);
    }
    claim_scheme(app);
    platform::desktop::WeakApp handle = app.downgrade();
    app.listen(std::string(platform::desktop::deep_link::kNewUrlEvent),
               [handle](const platform::desktop::Json& payload) {
                   if (auto a = handle.lock()) forward_deep_link(*a, payload);
               });
    return {};
}

}  // namespace tavro
