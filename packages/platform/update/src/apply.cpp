/*
 * Turns an arming record into a replaced program tree. apply_armed() reads the record, checks the
 * package's name, version and digest, and only then lets extract_package() unpack it into a
 * temporary directory next to the current tree. The two trees trade places in one rename, and the
 * installation record is written after that; if this write fails, the trees are swapped back.
 * Errors travel as text in std::expected, and the clean-up after a successful update ignores its
 * own failures.
 */
#include "platform/update/apply.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/update/manager.hpp"
#include "platform/update/startup.hpp"

namespace tavro::platform::update {

namespace fs = std::filesystem;

namespace {

// A relative path with no "..", "." or empty component.
bool plain_relative(std::string_view p) {
    // Tar writers often put "./" before names and "/" after directories, so one such prefix and
    // any trailing slashes are allowed: "./share/" is judged as "share".
    if (p.starts_with("./")) p.remove_prefix(2);
    while (p.ends_with('/')) p.remove_suffix(1);
    if (p.empty() || p.front() == '/') return false;
    std::size_t start = 0;
    while (start <= p.size()) {
        auto slash = p.find('/', start);
        auto part = p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

// A link target, seen from the link at entry, stays inside the tree.
bool link_stays_inside(std::string_view entry, std::string_view target) {
    // An absolute target never stays in the tree, whatever it points at.
    if (target.empty() || target.front() == '/') return false;
    fs::path joined = (fs::path(std::string(entry)).parent_path() / std::string(target));
    int depth = 0;
    for (const auto& part : joined) {
        const std::string s = part.string();
        if (s == "..") {
            // Going below zero at any point is refused, even if later parts would lead back in.
            // For the link a/up with target ../../evil the depth runs 1, 0, -1.
            if (--depth < 0) return false;
        } else if (s != "." && !s.empty()) {
            ++depth;
        }
    }
    // Depth 0 is the root of the tree itself, so the link a/up with target ".." is refused as
    // well.
    return depth > 0;
}

// Some directory of rel inside dir is a symbolic link already extracted.
bool through_link(const fs::path& dir, std::string_view rel) {
    fs::path at = dir;
    const fs::path r{std::string(rel)};
    for (auto it = r.begin(); it != r.end(); ++it) {
        // The last component is the entry itself and not a directory it passes through, so it is
        // not checked here.
        if (std::next(it) == r.end()) break;
        at /= *it;
        std::error_code ec;
        // symlink_status() looks at the link and not at its target. A directory that does not
        // exist yet is no link, and ec keeps that case from throwing.
        if (fs::is_symlink(fs::symlink_status(at, ec))) return true;
    }
    return false;
}

// Returns the digest as 64 lower-case hex digits, or an empty string when the file cannot be
// opened. The caller compares text exactly, so the armed digest must be in lower case too.
std::string sha256_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return "";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last read usually comes up short and sets the fail bit, but its bytes still have to
        // be hashed; gcount() tells how many there are.
        EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char d[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md.get(), d, &n);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        // High half first: the byte a7 gives "a7".
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

// Readers see either the old text or the whole new one, since the text goes to a file beside the
// target that is then renamed over it.
bool write_by_rename(const fs::path& target, const std::string& text) {
    const fs::path tmp = target.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
        // Buffered text may fail only when it is flushed, so the stream is checked after this. The
        // block then closes the file before the rename.
        out.flush();
        if (!out) return false;
    }
    std::error_code ec;
    fs::rename(tmp, target, ec);
    return !ec;
}

}  // namespace

std::expected<ArmedUpdate, std::string> read_armed(const fs::path& root) {
    std::ifstream in(root / "packages" / std::string(kArmedFile));
    if (!in) return std::unexpected(std::string("no update is armed"));
    // With exceptions turned off, bad JSON comes back as a discarded value. The object check has
    // to come before the key lookups that follow.
    auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("package") || !j["package"].is_string() ||
        !j.contains("sha256") || !j["sha256"].is_string())
        return std::unexpected(std::string("the arming record is unreadable"));
    ArmedUpdate a;
    a.package = j["package"].get<std::string>();
    a.sha256 = j["sha256"].get<std::string>();
    // Only package and sha256 are required; an absent flag takes the default that ArmedUpdate has.
    a.silent = j.value("silent", true);
    a.restart = j.value("restart", false);
    if (j.contains("restartArgs") && j["restartArgs"].is_array())
        for (const auto& arg : j["restartArgs"])
            if (arg.is_string()) a.restart_args.push_back(arg.get<std::string>());
    // plain_relative() lets through "sub/file" and "./file", so a slash is refused separately. The
    // name is later joined to the packages folder and must stay a direct child of it.
    if (!plain_relative(a.package) || a.package.find('/') != std::string::npos)
        return std::unexpected(std::string("the arming record names no package file"));
    return a;
}

void wait_for_exit(int pid) {
    // For kill(), 0 and negative numbers address process groups, so they must not reach the loop
    // below.
    if (pid <= 0) return;
    // A pidfd stays tied to this one process even if its number is used again, and it becomes
    // readable when the process ends. The raw system call needs no libc wrapper.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        // A signal can interrupt the poll, which does not mean that the process has ended.
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        ::close(fd);
        return;
    }
    // No pidfd: look again now and then.
    while (::kill(pid, 0) == 0 || errno == EPERM)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::expected<void, std::string> extract_package(const fs::path& package, const fs::path& where) {
    // No link in the prefix: writing through links is refused below.
    std::error_code ec;
    const fs::path dir = fs::canonical(where, ec);
    if (ec) return std::unexpected("no tree to extract into: " + ec.message());
    // Both handles are freed on each of the early returns below.
    std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(),
                                                              archive_read_free);
    std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(),
                                                                archive_write_free);
    // Only zstd and tar are enabled, so a package in another compression or format is turned down
    // by the library.
    archive_read_support_filter_zstd(in.get());
    archive_read_support_format_tar(in.get());
    // These flags make the library check for ".." and symbolic links once more while writing. PERM
    // applies the mode without the umask, and UNLINK removes an existing file first instead of
    // writing into it. The option against absolute paths cannot be used, because the names are
    // made absolute below.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_UNLINK);
    if (archive_read_open_filename(in.get(), package.c_str(), 1 << 16) != ARCHIVE_OK)
        return std::unexpected("the package is damaged: " +
                               std::string(archive_error_string(in.get())));
    archive_entry* e = nullptr;
    int r;
    while ((r = archive_read_next_header(in.get(), &e)) == ARCHIVE_OK) {
        const char* name_c = archive_entry_pathname(e);
        const std::string name = name_c ? name_c : "";
        std::string_view trimmed = name;
        // The entry for the root of the tree would be an empty path to plain_relative(), and its
        // directory exists already.
        if (trimmed == "." || trimmed == "./") continue;
        if (!plain_relative(trimmed))
            return std::unexpected("the package holds a path outside its tree: " + name);
        if (through_link(dir, trimmed))
            return std::unexpected("the package holds a path through a link: " + name);
        const auto type = archive_entry_filetype(e);
        // A hard link is asked for before the file type, since it is held in a field of its own.
        // Its target is counted from the root of the archive and not from the entry's folder, so
        // it is checked like an entry name.
        if (const char* hard = archive_entry_hardlink(e)) {
            if (!plain_relative(hard) || through_link(dir, hard))
                return std::unexpected("the package holds a link outside its tree: " + name);
            archive_entry_set_hardlink(e, (dir / hard).c_str());
        } else if (type == AE_IFLNK) {
            // The target is judged but kept as written, so that relative links still work after
            // the tree is moved to its final name.
            const char* target = archive_entry_symlink(e);
            if (!target || !link_stays_inside(name, target))
                return std::unexpected("the package holds a link outside its tree: " + name);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return std::unexpected("the package holds an entry of another kind: " + name);
        }
        // Without the prefix the library would write relative to the working directory.
        archive_entry_set_pathname(e, (dir / name).c_str());
        // The tree belongs to whoever applies it.
        archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
        if (archive_write_header(out.get(), e) != ARCHIVE_OK)
            return std::unexpected("the package cannot be extracted: " +
                                   std::string(archive_error_string(out.get())));
        const void* buf;
        size_t size;
        la_int64_t offset;
        int d;
        while ((d = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
            if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
                return std::unexpected("the package cannot be extracted: " +
                                       std::string(archive_error_string(out.get())));
        }
        // The loop also ends on errors and warnings; only the end-of-data code means the entry is
        // complete. The header loop is checked in the same way.
        if (d != ARCHIVE_EOF)
            return std::unexpected("the package is damaged: " +
                                   std::string(archive_error_string(in.get())));
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return std::unexpected("the package cannot be extracted: " +
                                   std::string(archive_error_string(out.get())));
    }
    if (r != ARCHIVE_EOF)
        return std::unexpected("the package is damaged: " +
                               std::string(archive_error_string(in.get())));
    // Closing applies directory attributes that were held back until their contents were written.
    // Leaving it to the destructor would lose the error.
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return std::unexpected("the package cannot be extracted: " +
                               std::string(archive_error_string(out.get())));
    return {};
}

std::expected<std::string, std::string> apply_armed(const fs::path& root) {
    auto armed = read_armed(root);
    if (!armed) return std::unexpected(armed.error());
    auto inst = find_installation(root / "current" / "tavro-desktop");
    if (!inst) return std::unexpected(inst.error().message);
    const std::string prefix = inst->name + "-", suffix = "-" + std::string(kPlatform) + ".tar.zst";
    // The size test rules out an empty version and a prefix and suffix that share their hyphen.
    // "tavro-desktop-linux-x64.tar.zst" has 31 characters against 14 + 18 = 32, and the
    // subtraction below would wrap around.
    if (!armed->package.starts_with(prefix) || !armed->package.ends_with(suffix) ||
        armed->package.size() <= prefix.size() + suffix.size())
        return std::unexpected(std::string("the armed package is not one of this program"));
    // For tavro-desktop-1.1.0-linux-x64.tar.zst this takes 37 - 14 - 18 = 5 characters from
    // position 14, which is "1.1.0".
    auto version = SemVer::parse(armed->package.substr(
        prefix.size(), armed->package.size() - prefix.size() - suffix.size()));
    if (!version) return std::unexpected(std::string("the armed package has no version"));
    // An equal version is refused too, so the same package cannot be applied twice.
    if (!(inst->version < *version))
        return std::unexpected(std::string("the armed package is not newer than the installation"));
    const fs::path package = root / "packages" / armed->package;
    if (sha256_file(package) != armed->sha256)
        return std::unexpected(std::string("the armed package's SHA-256 does not match"));

    // Placed under root, beside current, because a rename cannot cross file systems. mkdtemp()
    // fills in the X characters in place, hence the mutable string, and gives the directory mode
    // 0700, hence the chmod below.
    std::string tmpl = (root / "current.new.XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        return std::unexpected("no new tree: " + std::string(std::strerror(errno)));
    const fs::path fresh = tmpl;
    std::error_code ec;
    // Removes the new tree and passes the reason on. It may run before the exchange or after it
    // was undone, since fresh names the new tree in both states. A failed removal does not replace
    // the reason.
    auto discard = [&](std::string why) {
        fs::remove_all(fresh, ec);
        return std::unexpected(std::move(why));
    };
    ::chmod(fresh.c_str(), 0755);
    if (auto done = extract_package(package, fresh); !done) return discard(done.error());
    // Checked before the exchange, so a package without the program never becomes current.
    if (!fs::is_regular_file(fresh / "tavro-desktop", ec))
        return discard("the package holds no tavro-desktop");
    const fs::path current = root / "current";
    // Both names must exist for an exchange. There is no moment without a current tree, and
    // afterwards fresh names the old one.
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) != 0)
        return discard("the new tree cannot take the place of current: " +
                       std::string(std::strerror(errno)));
    const nlohmann::json record = {{"name", inst->name}, {"version", version->to_string()}};
    if (!write_by_rename(root / kInstallFile, record.dump() + "\n")) {
        // Put the old tree back.
        ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE);
        return discard("the installation record cannot be written");
    }
    fs::remove_all(fresh, ec);  // now the old tree
    // The arming record goes before the package, so a stop between the two leaves a stray package
    // and not a record that names a missing file.
    fs::remove(root / "packages" / std::string(kArmedFile), ec);
    fs::remove(package, ec);
    return version->to_string();
}

}  // namespace tavro::platform::update
