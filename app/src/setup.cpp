// The setup hook: log file, start and launch lines, scheme claim and link hook.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/runtime_asio.hpp"
#include "base/text.hpp"
#include "desktop/paths.hpp"
#include "desktop/plugins.hpp"
#include "sylde/controller/controller.hpp"
#include "sylde/core/queues.hpp"

#include "tavro/layout.hpp"
#include "tavro/logging.hpp"
#include "tavro/picker.hpp"
#include "tavro/shell.hpp"
#include "tavro/updates.hpp"
#include "tavro/voice/commands.hpp"
#include "tavro/voice/hotkeys.hpp"
#include "tavro/voice/notes.hpp"
#include "tavro/voice/overlay.hpp"

namespace tavro {

namespace {

constexpr std::string_view kSetupRoot = "tavro_desktop_lib";
constexpr std::string_view kLogging = "tavro_desktop_lib::logging";

// Creates every missing directory of `dir` with mode 0700.
bool make_private_dirs(const std::filesystem::path& dir, std::string* why) {
    std::filesystem::path built;
    // Builds the path one part at a time, calling mkdir on each prefix. Directories that already
    // exist answer EEXIST and keep their mode; only new ones get 0700.
    for (const auto& part : dir) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = std::strerror(errno);
            return false;
        }
    }
    // EEXIST is also the answer when the name belongs to something other than a directory, so the
    // final path is checked once more.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = std::strerror(ENOTDIR);
        return false;
    }
    return true;
}

// Why a log directory (want_dir) or log file must not be used, or nothing: the wrong
// kind of file, another owner, or a file that has another name elsewhere.
std::optional<std::string> refusal(const struct stat& st, uid_t owner, bool want_dir) {
    auto kind = [&]() -> std::string_view {
        if (S_ISREG(st.st_mode)) return "a regular file";
        if (S_ISDIR(st.st_mode)) return "a directory";
        if (S_ISLNK(st.st_mode)) return "a symbolic link";
        if (S_ISFIFO(st.st_mode)) return "a FIFO";
        if (S_ISSOCK(st.st_mode)) return "a socket";
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
        return "of an unknown kind";
    };
    // The kind is tested first, so a wrong kind always gives a reason, whoever the owner is.
    // open_log_in relies on this when it dereferences the result.
    if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return fmt::format("is {}, not {}", kind(), want_dir ? "a directory" : "a regular file");
    if (st.st_uid != owner) return fmt::format("is owned by another user (uid {})", st.st_uid);
    // Directories are exempt because their link count commonly grows with their subdirectories.
    if (!want_dir && st.st_nlink > 1)
        return fmt::format("has {} links, not one", static_cast<std::uintmax_t>(st.st_nlink));
    return std::nullopt;
}

// Makes a directory or file of ours private (0700, 0600), or says why it could not.
std::optional<std::string> make_private(int fd, const struct stat& st, bool dir) {
    const mode_t want = dir ? 0700 : 0600;
    // The mask covers the setuid, setgid and sticky bits too, so a directory with mode 02700 is
    // also changed to 0700. A mode that already matches needs no fchmod.
    if ((st.st_mode & 07777) == want || ::fchmod(fd, want) == 0) return std::nullopt;
    return fmt::format("cannot be made private (mode {:o}): {}", st.st_mode & 07777,
                       std::strerror(errno));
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

// Returns nothing only when there is no data directory. In other cases the caller must look at fd,
// since a LogFile also comes back when the file could not be opened.
std::optional<LogFile> open_log_file(std::string_view identifier, std::string* err) {
    auto data = desktop::data_dir();
    if (!data) return std::nullopt;
    std::filesystem::path dir = *data / std::string(identifier);
    std::string why;
    // A failure here is noted but does not end the attempt; open_log_in still tries the directory
    // and adds its own line to err.
    if (!make_private_dirs(dir, &why)) {
        if (err) *err += fmt::format("no log directory at {}: {}\n", dir.string(), why);
    }
    return open_log_in(dir, ::geteuid(), err);
}

// Opens the directory once, checks it through its descriptor and reaches the file relative to that
// descriptor, so the directory checked is the one used even if the path is renamed meanwhile.
// Failures add a line to err and close whatever was opened.
LogFile open_log_in(const std::filesystem::path& dir, uid_t owner, std::string* err) {
    LogFile log;
    log.path = dir / "tavro.log";
    auto note = [&](std::string line) {
        if (err) *err += line + "\n";
    };
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        note(fmt::format("could not open {}: {}", log.path.string(), std::strerror(errno)));
        return log;
    }
    struct stat st {};
    if (::fstat(dfd, &st) != 0) {
        note(fmt::format("could not open {}: {}", log.path.string(), std::strerror(errno)));
        ::close(dfd);
        return log;
    }
    // Once the directory is ours alone, nobody else can change what it holds.
    auto dir_refused = refusal(st, owner, true);
    // Ownership and kind come first, so the mode is changed only on a directory that passed them.
    if (!dir_refused) dir_refused = make_private(dfd, st, true);
    if (dir_refused) {
        note(fmt::format("not logging to a file: the log directory {} {}", dir.string(),
                         *dir_refused));
        ::close(dfd);
        return log;
    }
    // A log above the size limit is removed, and the open below creates an empty one. Only a
    // regular file of the expected owner is removed, and a symbolic link is judged as itself, not
    // by its target.
    if (::fstatat(dfd, "tavro.log", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == owner && static_cast<std::uintmax_t>(st.st_size) > kLogSizeLimit) {
        (void)::unlinkat(dfd, "tavro.log", 0);
    }
    // Non-blocking so that a FIFO without a reader fails at once instead of hanging the start.
    int fd = ::openat(
        dfd, "tavro.log",
        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    // Saved because the fstatat below may overwrite errno before the message is built.
    int open_errno = errno;
    if (fd < 0) {
        // When something other than a regular file holds the name, its kind explains more than the
        // open error, for instance for a symbolic link refused by O_NOFOLLOW.
        if (::fstatat(dfd, "tavro.log", &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
            note(fmt::format("not logging to a file: {} {}", log.path.string(),
                             *refusal(st, owner, false)));
        } else {
            note(
                fmt::format("could not open {}: {}", log.path.string(), std::strerror(open_errno)));
        }
        ::close(dfd);
        return log;
    }
    if (::fstat(fd, &st) != 0) {
        note(fmt::format("could not open {}: {}", log.path.string(), std::strerror(errno)));
        ::close(fd);
        ::close(dfd);
        return log;
    }
    // Checks the opened descriptor, not the name. This also catches cases where the open succeeds,
    // such as a FIFO that has a reader.
    auto refused = refusal(st, owner, false);
    // An older file may have been readable or writable by others; the log is private.
    if (!refused) refused = make_private(fd, st, false);
    if (refused) {
        note(fmt::format("not logging to a file: {} {}", log.path.string(), *refused));
        ::close(fd);
        ::close(dfd);
        return log;
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // From here both descriptors belong to the caller and stay open.
    log.fd = fd;
    log.dir_fd = dfd;
    return log;
}

// Version "1.2.0" gives "Tavro/1.2.0 (desktop; linux)".
std::string user_agent(std::string_view version) {
    return fmt::format("Tavro/{} (desktop; {})", version, "linux");
}

// Commands flow from the managed handle to the controller, and events flow back through event_rx
// to the task that emits them.
void start_voice_controller(desktop::App& app) {
    auto [handle, commands] = sylde::controller_channel();
    auto [events, event_rx] = sylde::event_channel();
    // The controller gets a handle of its own, copied before the original is moved into the app's
    // state.
    sylde::ControllerHandle own = handle;
    app.manage(std::make_shared<sylde::ControllerHandle>(std::move(handle)));
    // The call's media path (the controller and the media session it starts) runs on a
    // runtime thread of its own.
    runtime::spawn_media(sylde::Controller::run(
        user_agent(app.context().version), std::move(commands), std::move(events), std::move(own)));
    runtime::spawn(voice::emit_voice_event(app, std::move(event_rx)));
}

// The logger comes first so that the later steps can log to the file. A failed update checker or
// layout flush thread ends the start with a panic; a missing log file does not.
std::expected<void, std::string> setup(desktop::App& app) {
    const auto& ctx = app.context();
    // Log file and logger.
    std::string err;
    if (auto log = open_log_file(ctx.identifier, &err)) {
        // Printed to stderr because no logger is installed yet at this point.
        if (!err.empty()) fmt::print(stderr, "{}", err);
        if (log->fd >= 0) {
            logging::install(log->fd, logging::FileRoll{log->dir_fd, "tavro.log"});
            TAVRO_INFO(kLogging, "tavro {}, log at {}", ctx.version, log->path.string());
        }
    }
    // Launch line.
    std::vector<std::string> shown;
    // Arguments that contain "://" are logged as summaries, the others in full.
    for (const auto& a : app.args())
        shown.push_back(a.find("://") != std::string::npos ? launch_url_args(a) : a);
    TAVRO_INFO(kSetupRoot, "launched with: {}", debug_list(shown));
    // Only the presence of the variable counts, so an empty value or "0" sets it too.
    if (std::getenv("TAVRO_ALLOW_MULTI") != nullptr) {
        TAVRO_WARN(
            kSetupRoot,
            "TAVRO_ALLOW_MULTI is set: single-instance is off and tavro:// links will not arrive");
    }
    // The update checker; the program cannot run without it.
    if (auto started = updates::start_update_checker(app); !started)
        panic(fmt::format("the update checker could not start: {}", started.error()));
    // Links.
    if (auto state = app.state<desktop::deep_link::DeepLink>(); state && app.args().size() == 2) {
        // The link is read here only to log a refusal. A valid one is not forwarded; the page asks
        // for it through deep_link_launch_urls.
        if (auto link = state->read_link(app.args()[1]); !link)
            warn_refused_link(link.error(), app.args()[1]);
    }
    claim_scheme(app);
    // The listener holds a weak handle so that a callback kept by the app does not keep the app
    // alive. Once the app is gone, the event is ignored.
    desktop::WeakApp handle = app.downgrade();
    app.listen(std::string(desktop::deep_link::kNewUrlEvent),
               [handle](const desktop::Json& payload) {
                   if (auto a = handle.lock()) forward_deep_link(*a, payload);
               });
    // The managed states in their order, then the overlay socket thread and the layout flush
    // thread.
    app.manage(std::make_shared<LayoutStore>(ctx.identifier));
    app.manage(std::make_shared<PickedFiles>());
    app.manage(std::make_shared<voice::HotkeyState>());
    app.manage(std::make_shared<voice::VoiceNotes>());
    voice::start_overlay(app);
    if (auto flush = start_layout_flush(app); !flush)
        panic(fmt::format("could not start the layout flush thread: {}", flush.error()));
    start_voice_controller(app);
    return {};
}

}  // namespace tavro
