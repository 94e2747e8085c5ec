#pragma once
// The application log: the file logger behind the log facade, the recent-log buffer
// that the web UI reads back, the panic hook, and the bodies of the two log commands.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"

namespace tavro::logging {

inline constexpr std::string_view kTarget = "tavro_desktop_lib::logging";
inline constexpr std::string_view kWebviewTarget = "webview";
inline constexpr std::size_t kRecentCapacity = 200;
// The most bytes of one record's text in a file line or a buffer entry; a longer text
// is cut at a character boundary and ends with kCutMarker.
inline constexpr std::size_t kRecordLimit = 65'536;
inline constexpr std::string_view kCutMarker = " \u2026[cut]";

// Debug records whose target begins with one of these are not written: the layers
// beneath the program (blocking HTTP client, TLS, keyring client, HTTP protocol
// layer, HTTP/2, runtime utilities). A plain byte-wise prefix test.
inline constexpr std::string_view kLibraryDebugPrefixes[] = {
    "tavro::http::blocking", "tavro::tls", "tavro::keyring", "tavro::http", "h2", "tavro::runtime",
};

// The last 200 entries, oldest first: "level message", invalid UTF-8 replaced by
// U+FFFD and cut at kRecordLimit.
class RecentLogLines {
  public:
    // Drops the entry silently when the lock is poisoned.
    void push(std::string_view level, std::string_view message);
    // Empty when the lock is poisoned.
    std::vector<std::string> lines();

  private:
    friend struct LoggingTestAccess;
    Guarded<std::deque<std::string>> entries_;
};

// The process's buffer, alive from the start.
RecentLogLines& recent_log();

// "[LEVEL] target: message\n" with the level left-aligned in 5 characters. So that one
// record is always one physical line, carriage returns and line feeds inside the text
// are written as "\r" and "\n", and every other control character (C0, DEL, C1, U+2028,
// U+2029) as "\u{hex}" in lower case ("\u{1b}", "\u{85}", "\u{2028}"); invalid UTF-8 is
// written as U+FFFD; text beyond kRecordLimit bytes is cut and marked with kCutMarker.
std::string format_line(log::Level level, std::string_view target, std::string_view message);

// The file's size cap while the program runs: a line that would take the file past it
// first rolls the file over. The file becomes `<name>.1` (replacing an older one) and a
// new, empty `<name>` takes the lines; when that cannot be done the file is emptied.
inline constexpr std::uintmax_t kFileCap = 2'097'152;
struct FileRoll {
    int dir_fd = -1;   // the file's directory (the logger owns it), or -1: empty the file
    std::string name;  // the file's name in it
    std::uintmax_t cap = kFileCap;
};

class FileLogger final : public log::Logger {
  public:
    // Takes ownership of an open file descriptor (append mode), and of the roll's
    // directory descriptor.
    explicit FileLogger(int fd, RecentLogLines& recent = recent_log());
    FileLogger(int fd, FileRoll roll, RecentLogLines& recent = recent_log());
    ~FileLogger() override;
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    bool enabled(log::Level level, std::string_view target) const override;
    void log(const log::Record& record) override;
    void flush() override;

  private:
    friend struct LoggingTestAccess;
    struct File {
        int fd = -1;
        std::uintmax_t size = 0;  // bytes in the file, as far as this logger knows
        FileRoll roll;
    };
    static void roll_over(File& file);

    Guarded<File> file_;
    RecentLogLines& recent_;
};

void push_recent_log_line(std::string_view level, std::string_view message);

// Installs a FileLogger on fd (rolled over as `roll` says) as the process logger with
// maximum level Debug, and the panic hook (which then hands over to the hook installed
// before it). False when a logger was installed already; the descriptors are closed then.
bool install(int fd, FileRoll roll = {});

// Logs a panic at error level, flushes, then runs the previous hook (done by install).
void panic_hook(const PanicInfo& info);

// Command bodies.
void log_from_webview(std::string_view level, std::string_view message);
std::vector<std::string> recent_log_lines();

}  // namespace tavro::logging
