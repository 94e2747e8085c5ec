/*
 * Checks the logger from its public functions down to the bytes on disk: how a record is
 * formatted, filtered, redacted, cut and rolled over, and what the in-memory list of recent lines
 * keeps. Most tests follow one path: a temporary file is opened for append, its descriptor goes to
 * a FileLogger together with a RecentLogLines, records are logged, then file and buffer are
 * compared with the exact expected text. The two outputs differ on purpose, since the file escapes
 * control characters and the buffer does not. The process-wide logger can be installed only once,
 * so its test runs in a child process and reports failure as text.
 */
#include "tavro/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/thread.hpp"
#include "tavro/testing/logging_test_access.hpp"

namespace {

using tavro::log::Level;
using tavro::logging::FileLogger;
using tavro::logging::LoggingTestAccess;
using tavro::logging::RecentLogLines;

// Owns the path, not the descriptors: open_append() opens a new one on each call and leaves it to
// the caller. The tests declare it before the logger, so the file is removed only after the logger
// is destroyed.
struct TempLog {
    std::filesystem::path path;
    TempLog() {
        // mkstemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/tavro-log-XXXXXX";
        int fd = mkstemp(tmpl);
        close(fd);
        path = tmpl;
    }
    ~TempLog() { std::filesystem::remove(path); }
    int open_append() const { return ::open(path.c_str(), O_WRONLY | O_APPEND); }
    // Opens the path afresh, so it can be called while a logger still holds the file. The tests
    // read without flushing first, which relies on a record being in the file by the time log()
    // returns.
    std::string read() const {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// The target fills two of the record's fields. The source location is that of this helper, so it
// is the same for all records logged through it.
void log_to(FileLogger& logger, Level level, std::string_view target, std::string_view message) {
    logger.log(tavro::log::Record{level, target, message, target, __FILE__, __LINE__});
}

TEST(LogLine, LevelPaddedToFiveAndBreaksEscaped) {
    EXPECT_EQ(tavro::logging::format_line(Level::Info, "t", "m"), "[INFO ] t: m\n");
    EXPECT_EQ(tavro::logging::format_line(Level::Error, "a::b", "x"), "[ERROR] a::b: x\n");
    EXPECT_EQ(tavro::logging::format_line(Level::Warn, "t", "one\ntwo\r"),
              "[WARN ] t: one\\ntwo\\r\n");
}

TEST(FileLogger, LevelFilterDropsLibraryDebugByPrefix) {
    TempLog file;
    RecentLogLines recent;
    FileLogger logger(file.open_append(), recent);
    struct Case {
        Level level;
        const char* target;
        bool written;
    };
    // Three rules meet here. Debug is dropped for certain target prefixes, matched as plain
    // characters at the start, so "h2o" is dropped but "xh2" is kept. Info and Error pass even for
    // those targets. Trace is dropped even where Debug is written.
    const Case cases[] = {
        {Level::Debug, "tavro::http::blocking::pool", false},
        {Level::Debug, "tavro::tls", false},
        {Level::Debug, "tavro::tlsx::other", false},  // longer name, same prefix
        {Level::Debug, "tavro::keyring", false},
        {Level::Debug, "tavro::httpcore", false},
        {Level::Debug, "h2o", false},  // only the two characters count
        {Level::Debug, "tavro::runtime", false},
        {Level::Info, "tavro::tls", true},
        {Level::Debug, "sylde::controller", true},
        {Level::Debug, "xh2", true},
        {Level::Trace, "sylde::controller", false},
        {Level::Error, "tavro::runtime", true},
    };
    std::string expected;
    for (const auto& c : cases) {
        EXPECT_EQ(logger.enabled(c.level, c.target), c.written) << c.target;
        // Called without looking at enabled(), so the file comparison below shows that log()
        // applies the filter itself.
        log_to(logger, c.level, c.target, "m");
        if (c.written) expected += tavro::logging::format_line(c.level, c.target, "m");
    }
    EXPECT_EQ(file.read(), expected);
}

TEST(FileLogger, WarnAndErrorAddOneRedactedEntryInfoAddsNone) {
    TempLog file;
    RecentLogLines recent;
    FileLogger logger(file.open_append(), recent);
    log_to(logger, Level::Warn, "sylde::signaling", "request failed: token=abc123");
    log_to(logger, Level::Info, "sylde::signaling", "connected");
    log_to(logger, Level::Error, "sylde::signaling", "mail bob@example.com");
    // Lines from the web UI get their buffer entry through log_from_webview, so a record with this
    // target goes to the file alone. The match is on the whole name: "webviewer" on the next line
    // does get an entry.
    log_to(logger, Level::Warn, "webview", "already buffered");
    log_to(logger, Level::Warn, "webviewer", "another target");
    EXPECT_EQ(recent.lines(), (std::vector<std::string>{
                                  "warn sylde::signaling: request failed: token=[redacted]",
                                  "error sylde::signaling: mail [email]",
                                  "warn webviewer: another target",
                              }));
    // The file receives native lines redacted too.
    EXPECT_EQ(file.read(),
              "[WARN ] sylde::signaling: request failed: token=[redacted]\n"
              "[INFO ] sylde::signaling: connected\n"
              "[ERROR] sylde::signaling: mail [email]\n"
              "[WARN ] webview: already buffered\n"
              "[WARN ] webviewer: another target\n");
}

TEST(FileLogger, RecordCannotForgeASecondLine) {
    TempLog file;
    RecentLogLines recent;
    FileLogger logger(file.open_append(), recent);
    // The break becomes a backslash and an "n", so the fake header stays inside the first line.
    log_to(logger, Level::Info, "webview", "hi\n[ERROR] tavro_desktop_lib: forged");
    EXPECT_EQ(file.read(), "[INFO ] webview: hi\\n[ERROR] tavro_desktop_lib: forged\n");
}

TEST(LogLine, EveryControlCharacterEscapedAndInvalidUtf8Replaced) {
    struct Case {
        std::string message;
        const char* written;
    };
    // The explicit length 7 keeps the NUL inside the string, where a plain literal would end at
    // it. U+00A0 comes just after the last escaped control, U+009F, and is kept. For bad UTF-8, a
    // sequence that starts well but breaks off gives one U+FFFD (E2 80, or F0 9F 8E at the end),
    // while bytes that can never form a character give one each: three for the surrogate ED A0 80,
    // two for the overlong C0 AF.
    const Case cases[] = {
        {"a\nb\rc", "a\\nb\\rc"},
        {std::string("nul\0end", 7), "nul\\u{0}end"},
        {"tab\tbell\aesc\x1b[31m", "tab\\u{9}bell\\u{7}esc\\u{1b}[31m"},
        {"del\x7f", "del\\u{7f}"},
        {"nel\xC2\x85 csi\xC2\x9b", "nel\\u{85} csi\\u{9b}"},
        {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u{2028}ps\\u{2029}"},
        {"kept: \xC2\xA0 \xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x8E\xA4",
         "kept: \xC2\xA0 \xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x8E\xA4"},
        {"bad \xFF \xC3 \xE2\x80 \xED\xA0\x80 \xC0\xAF|",
         "bad \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD "
         "\xEF\xBF\xBD\xEF\xBF\xBD|"},
        {"truncated at the end \xF0\x9F\x8E", "truncated at the end \xEF\xBF\xBD"},
        {"backslash \\n stays", "backslash \\n stays"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tavro::logging::format_line(Level::Info, "t", c.message),
                  std::string("[INFO ] t: ") + c.written + "\n")
            << c.written;
        TempLog file;
        RecentLogLines recent;
        FileLogger logger(file.open_append(), recent);
        // Warn rather than Info, because the record must reach the buffer as well as the file.
        log_to(logger, Level::Warn, "t", c.message);
        EXPECT_EQ(file.read(), std::string("[WARN ] t: ") + c.written + "\n") << c.written;
        // The buffer keeps control characters (it is read as JSON) but never invalid UTF-8.
        ASSERT_EQ(recent.lines().size(), 1u);
        EXPECT_NO_THROW((void)tavro::Json(recent.lines()).dump()) << c.written;
    }
}

TEST(LogLine, RecordsAreCutAt64KiBInTheFileAndTheBuffer) {
    using tavro::logging::kCutMarker;
    using tavro::logging::kRecordLimit;
    const std::string prefix = "t: ";  // the record text begins with the target
    struct Case {
        const char* name;
        std::string message;
        std::string file_text;  // the file line's record text before the newline
    };
    // Fills the record to the last byte: three bytes of prefix and the rest "x". The "[ERROR] "
    // header of the file line and the cut marker are not counted against the limit.
    const std::string fits(kRecordLimit - prefix.size(), 'x');
    const std::string two_byte = "\xC3\xA9";
    const Case cases[] = {
        {"exactly the limit", fits, prefix + fits},
        {"one byte over", fits + "y", prefix + fits + std::string(kCutMarker)},
        // A character that would straddle the limit is left out whole.
        {"character at the limit", fits.substr(1) + two_byte,
         prefix + fits.substr(1) + std::string(kCutMarker)},
        // The limit counts the escaped form: five bytes per "\u{1}".
        {"escapes count", std::string(kRecordLimit, '\x01'),
         prefix +
             [&] {
                 // Builds the longest run of whole escapes that fits. With 65536 bytes and a
                 // 3-byte prefix that is 13106 escapes, 65533 bytes in all; one more would make
                 // 65538, so the cut comes early instead of splitting an escape.
                 std::string e;
                 while (prefix.size() + e.size() + 5 <= kRecordLimit) e += "\\u{1}";
                 return e;
             }() +
             std::string(kCutMarker)},
        {"a megabyte", std::string(1 << 20, 'z'),
         prefix + std::string(kRecordLimit - prefix.size(), 'z') + std::string(kCutMarker)},
    };
    for (const auto& c : cases) {
        TempLog file;
        RecentLogLines recent;
        FileLogger logger(file.open_append(), recent);
        log_to(logger, Level::Error, "t", c.message);
        EXPECT_EQ(file.read(), "[ERROR] " + c.file_text + "\n") << c.name;
        auto lines = recent.lines();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        // In the buffer the level word counts towards the limit and control characters stay raw. A
        // record that just fits in the file is therefore 6 bytes too long here, because of "error
        // ", and is cut.
        const std::string entry = "error " + prefix + c.message;
        if (entry.size() <= kRecordLimit) {
            EXPECT_EQ(lines[0], entry) << c.name;
        } else {
            // The exact size holds because no cut falls inside a character: the two-byte one
            // starts 5 bytes past the limit here, and each raw \x01 is a single byte.
            EXPECT_EQ(lines[0].size(), kRecordLimit + kCutMarker.size()) << c.name;
            EXPECT_TRUE(lines[0].ends_with(kCutMarker)) << c.name;
            EXPECT_EQ(lines[0].substr(0, 40), entry.substr(0, 40)) << c.name;
        }
    }
    // Web UI lines are cut in the buffer as well.
    RecentLogLines recent;
    // "info " takes 5 of the counted bytes, hence the 5 subtracted in the expected text.
    recent.push("info", std::string(200'000, 'w'));
    ASSERT_EQ(recent.lines().size(), 1u);
    EXPECT_EQ(recent.lines()[0],
              "info " + std::string(kRecordLimit - 5, 'w') + std::string(kCutMarker));
}

// The buffer does not depend on the file's lock: the second warning is missing from the file but
// still gets its entry, and neither log() nor flush() may fail.
TEST(FileLogger, PoisonedFileLockStopsWritesButNotBufferEntries) {
    TempLog file;
    RecentLogLines recent;
    FileLogger logger(file.open_append(), recent);
    log_to(logger, Level::Warn, "a", "before");
    LoggingTestAccess::poison(logger);
    log_to(logger, Level::Warn, "a", "after");
    logger.flush();
    EXPECT_EQ(file.read(), "[WARN ] a: before\n");
    EXPECT_EQ(recent.lines().size(), 2u);
}

TEST(FileLogger, WriteErrorsAreIgnored) {
    RecentLogLines recent;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    // Must come before the first write, since the default action of SIGPIPE would end the test
    // process. The setting stays in force for the rest of the process.
    signal(SIGPIPE, SIG_IGN);  // as the program does: writes then fail with EPIPE
    FileLogger logger(fds[1], recent);
    log_to(logger, Level::Error, "a", "lost");
    EXPECT_EQ(recent.lines().size(), 1u);
}

// Returns the lines without their newlines. A missing or empty file gives an empty vector, so
// callers check for that before using back().
std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Written past its cap, the file rolls over to tavro.log.1 and begins again: both stay
// under the cap, every line stays whole, and the newest lines are in the file.
TEST(FileLogger, FileRollsOverAtItsCapWhileRunning) {
    const tavro::testing::TempDir tmp("tavro-logroll");
    const std::filesystem::path& dir = tmp.path();
    ASSERT_FALSE(dir.empty());
    const auto log_path = dir / "tavro.log";
    const auto older_path = dir / "tavro.log.1";
    // An older file, as the start leaves it: at the cap, so the first line rolls it.
    std::ofstream(log_path) << std::string(tavro::logging::kFileCap - 1, 'o') << '\n';
    // Must be gone at the end. The first rollover puts the "o" file in its place and a later one
    // replaces that too, so the line checks below fail if an old file survives.
    std::ofstream(older_path) << "oldest\n";
    RecentLogLines recent;
    const std::string filler(700, 'f');
    {
        int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_GE(dir_fd, 0);
        FileLogger logger(fd, tavro::logging::FileRoll{dir_fd, "tavro.log"}, recent);
        // Four threads, 6 MB in all: the file rolls over several times meanwhile.
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            // The thread number is captured by value because the loop goes on changing it. The
            // rest is captured by reference, which holds because the threads are joined within
            // this block.
            writers.emplace_back([&, t] {
                for (int i = 0; i < 2000; ++i)
                    log_to(logger, Level::Info, "roll", fmt::format("{} {} {}", t, i, filler));
            });
        }
        for (auto& w : writers) w.join();
        // Logged after the joins, so no other record can follow it and it must be the last line of
        // the current file.
        log_to(logger, Level::Info, "roll", "the newest line");
    }
    for (const auto& path : {log_path, older_path}) {
        EXPECT_LE(std::filesystem::file_size(path), tavro::logging::kFileCap) << path;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask takes in the setuid, setgid and sticky bits, so the mode must be exactly read
        // and write for the owner.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
        const auto lines = lines_of(path);
        ASSERT_FALSE(lines.empty()) << path;
        for (const auto& l : lines) {
            // Together with the next check this proves lines are whole: a write torn by a rollover
            // or mixed with another thread's would lack the header or the filler.
            ASSERT_EQ(l.rfind("[INFO ] roll: ", 0), 0u) << path << ": " << l.substr(0, 40);
            ASSERT_TRUE(l.ends_with(filler) || l.ends_with("the newest line")) << path;
        }
    }
    const auto newest = lines_of(log_path);
    EXPECT_EQ(newest.back(), "[INFO ] roll: the newest line");
    // Without the directory the file is emptied at the cap instead.
    {
        std::filesystem::remove(older_path);
        // Starts exactly at the cap, so anything appended without emptying the file would fail the
        // size check below. The older file is removed first so that its absence at the end shows
        // that nothing was renamed.
        std::ofstream(log_path, std::ios::trunc) << std::string(tavro::logging::kFileCap, 'o');
        FileLogger logger(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC), recent);
        for (int i = 0; i < 4000; ++i) log_to(logger, Level::Warn, "roll", fmt::format("{}", i));
        log_to(logger, Level::Info, "roll", "the newest line");
    }
    EXPECT_LE(std::filesystem::file_size(log_path), tavro::logging::kFileCap);
    EXPECT_EQ(lines_of(log_path).back(), "[INFO ] roll: the newest line");
    EXPECT_FALSE(std::filesystem::exists(older_path));
}

TEST(RecentLogLines, KeepsTheLast200OldestFirst) {
    RecentLogLines recent;
    // Pushes 0 to 200, one more than fits, so "info 0" is the entry that falls out.
    for (int i = 0; i < 201; ++i) recent.push("info", std::to_string(i));
    auto lines = recent.lines();
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.front(), "info 1");
    EXPECT_EQ(lines.back(), "info 200");
}

TEST(RecentLogLines, PoisonedLockDropsEntriesAndAnswersEmpty) {
    RecentLogLines recent;
    recent.push("warn", "x");
    LoggingTestAccess::poison(recent);
    recent.push("warn", "y");
    // Even "x", stored before the lock was poisoned, is no longer returned; the reader gets an
    // empty list and no exception.
    EXPECT_TRUE(recent.lines().empty());
}

// The process logger can be installed once, so these run in a child process.
std::string check_installed_logger() {
    using tavro::logging::recent_log_lines;
    // Before installation the web UI's lines still reach the buffer.
    tavro::logging::log_from_webview("info", "early password=x");
    auto early = recent_log_lines();
    if (early != std::vector<std::string>{"info early password=[redacted]"}) return "early entry";

    TempLog file;
    // Static so that the hook can set it without a capture. The hook is set before install(),
    // which must keep it and still call it after logging a panic.
    static bool previous_ran = false;
    tavro::set_panic_hook([](const tavro::PanicInfo&) { previous_ran = true; });
    if (!tavro::logging::install(file.open_append())) return "install failed";
    if (tavro::logging::install(file.open_append())) return "second install succeeded";

    // The buffer keeps the level word as given, but the file needs a real level: "error" becomes
    // ERROR, while upper-case "WARN" and "debug" are both written as INFO.
    tavro::logging::log_from_webview("WARN", "upper case level");
    tavro::logging::log_from_webview("error", "broke Bearer a.b.c");
    tavro::logging::log_from_webview("debug", "");
    TAVRO_TRACE("sylde::x", "never");

    // The panic ends only the worker thread, so the checks can go on. join() gives a true value
    // for a normal end, which would be the failure here.
    auto worker = tavro::spawn_thread("failing", [] { tavro::panic("state lost"); });
    if (!worker || worker->join()) return "panic thread did not fail";
    if (!previous_ran) return "previous hook not called";

    auto lines = recent_log_lines();
    // The early line, three web UI lines and the panic make five; the trace record adds nothing.
    // The file has four, because the early line came before it was installed.
    if (lines.size() != 5) return "entry count " + std::to_string(lines.size());
    if (lines[1] != "WARN upper case level") return "WARN entry: " + lines[1];
    if (lines[2] != "error broke Bearer [redacted]") return "error entry: " + lines[2];
    if (lines[3] != "debug ") return "empty message entry: [" + lines[3] + "]";
    if (lines[4].rfind("error tavro_desktop_lib::logging: panic at ", 0) != 0)
        return "panic entry: " + lines[4];
    if (lines[4].find("state lost") == std::string::npos) return "panic message missing";

    std::string text = file.read();
    std::istringstream in(text);
    std::vector<std::string> file_lines;
    for (std::string l; std::getline(in, l);) file_lines.push_back(l);
    if (file_lines.size() != 4)
        return "file lines " + std::to_string(file_lines.size()) + ":\n" + text;
    if (file_lines[0] != "[INFO ] webview: upper case level") return "line 0: " + file_lines[0];
    if (file_lines[1] != "[ERROR] webview: broke Bearer [redacted]")
        return "line 1: " + file_lines[1];
    if (file_lines[2] != "[INFO ] webview: ") return "line 2: " + file_lines[2];
    const std::string& p = file_lines[3];
    if (p.rfind("[ERROR] tavro_desktop_lib::logging: panic at ", 0) != 0) return "panic line: " + p;
    // The panic text holds a line break before the message, which the file shows as a backslash
    // and an "n", keeping the panic on one line.
    if (p.find(": panicked at ") == std::string::npos ||
        p.find(":\\nstate lost") == std::string::npos)
        return "panic line text: " + p;
    return "";
}

TEST(ProcessLogger, InstallCommandsAndPanicHook) {
    // The child prints the failure text to stderr and exits with 1. The pattern "^$" demands empty
    // stderr, so a failed check shows its text in the test report, and any stray output there
    // fails the test too.
    EXPECT_EXIT(
        {
            std::string failure = check_installed_logger();
            std::fprintf(stderr, "%s", failure.c_str());
            std::exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
