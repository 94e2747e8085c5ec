#pragma once
// Release feed, package download and verification, and arming of the updater.
//
// Feed at <base><channel>-linux-x64, a JSON object of at most 64 KiB:
//   {"name", "version", "platform", "package", "size", "sha256", "signature"}
// The package <name>-<version>-linux-x64.tar.zst lies beside the feed. It is used only when it
// is newer than the installation, has exactly "size" bytes and the SHA-256 "sha256" (lower-case
// hex), and "signature" (Base64 of 64 bytes) is a valid Ed25519 signature by the trusted key
// over signed_text(). It downloads to <root>/packages/<package>.part and is renamed to
// <root>/packages/<package> once it passed.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/seam.hpp"
#include "update/startup.hpp"

namespace tavro::update {

inline constexpr std::size_t kMaxFeedBytes = 64 * 1024;
// The largest package a feed may announce.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{512} << 20;
inline constexpr std::string_view kSignaturePrefix = "tavro-update-v1\n";
// Written by arming, read by the updater; the last arming wins.
inline constexpr std::string_view kArmedFile = "update-armed.json";
inline constexpr std::string_view kUpdaterName = "tavro-updater";

using PublicKey = std::array<std::uint8_t, 32>;

enum class UpdateErrorKind { NotInstalled, Feed, Download, Verify, Arm };
struct UpdateError {
    UpdateErrorKind kind;
    std::string detail;  // the display text
    std::string text() const { return detail; }
};

struct Release {
    std::string name;
    SemVer version;
    std::string platform;
    std::string package;  // file name
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
    std::vector<std::uint8_t> signature;
};

// The feed's JSON read into a release; refuses missing or mistyped members, a platform other
// than linux-x64, a package name other than <name>-<version>-linux-x64.tar.zst, a size above
// kMaxPackageBytes, a digest that is not 64 lower-case hex digits and a signature that is not
// 64 bytes.
std::expected<Release, std::string> parse_feed(std::string_view body);
// "tavro-update-v1\n{name}\n{version}\n{platform}\n{size}\n{sha256}\n"
std::string signed_text(const Release& release);
bool signature_valid(const Release& release, const PublicKey& key);
// 64 hex digits; nullopt otherwise.
std::optional<PublicKey> parse_public_key(std::string_view hex);

struct ArmFlags {
    bool silent = true;
    bool restart = false;
    std::vector<std::string> restart_args;
};

struct ManagerOptions {
    PublicKey public_key{};
    std::string ca_file;  // empty: the system trust store
    std::chrono::seconds stall_timeout{30};
    std::chrono::milliseconds connect_timeout{10'000};
    // A download may take download_time_base plus its size at min_download_rate in all.
    std::chrono::milliseconds download_time_base{60'000};
    std::uint64_t min_download_rate = 16 * 1024;  // bytes per second
    // The running executable; its installation is the one updated.
    std::filesystem::path executable = "/proc/self/exe";
    // The updater to start; empty: <root>/current/tavro-updater.
    std::filesystem::path updater;
};

struct FeedTestAccess;
// Set by tests only (FeedTestAccess): a CA file in place of the system trust store, and a
// base URL in place of the build's; empty: the build's own.
extern Seam<std::optional<std::string>, FeedTestAccess> ca_file_seam;
extern Seam<std::optional<std::string>, FeedTestAccess> base_url_seam;

// The options of this build: its trusted key (and a test's trust store).
ManagerOptions default_options();
// The update base URL of this build (https, ends in "/"), or a test's.
std::string update_base_url();
// <base><channel>-linux-x64, the channel inserted as it stands.
std::string update_feed_url(std::string_view channel);

class UpdateManager {
  public:
    // Fails with NotInstalled for a copy outside an installation.
    static std::expected<UpdateManager, UpdateError> create(std::string feed_url,
                                                            ManagerOptions options);

    const Installation& installation() const { return installation_; }
    const SemVer& current_version() const { return installation_.version; }
    const std::string& feed_url() const { return feed_url_; }

    // A verified newer release, or nullopt when the feed's release is not newer (or not newer
    // than a release that failed to apply here).
    std::expected<std::optional<Release>, UpdateError> check() const;
    // Downloads and verifies the package within the download time-out; answers its final path.
    // Unfinished downloads of earlier runs are removed first.
    std::expected<std::filesystem::path, UpdateError> download(const Release& release) const;
    // Writes the arming record and starts one detached updater that waits for pid to end.
    // package is a downloaded package of this installation, sha256 its digest.
    std::expected<void, UpdateError> arm(const std::filesystem::path& package,
                                         std::string_view sha256, const ArmFlags& flags,
                                         int pid) const;
    // Takes the arming back: the waiting updater then finds nothing to apply.
    std::expected<void, UpdateError> disarm() const;

  private:
    UpdateManager(std::string feed_url, ManagerOptions options, Installation installation)
        : feed_url_(std::move(feed_url)),
          options_(std::move(options)),
          installation_(std::move(installation)) {}
    std::string package_url(const Release& release) const;

    std::string feed_url_;
    ManagerOptions options_;
    Installation installation_;
};

}  // namespace tavro::update
