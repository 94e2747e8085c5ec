#pragma once
// Layout documents of the web UI, one per identity: the docking tree and the state of
// each panel, each with its revision. The store keeps every document touched since
// start; a background thread writes the changed ones to
// <config dir>/<identifier>/layout/<file name of the identity>.json every 400 ms.
// A document is at most kMaxLayoutDocumentBytes as a file, and at most
// kMaxLayoutIdentities identities have documents (files already there count).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "base/guarded.hpp"
#include "base/task.hpp"
#include "desktop/desktop.hpp"

namespace tavro {

// Stored values keep their object keys in ascending byte order; they are never changed
// in place, so a copy of a document shares them.
using LayoutValue = std::shared_ptr<const nlohmann::json>;

template <typename T>
struct Versioned {
    std::uint64_t revision = 0;
    T value;
};

// Panel instance id -> state; replaced, never changed in place, so copying a document
// under the store's lock costs a few reference counts.
using PanelMap = std::map<std::string, LayoutValue>;

struct IdentityLayout {
    Versioned<LayoutValue> tree;
    Versioned<std::shared_ptr<const PanelMap>> panel_state;

    // Revision 0 with a null tree and no panels.
    static IdentityLayout fresh();
};

inline constexpr std::size_t kMaxLayoutDocumentBytes = 1u << 20;
inline constexpr std::size_t kMaxLayoutIdentities = 64;

struct LayoutDocuments {
    std::unordered_map<std::string, IdentityLayout> documents;
    std::unordered_set<std::string> dirty;
    // Layout files found at first use (counted up to the identity cap), and documents
    // created since that had no file.
    std::optional<std::size_t> files_at_start;
    std::size_t created = 0;
};

class LayoutStore {
  public:
    explicit LayoutStore(std::string identifier) : identifier_(std::move(identifier)) {}

    const std::string& identifier() const { return identifier_; }
    Guarded<LayoutDocuments>& documents() { return docs_; }

    // The identity's document, loaded from its file on first use; the lock is held.
    // Refused (with the command's error text) for an identity that can have no file, and
    // for a new one past the identity cap.
    std::expected<IdentityLayout*, std::string> entry_or_load(LayoutDocuments& held,
                                                              const std::string& identity);

    // One period's work: takes the dirty documents under the lock and writes them with
    // the lock released. A failed write stays dirty for the next period (warned once
    // per run of failures); an identity that can have no file is dropped with a warning.
    // Panics with "layout mutex poisoned" when the lock is poisoned.
    void flush();
    // How long the last flush held the store's lock.
    std::chrono::nanoseconds last_lock_hold() const { return last_hold_.load(); }

    // Sleeps 400 ms and flushes, forever.
    [[noreturn]] void flush_loop();

  private:
    std::string identifier_;
    Guarded<LayoutDocuments> docs_;
    std::mutex flushing_;            // one flush at a time, files written in order
    std::set<std::string> failing_;  // identities whose last write failed (flushing_)
    std::atomic<std::chrono::nanoseconds> last_hold_{};
};

// The identity as a file name without ".json": every byte kept except "/", "\\", the
// ASCII controls, invalid UTF-8 and the invisible or direction-changing characters
// (C1 controls, bidi marks and overrides, zero-width and line separators), a leading
// "." or "-", and a "%" that two hex digits follow, each written as "%XX" (upper-case
// hex, byte by byte). Reversible: "%XX" always stands for the byte XX, any other "%"
// for itself. Refused for the empty identity and for one whose file name would pass
// 255 bytes.
std::expected<std::string, std::string> layout_file_name(std::string_view identity);
// <config dir>/<identifier>/layout/<file name>.json; "unknown path" when there is no
// configuration directory.
std::expected<std::filesystem::path, std::string> layout_file_path(std::string_view identifier,
                                                                   std::string_view identity);
// The parsed file, or the fresh document whenever it cannot be read or parsed.
IdentityLayout load_identity_layout(std::string_view identifier, std::string_view identity);

// The layout file's reader and writer.
std::expected<IdentityLayout, std::string> parse_layout_file(std::string_view text);
std::expected<std::string, std::string> write_layout_file(const IdentityLayout& doc);
// Writes bytes to a temporary file beside path, syncs it and renames it over path.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes);

struct LayoutMutation {
    struct Tree {
        desktop::Json value;
        std::uint64_t base_revision = 0;
    };
    struct PanelState {
        std::string instance_id;
        desktop::Json value;
    };
    std::variant<Tree, PanelState> change;
};
std::expected<LayoutMutation, std::string> read_layout_mutation(const desktop::Json& v);

// The commands. Refused with "layout refused: <cause>" for an identity the store cannot
// keep and (layout_set) for a change that makes the document too large.
Task<std::expected<desktop::Json, std::string>> layout_get(std::shared_ptr<LayoutStore> store,
                                                           std::string identity);
Task<std::expected<desktop::Json, std::string>> layout_set(desktop::App app,
                                                           std::shared_ptr<LayoutStore> store,
                                                           std::string identity,
                                                           LayoutMutation mutation);

// The flush thread of the managed store (unnamed, never joined).
std::expected<void, std::string> start_layout_flush(const desktop::App& app);
// The last flush when the event loop has ended.
void flush_layouts_at_exit(const desktop::App& app);

}  // namespace tavro
