#pragma once
// The embedded web UI: a constant table of Brotli-compressed files generated when
// the program is built, and the resolver that answers the web view's page-scheme
// requests from it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavro/context/csp.hpp"

namespace tavro::context {

// One packed file: its path ("/" + path relative to the UI folder) and its
// Brotli-compressed bytes.
struct AssetEntry {
    std::string_view path;
    std::string_view stored;
};

struct PageHashes {
    std::string_view page;
    std::span<const CspHash> hashes;
};

// What the framework asks of the embedded UI.
class AssetProvider {
  public:
    virtual ~AssetProvider() = default;
    // Uncompressed bytes of the entry with exactly this path; nothing when absent
    // or when the stored bytes do not decompress. Decompresses on every call.
    virtual std::optional<std::vector<std::uint8_t>> get(std::string_view path) const = 0;
    // The global hash list followed by the page's own list.
    virtual std::vector<CspHash> hashes_for_page(std::string_view page) const = 0;
    virtual void start() {}
    virtual std::span<const AssetEntry> entries() const = 0;
};

class UiAssetTable final : public AssetProvider {
  public:
    UiAssetTable() = default;
    UiAssetTable(std::span<const AssetEntry> entries, std::span<const CspHash> global_hashes,
                 std::span<const PageHashes> page_hashes);

    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override;
    std::vector<CspHash> hashes_for_page(std::string_view page) const override;
    std::span<const AssetEntry> entries() const override { return entries_; }

    std::span<const CspHash> global_hashes() const { return global_hashes_; }
    std::optional<std::string_view> stored(std::string_view path) const;

  private:
    std::vector<AssetEntry> entries_;  // sorted by path
    std::span<const CspHash> global_hashes_;
    std::vector<PageHashes> page_hashes_;  // sorted by page
};

// The table generated from the UI folder when the program was built.
UiAssetTable embedded_ui_assets();

// Brotli (RFC 7932) decompression into a fresh buffer; nothing on malformed input.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::string_view stored);

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::uint8_t> body;
    // Only HTML responses carry a policy.
    std::optional<std::string> content_security_policy;
    // The requesting window's origin (empty on a 500 answer).
    std::string access_control_allow_origin;

    // The response headers in order: Content-Type, Content-Security-Policy (HTML),
    // Access-Control-Allow-Origin (when set).
    std::vector<std::pair<std::string, std::string>> headers() const;
};

// The requested path of a page-scheme URL: cut at "?"/"#", page origin removed
// (another origin yields ""), one trailing "/" dropped, percent escapes decoded
// (invalid UTF-8 becomes U+FFFD), "" -> "index.html", one leading "/" dropped.
std::string requested_asset_path(std::string_view request_url, std::string_view page_origin);

// Content type from the body's signature, then from the path's extension; an
// ".svg" path takes the extension's type alone.
std::string asset_content_type(std::string_view path, std::span<const std::uint8_t> body);

// Answers one page-scheme request. `page_origin` is scheme + "://" + host of the
// application's pages (for example "tavro://app"); `policy` is the configured
// policy text; `window_origin` goes into Access-Control-Allow-Origin.
AssetResponse resolve_asset(const AssetProvider& assets, std::string_view policy,
                            std::string_view request_url, std::string_view page_origin,
                            std::string_view window_origin);

}  // namespace tavro::context
