// Core plug-ins over data rather than windows: "path" (path text and the
// user's directories), "image" (decoded RGBA images held as resources of the
// calling web view) and "resources" (closing such resources).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/try.hpp"
#include "core.hpp"
#include "desktop/command_table.hpp"
#include "desktop/paths.hpp"

namespace tavro::desktop {

namespace {

namespace fs = std::filesystem;

// ---- path ----

// Lexical normalisation: "." and empty segments dropped, ".." folded; "" becomes
// "."; a trailing "/" stays only when the text ended with one.
std::string normalize(std::string_view path) {
    if (path.empty()) return ".";
    // lexically_normal works on the text alone and never looks at the disk, so symbolic links are
    // not followed and the path need not exist.
    std::string out = fs::path(path).lexically_normal().string();
    // Folding can leave a slash the caller did not write: "a/b/.." becomes "a/" and is cut to "a"
    // here, while "a/b/" keeps its own. The size test keeps the root "/" whole.
    if (out.size() > 1 && out.back() == '/' && path.back() != '/') out.pop_back();
    if (out.empty()) return ".";
    return out;
}

// Joins like the page's own path helpers: every piece is appended with one "/".
std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        // Empty pieces are skipped so that they add no slash; a leading empty piece would
        // otherwise turn a relative result into an absolute one.
        if (p.empty()) continue;
        // A piece that starts with "/" does not start over, unlike in the "resolve" command: "a"
        // and "/b" give "a//b", which normalize folds to "a/b". No pieces at all give ".".
        if (!out.empty() && out.back() != '/') out += '/';
        out += p;
    }
    return normalize(out);
}

// Cuts every slash at the end but never the last remaining character, so "/a//" becomes "/a" and
// "//" becomes "/". Empty text stays empty.
std::string strip_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

// Reads a directory from the environment variable `var`, else takes `home_fallback` below HOME.
// Values that do not start with "/" count as unset, for HOME too, so a returned path is always
// absolute. A null `home_fallback` means there is no second choice, as for HOME itself.
std::optional<fs::path> env_dir(const char* var, const char* home_fallback) {
    if (const char* v = std::getenv(var); v && v[0] == '/') return fs::path(v);
    if (!home_fallback) return std::nullopt;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return std::nullopt;
    return fs::path(home) / home_fallback;
}

// Asks the backend for one of the user's directories; a directory it does not know stays an empty
// optional, which "resolve_directory" turns into its error.
std::optional<fs::path> special_dir(AppCore& core, UserDir d) {
    auto dir = core.backend->files().user_dir(d);
    if (!dir) return std::nullopt;
    return fs::path(*dir);
}

// The link /proc/self/exe names the running program's file, so the result does not depend on the
// working directory or on how the program was started.
std::optional<fs::path> executable_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
}

// The directories a page can name, by number.
struct BaseDirectory {
    // Used in error text only; pages choose a directory by its position in the list, not by this
    // name.
    const char* name;
    // Runs at each request, so the environment and the application's identifier are read at that
    // moment. An empty result means the directory is unknown.
    std::function<std::optional<fs::path>(AppCore&)> resolve;
};

// The position in this list is the number a page sends, counted from 1: "audio" is 1, "cache" is 2
// and "template", the last, is 23. Inserting, removing or reordering entries changes what existing
// numbers mean, so new ones belong at the end. The list is built once and not changed later, which
// lets read_directory hand out pointers into it.
const std::vector<BaseDirectory>& base_directories() {
    static const std::vector<BaseDirectory> dirs = [] {
        auto app = [](std::function<std::optional<fs::path>()> base, const char* sub = nullptr) {
            return [base, sub](AppCore& core) -> std::optional<fs::path> {
                auto b = base();
                const Context& c = core.context;
                // Without an identifier the path would be the shared base directory itself, so the
                // directory counts as unknown instead.
                if (!b || c.identifier.empty()) return std::nullopt;
                fs::path p = *b / c.identifier;
                if (sub) p /= sub;
                return p;
            };
        };
        // Wraps a function that needs no AppCore so that it fits the signature of `resolve`.
        auto plain = [](std::function<std::optional<fs::path>()> f) {
            return [f](AppCore&) { return f(); };
        };
        auto user = [](UserDir d) { return [d](AppCore& core) { return special_dir(core, d); }; };
        // Base for both "cache" and "app cache": with HOME=/home/u and no XDG_CACHE_HOME it is
        // /home/u/.cache, and the second adds the identifier below that.
        auto cache = [] { return env_dir("XDG_CACHE_HOME", ".cache"); };
        auto config = [] { return config_dir(); };
        auto data = [] { return data_dir(); };
        return std::vector<BaseDirectory>{
            {"audio", user(UserDir::Music)},
            {"cache", plain(cache)},
            {"config", plain(config)},
            {"data", plain(data)},
            {"local data", plain(data)},
            {"document", user(UserDir::Documents)},
            {"download", user(UserDir::Download)},
            {"picture", user(UserDir::Pictures)},
            {"public", user(UserDir::PublicShare)},
            {"video", user(UserDir::Videos)},
            {"resource", plain(executable_dir)},
            {"temp",
             [](AppCore& core) {
                 return std::optional<fs::path>(core.backend->files().temp_dir());
             }},
            {"app config", app(config)},
            {"app data", app(data)},
            {"app local data", app(data)},
            {"app cache", app(cache)},
            // The application's log lies directly in its data directory.
            {"app log", app(data)},
            {"desktop", user(UserDir::Desktop)},
            {"executable", plain([] { return env_dir("XDG_BIN_HOME", ".local/bin"); })},
            {"font", plain([] {
                 // The base directory may be unknown, so it is tested before "fonts" is appended.
                 auto d = data_dir();
                 return d ? std::optional<fs::path>(*d / "fonts") : std::nullopt;
             })},
            {"home", plain([] { return env_dir("HOME", nullptr); })},
            {"runtime", plain([] { return env_dir("XDG_RUNTIME_DIR", nullptr); })},
            {"template", user(UserDir::Templates)},
        };
    }();
    return dirs;
}

using table::Call;
using table::Row;
using table::row;
namespace arg = table::arg;

// Reads the argument `key` as a list of strings. The first item of another type fails the whole
// argument, so a command never runs on part of a list; an empty list is accepted.
std::expected<std::vector<std::string>, std::string> text_list(const Call& c,
                                                               std::string_view key) {
    TAVRO_TRY(auto v, c.inv.value(key));
    if (!v.is_array())
        return std::unexpected(Args::wrong_type(c.inv.command, key, v, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : v) {
        if (!item.is_string())
            return std::unexpected(Args::wrong_type(c.inv.command, key, item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}
constexpr arg::Custom<std::vector<std::string>> kPaths{"paths", text_list};

// A directory of base_directories() by its number, from 1.
std::expected<const BaseDirectory*, std::string> read_directory(const Call& c,
                                                                std::string_view key) {
    TAVRO_TRY(auto dir, c.inv.u32(key));
    const auto& dirs = base_directories();
    // Zero has to be refused before the subtraction below, where the unsigned number would wrap
    // round to a huge index.
    if (dir < 1 || dir > dirs.size()) {
        return c.bad(
            key,
            fmt::format("invalid value: integer `{}`, expected a directory number from 1 to {}",
                        dir, dirs.size()));
    }
    // The pointer stays valid for the life of the program, since the list is a static that is
    // never modified.
    return &dirs[dir - 1];
}

// The last name of a path: the path must not be empty and must end in a name.
std::expected<std::string, std::string> file_name(std::string_view path) {
    if (path.empty()) return std::unexpected(std::string("the path is empty"));
    // The slashes go first because filename() of "a/b/" is empty; cut to "a/b" it gives "b". The
    // root "/" has no name and fails the test below, as do "." and "..", which name a place
    // relative to another.
    std::string name = fs::path(strip_trailing_slashes(path)).filename().string();
    if (name.empty() || name == "/" || name == "." || name == "..")
        return std::unexpected(fmt::format("the path {} has no file name", path));
    return name;
}

// The file name of the path under `key`, checked before the arguments after it are read.
std::expected<std::string, std::string> read_file_name(const Call& c, std::string_view key) {
    TAVRO_TRY(auto path, c.inv.text(key));
    return file_name(path);
}

using TextAnswer = std::expected<std::string, std::string>;

// The rows are built on the first call and kept in a static, so the returned span stays valid. In
// each row the argument specs after the handler stand in the order of the handler's parameters
// after Call.
std::span<const Row> path_commands() {
    static const std::vector<Row> rows = [] {
        const arg::Text path{"path"};
        std::vector<Row> t;
        t.push_back(row(
            "resolve_directory",
            [](Call& c, const BaseDirectory* base, std::optional<std::string> sub) -> TextAnswer {
                auto p = base->resolve(c.core);
                if (!p)
                    return std::unexpected(
                        fmt::format("the {} directory is not known on this system", base->name));
                if (sub && !sub->empty()) {
                    // Appending an absolute path with /= would discard the base directory and keep
                    // only `sub`, so it is refused.
                    if (sub->front() == '/') return c.bad("path", "the path must be relative");
                    *p /= *sub;
                }
                return normalize(p->string());
            },
            arg::Custom<const BaseDirectory*>{"directory", read_directory},
            arg::OptionalText{"path"}));
        t.push_back(row(
            "resolve",
            [](Call&, std::vector<std::string> parts) -> TextAnswer {
                // The error_code form is used because current_path otherwise throws, for instance
                // when the working directory has been deleted.
                std::error_code ec;
                fs::path p = fs::current_path(ec);
                if (ec)
                    return std::unexpected(
                        fmt::format("the working directory is unknown: {}", ec.message()));
                // From /w the parts "a" and "../b" give /w/a/../b, which normalizes to /w/b; the
                // parts "a", "/b" and "c" give /b/c.
                for (const auto& part : parts) p /= part;  // an absolute part starts over
                return normalize(p.string());
            },
            kPaths));
        t.push_back(row(
            "join", [](Call&, std::vector<std::string> parts) { return join(parts); }, kPaths));
        t.push_back(row(
            "normalize", [](Call&, std::string p) { return normalize(p); }, path));
        t.push_back(row(
            "is_absolute", [](Call&, std::string p) { return !p.empty() && p.front() == '/'; },
            path));
        t.push_back(row(
            "dirname",
            [](Call&, std::string p) -> TextAnswer {
                if (p.empty()) return std::unexpected(std::string("the path is empty"));
                // Without this "/a/b/" would answer "/a/b"; with it the last slash is the one
                // before "b" and the answer is "/a".
                p = strip_trailing_slashes(p);
                auto slash = p.rfind('/');
                if (slash == std::string::npos) return std::string(".");
                // A slash at position 0 is the root and must stay. Otherwise the part before it is
                // stripped again, since "a//b" is cut to "a/" and should answer "a".
                return slash == 0 ? std::string("/") : strip_trailing_slashes(p.substr(0, slash));
            },
            path));
        t.push_back(row(
            "basename",
            [](Call&, std::string name, std::optional<std::string> ext) {
                // `ext` is matched as plain text, dot included: "a.txt" without ".txt" is "a", but
                // without "txt" it is "a.". A name equal to `ext` is left as it is, so the answer
                // never becomes empty.
                if (ext && name.size() > ext->size() && name.ends_with(*ext))
                    name.resize(name.size() - ext->size());
                return name;
            },
            arg::Custom<std::string>{"path", read_file_name}, arg::OptionalText{"ext"}));
        t.push_back(row(
            "extname",
            [](Call&, std::string p) -> TextAnswer {
                auto name = file_name(p);
                if (!name) return name;
                std::string ext = fs::path(*name).extension().string();
                // extension() includes the dot, so a length of 1 is a bare dot as in "a.", and 0
                // is no extension, which also holds for names like ".profile". "a.tar.gz" answers
                // "gz".
                if (ext.size() <= 1)
                    return std::unexpected(fmt::format("the path {} has no extension", p));
                return ext.substr(1);
            },
            path));
        return t;
    }();
    return rows;
}

// ---- images ----

constexpr std::uint64_t kMaxImageBytes = 64ull << 20;  // RGBA bytes of one image, and encoded input

}  // namespace

// Stores `r` in the table of `owner`, which is created on first use, and returns its id. The
// counter is shared by all owners, so two web views do not get the same number from it. The
// function takes resource_mutex itself, so a caller must not already hold it.
std::uint32_t add_resource(AppCore& core, const std::string& owner,
                           std::shared_ptr<AppCore::Resource> r) {
    std::lock_guard lock(core.resource_mutex);
    std::uint32_t id = core.next_resource++;
    core.resources[owner][id] = std::move(r);
    return id;
}

// Looks only in the table of `owner`, so an id that belongs to another web view gives the same
// error as one that does not exist. With `remove` the entry is taken out under the same lock as
// the lookup, and the returned pointer keeps the object alive for the caller.
std::expected<std::shared_ptr<AppCore::Resource>, std::string> find_resource(
    AppCore& core, const std::string& owner, std::uint32_t id, bool remove) {
    std::lock_guard lock(core.resource_mutex);
    // find is used rather than [] so that a lookup for an unknown owner does not create an empty
    // table.
    auto table = core.resources.find(owner);
    if (table != core.resources.end()) {
        auto it = table->second.find(id);
        if (it != table->second.end()) {
            auto r = it->second;
            if (remove) table->second.erase(it);
            return r;
        }
    }
    return std::unexpected(fmt::format("resource id {} is invalid", id));
}

namespace {

// Reads a JSON array of numbers from 0 to 255 into bytes. One bad element fails the whole
// argument.
std::expected<Bytes, std::string> byte_list(const Call& c, std::string_view key) {
    TAVRO_TRY(auto v, c.inv.value(key));
    if (!v.is_array())
        return std::unexpected(Args::wrong_type(c.inv.command, key, v, "a sequence of bytes"));
    // Tested before the reserve below, so an oversized list allocates no second buffer.
    if (v.size() > kMaxImageBytes) {
        return std::unexpected(
            Args::invalid(c.inv.command, key, fmt::format("more than {} bytes", kMaxImageBytes)));
    }
    Bytes out;
    out.reserve(v.size());
    for (const auto& b : v) {
        // Fractional numbers such as 1.0 and booleans are refused here; they are not rounded or
        // converted.
        if (!b.is_number_integer())
            return std::unexpected(Args::wrong_type(c.inv.command, key, b, "u8"));
        // The value is compared as signed to catch negatives and, where it is stored unsigned, as
        // unsigned too, because a number past the signed 64-bit range changes when converted:
        // 18446744073709551615 would read as -1.
        if (b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255 ||
            (b.is_number_unsigned() && b.get<std::uint64_t>() > 255)) {
            return std::unexpected(
                Args::invalid(c.inv.command, key,
                              fmt::format("invalid value: {}, expected u8", Args::describe(b))));
        }
        out.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
    }
    return out;
}

// Has the backend decode the bytes under the limit on RGBA size, which matters because a small
// compressed file can unfold into a very large picture. The pixels are moved into the new Image,
// not copied.
std::expected<std::shared_ptr<Image>, std::string> decode(AppCore& core, const Bytes& bytes) {
    TAVRO_TRY(auto decoded, core.backend->files().decode_image(bytes, kMaxImageBytes));
    auto img = std::make_shared<Image>();
    img->width = decoded.width;
    img->height = decoded.height;
    img->rgba = std::move(decoded.rgba);
    return img;
}

// The whole file, or the system's reason.
std::expected<Bytes, std::string> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    Bytes out;
    std::uint8_t buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal can interrupt a read before any data has arrived; that is no failure, so the
        // read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The text is fetched before close, which may overwrite errno.
            std::string why = std::strerror(errno);
            ::close(fd);
            return std::unexpected(why);
        }
        if (n == 0) break;
        // The size check in "from_path" happens before the file is opened, and the file can grow
        // in between, so the limit is enforced again on what is really read. A file of exactly the
        // limit passes.
        if (out.size() + std::size_t(n) > kMaxImageBytes) {
            ::close(fd);
            return std::unexpected(std::string("the file grew past the size limit"));
        }
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

using ImageAnswer = std::expected<std::uint32_t, std::string>;

// Holds a new image for the calling web view and answers its resource id.
ImageAnswer keep(Call& c, std::expected<std::shared_ptr<Image>, std::string> img) {
    // Taking an expected lets callers pass the result of decode straight in; its error goes back
    // unchanged and no id is used up.
    if (!img) return std::unexpected(std::move(img.error()));
    return add_resource(c.core, c.owner, std::move(*img));
}

// The calling web view's image `rid`.
std::expected<std::shared_ptr<Image>, std::string> image_of(Call& c, std::uint32_t rid) {
    auto r = find_resource(c.core, c.owner, rid, false);
    // Resources of all kinds share one table, so the type is checked at run time. A missing id and
    // an id of another kind, such as a tray handle, end in the same error.
    auto img = r ? std::dynamic_pointer_cast<Image>(*r) : nullptr;
    if (!img) return std::unexpected(fmt::format("resource id {} is no image", rid));
    return img;
}

std::span<const Row> image_commands() {
    static const std::vector<Row> rows = [] {
        const arg::U32 rid{"rid"};
        std::vector<Row> t;
        t.push_back(row(
            "new",
            [](Call& c, Bytes rgba, std::uint32_t w, std::uint32_t h) -> ImageAnswer {
                // The order of these tests matters: the pixel count is limited first, in 64 bits,
                // so that the multiplication by 4 after it cannot overflow. The limit is 16777216
                // pixels, as in 4096 x 4096, and 2 x 3 pixels need exactly 24 bytes.
                if (w == 0 || h == 0 || std::uint64_t(w) * h > kMaxImageBytes / 4 ||
                    std::uint64_t(w) * h * 4 != rgba.size()) {
                    return c.bad("rgba", fmt::format("{} bytes do not hold {} x {} RGBA pixels",
                                                     rgba.size(), w, h));
                }
                auto img = std::make_shared<Image>();
                img->width = w;
                img->height = h;
                img->rgba = std::move(rgba);
                return keep(c, img);
            },
            arg::Custom<Bytes>{"rgba", byte_list}, arg::U32{"width"}, arg::U32{"height"}));
        t.push_back(row(
            "from_bytes", [](Call& c, Bytes bytes) { return keep(c, decode(c.core, bytes)); },
            arg::Custom<Bytes>{"bytes", byte_list}));
        t.push_back(row(
            "from_path",
            [](Call& c, std::string path) -> ImageAnswer {
                if (path.empty() || path.front() != '/')
                    return c.bad("path", "the path must be absolute");
                std::error_code ec;
                // status follows symbolic links, so a link to a regular file is accepted.
                // Directories, devices and pipes are turned away before the open, which on a pipe
                // could wait for a writer.
                auto st = fs::status(path, ec);
                if (ec || !fs::is_regular_file(st))
                    return std::unexpected(fmt::format("{} is no readable file", path));
                auto size = fs::file_size(path, ec);
                // Refuses a large file by its reported size, before any of it is read.
                if (ec || size > kMaxImageBytes)
                    return std::unexpected(fmt::format("{} is too large", path));
                auto bytes = read_file(path);
                if (!bytes) return std::unexpected(fmt::format("{}: {}", path, bytes.error()));
                return keep(c, decode(c.core, *bytes));
            },
            arg::Text{"path"}));
        t.push_back(row(
            "rgba",
            [](Call& c, std::uint32_t id) -> std::expected<Bytes, std::string> {
                TAVRO_TRY(auto img, image_of(c, id));
                // Answers a copy of the pixels; the image stays held under its id until "close" is
                // called for it.
                return img->rgba;
            },
            rid));
        t.push_back(row(
            "size",
            [](Call& c, std::uint32_t id) -> std::expected<Json, std::string> {
                TAVRO_TRY(auto img, image_of(c, id));
                return Json{{"width", img->width}, {"height", img->height}};
            },
            rid));
        return t;
    }();
    return rows;
}

std::span<const Row> resource_commands() {
    static const std::vector<Row> rows = [] {
        std::vector<Row> t;
        t.push_back(row(
            "close",
            [](Call& c, std::uint32_t rid) -> std::expected<void, std::string> {
                // Only the web view's table lets go of the object here. An image that a tray icon
                // also holds lives on there, and closing a tray handle leaves the icon itself in
                // place. Closing the same id twice is an error.
                TAVRO_TRY_VOID(find_resource(c.core, c.owner, rid, true));
                return {};
            },
            arg::U32{"rid"}));
        return t;
    }();
    return rows;
}

}  // namespace

Plugin path_plugin() {
    // The function itself is passed, not its rows; they are built when it is first called.
    return table::plugin("path", path_commands);
}

Plugin image_plugin() {
    return table::plugin("image", image_commands);
}

Plugin resources_plugin() {
    return table::plugin("resources", resource_commands);
}

}  // namespace tavro::desktop
