// The Vulkan layer's installation for the user: the delivered library and its manifest
// in the user's implicit layer directory, where the Vulkan loader finds them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include "desktop/paths.hpp"

#include "tavro/voice/overlay.hpp"

namespace tavro::voice {

namespace fs = std::filesystem;

namespace {

// Installs or removes the overlay layer as two files in one directory: the shared library copied
// from the build, and the JSON manifest that names it. set_overlay_layer drives the work: it takes
// the first candidate that is a regular file, makes the directory, and sends both files through
// replace_file. The library goes in before the manifest and comes out after it, so that a manifest
// is not put in place ahead of its library. The copying helpers answer errno values, which become
// a CommandError in set_overlay_layer.
constexpr std::string_view kLayerError = "voice.error.overlay_layer";

std::unexpected<CommandError> layer_error(std::string message) {
    return std::unexpected(CommandError{std::string(kLayerError), std::move(message)});
}

// strerror may reuse its buffer on a later call; the returned string holds a copy.
std::string error_text(int e) {
    return std::strerror(e);
}

// A name beside target that no other writer uses.
fs::path temporary_beside(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    // The same directory means the same file system, which rename needs. The process id separates
    // running programs and the counter separates calls within one, for example .a.json.4242.0.tmp
    // and then .a.json.4242.1.tmp.
    return target.parent_path() / fmt::format(".{}.{}.{}.tmp", target.filename().string(),
                                              ::getpid(), counter.fetch_add(1));
}

bool write_fully(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // write may take fewer bytes than it was offered: if it takes 4096 of 65536, the next turn
        // offers the other 61440.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes a whole new file and renames it over target, so a reader (a game's loader)
// sees the old file or the new one, never a part. fill writes the contents to the open
// file and may set its mode; it answers 0 or an errno.
std::expected<void, int> replace_file(const fs::path& target, mode_t create_mode,
                                      const std::function<int(int)>& fill) {
    const fs::path temp = temporary_beside(target);
    // O_EXCL turns an existing file of this name into an EEXIST error, and the return below comes
    // before unlink, so that file is left alone.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (fd < 0) return std::unexpected(errno);
    int failure = fill(fd);
    // The contents reach the disk before the rename; otherwise a crash could leave target naming
    // an incomplete file. close runs even after a failure, and the first failure is the one
    // reported.
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::rename(temp.c_str(), target.c_str()) != 0) failure = errno;
    if (failure != 0) {
        (void)::unlink(temp.c_str());
        return std::unexpected(failure);
    }
    return {};
}

std::expected<void, int> copy_library(const fs::path& source, const fs::path& target) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        const int e = errno;
        ::close(in);
        return std::unexpected(e);
    }
    // Mode 0600 keeps the half-written copy private to the user. The final bits are set last with
    // fchmod, which the umask does not reduce.
    auto copied = replace_file(target, 0600, [&](int out) {
        char buf[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(in, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            if (n == 0) break;
            if (!write_fully(out, buf, static_cast<std::size_t>(n)))
                return errno != 0 ? errno : EIO;
        }
        // The copy keeps the library's permission bits.
        return ::fchmod(out, st.st_mode & 07777) == 0 ? 0 : errno;
    });
    ::close(in);
    return copied;
}

// Removes path; a file that is not there counts as removed.
std::expected<void, CommandError> remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return layer_error(fmt::format("{}: {}", path.string(), error_text(errno)));
    return {};
}

}  // namespace

std::string render_layer_manifest() {
    // Doubled braces print as one brace in fmt; the three single pairs take the layer name, the
    // library's file name and the disabling variable, in that order. The ./ path is relative to
    // the manifest, so both files must share a directory.
    return fmt::format(
        "{{\n"
        "  \"file_format_version\": \"1.2.0\",\n"
        "  \"layer\": {{\n"
        "    \"name\": \"{}\",\n"
        "    \"type\": \"GLOBAL\",\n"
        "    \"library_path\": \"./{}\",\n"
        "    \"api_version\": \"1.3.290\",\n"
        "    \"implementation_version\": \"1\",\n"
        "    \"description\": \"Tavro voice overlay: who is in the Drop, drawn inside the game\",\n"
        "    \"functions\": {{\n"
        "      \"vkNegotiateLoaderLayerInterfaceVersion\": "
        "\"vkNegotiateLoaderLayerInterfaceVersion\"\n"
        "    }},\n"
        "    \"disable_environment\": {{\n"
        "      \"{}\": \"1\"\n"
        "    }}\n"
        "  }}\n"
        "}}\n",
        "VK_LAYER_TAVRO_overlay", kLayerLibraryName, "DISABLE_TAVRO_OVERLAY");
}

std::expected<fs::path, std::string> implicit_layer_dir() {
    auto data = desktop::data_dir();
    if (!data) return std::unexpected(std::string("unknown path"));
    return *data / "vulkan" / "implicit_layer.d";
}

std::vector<fs::path> layer_library_candidates() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // With an empty list, set_overlay_layer reports that the library is not in this build.
    if (ec || exe.empty()) return {};
    const fs::path dir = exe.parent_path();
    // For /opt/t/bin/app this gives /opt/t/lib first and /opt/t/bin second; the order decides
    // which copy is installed when both exist.
    return {dir.parent_path() / "lib" / kLayerLibraryName, dir / kLayerLibraryName};
}

std::expected<void, CommandError> set_overlay_layer(bool enabled,
                                                    const std::vector<fs::path>& candidates) {
    if (enabled) {
        std::optional<fs::path> source;
        for (const auto& c : candidates) {
            std::error_code ec;
            // The error_code form makes a candidate that cannot be examined count as absent
            // instead of throwing.
            if (fs::is_regular_file(c, ec)) {
                source = c;
                break;
            }
        }
        if (!source) return layer_error(fmt::format("{} is not in this build", kLayerLibraryName));
        auto dir = implicit_layer_dir();
        if (!dir) return layer_error("data dir: " + dir.error());
        std::error_code ec;
        fs::create_directories(*dir, ec);
        if (ec) return layer_error(fmt::format("{}: {}", dir->string(), ec.message()));
        if (auto copied = copy_library(*source, *dir / kLayerLibraryName); !copied)
            return layer_error("copying the layer: " + error_text(copied.error()));
        const std::string manifest = render_layer_manifest();
        // The umask trims 0666, so 022 leaves 0644.
        auto written = replace_file(*dir / kLayerManifestName, 0666, [&](int fd) {
            return write_fully(fd, manifest.data(), manifest.size()) ? 0
                                                                     : (errno != 0 ? errno : EIO);
        });
        if (!written) return layer_error("writing the manifest: " + error_text(written.error()));
        return {};
    }
    auto dir = implicit_layer_dir();
    if (!dir) return layer_error("data dir: " + dir.error());
    // With the manifest gone first, a failure to remove the library leaves no manifest here that
    // points at it. candidates plays no part in removal.
    if (auto r = remove_file(*dir / kLayerManifestName); !r) return r;
    return remove_file(*dir / kLayerLibraryName);
}

}  // namespace tavro::voice
