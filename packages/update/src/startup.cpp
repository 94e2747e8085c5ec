/*
 * At start-up, decides whether the process is only a hook call, and otherwise reports the
 * installation it runs from. handle_startup runs a matching hook and exits the process. Without
 * one, it finds the installation from the executable's path, clears abandoned downloads, picks the
 * newest staged package and calls the first-run and restart callbacks. The install record in the
 * root directory is the shared state: find_installation reads it, write_install_record replaces it
 * whole, and take_unreported_outcome does both to hand out an update result. SemVer parsing and
 * ordering decide which packages count as newer.
 */
#include "update/startup.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavro::update {

namespace {

bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Accepts "0" but not "01" or an empty string. The limit of 18 digits keeps std::stoull from
// throwing, since 999999999999999999 still fits in 64 bits.
std::optional<unsigned long long> number(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 18) return std::nullopt;
    return std::stoull(std::string(s));
}

// Checks a dot-separated list such as "rc.1". Empty pieces fail, so "", "a..b" and "a." are all
// refused. With the flag set, "rc.01" is refused too, while "rc.0a" passes because that piece is
// not all digits.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        std::string_view id =
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return false;
        for (char c : id) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '-'))
                return false;
        }
        if (numeric_no_leading_zero && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Never returns an empty vector: "" gives one empty piece and "1..2" gives three. The pieces are
// views into s, so its storage must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        out.push_back(
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    // The build part is cut off first because it may itself contain '-'. For "1.2.0-rc.1+b-7" this
    // gives build "b-7", then pre "rc.1", then the core "1.2.0".
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        // An empty part fails here, so "1.2.0-" is refused instead of being read as the release
        // 1.2.0.
        if (!valid_identifiers(v.pre, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    auto parts = split_dots(text);
    if (parts.size() != 3) return std::nullopt;
    auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
    if (!a || !b || !c) return std::nullopt;
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}

std::string SemVer::to_string() const {
    std::string s = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

// Returns -1, 0 or 1. The build part is not looked at, so 1.0.0+a and 1.0.0+b compare as equal.
int compare(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A release ranks above its own pre-releases: 1.0.0 against 1.0.0-rc.1 gives 1. Two releases
    // with the same numbers give 0.
    if (a.pre.empty() || b.pre.empty())
        return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    auto x = split_dots(a.pre), y = split_dots(b.pre);
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        bool xn = is_digits(x[i]), yn = is_digits(y[i]);
        if (xn && yn) {
            // Parsed numeric identifiers have no leading zeros, so the longer one is the larger:
            // "9" against "10" gives -1. No conversion is needed, so identifiers of any length
            // cannot overflow.
            if (x[i].size() != y[i].size()) return x[i].size() < y[i].size() ? -1 : 1;
            if (int c = x[i].compare(y[i]); c != 0) return c < 0 ? -1 : 1;
        } else if (xn != yn) {
            // A numeric identifier ranks below one with letters, so 1.0.0-1 comes before 1.0.0-rc.
            return xn ? -1 : 1;
        } else if (int c = x[i].compare(y[i]); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    // All shared identifiers are equal here, so the shorter list ranks lower: "rc" before "rc.1".
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    return 0;
}

StartupAction classify_arguments(std::span<const std::string> args, bool debug_set,
                                 std::string_view* hook) {
    // A hook needs its value as a second argument. handle_startup relies on this check when it
    // reads args[1].
    if (args.size() < 2) return StartupAction::Continue;
    for (auto h : kHookArguments) {
        if (iequals(args[0], h)) {
            // The caller gets the table's spelling, not the one typed, so it can compare exactly
            // although the match ignores case. It is set even when debug mode turns the answer
            // into Continue.
            if (hook) *hook = h;
            return debug_set ? StartupAction::Continue : StartupAction::EndProcess;
        }
    }
    return StartupAction::Continue;
}

// Works from the path alone: the program must sit in <root>/current, with the install record
// directly in <root>. A wrong layout or a missing record gives NotInstalled, and a record with bad
// contents gives Unreadable.
std::expected<Installation, StartupError> find_installation(
    const std::filesystem::path& executable) {
    std::error_code ec;
    auto dir = executable.parent_path();
    if (dir.filename() != "current") {
        return std::unexpected(
            StartupError{StartupErrorKind::NotInstalled, "this copy is not installed"});
    }
    auto root = dir.parent_path();
    auto file = root / kInstallFile;
    if (!std::filesystem::is_regular_file(file, ec)) {
        return std::unexpected(
            StartupError{StartupErrorKind::NotInstalled, "this copy is not installed"});
    }
    std::ifstream in(file);
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
    // turns into an error.
    auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("version") || !j["version"].is_string() ||
        !j.contains("name") || !j["name"].is_string()) {
        return std::unexpected(StartupError{StartupErrorKind::Unreadable,
                                            fmt::format("{} is unreadable", file.string())});
    }
    auto version = SemVer::parse(j["version"].get<std::string>());
    if (!version) {
        return std::unexpected(StartupError{StartupErrorKind::Unreadable,
                                            fmt::format("{} has a bad version", file.string())});
    }
    Installation inst{root, j["name"].get<std::string>(), *version, std::nullopt};
    // The last update is optional, and faults in it do not fail the lookup: a missing or mistyped
    // text member reads as empty, and a missing "reported" reads as false.
    if (auto last = j.find("lastUpdate"); last != j.end() && last->is_object()) {
        UpdateOutcome o;
        auto text = [&](const char* key) {
            auto it = last->find(key);
            return it != last->end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        o.version = text("version");
        o.outcome = text("outcome");
        o.reason = text("reason").substr(0, 200);
        auto reported = last->find("reported");
        o.reported = reported != last->end() && reported->is_boolean() && reported->get<bool>();
        inst.last_update = std::move(o);
    }
    return inst;
}

std::optional<SemVer> Installation::failed_version() const {
    // Any outcome other than kOutcomeApplied counts as a failure. A version that does not parse
    // also gives nullopt.
    if (!last_update || last_update->outcome == kOutcomeApplied) return std::nullopt;
    return SemVer::parse(last_update->version);
}

// Replaces the whole record, so passing no outcome drops a stored "lastUpdate". On false, the
// previous record is still in place.
bool write_install_record(const std::filesystem::path& root, std::string_view name,
                          std::string_view version, const std::optional<UpdateOutcome>& outcome) {
    nlohmann::ordered_json record = {{"name", name}, {"version", version}};
    if (outcome)
        record["lastUpdate"] = {{"version", outcome->version},
                                {"outcome", outcome->outcome},
                                {"reason", outcome->reason.substr(0, 200)},
                                {"reported", outcome->reported}};
    const auto target = root / kInstallFile;
    // The temporary file is in the same directory so that the rename stays on one file system and
    // swaps the record in one step. A reader sees the old record or the new one, not half of
    // either.
    const auto tmp = root / (std::string(kInstallFile) + ".tmp");
    {
        std::ofstream out(tmp, std::ios::trunc);
        // Cutting the reason at 200 bytes can split a UTF-8 character. The replace handler writes
        // a substitute for it, where the default handler would throw.
        out << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        // Flushing before the check brings out write errors such as a full disk while the old
        // record is still untouched.
        out.flush();
        if (!out) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, target, ec);
    return !ec;
}

// Hands out an outcome once by storing it as reported before returning it. If that write fails,
// the outcome is still returned and will come up again on the next call.
std::optional<UpdateOutcome> take_unreported_outcome(const std::filesystem::path& executable) {
    auto inst = find_installation(executable);
    if (!inst || !inst->last_update || inst->last_update->reported) return std::nullopt;
    UpdateOutcome o = *inst->last_update;
    o.reported = true;
    (void)write_install_record(inst->root, inst->name, inst->version.to_string(), o);
    o.reported = false;
    return o;
}

void remove_stale_downloads(const std::filesystem::path& root) {
    std::error_code ec;
    // With the error code, a missing packages directory gives an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(root / "packages", ec)) {
        const auto& p = entry.path();
        if (p.extension() != ".part" || !entry.is_regular_file(ec)) continue;
        // A download in progress holds its file locked.
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        // The lock is tried without waiting, so start-up does not hang on a running download. The
        // file is removed while the lock is held, and closing the descriptor releases it.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) std::filesystem::remove(p, ec);
        ::close(fd);
    }
}

// Reads the version out of the file name: with the name "tavro-desktop" and platform "linux-x64",
// "tavro-desktop-1.2.0-linux-x64.tar.zst" yields 1.2.0. Versions that do not parse or are not
// above the installed one are skipped.
std::optional<StagedPackage> newest_staged_package(const Installation& inst) {
    std::error_code ec;
    std::optional<StagedPackage> best;
    std::string prefix = inst.name + "-";
    std::string suffix = fmt::format("-{}.tar.zst", kPlatform);
    for (const auto& entry : std::filesystem::directory_iterator(inst.root / "packages", ec)) {
        std::string name = entry.path().filename().string();
        if (!entry.is_regular_file(ec) || !name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        auto v = SemVer::parse(std::string_view(name).substr(
            prefix.size(), name.size() - prefix.size() - suffix.size()));
        if (!v || !(inst.version < *v)) continue;
        if (!best || best->version < *v) best = StagedPackage{*v, entry.path()};
    }
    return best;
}

StartupReport handle_startup(std::span<const std::string> args, const StartupOptions& options) {
    StartupReport report;
    bool debug = std::getenv(std::string(kDebugVariable).c_str()) != nullptr;
    std::string_view hook;
    // Hooks are handled before any lookup, so they also work where no installation is found.
    if (classify_arguments(args, debug, &hook) == StartupAction::EndProcess) {
        const Hook* h = hook == kHookInstalled  ? &options.on_installed
                        : hook == kHookUpdated  ? &options.on_updated
                        : hook == kHookObsolete ? &options.on_obsolete
                                                : &options.on_uninstall;
        // An unset callback is skipped, but the process still ends with status 0.
        if (*h) (*h)(args[1]);
        std::exit(0);
    }
    std::error_code ec;
    std::filesystem::path exe = options.install_root
                                    ? *options.install_root / "current" / "tavro-desktop"
                                    : std::filesystem::read_symlink("/proc/self/exe", ec);
    // Only a failed read_symlink sets ec; with install_root given it stays clear.
    if (ec) return report;
    auto inst = find_installation(exe);
    if (!inst) return report;
    report.installation = *inst;
    remove_stale_downloads(inst->root);
    report.staged = newest_staged_package(*inst);
    report.first_run = std::getenv(std::string(kFirstRunMarker).c_str()) != nullptr;
    report.restarted = std::getenv(std::string(kRestartMarker).c_str()) != nullptr;
    // Both markers are read first and then removed, before the callbacks run, so that processes
    // started from here on do not inherit them and take themselves for a first run or a restart.
    unsetenv(std::string(kFirstRunMarker).c_str());
    unsetenv(std::string(kRestartMarker).c_str());
    if (report.first_run && options.on_first_run) options.on_first_run();
    if (report.restarted && options.on_restarted) options.on_restarted();
    return report;
}

}  // namespace tavro::update
