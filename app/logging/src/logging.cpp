/*
 * Redacts log records, appends them to a size-capped file and keeps recent ones in memory for the
 * web UI. A record passes the level and target filter, is redacted once together with its target,
 * then goes to the buffer if it is a warning or error, and to the file as one escaped line. Web
 * view messages enter the buffer directly and reach the file through the log facade. The buffer
 * and the file state each sit behind their own lock, and a poisoned lock makes the writer drop its
 * entry. install must run before records reach the file, and it chains the panic hook.
 */
#include "tavro/logging.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "base/text.hpp"
#include "redaction/redaction.hpp"

namespace tavro::logging {
namespace {

// Loops because write may accept only part of the text; the accepted bytes are removed and the
// rest is sent again.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // dropped; the next record tries again
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// Appends text decoded lossily, at most kRecordLimit bytes of it, then the cut marker
// when it did not fit. With `escape`, line breaks become \n and \r and every other
// control character \u{hex}, so that the text stays on one physical line.
void append_record_text(std::string& out, std::string_view text, bool escape) {
    // The limit counts from here, so a prefix already in out is not charged against it.
    const std::size_t start = out.size();
    std::string piece;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = next_code_point(text, i);
        piece.clear();
        if (escape && cp == '\n')
            piece = "\\n";
        else if (escape && cp == '\r')
            piece = "\\r";
        else if (escape && is_control(cp))
            piece = fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
            append_utf8(piece, cp);
        if (out.size() - start + piece.size() > kRecordLimit) {
            out += kCutMarker;
            return;
        }
        out += piece;
    }
}

std::string line_for(log::Level level, std::string_view text) {
    std::string line = fmt::format("[{:<5}] ", log::level_name(level));
    append_record_text(line, text, true);
    line.push_back('\n');
    return line;
}

}  // namespace

void RecentLogLines::push(std::string_view level, std::string_view message) {
    auto entries = entries_.lock();
    if (entries.poisoned()) return;
    // Making room first keeps the size at 200 at most: a full buffer drops to 199, then takes the
    // new entry.
    if (entries->size() >= kRecentCapacity) entries->pop_front();
    std::string entry;
    append_record_text(entry, fmt::format("{} {}", level, message), false);
    entries->push_back(std::move(entry));
}

std::vector<std::string> RecentLogLines::lines() {
    auto entries = entries_.lock();
    if (entries.poisoned()) return {};
    return {entries->begin(), entries->end()};
}

RecentLogLines& recent_log() {
    static RecentLogLines* buffer =
        new RecentLogLines();  // never destroyed: threads may log at exit
    return *buffer;
}

std::string format_line(log::Level level, std::string_view target, std::string_view message) {
    return line_for(level, fmt::format("{}: {}", target, message));
}

FileLogger::FileLogger(int fd, RecentLogLines& recent) : FileLogger(fd, FileRoll{}, recent) {}

FileLogger::FileLogger(int fd, FileRoll roll, RecentLogLines& recent)
    : file_(File{fd, 0, std::move(roll)}), recent_(recent) {
    auto file = file_.lock();
    struct stat st {};
    // Bytes left from an earlier run count towards the cap. For anything but a regular file the
    // count starts at 0.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        file->size = static_cast<std::uintmax_t>(st.st_size);
}

FileLogger::~FileLogger() {
    auto file = file_.lock();
    if (file->fd >= 0) ::close(file->fd);
    if (file->roll.dir_fd >= 0) ::close(file->roll.dir_fd);
}

// The caller must hold the file lock, since this replaces the descriptor and the size.
void FileLogger::roll_over(File& file) {
    FileRoll& roll = file.roll;
    if (roll.dir_fd >= 0 && !roll.name.empty()) {
        const std::string older = roll.name + ".1";
        if (::renameat(roll.dir_fd, roll.name.c_str(), roll.dir_fd, older.c_str()) == 0) {
            // The old descriptor is closed only once the new file is open, so a failure here still
            // leaves a valid one to fall back on. O_EXCL refuses a name that something else has
            // created since the rename.
            int fd = ::openat(
                roll.dir_fd, roll.name.c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
            if (fd >= 0) {
                ::close(file.fd);
                file.fd = fd;
                file.size = 0;
                return;
            }
        }
    }
    // No new file: the old one is emptied rather than left to grow.
    (void)::ftruncate(file.fd, 0);
    file.size = 0;
}

bool FileLogger::enabled(log::Level level, std::string_view target) const {
    switch (level) {
        case log::Level::Trace:
            return false;
        case log::Level::Error:
        case log::Level::Warn:
        case log::Level::Info:
            return true;
        case log::Level::Debug:
            // Only Debug is filtered by target: "h2::codec" is dropped here, but its Info records
            // are kept.
            for (std::string_view prefix : kLibraryDebugPrefixes) {
                if (target.starts_with(prefix)) return false;
            }
            return true;
    }
    return false;
}

void FileLogger::log(const log::Record& record) {
    if (!enabled(record.level, record.target)) return;

    // One redaction of "target: message" serves the buffer entry and the file line.
    std::string redacted = redaction::redact(fmt::format("{}: {}", record.target, record.message));

    // Web view records are skipped because log_from_webview has already pushed them; without this
    // test its warnings and errors would appear twice.
    if ((record.level == log::Level::Error || record.level == log::Level::Warn) &&
        record.target != kWebviewTarget) {
        recent_.push(lower_ascii(log::level_name(record.level)), redacted);
    }

    std::string line = line_for(record.level, redacted);

    auto file = file_.lock();
    if (file.poisoned() || file->fd < 0) return;
    // Reaching the cap exactly is allowed: at 2,097,100 bytes a 52-byte line still fits, a 53-byte
    // line rolls over. An empty file is never rolled, so a line longer than the cap is written
    // whole.
    if (file->size > 0 && file->size + line.size() > file->roll.cap) roll_over(*file);
    write_all(file->fd, line);
    file->size += line.size();
}

// Lines go straight to write with no buffer of our own, so taking the lock just waits for a record
// in progress.
void FileLogger::flush() {
    (void)file_.lock();
}

void push_recent_log_line(std::string_view level, std::string_view message) {
    recent_log().push(level, message);
}

void panic_hook(const PanicInfo& info) {
    if (log::level_admitted(log::Level::Error)) {
        log::emit(log::Level::Error, kTarget,
                  fmt::format("panic at {}:{}: {}", info.file, info.line, info.description()));
    }
    if (log::Logger* l = log::logger()) l->flush();
}

bool install(int fd, FileRoll roll) {
    if (!log::set_logger(std::make_unique<FileLogger>(fd, std::move(roll)))) return false;
    log::set_max_level(log::LevelFilter::Debug);
    // The old hook is moved into the new closure, which keeps it alive and calls it after the
    // panic is logged.
    PanicHook previous = take_panic_hook();
    set_panic_hook([previous = std::move(previous)](const PanicInfo& info) {
        panic_hook(info);
        previous(info);
    });
    return true;
}

void log_from_webview(std::string_view level, std::string_view message) {
    std::string redacted = redaction::redact(message);
    // The buffer keeps the caller's level text, while the file knows three levels: "debug" stays
    // "debug" here but is emitted as Info.
    push_recent_log_line(level, redacted);
    log::Level record_level = log::Level::Info;
    if (level == "warn")
        record_level = log::Level::Warn;
    else if (level == "error")
        record_level = log::Level::Error;
    if (log::level_admitted(record_level)) log::emit(record_level, kWebviewTarget, redacted);
}

std::vector<std::string> recent_log_lines() {
    return recent_log().lines();
}

}  // namespace tavro::logging
