/*
 * Reads a signed release feed, fetches the package it names and hands that package to a separate
 * updater program. UpdateManager::create ties a feed location to the installation found around the
 * executable; check() then passes the feed body through parse_feed and the name, signature and
 * version tests. download() and arm() do not repeat those tests, so they rely on being given what
 * check() returned. Between download and update the state lives on disk, in the packages directory
 * under the installation root, where the armed record names the package to install.
 */
#include "update/manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "ed25519.hpp"
#include "platform/http/download.hpp"
#include "platform/http/http.hpp"

// POSIX leaves this declaration to the program; arm() passes it on so the updater inherits the
// environment.
extern char** environ;

namespace tavro::update {

namespace fs = std::filesystem;
namespace http = platform::http;

namespace {

// Uppercase digits are refused, so a digest has just one spelling, which matters because
// signed_text copies it as text.
bool lower_hex(std::string_view s, std::size_t n) {
    if (s.size() != n) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

UpdateError feed_error(std::string text) {
    return {UpdateErrorKind::Feed, std::move(text)};
}

std::string http_failure(const http::Error& e) {
    return e.text();
}

}  // namespace

// Takes exactly 64 hex digits of either case and gives nothing for any other input.
std::optional<PublicKey> parse_public_key(std::string_view text) {
    // With the length settled here, the last pass of the loop, i = 31, reads characters 62 and 63
    // and stays in range.
    if (text.size() != 64) return std::nullopt;
    PublicKey key{};
    for (std::size_t i = 0; i < 32; ++i) {
        auto v = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = v(text[2 * i]), lo = v(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit of a pair is the high half: "a3" gives 10 * 16 + 3 = 163.
        key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return key;
}

// Checks form only: the signature is decoded but not verified, so a Release from here proves
// nothing until signature_valid has accepted it.
std::expected<Release, std::string> parse_feed(std::string_view body) {
    // The text states 64 KiB as a literal, here and in check(), so a change to kMaxFeedBytes has
    // to touch both messages.
    if (body.size() > kMaxFeedBytes) return std::unexpected("the feed is larger than 64 KiB");
    // Bounded depth; a member given twice is refused, since its copies may differ.
    auto parsed = json::parse_bounded_noting_repeats(body);
    if (!parsed && parsed.error().kind == json::ParseError::Kind::TooDeep)
        return std::unexpected("the feed is " + parsed.error().message);
    if (!parsed || !parsed->value.is_object()) return std::unexpected("the feed is no JSON object");
    if (!parsed->repeated_keys.empty())
        return std::unexpected("the feed repeats the member " + parsed->repeated_keys.front());
    const auto& j = parsed->value;
    // A missing member and one that is not a string both come back empty, so a single test below
    // covers the two cases.
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    Release r;
    auto name = text("name"), version = text("version"), platform = text("platform"),
         package = text("package"), sha = text("sha256"), sig = text("signature");
    auto size = j.find("size");
    // Negative and fractional sizes such as -1 or 1.5 are not unsigned numbers, so the later
    // conversion to 64 bits loses nothing.
    if (!name || !version || !platform || !package || !sha || !sig || size == j.end() ||
        !size->is_number_unsigned())
        return std::unexpected("the feed lacks a member or has one of the wrong type");
    auto v = SemVer::parse(*version);
    // The version must survive a round trip unchanged, because signed_text writes the parsed form
    // while the package name is compared with the feed's own spelling.
    if (!v || v->to_string() != *version)
        return std::unexpected("the feed's version is no semantic version");
    // The name becomes part of a file name and one line of the signed text, so a separator or a
    // newline in it would change the meaning of either. The empty test comes first because front()
    // needs a character.
    if (name->empty() || name->find_first_of("/\\\n") != std::string::npos || name->front() == '.')
        return std::unexpected("the feed's name is not a plain name");
    if (*platform != kPlatform) return std::unexpected("the feed is for another platform");
    // The package name is not part of signed_text; this equality ties it to the name, version and
    // platform, which are. Name "app" with version "1.2.0" requires "app-1.2.0-", then the
    // platform and ".tar.zst".
    if (*package != *name + "-" + *version + "-" + std::string(kPlatform) + ".tar.zst")
        return std::unexpected("the feed's package name does not match its release");
    if (size->get<std::uint64_t>() > kMaxPackageBytes)
        return std::unexpected(
            fmt::format("the feed's package is larger than {} MiB", kMaxPackageBytes >> 20));
    if (!lower_hex(*sha, 64)) return std::unexpected("the feed's digest is malformed");
    auto decoded = base64_decode(*sig);
    if (!decoded || decoded->size() != 64)
        return std::unexpected("the feed's signature is malformed");
    r.name = *name;
    r.version = *v;
    r.platform = *platform;
    r.package = *package;
    r.size = size->get<std::uint64_t>();
    r.sha256 = *sha;
    r.signature = std::move(*decoded);
    return r;
}

// The signer must produce these exact bytes: the prefix, then five fields in this order, each
// closed by a newline. Any change to the order, the number format or the final newline invalidates
// existing signatures.
std::string signed_text(const Release& r) {
    return std::string(kSignaturePrefix) + r.name + "\n" + r.version.to_string() + "\n" +
           r.platform + "\n" + std::to_string(r.size) + "\n" + r.sha256 + "\n";
}

// The text is rebuilt from the parsed fields, so spacing and member order in the JSON have no
// effect on the result.
bool signature_valid(const Release& r, const PublicKey& key) {
    return ed25519_valid(key, signed_text(r), r.signature);
}

// Optional texts: an empty std::optional is a constant initializer for every compiler, so a
// test program's static initialiser may set them before this file's turn.
constinit Seam<std::optional<std::string>, FeedTestAccess> ca_file_seam;
constinit Seam<std::optional<std::string>, FeedTestAccess> base_url_seam;

ManagerOptions default_options() {
    ManagerOptions o;
    o.public_key = parse_public_key(TAVRO_UPDATE_PUBLIC_KEY).value_or(PublicKey{});
    o.ca_file = ca_file_seam.get().value_or(std::string());
    return o;
}

std::string update_base_url() {
    if (std::string base = base_url_seam.get().value_or(std::string()); !base.empty()) return base;
    return TAVRO_UPDATE_BASE_URL;
}

// No separator is added, so a slash between the base and the channel has to come from the base
// itself.
std::string update_feed_url(std::string_view channel) {
    return update_base_url() + std::string(channel) + "-" + std::string(kPlatform);
}

std::expected<UpdateManager, UpdateError> UpdateManager::create(std::string feed_url,
                                                                ManagerOptions options) {
    std::error_code ec;
    fs::path exe = fs::canonical(options.executable, ec);
    // On failure canonical returns an empty path, so the path as given is put back before the
    // search.
    if (ec) exe = options.executable;
    auto inst = find_installation(exe);
    // Only NotInstalled keeps its kind; the other startup errors are reported as Feed, with their
    // text unchanged.
    if (!inst)
        return std::unexpected(UpdateError{inst.error().kind == StartupErrorKind::NotInstalled
                                               ? UpdateErrorKind::NotInstalled
                                               : UpdateErrorKind::Feed,
                                           inst.error().text()});
    // The comparison is case-sensitive. It covers package downloads too, since package_url keeps
    // the start of this location.
    if (!feed_url.starts_with("https://"))
        return std::unexpected(feed_error("the feed location is not https"));
    return UpdateManager(std::move(feed_url), std::move(options), std::move(*inst));
}

// Everything after the last slash is replaced, so the package must sit beside the feed:
// "rel/stable-x" leads to "rel/" plus the package name.
std::string UpdateManager::package_url(const Release& r) const {
    return feed_url_.substr(0, feed_url_.rfind('/') + 1) + r.package;
}

// An empty optional means there is nothing to install, which is a normal outcome; errors are kept
// for a feed that could not be read or accepted.
std::expected<std::optional<Release>, UpdateError> UpdateManager::check() const {
    http::Options o;
    o.ca_file = options_.ca_file;
    o.connect_timeout = options_.connect_timeout;
    o.stall_timeout = options_.stall_timeout;
    o.max_body_bytes = kMaxFeedBytes;
    auto res = http::get(feed_url_, o);
    if (!res) {
        if (res.error().kind == http::ErrorKind::BodyTooLarge)
            return std::unexpected(feed_error("the feed is larger than 64 KiB"));
        return std::unexpected(
            feed_error("the feed could not be read: " + http_failure(res.error())));
    }
    if (res->status < 200 || res->status > 299)
        return std::unexpected(feed_error("the feed answered " + http::status_text(res->status)));
    // A successful answer without a body, such as a 204, counts as no release and not as a
    // malformed feed.
    if (res->body.empty()) return std::optional<Release>{};
    auto release = parse_feed(res->body);
    if (!release) return std::unexpected(feed_error(release.error()));
    // The name is part of the signed text, so a release of another program signed with the same
    // key is still refused.
    if (release->name != installation_.name)
        return std::unexpected(feed_error("the feed is for another program"));
    // Comes before the version tests, so a badly signed feed is reported as an error even when its
    // version would not be offered.
    if (!signature_valid(*release, options_.public_key))
        return std::unexpected(
            UpdateError{UpdateErrorKind::Verify, "the release's signature is not valid"});
    // Strictly newer only: with 1.4.0 installed, a feed for 1.4.0 or 1.3.9 yields nothing.
    if (!(installation_.version < release->version)) return std::optional<Release>{};
    // After 1.5.0 has failed, 1.5.0 and anything older are held back, while 1.5.1 is offered
    // again.
    if (auto failed = installation_.failed_version(); failed && !(*failed < release->version))
        return std::optional<Release>{};
    return std::optional<Release>{std::move(*release)};
}

std::expected<fs::path, UpdateError> UpdateManager::download(const Release& r) const {
    const fs::path dir = installation_.root / "packages";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Runs before this call's own partial file is opened, so it deals only with files from other
    // downloads.
    remove_stale_downloads(installation_.root);
    http::VerifiedDownload request;
    request.url = package_url(r);
    // Held locked while it grows, so a later start can tell it from one left unfinished.
    request.partial = dir / (r.package + ".part");
    request.destination = dir / r.package;
    request.size = r.size;
    request.sha256_hex = r.sha256;
    request.options.ca_file = options_.ca_file;
    request.options.connect_timeout = options_.connect_timeout;
    request.options.stall_timeout = options_.stall_timeout;
    // A configured rate of zero would divide by zero below.
    const auto rate = std::max<std::uint64_t>(options_.min_download_rate, 1);
    // Whole seconds and the remainder are converted separately, so the full size is never
    // multiplied by 1000 before the division. For 2500 bytes at 1000 per second that is 2 * 1000 +
    // 500 * 1000 / 1000 = 2500 ms, on top of the two fixed allowances.
    const auto total =
        options_.connect_timeout + options_.download_time_base +
        std::chrono::milliseconds(r.size / rate * 1000 + r.size % rate * 1000 / rate);
    request.options.total_timeout = total;
    auto done = http::download_verified(request);
    if (done) return request.destination;
    auto fail = [](UpdateErrorKind kind, std::string text) {
        return std::unexpected(UpdateError{kind, std::move(text)});
    };
    const http::DownloadError& e = done.error();
    using Kind = http::DownloadErrorKind;
    // Verify is kept for content that disagrees with the feed in length or digest; the other
    // failures map to Download.
    switch (e.kind) {
        case Kind::Busy:
            return fail(UpdateErrorKind::Download, "the package is being downloaded already");
        case Kind::Create:
            return fail(UpdateErrorKind::Download, "the package file could not be created");
        case Kind::Status:
            return fail(UpdateErrorKind::Download,
                        "the package download answered " + http::status_text(e.status));
        case Kind::Write:
            return fail(UpdateErrorKind::Download, "the package could not be written");
        case Kind::Transfer:
            // The limit is rounded up to whole seconds, so 1500 ms is shown as 2 s.
            if (e.http.kind == http::ErrorKind::TimedOut)
                return fail(UpdateErrorKind::Download,
                            fmt::format("the package download took longer than {} s: {}",
                                        std::chrono::ceil<std::chrono::seconds>(total).count(),
                                        http_failure(e.http)));
            return fail(UpdateErrorKind::Download,
                        "the package download failed: " + http_failure(e.http));
        case Kind::TooLong:
            return fail(UpdateErrorKind::Verify, "the package is longer than announced");
        case Kind::TooShort:
            return fail(UpdateErrorKind::Verify, "the package is shorter than announced");
        case Kind::Digest:
            return fail(UpdateErrorKind::Verify, "the package's SHA-256 does not match the feed");
        case Kind::Store:
            return fail(UpdateErrorKind::Download, "the package could not be stored");
    }
    // Each case above returns, so this is reached only by a kind that the switch does not list.
    return fail(UpdateErrorKind::Download, "the package download failed");
}

// Stores the record first and starts the updater second, so the record is in place when the
// updater runs. Once stored it is not taken back here if a later step fails; disarm() removes it.
std::expected<void, UpdateError> UpdateManager::arm(const fs::path& package,
                                                    std::string_view sha256, const ArmFlags& flags,
                                                    int pid) const {
    auto arm_error = [](std::string text) {
        return std::unexpected(UpdateError{UpdateErrorKind::Arm, std::move(text)});
    };
    const fs::path dir = installation_.root / "packages";
    // Only the file name of the package is recorded, without its directory.
    nlohmann::json record = {{"package", package.filename().string()},
                             {"sha256", std::string(sha256)},
                             {"silent", flags.silent},
                             {"restart", flags.restart},
                             {"restartArgs", flags.restart_args},
                             {"pid", pid}};
    // The temporary file shares the directory with the final one, so the rename stays on one file
    // system and replaces an older record in one step; a reader never meets a half-written one.
    const fs::path tmp = dir / (std::string(kArmedFile) + ".tmp");
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << record.dump() << "\n";
        // Flushing before the test brings buffered write errors to light, and the end of the block
        // closes the file before it is renamed.
        out.flush();
        if (!out) return arm_error("the arming record could not be written");
    }
    std::error_code ec;
    fs::rename(tmp, dir / kArmedFile, ec);
    if (ec) return arm_error("the arming record could not be stored: " + ec.message());

    const fs::path updater = options_.updater.empty()
                                 ? installation_.root / "current" / std::string(kUpdaterName)
                                 : options_.updater;
    if (::access(updater.c_str(), X_OK) != 0) return arm_error("the updater is missing");
    // The updater detaches itself into its own session; we reap the short-lived parent.
    const std::string root = installation_.root.string(), pid_text = std::to_string(pid);
    // These pointers borrow from updater, root and pid_text, which must outlive the spawn call.
    // The null entry ends the list.
    std::vector<char*> argv = {const_cast<char*>(updater.c_str()),
                               const_cast<char*>("--root"),
                               const_cast<char*>(root.c_str()),
                               const_cast<char*>("--wait-pid"),
                               const_cast<char*>(pid_text.c_str()),
                               const_cast<char*>("--detach"),
                               nullptr};
    pid_t child = 0;
    // posix_spawn returns the error number directly and does not report through errno, so any
    // nonzero result is a failure.
    if (posix_spawn(&child, updater.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return arm_error("the updater could not be started");
    int status = 0;
    // A signal arriving during the wait interrupts waitpid without the child having ended, so the
    // wait is repeated.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal counts as a refusal, as does any nonzero exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return arm_error("the updater refused to start");
    return {};
}

// Removing a record that does not exist is no error, so this may be called when nothing is armed.
// Only the record goes; an updater that is already running is not signalled.
std::expected<void, UpdateError> UpdateManager::disarm() const {
    std::error_code ec;
    fs::remove(installation_.root / "packages" / std::string(kArmedFile), ec);
    if (ec)
        return std::unexpected(UpdateError{
            UpdateErrorKind::Arm, "the arming record could not be removed: " + ec.message()});
    return {};
}

}  // namespace tavro::update
