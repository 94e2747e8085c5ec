// Core plug-ins over data rather than windows: "path" (path text and the
// user's directories), "image" (decoded RGBA images held as resources of the
// calling web view) and "resources" (closing such resources).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core.hpp"
#include "platform/desktop/paths.hpp"

namespace tavro::platform::desktop {

namespace {

namespace fs = std::filesystem;

// ---- path ----

// Lexical normalisation: "." and empty segments dropped, ".." folded; "" becomes
// "."; a trailing "/" stays only when the text ended with one.
std::string normalize(std::string_view path) {
    // Handled first because normalising an empty path gives an empty path, and because back()
    // below needs at least one character.
    if (path.empty()) return ".";
    // Works on the text alone, without reading the disk. Symbolic links are not followed, so
    // "link/.." folds away even if the link leads elsewhere.
    std::string out = fs::path(path).lexically_normal().string();
    // The library leaves a slash behind when a final "." or ".." is folded: "a/b/.." becomes "a/",
    // which is cut to "a" here. The size test keeps the root "/" whole.
    if (out.size() > 1 && out.back() == '/' && path.back() != '/') out.pop_back();
    if (out.empty()) return ".";
    return out;
}

// Joins like the page's own path helpers: every piece is appended with one "/".
std::string join(const std::vector<std::string>& parts) {
    // A piece starting with "/" does not start over, as it does in "resolve": "/usr" and "/bin"
    // give "/usr//bin", normalised to "/usr/bin". Empty pieces are skipped, and a list with
    // nothing in it ends up as ".".
    std::string out;
    for (const auto& p : parts) {
        if (p.empty()) continue;
        if (!out.empty() && out.back() != '/') out += '/';
        out += p;
    }
    return normalize(out);
}

// Leaves at least one character, so "a//" becomes "a" and "///" becomes "/". The result is a copy
// because the view may look into a temporary string.
std::string strip_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

// A variable counts only when it holds an absolute path; unset, empty or relative values fall back
// to a directory below HOME. With XDG_CACHE_HOME unset and HOME set to /home/u, the cache
// directory is /home/u/.cache.
std::optional<fs::path> env_dir(const char* var, const char* home_fallback) {
    if (const char* v = std::getenv(var); v && v[0] == '/') return fs::path(v);
    // Without a fallback there is no default, so "home" and "runtime" stay unknown when their
    // variable is unusable.
    if (!home_fallback) return std::nullopt;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return std::nullopt;
    return fs::path(home) / home_fallback;
}

// Drops the backend's failure, if any, to an empty result, which resolve_directory reports in its
// own words.
std::optional<fs::path> special_dir(AppCore& core, UserDir d) {
    auto dir = core.backend->user_dir(d);
    if (!dir) return std::nullopt;
    return fs::path(*dir);
}

// Follows Linux's link to the running program and takes its directory, which serves as the
// "resource" directory. The error code overload reports failure without throwing.
std::optional<fs::path> executable_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
}

// The directories a page can name, by number.
struct BaseDirectory {
    // Shown to the page when the directory is unknown; lookup goes by position in the list and
    // never by this name.
    const char* name;
    // Takes the core because some directories come from the backend and some need the
    // application's identifier. An empty result means the directory is not known.
    std::function<std::optional<fs::path>(AppCore&)> resolve;
};

// The order is part of the interface: a page sends the position counted from 1, so 1 is "audio", 4
// is "data" and 23 is "template". Inserting or moving an entry would silently change what existing
// numbers mean; new ones belong at the end.
const std::vector<BaseDirectory>& base_directories() {
    static const std::vector<BaseDirectory> dirs = [] {
        // Puts the application's identifier below a base directory: /home/u/.config and "demo.app"
        // give /home/u/.config/demo.app. The base function is captured by value because the result
        // outlives this builder.
        auto app = [](std::function<std::optional<fs::path>()> base, const char* sub = nullptr) {
            return [base, sub](AppCore& core) -> std::optional<fs::path> {
                auto b = base();
                const Context& c = core.context;
                // Without an identifier the path would be the shared base directory itself, so the
                // directory is treated as unknown instead.
                if (!b || c.identifier.empty()) return std::nullopt;
                fs::path p = *b / c.identifier;
                if (sub) p /= sub;
                return p;
            };
        };
        // Adapts a function without arguments to the resolve signature, ignoring the core.
        auto plain = [](std::function<std::optional<fs::path>()> f) {
            return [f](AppCore&) { return f(); };
        };
        auto user = [](UserDir d) { return [d](AppCore& core) { return special_dir(core, d); }; };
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
             [](AppCore& core) { return std::optional<fs::path>(core.backend->temp_dir()); }},
            {"app config", app(config)},
            {"app data", app(data)},
            {"app local data", app(data)},
            {"app cache", app(cache)},
            // The application's log lies directly in its data directory.
            {"app log", app(data)},
            {"desktop", user(UserDir::Desktop)},
            {"executable", plain([] { return env_dir("XDG_BIN_HOME", ".local/bin"); })},
            {"font", plain([] {
                 // The optional must be tested before it is dereferenced; an unknown data
                 // directory leaves the font directory unknown as well.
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

// The list is taken whole or not at all: one item that is no string rejects the argument, and the
// error describes that item.
std::expected<std::vector<std::string>, std::string> text_list(const Invoke& inv,
                                                               std::string_view key) {
    auto v = inv.value(key);
    if (!v) return std::unexpected(v.error());
    if (!v->is_array())
        return std::unexpected(Args::wrong_type(inv.command, key, *v, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : *v) {
        if (!item.is_string())
            return std::unexpected(Args::wrong_type(inv.command, key, item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Answers every path command and returns true, also after an error; false means only that the name
// is unknown. In the early exits, "return reject(...), true" rejects first and then returns true.
bool path_command(Invoke& inv, std::string_view command) {
    auto text_answer = [&](const std::expected<std::string, std::string>& r) {
        if (r) {
            inv.resolver.resolve(*r);
        } else {
            inv.resolver.reject(r.error());
        }
    };
    if (command == "resolve_directory") {
        auto dir = inv.u32("directory");
        if (!dir) return inv.resolver.reject(dir.error()), true;
        const auto& dirs = base_directories();
        // Numbers count from 1. Zero has to be refused here, since the subtraction below would
        // wrap it to a huge index.
        if (*dir < 1 || *dir > dirs.size()) {
            return inv.resolver.reject(Args::invalid(
                       inv.command, "directory",
                       fmt::format(
                           "invalid value: integer `{}`, expected a directory number from 1 to {}",
                           *dir, dirs.size()))),
                   true;
        }
        // Read before the directory is looked up, so a malformed "path" is reported even when the
        // directory is unknown.
        auto sub = inv.optional_text("path");
        if (!sub) return inv.resolver.reject(sub.error()), true;
        const BaseDirectory& base = dirs[*dir - 1];
        auto p = base.resolve(inv.webview.app.core());
        if (!p)
            return inv.resolver.reject(
                       fmt::format("the {} directory is not known on this system", base.name)),
                   true;
        if (sub->has_value() && !(*sub)->empty()) {
            // Appending an absolute path with /= replaces the left side, so "/etc" would discard
            // the base directory altogether.
            if ((*sub)->front() == '/') {
                return inv.resolver.reject(
                           Args::invalid(inv.command, "path", "the path must be relative")),
                       true;
            }
            *p /= **sub;
        }
        text_answer(normalize(p->string()));
        return true;
    }
    if (command == "resolve") {
        auto parts = text_list(inv, "paths");
        if (!parts) return inv.resolver.reject(parts.error()), true;
        std::error_code ec;
        // Relative parts start from the process's working directory: in /work, the parts "a" and
        // "../b" resolve to /work/b. With no parts the answer is the working directory itself.
        fs::path p = fs::current_path(ec);
        if (ec)
            return inv.resolver.reject(
                       fmt::format("the working directory is unknown: {}", ec.message())),
                   true;
        for (const auto& part : *parts) p /= part;  // an absolute part starts over
        text_answer(normalize(p.string()));
        return true;
    }
    if (command == "join") {
        auto parts = text_list(inv, "paths");
        if (!parts) return inv.resolver.reject(parts.error()), true;
        // Unlike "resolve", this never consults the working directory, so relative pieces give a
        // relative result.
        text_answer(join(*parts));
        return true;
    }
    // These five share one argument but treat an empty path differently: "normalize" answers ".",
    // "is_absolute" answers false, and the other three reject it.
    if (command == "normalize" || command == "dirname" || command == "extname" ||
        command == "basename" || command == "is_absolute") {
        auto path = inv.text("path");
        if (!path) return inv.resolver.reject(path.error()), true;
        if (command == "normalize") {
            text_answer(normalize(*path));
        } else if (command == "is_absolute") {
            inv.resolver.resolve(!path->empty() && path->front() == '/');
        } else if (path->empty()) {
            inv.resolver.reject("the path is empty");
        } else if (command == "dirname") {
            // Trailing slashes go first so that "/a/b/" is cut like "/a/b" and gives "/a". A bare
            // name such as "a" gives ".", and both "/a" and "/" give "/".
            std::string p = strip_trailing_slashes(*path);
            auto slash = p.rfind('/');
            if (slash == std::string::npos) {
                text_answer(std::string("."));
            } else {
                // The part before the slash is stripped again for doubled slashes: "a//b" is cut
                // to "a/" and then to "a".
                text_answer(slash == 0 ? std::string("/")
                                       : strip_trailing_slashes(p.substr(0, slash)));
            }
        } else {
            // Stripping comes first because the file name of "a/b/" would otherwise be empty.
            std::string name = fs::path(strip_trailing_slashes(*path)).filename().string();
            if (name.empty() || name == "/" || name == "." || name == "..") {
                inv.resolver.reject(fmt::format("the path {} has no file name", *path));
            } else if (command == "basename") {
                auto ext = inv.optional_text("ext");
                if (!ext) return inv.resolver.reject(ext.error()), true;
                // The suffix is removed only if something remains: "report.txt" with ".txt" gives
                // "report", but a file named ".txt" keeps its name. The dot is not added, so "txt"
                // would leave "report.".
                if (ext->has_value() && name.size() > (*ext)->size() && name.ends_with(**ext)) {
                    name.resize(name.size() - (*ext)->size());
                }
                text_answer(name);
            } else {
                std::string ext = fs::path(name).extension().string();
                // The extension includes its dot, so size 0 means none and size 1 a name ending in
                // a dot. ".bashrc" counts as having none, while "a.tar.gz" gives "gz".
                if (ext.size() <= 1) {
                    inv.resolver.reject(fmt::format("the path {} has no extension", *path));
                } else {
                    text_answer(ext.substr(1));
                }
            }
        }
        return true;
    }
    return false;
}

// ---- images ----

constexpr std::uint64_t kMaxImageBytes = 64ull << 20;  // RGBA bytes of one image, and encoded input

}  // namespace

// Ids come from one counter for all owners, but each is filed under its owner's label, so
// find_resource finds it only with the same label. The lock covers both steps, since two threads
// could otherwise draw the same id.
std::uint32_t add_resource(AppCore& core, const std::string& owner,
                           std::shared_ptr<AppCore::Resource> r) {
    std::lock_guard lock(core.resource_mutex);
    std::uint32_t id = core.next_resource++;
    core.resources[owner][id] = std::move(r);
    return id;
}

std::expected<std::shared_ptr<AppCore::Resource>, std::string> find_resource(
    AppCore& core, const std::string& owner, std::uint32_t id, bool remove) {
    std::lock_guard lock(core.resource_mutex);
    auto table = core.resources.find(owner);
    if (table != core.resources.end()) {
        auto it = table->second.find(id);
        if (it != table->second.end()) {
            // The pointer is copied before the erase, which ends the iterator's validity. Sharing
            // ownership also keeps the object alive for the caller after the lock is released,
            // even if another call closes the id meanwhile.
            auto r = it->second;
            if (remove) table->second.erase(it);
            return r;
        }
    }
    // An id held by another web view gets the same message as one that does not exist.
    return std::unexpected(fmt::format("resource id {} is invalid", id));
}

namespace {

std::expected<Bytes, std::string> byte_list(const Invoke& inv, std::string_view key) {
    auto v = inv.value(key);
    if (!v) return std::unexpected(v.error());
    if (!v->is_array())
        return std::unexpected(Args::wrong_type(inv.command, key, *v, "a sequence of bytes"));
    // Checked before reserving memory, so an oversized list costs no second allocation.
    if (v->size() > kMaxImageBytes) {
        return std::unexpected(
            Args::invalid(inv.command, key, fmt::format("more than {} bytes", kMaxImageBytes)));
    }
    Bytes out;
    out.reserve(v->size());
    for (const auto& b : *v) {
        if (!b.is_number_integer())
            return std::unexpected(Args::wrong_type(inv.command, key, b, "u8"));
        // The unsigned comparison covers numbers beyond the signed 64-bit range, whose signed
        // conversion does not keep their value. Together the tests let only 0 to 255 reach the
        // narrowing cast below.
        if (b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255 ||
            (b.is_number_unsigned() && b.get<std::uint64_t>() > 255)) {
            return std::unexpected(
                Args::invalid(inv.command, key,
                              fmt::format("invalid value: {}, expected u8", Args::describe(b))));
        }
        out.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
    }
    return out;
}

// Hands the byte limit to the backend's decoder, since a small encoded file can unfold into a very
// large picture. The pixels are moved into the new image, not copied.
std::expected<std::shared_ptr<Image>, std::string> decode(AppCore& core, const Bytes& bytes) {
    auto decoded = core.backend->decode_image(bytes, kMaxImageBytes);
    if (!decoded) return std::unexpected(decoded.error());
    auto img = std::make_shared<Image>();
    img->width = decoded->width;
    img->height = decoded->height;
    img->rgba = std::move(decoded->rgba);
    return img;
}

// The whole file, or the system's reason.
std::expected<Bytes, std::string> read_file(const std::string& path) {
    // O_CLOEXEC keeps the descriptor from leaking into programs started while the file is being
    // read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    Bytes out;
    std::uint8_t buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal has failed without losing data and is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The reason is saved before close, which may overwrite errno.
            std::string why = std::strerror(errno);
            ::close(fd);
            return std::unexpected(why);
        }
        if (n == 0) break;
        // The caller compared the file's size earlier, but the file can grow afterwards. Testing
        // before the insert keeps the buffer within the limit.
        if (out.size() + std::size_t(n) > kMaxImageBytes) {
            ::close(fd);
            return std::unexpected(std::string("the file grew past the size limit"));
        }
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

bool image_command(Invoke& inv, std::string_view command) {
    AppCore& core = inv.webview.app.core();
    // Images are filed and looked up under the calling web view's label, so an id is of use only
    // to the web view that created it.
    const std::string& owner = inv.webview.webview_label;
    // Registers an image only if making it succeeded, and answers with the id that the page passes
    // back as "rid".
    auto answer_new = [&](const std::expected<std::shared_ptr<Image>, std::string>& img) {
        if (!img) return inv.resolver.reject(img.error());
        inv.resolver.resolve(add_resource(core, owner, *img));
    };
    if (command == "new") {
        auto rgba = byte_list(inv, "rgba");
        if (!rgba) return inv.resolver.reject(rgba.error()), true;
        auto w = inv.u32("width");
        if (!w) return inv.resolver.reject(w.error()), true;
        auto h = inv.u32("height");
        if (!h) return inv.resolver.reject(h.error()), true;
        // The product of two 32-bit numbers fits in 64 bits, and bounding it first keeps the
        // multiplication by 4 in range. The limit allows 16777216 pixels, such as 4096 x 4096; a 2
        // x 3 image needs exactly 24 bytes.
        if (*w == 0 || *h == 0 || std::uint64_t(*w) * *h > kMaxImageBytes / 4 ||
            std::uint64_t(*w) * *h * 4 != rgba->size()) {
            return inv.resolver.reject(
                       Args::invalid(inv.command, "rgba",
                                     fmt::format("{} bytes do not hold {} x {} RGBA pixels",
                                                 rgba->size(), *w, *h))),
                   true;
        }
        auto img = std::make_shared<Image>();
        img->width = *w;
        img->height = *h;
        img->rgba = std::move(*rgba);
        answer_new(img);
        return true;
    }
    if (command == "from_bytes") {
        auto bytes = byte_list(inv, "bytes");
        if (!bytes) return inv.resolver.reject(bytes.error()), true;
        answer_new(decode(core, *bytes));
        return true;
    }
    if (command == "from_path") {
        auto path = inv.text("path");
        if (!path) return inv.resolver.reject(path.error()), true;
        // A relative path would depend on the process's working directory, which a page does not
        // control.
        if (path->empty() || path->front() != '/') {
            return inv.resolver.reject(
                       Args::invalid(inv.command, "path", "the path must be absolute")),
                   true;
        }
        std::error_code ec;
        auto st = fs::status(*path, ec);
        // Links are followed, so a link to a regular file passes. Directories and pipes are
        // refused before the open; opening a pipe for reading could block until a writer appears.
        if (ec || !fs::is_regular_file(st))
            return inv.resolver.reject(fmt::format("{} is no readable file", *path)), true;
        // This limits the encoded file; the decoded pixels are limited separately in decode.
        auto size = fs::file_size(*path, ec);
        if (ec || size > kMaxImageBytes)
            return inv.resolver.reject(fmt::format("{} is too large", *path)), true;
        auto bytes = read_file(*path);
        if (!bytes) return inv.resolver.reject(fmt::format("{}: {}", *path, bytes.error())), true;
        answer_new(decode(core, *bytes));
        return true;
    }
    if (command == "rgba" || command == "size") {
        auto rid = inv.u32("rid");
        if (!rid) return inv.resolver.reject(rid.error()), true;
        // The false leaves the image in the table, so a page can read it repeatedly until it
        // closes the id through "resources".
        auto r = find_resource(core, owner, *rid, false);
        // The table can hold other kinds of resource. The cast gives null for those, so a missing
        // id and an id of the wrong kind get the same error.
        auto img = r ? std::dynamic_pointer_cast<Image>(*r) : nullptr;
        if (!img) return inv.resolver.reject(fmt::format("resource id {} is no image", *rid)), true;
        if (command == "rgba") {
            // The pixels go out as raw bytes instead of a JSON array of numbers.
            inv.resolver.resolve_bytes(img->rgba);
        } else {
            inv.resolver.resolve(Json{{"width", img->width}, {"height", img->height}});
        }
        return true;
    }
    return false;
}

}  // namespace

Plugin path_plugin() {
    Plugin p;
    p.name = "path";
    p.invoke = [](Invoke& inv, std::string_view command, const Json&) {
        return path_command(inv, command);
    };
    return p;
}

Plugin image_plugin() {
    Plugin p;
    p.name = "image";
    p.invoke = [](Invoke& inv, std::string_view command, const Json&) {
        return image_command(inv, command);
    };
    return p;
}

// Closes a resource of whatever kind by removing it from the caller's table. Closing the same id
// twice rejects the second call, because the entry is gone.
Plugin resources_plugin() {
    Plugin p;
    p.name = "resources";
    p.invoke = [](Invoke& inv, std::string_view command, const Json&) -> bool {
        if (command != "close") return false;
        auto rid = inv.u32("rid");
        if (!rid) return inv.resolver.reject(rid.error()), true;
        // The removed resource is held here until the handler returns, so if this was its last
        // owner it is destroyed after the table's lock has been released.
        auto r = find_resource(inv.webview.app.core(), inv.webview.webview_label, *rid, true);
        if (!r) return inv.resolver.reject(r.error()), true;
        inv.resolver.resolve(nullptr);
        return true;
    };
    return p;
}

}  // namespace tavro::platform::desktop
