// The layout store, its files and the two layout commands.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/try.hpp"
#include "desktop/paths.hpp"

#include "tavro/blocking.hpp"
#include "tavro/layout.hpp"

namespace tavro {

namespace {

// Keeps the page's layout documents in memory and writes them to disk in the background. A command
// runs as a blocking job that takes the store's lock and gets the document through entry_or_load,
// which reads the file the first time an identity is touched; a change is then swapped in whole
// and its identity marked dirty. flush takes the dirty set, copies those documents under the same
// lock, and writes them with the lock released. Stored values and panel maps are shared and
// immutable, so such a copy stays consistent while commands replace the original. The store must
// be managed state before start_layout_flush, and flush_layouts_at_exit is for after the event
// loop.
constexpr std::string_view kLayoutLog = "tavro_desktop_lib::layout";
constexpr auto kFlushPeriod = std::chrono::milliseconds(400);
constexpr std::string_view kPoisoned = "layout mutex poisoned";
// Stored values nest as deep as the page's arguments may, plus the file's own levels.
constexpr std::size_t kFileDepth = json::kMaxDepth + 4;

using desktop::Json;
using Sorted = nlohmann::json;

// Copying into nlohmann::json is what sorts the object keys, as its objects are ordered maps. The
// pointer to const then lets many documents share one value.
LayoutValue share(const Json& v) {
    return std::make_shared<const Sorted>(v);
}

std::string errno_text(int err) {
    return std::strerror(err);
}

// An identity as log lines and errors show it: at most 200 characters.
std::string shown(std::string_view identity) {
    constexpr std::size_t kShown = 200;
    std::size_t at = 0;
    // Steps by whole code points, so the cut cannot split a multi-byte character. Text of exactly
    // 200 characters comes back unchanged; the ellipsis is added when something was left out.
    for (std::size_t chars = 0; at < identity.size() && chars < kShown; ++chars)
        (void)next_code_point(identity, at);
    if (at >= identity.size()) return std::string(identity);
    return fmt::format("{}…", identity.substr(0, at));
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters that do not show, or that turn the text around them: C1 controls, the soft
// hyphen, Arabic letter mark, Mongolian vowel separator, zero-width and direction marks,
// line and paragraph separators, embeddings and overrides, word joiner and invisible
// operators, isolates, the byte order mark, interlinear annotation marks, tags.
bool hidden_code_point(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || cp == 0x061C || cp == 0x180E ||
           (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
           (cp >= 0xE0000 && cp <= 0xE007F);
}

// Bytes are taken as unsigned so that those above 0x7F give two digits: U+200B, stored as E2 80
// 8B, becomes "%E2%80%8B".
void escape_bytes(std::string& out, std::string_view bytes) {
    for (unsigned char b : bytes) out += fmt::format("%{:02X}", b);
}

// Starts the error text of a refused command; entry_or_load and too_large put the cause after it.
constexpr std::string_view kRefused = "layout refused: ";

// ---- reading the file ----

std::expected<std::uint64_t, std::string> revision_of(const Sorted& v) {
    // Accepts a number held as an unsigned integer and converts nothing: -1, 1.0 and "1" are all
    // refused.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    return std::unexpected(json::invalid_type(Json(v), "u64"));
}

// Null means the key is absent. A key that is present with a JSON null gives a pointer to that
// null, so the two cases stay apart.
const Sorted* member(const Sorted& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A part as {"revision", "value"} in any order (other keys skipped) or [revision, value].
struct RawPart {
    std::uint64_t revision;
    // Points into the parsed value and is good only while that lives; parse_layout_file moves the
    // content out through it.
    const Sorted* value;
};
std::expected<RawPart, std::string> read_part(const Sorted& v, std::string_view name) {
    // Both forms end in the same two pointers, so one revision check serves both. `name` appears
    // in error texts only.
    const Sorted* rev = nullptr;
    const Sorted* val = nullptr;
    if (v.is_object()) {
        rev = member(v, "revision");
        val = member(v, "value");
        if (!rev) return std::unexpected(json::missing_field("revision"));
        if (!val) return std::unexpected(json::missing_field("value"));
    } else if (v.is_array()) {
        if (v.size() != 2)
            return std::unexpected(fmt::format(
                "invalid length {}, expected struct {} with 2 elements", v.size(), name));
        rev = &v[0];
        val = &v[1];
    } else {
        return std::unexpected(json::invalid_type(Json(v), fmt::format("struct {}", name)));
    }
    TAVRO_TRY(auto r, revision_of(*rev));
    return RawPart{r, val};
}

}  // namespace

// Both pointers are set even though the document is empty: write_layout_file and layout_get
// dereference the panel map without a null check.
IdentityLayout IdentityLayout::fresh() {
    IdentityLayout d;
    d.tree.value = std::make_shared<const Sorted>(nullptr);
    d.panel_state.value = std::make_shared<const PanelMap>();
    return d;
}

// Checks the text and its depth, then the outer shape, repeated keys and each part, and the first
// problem gives the error text. Nothing is moved out of the parsed value until every check has
// passed.
std::expected<IdentityLayout, std::string> parse_layout_file(std::string_view text) {
    // Two levels: the document and its two parts refuse a repeated key; the panel map
    // (one level further down) keeps the last value.
    auto parsed = json::parse_bounded_noting_nested_repeats_sorted(text, 2, kFileDepth);
    if (!parsed) return std::unexpected(parsed.error().message);
    const Sorted& top = parsed->value;
    const Sorted* tree = nullptr;
    const Sorted* panels = nullptr;
    if (top.is_object()) {
        tree = member(top, "tree");
        panels = member(top, "panel_state");
        if (!tree) return std::unexpected(json::missing_field("tree"));
        if (!panels) return std::unexpected(json::missing_field("panel_state"));
    } else if (top.is_array()) {
        if (top.size() != 2)
            return std::unexpected(fmt::format(
                "invalid length {}, expected struct IdentityLayout with 2 elements", top.size()));
        tree = &top[0];
        panels = &top[1];
    } else {
        return std::unexpected(json::invalid_type(Json(top), "struct IdentityLayout"));
    }
    // Only repeats in the document or in one of its parts count.
    for (const auto& rep : parsed->repeated_keys) {
        bool in_part = rep.path.empty();
        // A path of one step names the member that holds the repeated key. A second "revision"
        // inside "tree" has the path ["tree"], or ["0"] in the array form, and is refused; a
        // repeat inside an unknown top-level member is let through.
        if (rep.path.size() == 1) {
            const auto& at = rep.path[0];
            in_part =
                top.is_object() ? (at == "tree" || at == "panel_state") : (at == "0" || at == "1");
        }
        if (in_part) return std::unexpected(fmt::format("duplicate field `{}`", rep.key));
    }
    TAVRO_TRY(auto t, read_part(*tree, "Versioned"));
    TAVRO_TRY(auto p, read_part(*panels, "Versioned"));
    // The tree may be any JSON value, but the panels must be an object; even null is refused here.
    if (!p.value->is_object()) return std::unexpected(json::invalid_type(Json(*p.value), "a map"));
    // The parsed value is ours: its parts move into the document.
    Sorted& tree_value = *const_cast<Sorted*>(t.value);
    // `parsed` itself is not const, only the references taken from it, so casting const away is
    // well defined.
    Sorted& panel_values = *const_cast<Sorted*>(p.value);
    IdentityLayout doc;
    doc.tree.revision = t.revision;
    doc.tree.value = std::make_shared<const Sorted>(std::move(tree_value));
    doc.panel_state.revision = p.revision;
    auto map = std::make_shared<PanelMap>();
    // nlohmann::json walks its keys in ascending order, which is also the order of PanelMap, so
    // the end is the right hint for each insertion.
    for (auto& [id, v] : panel_values.items())
        map->emplace_hint(map->end(), id, std::make_shared<const Sorted>(std::move(v)));
    doc.panel_state.value = std::move(map);
    return doc;
}

// Joins the text by hand, so the shared values need not be copied into one big JSON object first.
// Tree revision 3 with a null tree and no panels at revision 0 gives
// {"tree":{"revision":3,"value":null},"panel_state":{"revision":0,"value":{}}}. The result is also
// what the size limit is measured on.
std::expected<std::string, std::string> write_layout_file(const IdentityLayout& doc) {
    try {
        std::string out = R"({"tree":{"revision":)";
        out += std::to_string(doc.tree.revision);
        out += R"(,"value":)";
        out += doc.tree.value ? doc.tree.value->dump() : "null";
        out += R"(},"panel_state":{"revision":)";
        out += std::to_string(doc.panel_state.revision);
        out += R"(,"value":{)";
        bool first = true;
        for (const auto& [id, v] : *doc.panel_state.value) {
            if (!first) out += ',';
            first = false;
            // Dumping the id as a JSON string adds the quotes and escapes characters that would
            // break the key.
            out += Sorted(id).dump();
            out += ':';
            out += v ? v->dump() : "null";
        }
        out += "}}}";
        return out;
    } catch (const Sorted::exception& e) {
        // dump throws on a string that is not valid UTF-8. As an error value it makes flush warn
        // and retry, and makes fits answer false.
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<std::string, std::string> layout_file_name(std::string_view identity) {
    if (identity.empty()) return std::unexpected(std::string("an empty identity has no file"));
    std::string out;
    for (std::size_t i = 0; i < identity.size();) {
        const unsigned char c = static_cast<unsigned char>(identity[i]);
        if (c < 0x80) {
            // A "%" is escaped only where it could be read back as an escape: "a%41" becomes
            // "a%2541", while "100%" stays as it is. The leading dot matters twice: "." and ".."
            // must not name folders, and count_layout_files skips names that begin with a dot.
            const bool escape = c < 0x20 || c == 0x7F || c == '/' || c == '\\' ||
                                (i == 0 && (c == '.' || c == '-')) ||
                                (c == '%' && i + 2 < identity.size() && is_hex(identity[i + 1]) &&
                                 is_hex(identity[i + 2]));
            if (escape) {
                escape_bytes(out, identity.substr(i, 1));
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        std::size_t next = i;
        const char32_t cp = next_code_point(identity, next);
        const std::string_view bytes = identity.substr(i, next - i);
        // The decoder gives U+FFFD for broken bytes, but the identity may also hold a real U+FFFD.
        // Comparing the bytes tells them apart, so the real one is kept and broken bytes are
        // escaped.
        const bool invalid = cp == 0xFFFD && bytes != "\xEF\xBF\xBD";
        if (invalid || hidden_code_point(cp)) {
            escape_bytes(out, bytes);
        } else {
            out += bytes;
        }
        i = next;
    }
    // NAME_MAX with ".json" after it.
    if (out.size() > 250)
        return std::unexpected(
            fmt::format("the identity is too long for a file name ({} bytes encoded, at most 250)",
                        out.size()));
    return out;
}

std::expected<std::filesystem::path, std::string> layout_file_path(std::string_view identifier,
                                                                   std::string_view identity) {
    // The name is checked before the configuration folder, so an unusable identity reports its own
    // cause even when there is no folder.
    TAVRO_TRY(auto name, layout_file_name(identity));
    auto config = desktop::config_dir();
    if (!config) return std::unexpected(std::string("unknown path"));
    return *config / std::string(identifier) / "layout" / (name + ".json");
}

namespace {

// The file's document; nothing when there is no file. A file that cannot be read or
// parsed, or that is larger than any document may be, gives the fresh document.
std::optional<IdentityLayout> read_layout_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only ENOENT counts as having no document, and entry_or_load then charges a new one
        // against the identity cap. A file that is there but cannot be opened does not take a new
        // place.
        if (errno == ENOENT) return std::nullopt;
        return IdentityLayout::fresh();
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // The error test comes first because -1 cast to size_t would be a huge number. The size is
        // tested before appending: a file of exactly 1048576 bytes is read, and one byte more
        // gives the fresh document.
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxLayoutDocumentBytes) {
            ::close(fd);
            return IdentityLayout::fresh();
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto doc = parse_layout_file(text);
    return doc ? std::move(*doc) : IdentityLayout::fresh();
}

// The layout files in the folder, counted up to the cap.
std::size_t count_layout_files(const std::filesystem::path& folder) {
    // With an error code instead of exceptions, a missing folder counts as 0 and an error on the
    // way keeps the count so far.
    std::error_code ec;
    std::size_t found = 0;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // More than five characters means there is a name before ".json". Names with a leading dot
        // are left out; layout_file_name escapes that dot, so no layout file is missed.
        if (name.size() > 5 && name.ends_with(".json") && !name.starts_with(".")) ++found;
        if (found >= kMaxLayoutIdentities) break;
    }
    return found;
}

}  // namespace

// Reads straight from disk, past the store and its identity cap. The caller cannot tell a missing
// file from a broken one.
IdentityLayout load_identity_layout(std::string_view identifier, std::string_view identity) {
    auto path = layout_file_path(identifier, identity);
    if (!path) return IdentityLayout::fresh();
    auto doc = read_layout_file(*path);
    return doc ? std::move(*doc) : IdentityLayout::fresh();
}

// The content is synced before the rename, so after a crash the path holds either the old file or
// the whole new one. A failure before or at the rename removes the temporary file and leaves the
// old one in place.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes) {
    std::error_code ec;
    std::filesystem::path dir = path.parent_path();
    // 0777 before the umask, as mkdir -p would.
    std::filesystem::path built;
    for (const auto& part : dir) {
        built /= part;
        // Each prefix of the path is tried in turn, from "/" on for an absolute one, so EEXIST is
        // the usual answer and not an error.
        if (::mkdir(built.c_str(), 0777) != 0 && errno != EEXIST) {
            return std::unexpected(
                fmt::format("could not create {}: {}", built.string(), errno_text(errno)));
        }
    }
    std::filesystem::path tmp =
        dir / fmt::format(".{}.{:016x}.tmp", path.filename().string(), random_u64());
    // O_EXCL makes the open fail if the name is taken, even by a symbolic link, so no existing
    // file is written through.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected(
            fmt::format("could not create {}: {}", tmp.string(), errno_text(errno)));
    auto fail = [&](std::string_view what) {
        // Saved first, because close and unlink may overwrite errno.
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(
            fmt::format("could not {} {}: {}", what, tmp.string(), errno_text(err)));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than offered; `done` keeps the place and the loop sends the
        // rest.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("write");
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("sync");
    // close can still report a write error. `fail` is not used here because it would close the
    // descriptor a second time.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(
            fmt::format("could not write {}: {}", tmp.string(), errno_text(err)));
    }
    // rename is atomic only within one file system, which is why the temporary file lies in the
    // target's own folder.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(
            fmt::format("could not replace {}: {}", path.string(), errno_text(err)));
    }
    // The rename itself reaches the disk with the directory.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failing to open or sync the folder is not reported: the new file is already in place by now.
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    (void)ec;
    return {};
}

std::expected<IdentityLayout*, std::string> LayoutStore::entry_or_load(
    LayoutDocuments& held, const std::string& identity) {
    auto it = held.documents.find(identity);
    if (it != held.documents.end()) return &it->second;
    auto name = layout_file_name(identity);
    if (!name) return std::unexpected(fmt::format("{}{}", kRefused, name.error()));
    auto config = desktop::config_dir();
    std::optional<IdentityLayout> doc;
    // Without a configuration folder, documents live in memory only and the count of files stays
    // at 0.
    if (config) {
        const auto folder = *config / identifier_ / "layout";
        // Counted once, before the first new document can be written. A later count would include
        // files of documents already in `created` and charge them twice.
        if (!held.files_at_start) held.files_at_start = count_layout_files(folder);
        doc = read_layout_file(folder / (*name + ".json"));
    }
    // With 60 files at the start and 4 documents created since, the sum reaches 64 and the next
    // new identity is refused, while one that has a file still loads. Reading a layout is enough
    // to take a place, even if nothing is ever saved for it.
    if (!doc) {
        // A new document: it will have a file of its own.
        if (held.files_at_start.value_or(0) + held.created >= kMaxLayoutIdentities)
            return std::unexpected(fmt::format("{}at most {} identities have layouts", kRefused,
                                               kMaxLayoutIdentities));
        ++held.created;
        doc = IdentityLayout::fresh();
    }
    // Inserting other identities does not move the elements of an unordered_map, but the pointer
    // may be used only while the caller holds the lock.
    return &held.documents.emplace(identity, std::move(*doc)).first->second;
}

void LayoutStore::flush() {
    // Held for the whole flush and taken before the store's lock; keep that order. The flush at
    // exit therefore waits for one that the thread is still running.
    std::lock_guard order(flushing_);
    std::vector<std::pair<std::string, IdentityLayout>> copies;
    {
        auto started = std::chrono::steady_clock::now();
        auto held = docs_.lock();
        if (held.poisoned()) panic(kPoisoned);
        // The set is emptied under the lock that the copies are made under. A change that arrives
        // during the writing marks its identity again and goes out in the next period.
        std::unordered_set<std::string> dirty = std::exchange(held->dirty, {});
        copies.reserve(dirty.size());
        for (const auto& id : dirty) {
            auto it = held->documents.find(id);
            if (it != held->documents.end()) copies.emplace_back(id, it->second);
        }
        last_hold_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - started));
    }
    std::vector<std::string> retry;
    for (const auto& [identity, doc] : copies) {
        auto path = layout_file_path(identifier_, identity);
        if (!path) {
            // No file can ever be written for it: warn each time, keep nothing dirty.
            TAVRO_WARN(kLayoutLog, "layout: flush failed for {}: {}", shown(identity),
                       path.error());
            continue;
        }
        auto text = write_layout_file(doc);
        std::expected<void, std::string> written =
            text ? replace_file(*path, *text) : std::unexpected(text.error());
        if (written) {
            failing_.erase(identity);
            continue;
        }
        // insert reports true only for an identity not yet in the set, so a run of failures is
        // warned of once; a successful write removes it and the next failure is logged again.
        if (failing_.insert(identity).second)
            TAVRO_WARN(kLayoutLog, "layout: flush failed for {}: {}", shown(identity),
                       written.error());
        retry.push_back(identity);
    }
    if (retry.empty()) return;
    auto held = docs_.lock();
    if (held.poisoned()) panic(kPoisoned);
    // Only the identity is put back, not the copy, so the retry writes the document as it stands
    // then and cannot bring back old content.
    for (auto& id : retry) held->dirty.insert(std::move(id));
}

void LayoutStore::flush_loop() {
    // Each period starts when the previous flush has ended, so a slow disk delays the next round
    // and rounds do not pile up.
    for (;;) {
        // sleep_until keeps the monotonic deadline across interruptions.
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + kFlushPeriod);
        flush();
    }
}

std::expected<void, std::string> start_layout_flush(const desktop::App& app) {
    auto store = app.state<LayoutStore>();
    // A missing store is a mistake in the start order and panics here, whereas
    // flush_layouts_at_exit returns quietly, as the program may end before setup.
    if (!store) panic("state() called before manage() for LayoutStore");
    TAVRO_TRY(auto thread, spawn_thread("", [store] { store->flush_loop(); }));
    thread.detach();
    return {};
}

void flush_layouts_at_exit(const desktop::App& app) {
    auto store = app.state<LayoutStore>();
    if (!store) return;
    try {
        // A single attempt: a document whose write fails now stays unsaved. A poisoned lock panics
        // inside flush, and catching it lets the exit go on.
        store->flush();
    } catch (const PanicUnwind&) {
        // reported by the hook
    }
}

// ---- commands ----

std::expected<LayoutMutation, std::string> read_layout_mutation(const Json& v) {
    // Takes {"kind":"tree","value":v,"baseRevision":3} or the same as ["tree",v,3]. Fields are
    // looked up first, then the array length and then the field types are checked, which decides
    // the error reported for input with several problems.
    const Json* kind = nullptr;
    if (v.is_object()) {
        kind = json::find(v, "kind");
        if (!kind) return std::unexpected(json::missing_field("kind"));
    } else if (v.is_array()) {
        if (v.empty()) return std::unexpected(std::string("invalid length 0, expected variant"));
        kind = &v[0];
    } else {
        return std::unexpected(json::invalid_type(v, "internally tagged enum LayoutMutation"));
    }
    TAVRO_TRY(auto name, json::as_string(*kind));
    // Fields by key in the object form, by position after the kind in the array form.
    auto field = [&](std::string_view key,
                     std::size_t at) -> std::expected<const Json*, std::string> {
        if (v.is_object()) {
            const Json* f = json::find(v, key);
            if (!f) return std::unexpected(json::missing_field(key));
            return f;
        }
        if (at >= v.size())
            return std::unexpected(fmt::format("invalid length {}, expected 3 elements", v.size()));
        return &v[at];
    };
    auto length_ok = [&]() -> std::expected<void, std::string> {
        // `field` already refuses an array that is too short; this also refuses one with a fourth
        // element.
        if (v.is_array() && v.size() != 3)
            return std::unexpected(fmt::format("invalid length {}, expected 3 elements", v.size()));
        return {};
    };
    if (name == "tree") {
        TAVRO_TRY(auto value, field("value", 1));
        TAVRO_TRY(auto base, field("baseRevision", 2));
        TAVRO_TRY_VOID(length_ok());
        TAVRO_TRY(auto rev, json::as_u64(*base));
        return LayoutMutation{LayoutMutation::Tree{*value, rev}};
    }
    // The value sits at position 2 here and not at 1 as for a tree, because the panel's id comes
    // before it.
    if (name == "panelState") {
        TAVRO_TRY(auto id, field("instanceId", 1));
        TAVRO_TRY(auto value, field("value", 2));
        TAVRO_TRY_VOID(length_ok());
        TAVRO_TRY(auto text, json::as_string(*id));
        return LayoutMutation{LayoutMutation::PanelState{text, *value}};
    }
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected `tree` or `panelState`", name));
}

namespace {

Json versioned_json(std::uint64_t revision, Json value) {
    Json out = Json::object();
    out["revision"] = revision;
    out["value"] = std::move(value);
    return out;
}

Json panels_json(const PanelMap& panels) {
    Json out = Json::object();
    for (const auto& [id, v] : panels) out[id] = v ? Json(*v) : Json(nullptr);
    return out;
}

// A blocking job's outcome when the store's lock was poisoned.
struct Poisoned {};
// A command the store refused, with its error text.
struct Refused {
    std::string text;
};

// Used by both size checks of layout_set: the new value alone, then the whole document with the
// change in it.
std::string too_large() {
    return fmt::format("{}the document would be larger than {} bytes", kRefused,
                       kMaxLayoutDocumentBytes);
}

// The document's size as its file.
bool fits(const IdentityLayout& doc) {
    // Serialises the whole document, and layout_set calls it with the store's lock held, so this
    // cost falls on each change. A document that cannot be serialised counts as not fitting.
    auto text = write_layout_file(doc);
    return text && text->size() <= kMaxLayoutDocumentBytes;
}

}  // namespace

Task<std::expected<Json, std::string>> layout_get(std::shared_ptr<LayoutStore> store,
                                                  std::string identity) {
    using Got = std::variant<IdentityLayout, Poisoned, Refused>;
    // Waiting for the lock and reading the file may block, so both happen on the pool. A poisoned
    // lock comes back as a value and the panic is raised in the command's own task.
    auto job = on_blocking_pool<Got>([store, identity]() -> Got {
        auto held = store->documents().lock();
        if (held.poisoned()) return Poisoned{};
        auto doc = store->entry_or_load(*held, identity);
        if (!doc) return Refused{std::move(doc.error())};
        // Returned as a copy because the pointer is not valid past the lock. The conversion to
        // JSON, which copies all the values, then runs without holding up other commands.
        return **doc;
    });
    auto got = co_await finished(job);
    if (!got) panic(fmt::format("layout task failed: {}", got.error()));
    if (std::holds_alternative<Poisoned>(*got)) panic(kPoisoned);
    if (auto* refused = std::get_if<Refused>(&*got)) co_return std::unexpected(refused->text);
    const auto& doc = std::get<IdentityLayout>(*got);
    Json out = Json::object();
    out["tree"] =
        versioned_json(doc.tree.revision, doc.tree.value ? Json(*doc.tree.value) : Json());
    out["panelState"] =
        versioned_json(doc.panel_state.revision, panels_json(*doc.panel_state.value));
    co_return out;
}

Task<std::expected<Json, std::string>> layout_set(desktop::App app,
                                                  std::shared_ptr<LayoutStore> store,
                                                  std::string identity, LayoutMutation mutation) {
    struct Accepted {
        std::uint64_t revision;
    };
    struct Conflict {
        std::uint64_t revision;
        // The current tree travels back with its revision, so the page can apply its change to it
        // and try again.
        LayoutValue value;
    };
    using Outcome = std::variant<Accepted, Conflict, Poisoned, Refused>;
    // Stored values are made off the lock; one that alone passes the cap goes no further.
    LayoutValue value = std::visit([](const auto& m) { return share(m.value); }, mutation.change);
    if (value->dump().size() > kMaxLayoutDocumentBytes) co_return std::unexpected(too_large());
    // The job owns copies: it may outlive this frame when the runtime shuts down.
    const auto* as_tree = std::get_if<LayoutMutation::Tree>(&mutation.change);
    const bool is_tree = as_tree != nullptr;
    // The 0 here and the empty instance below only fill the captures; the branch for the other
    // kind of change does not read them.
    const std::uint64_t base = is_tree ? as_tree->base_revision : 0;
    const std::string instance =
        is_tree ? std::string() : std::get<LayoutMutation::PanelState>(mutation.change).instance_id;
    auto job =
        on_blocking_pool<Outcome>([store, identity, is_tree, base, instance, value]() -> Outcome {
            auto held = store->documents().lock();
            if (held.poisoned()) return Poisoned{};
            auto entry = store->entry_or_load(*held, identity);
            if (!entry) return Refused{std::move(entry.error())};
            IdentityLayout& doc = **entry;
            // The change is made on a copy (its values are shared) and kept when it fits.
            IdentityLayout changed = doc;
            std::uint64_t revision = 0;
            if (is_tree) {
                // With the tree at revision 5, a change based on 5 is stored as 6, and a second
                // one based on 5 gets a conflict with revision 6 and the stored tree. Panel states
                // carry no base revision, so there the last writer wins.
                if (doc.tree.revision != base) return Conflict{doc.tree.revision, doc.tree.value};
                changed.tree.value = value;
                revision = ++changed.tree.revision;
            } else {
                // The stored map may be shared with copies held by a flush or a reader, so the
                // change goes into a new map. Only the pointers are copied, not the states.
                auto panels = std::make_shared<PanelMap>(*doc.panel_state.value);
                // A null state removes the panel. The revision rises even if the panel was not
                // there.
                if (value->is_null()) {
                    panels->erase(instance);
                } else {
                    (*panels)[instance] = value;
                }
                changed.panel_state.value = std::move(panels);
                revision = ++changed.panel_state.revision;
            }
            // Tested before anything is stored, so a refusal leaves the document, its revision and
            // the dirty set as they were.
            if (!fits(changed)) return Refused{too_large()};
            doc = std::move(changed);
            // Marked under the same lock as the swap, so a flush cannot run between the two and
            // miss the change.
            held->dirty.insert(identity);
            return Accepted{revision};
        });
    auto outcome = co_await finished(job);
    if (!outcome) panic(fmt::format("layout task failed: {}", outcome.error()));
    if (std::holds_alternative<Poisoned>(*outcome)) panic(kPoisoned);
    if (auto* refused = std::get_if<Refused>(&*outcome)) co_return std::unexpected(refused->text);
    Json reply = Json::object();
    // A conflict is a normal reply with its own status, not an error, and no event is sent for it.
    if (const auto* c = std::get_if<Conflict>(&*outcome)) {
        reply["status"] = "conflict";
        reply["tree"] = versioned_json(c->revision, c->value ? Json(*c->value) : Json());
        co_return reply;
    }
    const std::uint64_t revision = std::get<Accepted>(*outcome).revision;
    Json event = Json::object();
    event["identity"] = identity;
    if (const auto* panel = std::get_if<LayoutMutation::PanelState>(&mutation.change)) {
        event["domain"] = "panelState";
        event["instanceId"] = panel->instance_id;
    } else {
        event["domain"] = "tree";
    }
    // Events go out after the lock is released, so those of two quick changes may arrive in either
    // order; the revision tells which is newer. The new value is not included, and a failed emit
    // does not undo the change.
    event["revision"] = revision;
    (void)app.emit("layout:changed", event);
    reply["status"] = "ok";
    reply["revision"] = revision;
    co_return reply;
}

}  // namespace tavro
