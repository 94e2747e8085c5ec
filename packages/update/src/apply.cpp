/*
 * Puts an armed release in place of the installed one and can take that back. apply_armed drives
 * the work: read_armed names the package, its digest is compared, extract_package unpacks it into
 * a temporary folder beside `current`, check_release_tree and check_release_starts judge the
 * result, and an exchange rename swaps the two trees. The old tree then lies under the temporary
 * name, which AppliedUpdate carries to either finish_update, which deletes it, or
 * restore_previous, which swaps it back. start_and_watch gives the verdict on which that choice
 * can rest. Between the steps, state lives on disk in the installation record and the packages
 * folder, and failures travel as display text.
 */
#include "update/apply.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/sha256.hpp"
#include "base/try.hpp"
#include "update/manager.hpp"
#include "update/startup.hpp"

extern char** environ;

namespace tavro::update {

namespace fs = std::filesystem;

namespace {

// A relative path with no "..", "." or empty component.
bool plain_relative(std::string_view p) {
    // One leading "./" and the trailing slashes are tolerated, so "./a/b/" counts as "a/b", while
    // "././a" still has a "." component and is refused below.
    if (p.starts_with("./")) p.remove_prefix(2);
    while (p.ends_with('/')) p.remove_suffix(1);
    // Tested after the stripping, so "./" and "/" have become empty and are refused here, as is
    // "//a" for its leading slash.
    if (p.empty() || p.front() == '/') return false;
    std::size_t start = 0;
    while (start <= p.size()) {
        auto slash = p.find('/', start);
        auto part = p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
        // An empty part comes from a doubled slash: "a//b" splits into "a", "" and "b" and is
        // refused.
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

// Entry names and other text of the package, as errors show them.
std::string shown(std::string_view text) {
    // Cut to 200 bytes, so a name chosen by the package cannot swell a message; the reason in the
    // installation record keeps to the same length.
    return std::string(text.substr(0, 200));
}

// Splits at slashes without dropping anything: "a//b" gives "a", "" and "b", and an empty text
// gives one empty part. The parts are views into p, so p's text must outlive them.
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= p.size()) {
        auto slash = p.find('/', start);
        if (slash == std::string_view::npos) slash = p.size();
        out.push_back(p.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

// The path of an entry without a leading "./" or trailing slashes.
std::string_view normalized(std::string_view p) {
    while (p.starts_with("./")) p.remove_prefix(2);
    while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
    // A lone "/" is left as it is, so plain_relative refuses it later; shortened to nothing it
    // would pass for the tree's own folder and be skipped.
    return p;
}

// The tree as extracted so far.
struct Node {
    enum class Kind { Dir, File, Link };
    Kind kind = Kind::Dir;
    // Null for the root. Plain pointers to nodes stay valid while the tree grows, because the
    // parent owns a node through a unique_ptr and a rehash moves that pointer, not the node.
    // FolderChain and the list of links in extract_package rely on this.
    Node* parent = nullptr;
    std::string target;  // of a link
    std::unordered_map<std::string, std::unique_ptr<Node>> children;
};

// Unresolvable means that a limit was reached before the walk came to an end, as in a loop of
// links.
enum class Where { Inside, Outside, Unresolvable };

// Link hops and path components one resolution may take (the kernel's hop limit).
constexpr int kMaxLinkHops = 40;
// The hop limit alone does not bound the work, because 40 targets of 1024 bytes can bring in more
// than 500 components apiece.
constexpr std::size_t kMaxResolveSteps = 4096;

// Where a link's target, seen from the folder `from`, leads: every component is resolved
// through the tree, links included. A name that does not exist (yet) counts as a folder, so
// ".." after it comes back to where it was. A walk that meets a file ends there (the kernel
// could not go on: no escape); ending at the tree's own folder counts as leaving it.
Where resolve(const Node* root, const Node* from, std::string_view target) {
    // The views point into `target` and into the targets stored in the nodes, so the tree must not
    // change during a walk.
    std::vector<std::string_view> todo;  // components still to walk, the next one last
    auto push = [&](std::string_view t) {
        // Inserted in reverse, so that the first component ends up last and is taken next. A link
        // met halfway thus has its own target walked before what was left of the outer path.
        auto parts = components(t);
        todo.insert(todo.end(), parts.rbegin(), parts.rend());
    };
    if (target.empty() || target.front() == '/') return Where::Outside;
    push(target);
    const Node* at = from;
    // With no "x" under `at`, the target "x/y/../../b" takes this through 1, 2, 1 and 0, and "b"
    // is then looked up in `at` again.
    std::size_t below = 0;  // names under `at` that do not exist
    int hops = 0;
    std::size_t steps = 0;
    while (!todo.empty()) {
        // Empty and "." components are counted too, so a target made of slashes cannot escape the
        // limit.
        if (++steps > kMaxResolveSteps) return Where::Unresolvable;
        const auto c = todo.back();
        todo.pop_back();
        if (c.empty() || c == ".") continue;
        if (below == 0 && at->kind == Node::Kind::File) return Where::Inside;  // ends: not a folder
        if (c == "..") {
            if (below > 0)
                --below;
            else if (at == root)
                return Where::Outside;
            else
                at = at->parent;
            continue;
        }
        if (below > 0) {
            ++below;
            continue;
        }
        // Links are resolved against the tree in memory and not on disk, so checking a target
        // follows nothing in the file system.
        auto it = at->children.find(std::string(c));
        if (it == at->children.end()) {
            ++below;
            continue;
        }
        const Node* n = it->second.get();
        if (n->kind == Node::Kind::Link) {
            if (++hops > kMaxLinkHops) return Where::Unresolvable;
            if (n->target.empty() || n->target.front() == '/') return Where::Outside;
            push(n->target);  // seen from the link's own folder, `at`
            continue;
        }
        at = n;
    }
    // A link "a/l" to ".." ends at the root with nothing below it and is refused. The same link to
    // "../b" is accepted while "b" is missing, because `below` is then 1.
    return at == root && below == 0 ? Where::Outside : Where::Inside;
}

// Reads errno when it is called, so the failed system call must be the last thing that set it.
std::string errno_text() {
    return std::strerror(errno);
}

// A write may take just part of the data, so the rest is offered again until nothing is left. A
// result of 0 counts as a failure, since retrying it could go on forever.
bool write_all(int fd, const void* data, std::size_t size) {
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The folders of an extraction, opened from the tree's root without following links; the
// chain of the last entry's folders stays open, so entries in tar order cost their depth.
class FolderChain {
  public:
    // Takes over root_fd, which the destructor closes. The root node is borrowed and must outlive
    // the chain.
    FolderChain(Node* root, int root_fd) { chain_.emplace_back(root, root_fd); }
    ~FolderChain() {
        for (auto& [node, fd] : chain_) ::close(fd);
    }
    // A copy would close the same descriptors a second time, perhaps after their numbers had been
    // given to other files.
    FolderChain(const FolderChain&) = delete;
    FolderChain& operator=(const FolderChain&) = delete;

    // Still owned by the chain; a caller that wants to close it must duplicate it first, as
    // extract_hard_link does.
    int root_fd() const { return chain_.front().second; }

    // Opens (making them when missing) the folders `dirs` below the root; the last one's
    // node and descriptor. `made` counts the folders made.
    std::expected<std::pair<Node*, int>, std::string> enter(
        const std::vector<std::string_view>& dirs, std::string_view entry, std::uint64_t& made) {
        // chain_[i] is the folder in which dirs[i] is looked up. With root, "a" and "b" open and
        // the folders "a" and "d" wanted, "a" is reused, "b" is closed and "d" is opened in its
        // place.
        for (std::size_t i = 0; i < dirs.size(); ++i) {
            Node* at = chain_[i].first;
            const std::string name(dirs[i]);
            auto it = at->children.find(name);
            Node* next = it == at->children.end() ? nullptr : it->second.get();
            if (next && next->kind == Node::Kind::Link)
                return std::unexpected("the package holds a path through a link: " + shown(entry));
            if (next && next->kind == Node::Kind::File)
                return std::unexpected("the package holds a path through a file: " + shown(entry));
            // The folder is still open from the entry before. A missing folder has a null `next`,
            // matches no node of the chain and goes on to be made.
            if (i + 1 < chain_.size() && chain_[i + 1].first == next) continue;
            truncate(i + 1);
            if (!next) {
                // Open to the owner alone. It keeps this mode unless the package names the folder
                // in a later entry of its own.
                if (::mkdirat(chain_[i].second, name.c_str(), 0700) != 0)
                    return std::unexpected("the package cannot be extracted: " + errno_text());
                ++made;
                auto node = std::make_unique<Node>();
                node->parent = at;
                next = node.get();
                at->children.emplace(name, std::move(node));
            }
            // Opened relative to its parent's descriptor and with O_NOFOLLOW, so a link standing
            // at this name on disk makes the open fail instead of leading elsewhere.
            int fd = ::openat(chain_[i].second, name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return std::unexpected("the package cannot be extracted: " + errno_text());
            chain_.emplace_back(next, fd);
        }
        // Closes folders deeper than the entry needs. For an entry directly in the tree `dirs` is
        // empty and just the root stays open.
        truncate(dirs.size() + 1);
        // The descriptor remains the chain's and is good until the next call of enter, which may
        // close it.
        return chain_.back();
    }

  private:
    // n is at least 1 in both calls, so the root's descriptor stays open until the destructor
    // runs.
    void truncate(std::size_t n) {
        while (chain_.size() > n) {
            ::close(chain_.back().second);
            chain_.pop_back();
        }
    }
    std::vector<std::pair<Node*, int>> chain_;
};

std::string sha256_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return "";
    Sha256 sha;
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last read comes up short and ends the loop, but its bytes still count: a file of
        // 70000 bytes is hashed as 65536 and then 4464.
        sha.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    return hex_lower(sha.finish());
}

}  // namespace

// A missing record and an unreadable one both come back as errors. apply_armed tells them apart by
// whether the file exists, and records a failure just for the second.
std::expected<ArmedUpdate, std::string> read_armed(const fs::path& root) {
    std::ifstream in(root / "packages" / std::string(kArmedFile));
    if (!in) return std::unexpected(std::string("no update is armed"));
    // With exceptions switched off, text that is not JSON gives a discarded value, which the next
    // condition catches.
    auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("package") || !j["package"].is_string() ||
        !j.contains("sha256") || !j["sha256"].is_string())
        return std::unexpected(std::string("the arming record is unreadable"));
    ArmedUpdate a;
    a.package = j["package"].get<std::string>();
    a.sha256 = j["sha256"].get<std::string>();
    a.silent = j.value("silent", true);
    a.restart = j.value("restart", false);
    // Arguments keep their order; entries that are not strings are left out and do not spoil the
    // record.
    if (j.contains("restartArgs") && j["restartArgs"].is_array())
        for (const auto& arg : j["restartArgs"])
            if (arg.is_string()) a.restart_args.push_back(arg.get<std::string>());
    // The name is joined to the packages folder, and the file there is read and later deleted. A
    // slash or ".." could lead both to a file elsewhere.
    if (!plain_relative(a.package) || a.package.find('/') != std::string::npos)
        return std::unexpected(std::string("the arming record names no package file"));
    return a;
}

void wait_for_exit(int pid) {
    // For kill, 0 and negative numbers mean process groups, so they must not get as far as the
    // loop below.
    if (pid <= 0) return;
    // A pidfd becomes readable when its process ends, and this works for a process that is not a
    // child. If the process is already gone the open fails too, and the first kill in the loop
    // below then ends the wait.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        ::close(fd);
        return;
    }
    // No pidfd: look again now and then.
    while (::kill(pid, 0) == 0 || errno == EPERM)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

namespace {

using Fail = std::unexpected<std::string>;

// Words the current errno, so it belongs directly after the failed call.
Fail cannot_extract() {
    return Fail("the package cannot be extracted: " + errno_text());
}

Fail damaged(archive* in) {
    // libarchive may have no message to give; the null pointer is replaced below because a string
    // view must not be built from it.
    const char* why = archive_error_string(in);
    return Fail("the package is damaged: " + shown(why ? why : "unknown"));
}

// Meant for a result other than Inside: whatever is not Outside is reported as unresolvable.
Fail link_failure(Where where, std::string_view name) {
    if (where == Where::Outside)
        return Fail("the package holds a link outside its tree: " + shown(name));
    return Fail("the package holds a link that cannot be resolved: " + shown(name));
}

// The checked components of an entry's path.
std::expected<std::vector<std::string_view>, std::string> entry_parts(std::string_view name,
                                                                      const ApplyLimits& limits) {
    if (name.size() > limits.max_path_bytes)
        return Fail(fmt::format("the package holds a path longer than {} bytes: {}",
                                limits.max_path_bytes, shown(name)));
    if (!plain_relative(name))
        return Fail("the package holds a path outside its tree: " + shown(name));
    // components does no stripping, so `name` must already be normalized. The parts are views into
    // it and last no longer than the entry's name does.
    auto parts = components(name);
    // The leaf counts as a level, so "a/b/c" has a depth of 3.
    if (parts.size() > limits.max_depth)
        return Fail(fmt::format("the package holds a path deeper than {} levels: {}",
                                limits.max_depth, shown(name)));
    return parts;
}

// A hard link to a file extracted before it, opened from the root link by link refused.
std::expected<void, std::string> extract_hard_link(const Node& root, const FolderChain& folders,
                                                   int dir_fd, const std::string& leaf,
                                                   std::string_view name, std::string_view hard,
                                                   const ApplyLimits& limits) {
    using Kind = Node::Kind;
    // A hard link in a tar file names its target from the root of the tree, not from the folder of
    // the link.
    const std::string_view from = normalized(hard);
    if (from.size() > limits.max_path_bytes || !plain_relative(from))
        return Fail("the package holds a link outside its tree: " + shown(name));
    auto from_parts = components(from);
    const Node* at = &root;
    for (auto part : from_parts) {
        // A file has no children to search, so a path that goes on below one ends as not found,
        // like a missing name.
        auto it = at->kind == Kind::Dir ? at->children.find(std::string(part)) : at->children.end();
        if (it == at->children.end()) {
            at = nullptr;
            break;
        }
        at = it->second.get();
        // Stopping at a link leaves `at` on a node that is no file, so the check below refuses
        // both a link as the target and a path through one.
        if (at->kind == Kind::Link) break;
    }
    if (!at || at->kind != Kind::File)
        return Fail("the package holds a link outside its tree: " + shown(name));
    // The loop closes the folder it leaves, so it starts from a duplicate and the chain keeps its
    // own descriptor.
    int from_fd = ::dup(folders.root_fd());
    // Walks the folders and leaves out the last part: for "lib/x/f" it opens "lib" and then "x",
    // and linkat takes "f" from there. A failed open makes from_fd negative and ends the loop.
    for (std::size_t i = 0; from_fd >= 0 && i + 1 < from_parts.size(); ++i) {
        int next = ::openat(from_fd, std::string(from_parts[i]).c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(from_fd);
        from_fd = next;
    }
    if (from_fd < 0) return cannot_extract();
    const int linked =
        ::linkat(from_fd, std::string(from_parts.back()).c_str(), dir_fd, leaf.c_str(), 0);
    ::close(from_fd);
    if (linked != 0) return cannot_extract();
    return {};
}

// A symbolic link whose target stays inside the tree as it stands.
std::expected<void, std::string> extract_symlink(const Node& root, const Node* parent, int dir_fd,
                                                 const std::string& leaf, std::string_view name,
                                                 std::string_view target,
                                                 const ApplyLimits& limits) {
    if (target.size() > limits.max_target_bytes)
        return Fail(fmt::format("the package holds a link target longer than {} bytes: {}",
                                limits.max_target_bytes, shown(name)));
    // The new link is not in the tree yet, so a link "l" to "l" passes here as a missing name. The
    // second round at the end of extract_package finds the loop.
    if (auto where = resolve(&root, parent, target); where != Where::Inside)
        return link_failure(where, name);
    // The view need not end in a zero byte, which the system call requires, hence the copy.
    if (::symlinkat(std::string(target).c_str(), dir_fd, leaf.c_str()) != 0)
        return cannot_extract();
    return {};
}

// A regular file, written as long as it declares and within the size and room limits; returns
// its size.
std::expected<std::uint64_t, std::string> extract_file(archive* in, archive_entry* e, int dir_fd,
                                                       const std::string& leaf,
                                                       std::string_view name, mode_t mode,
                                                       std::uint64_t expanded,
                                                       const ApplyLimits& limits) {
    if (archive_entry_sparse_count(e) > 0)
        return Fail("the package holds a sparse file: " + shown(name));
    const la_int64_t declared_signed = archive_entry_size(e);
    if (declared_signed < 0) return damaged(in);
    const auto declared = static_cast<std::uint64_t>(declared_signed);
    // Written as a subtraction so that a huge declared size cannot wrap around. `expanded` stays
    // within the limit because a file is added to it after passing this test: with 900 MiB of 1
    // GiB used, 124 MiB are left.
    if (declared > limits.max_expanded_bytes - expanded)
        return Fail(
            fmt::format("the package expands to more than {} bytes", limits.max_expanded_bytes));
    struct statvfs fsinfo {};
    // When the file system cannot be asked, the room check is left out and a full disk shows up as
    // a failed write.
    if (::fstatvfs(dir_fd, &fsinfo) == 0) {
        const auto free_bytes = static_cast<std::uint64_t>(fsinfo.f_bavail) * fsinfo.f_frsize;
        // The first comparison keeps the subtraction from wrapping. With 100 MiB free and 64 MiB
        // to keep, a file of 36 MiB fits and one of 37 MiB does not.
        if (free_bytes < limits.keep_free_bytes || free_bytes - limits.keep_free_bytes < declared)
            return Fail("the file system has no room for the package");
    }
    // O_EXCL makes an existing name an error instead of overwriting it. The file stays private to
    // the owner until its contents are complete.
    int fd =
        ::openat(dir_fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return cannot_extract();
    std::uint64_t written = 0;
    // From here on failures are collected instead of returned, so that the descriptor is closed in
    // one place; the first reason is kept.
    std::optional<std::string> failure;
    const void* buf;
    size_t size;
    la_int64_t offset;
    int d;
    while ((d = archive_read_data_block(in, &buf, &size, &offset)) == ARCHIVE_OK) {
        // Blocks must follow one another without a gap. A block at offset 8192 after 4096 written
        // bytes means a hole.
        if (offset < 0 || static_cast<std::uint64_t>(offset) != written) {
            failure = "the package holds a file with holes: " + shown(name);
            break;
        }
        // `written` does not exceed `declared`, so the subtraction cannot wrap, and the excess is
        // refused before any of it is written.
        if (size > declared - written) {
            failure = "the package holds a file longer than it declares: " + shown(name);
            break;
        }
        if (!write_all(fd, buf, size)) {
            failure = "the package cannot be extracted: " + errno_text();
            break;
        }
        written += size;
    }
    // The loop ends on whatever is not ARCHIVE_OK, warnings included; the end of the data is the
    // one good way out.
    if (!failure && d != ARCHIVE_EOF) failure = damaged(in).error();
    if (!failure && written != declared) failure = "the package is damaged: " + shown(name);
    // The mode is set on the finished file because the mode given to openat is reduced by the
    // umask, while fchmod applies it in full.
    if (!failure && ::fchmod(fd, mode) != 0) failure = cannot_extract().error();
    // A file system may report a delayed write error at the close, so a failure here counts as a
    // failed extraction.
    if (::close(fd) != 0 && !failure) failure = cannot_extract().error();
    if (failure) return Fail(*failure);
    return declared;
}

}  // namespace

// Keeps a tree of nodes in step with what it makes on disk and decides from that tree what an
// entry may do. The tree starts empty, which is why the folder must be empty too. On failure the
// partial contents stay, and the caller removes them.
std::expected<void, std::string> extract_package(const fs::path& package, const fs::path& where,
                                                 const ApplyLimits& limits) {
    using Kind = Node::Kind;
    int root_fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root_fd < 0) return std::unexpected("no tree to extract into: " + errno_text());
    // Declared before the chain so that it is destroyed after it. The chain owns root_fd from here
    // on and closes it on each return.
    Node root;
    FolderChain folders(&root, root_fd);
    std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(),
                                                              archive_read_free);
    // zstd and tar are the one filter and the one format enabled, so libarchive's other readers
    // are not tried on the package.
    archive_read_support_filter_zstd(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_filename(in.get(), package.c_str(), 1 << 16) != ARCHIVE_OK)
        return std::unexpected("the package is damaged: " + shown(archive_error_string(in.get())));
    // enter also raises `entries` for folders that a path implies, so deep paths use up the entry
    // limit as well.
    std::uint64_t entries = 0, expanded = 0;
    std::vector<std::pair<const Node*, std::string>> links;
    archive_entry* e = nullptr;
    int r;
    while ((r = archive_read_next_header(in.get(), &e)) == ARCHIVE_OK) {
        const char* name_c = archive_entry_pathname(e);
        const std::string_view name = normalized(name_c ? name_c : "");
        // Names such as "./" come down to nothing here. They make no node and do not count, and
        // the mode of the top folder is left to the caller.
        if (name.empty() || name == ".") continue;  // the tree itself
        TAVRO_TRY(auto parts, entry_parts(name, limits));
        // Copied into a string because the system calls need a terminated name.
        const std::string leaf(parts.back());
        parts.pop_back();
        TAVRO_TRY(auto folder, folders.enter(parts, name, entries));
        // Checked after enter, so a single path can go past the limit by its own folders before it
        // is refused; the depth limit bounds how many those are.
        if (++entries > limits.max_entries)
            return std::unexpected(
                fmt::format("the package holds more than {} entries", limits.max_entries));
        auto [parent, dir_fd] = folder;
        const auto type = archive_entry_filetype(e);
        // Asked for before the type is used, because a hard link's entry can also carry the type
        // of a regular file.
        const char* hard = archive_entry_hardlink(e);
        auto existing = parent->children.find(leaf);
        if (existing != parent->children.end()) {
            // A folder may be named again; nothing else is replaced.
            if (!hard && type == AE_IFDIR && existing->second->kind == Kind::Dir) {
                ::fchmodat(dir_fd, leaf.c_str(), (archive_entry_perm(e) & 0755) | 0700, 0);
                continue;
            }
            return std::unexpected("the package holds an entry twice: " + shown(name));
        }
        auto node = std::make_unique<Node>();
        node->parent = parent;
        // Drops set-user, set-group and sticky bits and write access for group and others: 04777
        // becomes 0755 and 0666 becomes 0644.
        const mode_t mode = archive_entry_perm(e) & 0755;
        if (hard) {
            // The link shares the mode of the file it names, so the entry's own mode is not
            // applied.
            TAVRO_TRY_VOID(extract_hard_link(root, folders, dir_fd, leaf, name, hard, limits));
            node->kind = Kind::File;
        } else if (type == AE_IFDIR) {
            // The owner's bits are added so that later entries can be written inside: a folder
            // packed as 0555 becomes 0755.
            if (::mkdirat(dir_fd, leaf.c_str(), 0700) != 0 ||
                ::fchmodat(dir_fd, leaf.c_str(), mode | 0700, 0) != 0)
                return cannot_extract();
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(e);
            const std::string_view t = target ? target : "";
            TAVRO_TRY_VOID(extract_symlink(root, parent, dir_fd, leaf, name, t, limits));
            node->kind = Kind::Link;
            node->target = std::string(t);
            // The pointer stays good when the node is moved into its parent below; the name is
            // copied because the next header replaces the entry.
            links.emplace_back(node.get(), std::string(name));
        } else if (type == AE_IFREG) {
            TAVRO_TRY(auto size,
                      extract_file(in.get(), e, dir_fd, leaf, name, mode, expanded, limits));
            expanded += size;
            node->kind = Kind::File;
        } else {
            return std::unexpected("the package holds an entry of another kind: " + shown(name));
        }
        // Recorded after the work on disk succeeded, so the tree describes just what exists.
        parent->children.emplace(leaf, std::move(node));
    }
    // A warning on a header ends the loop as well and is treated as damage.
    if (r != ARCHIVE_EOF) return damaged(in.get());
    // A link made later may have changed where an earlier one leads: every link once more,
    // through the finished tree.
    for (const auto& [link, name] : links) {
        // If "x/l" leads to "../d/.." while "d" is missing, the walk ends at the root and is
        // refused at once; if it leads to "../d" and "d" later becomes a link to an unresolvable
        // name, this round is what notices.
        if (auto where = resolve(&root, link->parent, link->target); where != Where::Inside)
            return link_failure(where, name);
    }
    return {};
}

namespace {

#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#else
#error "the machine of this build has no ELF machine number here"
#endif

// Looks the name up without following a link, then reads the ELF header. `name` is taken relative
// to dir_fd, which stays the caller's.
std::expected<void, std::string> check_runnable(int dir_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected("the package holds no " + name);
    if (!S_ISREG(st.st_mode)) return std::unexpected("the package's " + name + " is no file");
    if ((st.st_mode & S_IXUSR) == 0)
        return std::unexpected("the package's " + name + " is not executable");
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected("the package's " + name + " cannot be read");
    Elf64_Ehdr h{};
    std::size_t got = 0;
    // A read may return less than asked, so the header is gathered piece by piece. A file shorter
    // than the header ends the loop early and fails the size test below.
    while (got < sizeof h) {
        ssize_t n = ::read(fd, reinterpret_cast<char*>(&h) + got, sizeof h - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // ET_DYN is accepted beside ET_EXEC because position-independent executables carry that type.
    if (got != sizeof h || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 ||
        h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB ||
        (h.e_type != ET_EXEC && h.e_type != ET_DYN) || h.e_machine != kMachine)
        return std::unexpected("the package's " + name + " is no program for this machine");
    return {};
}

// One check run: how it ended and what it wrote to its standard output (the first 4 KiB).
struct CheckRun {
    // NotStarted is the initial value, so the early returns of run_for_check need to set just the
    // code.
    enum class End { Exited, Signalled, TimedOut, NotStarted } end = End::NotStarted;
    int code = 0;  // exit status, signal number or the error of the start
    std::string out;
};

// Starts the program, collects its output until it ends or the limit passes, then kills its
// process group and reaps it. A child that was started is gone when this returns, whatever the
// outcome.
CheckRun run_for_check(const fs::path& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit) {
    constexpr std::size_t kMaxOutput = 4096;
    CheckRun run;
    int out[2];
    // Non-blocking so that drain can stop when the pipe is empty. Close-on-exec so that the child
    // keeps the copy at descriptor 1 and neither of the original ends.
    if (::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) {
        run.code = errno;
        return run;
    }
    const std::string program_text = program.string();
    // The pointers lead into program_text and args, which must stay alive until the spawn has
    // returned.
    std::vector<char*> argv = {const_cast<char*>(program_text.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char path_entry[] = "PATH=/usr/bin:/bin";
    char* envp[] = {path_entry, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addchdir_np(&actions, "/");
    // Its own process group (ended as a whole), default signal dispositions, nothing blocked.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), envp);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    // posix_spawn returns its error instead of setting errno. The parent's write end is closed by
    // now; left open, it would keep the pipe from ever reaching its end.
    if (err != 0) {
        ::close(out[0]);
        run.code = err;
        return run;
    }
    // Answers true once the pipe has ended and false when there is nothing more for now. It reads
    // on past the 4 KiB that are kept, since a full pipe would block the child until the time-out.
    auto drain = [&] {
        char buf[1024];
        while (true) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n == 0;  // the end, or nothing more for now
            // With 4000 bytes kept, a read of 1024 adds 96; once 4096 are kept it adds none.
            run.out.append(buf, std::min(static_cast<std::size_t>(n),
                                         kMaxOutput - std::min(kMaxOutput, run.out.size())));
        }
    };
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto until = std::chrono::steady_clock::now() + limit;
    bool ended = false, out_open = true;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // poll skips a negative descriptor. Without that, a pipe whose other end is closed would
        // report a hang-up on each round and keep the loop spinning.
        pollfd p[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
        // Without a pidfd the end is looked for now and then.
        const int wait_ms = pidfd >= 0 ? static_cast<int>(left.count())
                                       : static_cast<int>(std::min<long>(left.count(), 20));
        const int n = ::poll(p, 2, wait_ms);
        // An interrupted poll goes on with both revents still 0 from the initialiser, so nothing
        // is taken as an event and the time left is worked out again.
        if (n < 0 && errno != EINTR) break;
        if (out_open && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) out_open = !drain();
        if (pidfd >= 0) {
            ended = (p[1].revents & POLLIN) != 0;
        } else {
            siginfo_t info{};
            // WNOWAIT leaves the ended child unreaped, so its id cannot pass to another process
            // before the kill and the waitpid below. With WNOHANG the call also succeeds when
            // nothing has ended; si_pid is then 0, hence the comparison.
            ended =
                ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid;
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    // Whatever it left running goes with it; the unreaped leader keeps the group's id.
    ::kill(-pid, SIGKILL);
    // Picks up output written between the last poll and the end of the process.
    if (out_open) drain();
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Asked before the status is read: a child that ran out of time was killed just above and
    // would otherwise be reported as ended by SIGKILL.
    if (!ended) {
        run.end = CheckRun::End::TimedOut;
    } else if (WIFEXITED(status)) {
        run.end = CheckRun::End::Exited;
        run.code = WEXITSTATUS(status);
    } else {
        run.end = CheckRun::End::Signalled;
        run.code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return run;
}

// Why a check run did not end well, or nothing when it ended with status 0.
std::optional<std::string> run_failure(const std::string& name, const CheckRun& run,
                                       std::chrono::milliseconds limit) {
    switch (run.end) {
        case CheckRun::End::NotStarted:
            return fmt::format("{} could not be started: {}", name, std::strerror(run.code));
        case CheckRun::End::TimedOut:
            // The format drops needless zeros: 10000 ms reads "10 s" and 1500 ms reads "1.5 s".
            return fmt::format("{} did not end within {:g} s", name,
                               static_cast<double>(limit.count()) / 1000.0);
        case CheckRun::End::Signalled: {
            // Gives the name without its prefix, such as "SEGV" for signal 11, and null for a
            // number it does not know.
            const char* abbrev = ::sigabbrev_np(run.code);
            return fmt::format("{} was ended by signal {} (SIG{})", name, run.code,
                               abbrev ? abbrev : "?");
        }
        case CheckRun::End::Exited:
            if (run.code == 0) return std::nullopt;
            return fmt::format("{} ended with status {}", name, run.code);
    }
    return std::nullopt;
}

// Names the last path component alone, which keeps the text short for the installation record.
std::string cleanup_error(const fs::path& p, const std::error_code& ec) {
    return fmt::format("{} could not be removed: {}", p.filename().string(), ec.message());
}

}  // namespace

std::expected<void, std::string> check_release_tree(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected("no tree to check: " + errno_text());
    auto program = check_runnable(fd, "tavro-desktop");
    // When the program already failed, its error is passed on and the updater is not looked at;
    // either way the descriptor is closed once.
    auto updater = program ? check_runnable(fd, std::string(kUpdaterName)) : program;
    ::close(fd);
    return updater;
}

std::expected<void, std::string> check_release_starts(const fs::path& dir, std::string_view version,
                                                      std::chrono::milliseconds limit) {
    auto refuse = [](std::string cause) {
        return std::unexpected(std::string(kDoesNotStart) + cause);
    };
    const std::string program = "tavro-desktop", updater(kUpdaterName);
    // Runs code from the package, so extract_package and check_release_tree have to come first, as
    // apply_armed has it.
    const auto started =
        run_for_check(dir / program, {std::string(kHookUpdated), std::string(version)}, limit);
    if (auto failed = run_failure(program, started, limit)) return refuse(*failed);
    const auto answered = run_for_check(dir / updater, {"--version"}, limit);
    if (auto failed = run_failure(updater, answered, limit)) return refuse(*failed);
    // "tavro-updater <version>" on one line.
    std::string_view answer = answered.out;
    // One final newline is allowed; a further one is found below and makes the answer wrong.
    if (answer.ends_with('\n')) answer.remove_suffix(1);
    const std::string prefix = updater + " ";
    if (answer.empty()) return refuse(updater + " gave no answer to --version");
    // "tavro-updater 1.4.0" passes because "1.4.0" parses as a version. The parsed value is not
    // compared with `version`.
    if (!answer.starts_with(prefix) || answer.find('\n') != std::string_view::npos ||
        !SemVer::parse(answer.substr(prefix.size())))
        return refuse(fmt::format("{} answered \"{}\" to --version", updater,
                                  answer.substr(0, std::min<std::size_t>(answer.find('\n'), 80))));
    return {};
}

// Until the exchange, failures leave `current` untouched and go through fail or discard, which
// clean up and record them. On success the caller still has the old tree on its hands and must
// pass the result to finish_update or restore_previous.
std::expected<AppliedUpdate, std::string> apply_armed(const fs::path& root,
                                                      const ApplyLimits& limits) {
    auto inst = find_installation(root / "current" / "tavro-desktop");
    // Without an installation there is no record to write a reason into, so the error is just
    // returned.
    if (!inst) return std::unexpected(inst.error().text());
    auto armed = read_armed(root);
    // Nothing armed (or disarmed): nothing to record.
    if (!armed && !fs::exists(root / "packages" / std::string(kArmedFile)))
        return std::unexpected(armed.error());
    std::error_code ec;
    // The lambdas below share these by reference: the version stays empty in the record until it
    // is known, and `package` stays unset until the file name has been accepted.
    std::string version_text, notes;
    std::optional<fs::path> package;
    auto note = [&](std::string text) {
        std::fprintf(stderr, "tavro-updater: %s\n", text.c_str());
        // Just the first problem is kept for the record; later ones appear on standard error
        // alone.
        if (notes.empty()) notes = std::move(text);
    };
    // The record and the package go either way: a failed release is not tried again.
    auto tidy = [&] {
        const fs::path record = root / "packages" / std::string(kArmedFile);
        if (fs::remove(record, ec); ec) note(cleanup_error(record, ec));
        // A file whose name does not fit this program is therefore left alone and not deleted.
        if (package)
            if (fs::remove(*package, ec); ec) note(cleanup_error(*package, ec));
    };
    auto fail = [&](std::string why) {
        tidy();
        // Shortened once, so the record and the caller get the same text.
        why = shown(why);
        (void)write_install_record(root, inst->name, inst->version.to_string(),
                                   UpdateOutcome{version_text, std::string(kOutcomeFailed), why});
        return std::unexpected(why);
    };
    if (!armed) return fail(armed.error());
    // For "tavro-desktop-1.4.0-linux-x64.tar.zst" these are "tavro-desktop-" and
    // "-linux-x64.tar.zst", which leaves "1.4.0" between them.
    const std::string prefix = inst->name + "-", suffix = "-" + std::string(kPlatform) + ".tar.zst";
    // The length test keeps prefix and suffix from sharing a dash:
    // "tavro-desktop-linux-x64.tar.zst" has 31 characters and fits both, but 14 and 18 make 32, so
    // it is refused before the version's length could wrap.
    if (!armed->package.starts_with(prefix) || !armed->package.ends_with(suffix) ||
        armed->package.size() <= prefix.size() + suffix.size())
        return fail("the armed package is not one of this program");
    package = root / "packages" / armed->package;
    auto version = SemVer::parse(armed->package.substr(
        prefix.size(), armed->package.size() - prefix.size() - suffix.size()));
    if (!version) return fail("the armed package has no version");
    version_text = version->to_string();
    // An equal version is refused as well, so a package armed twice is not applied twice.
    if (!(inst->version < *version))
        return fail("the armed package is not newer than the installation");
    // Hashed before libarchive opens the file, so a package altered or cut short since arming is
    // turned away unopened.
    if (sha256_file(*package) != armed->sha256)
        return fail("the armed package's SHA-256 does not match");

    // Trees an interrupted updater left behind (only one updater works at a time).
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        if (!entry.path().filename().string().starts_with("current.new.")) continue;
        std::error_code rm;
        fs::remove_all(entry.path(), rm);
        if (rm) note(cleanup_error(entry.path(), rm));
    }
    // Made inside the root because a rename cannot cross file systems. mkdtemp fills in the six X
    // in place, so the path is taken from `tmpl` afterwards.
    std::string tmpl = (root / "current.new.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return fail("no new tree: " + errno_text());
    const fs::path fresh = tmpl;
    // For failures once the new tree exists: removes that tree, then does what fail does. It must
    // not run while `fresh` names the old release.
    auto discard = [&](std::string why) {
        std::error_code rm;
        fs::remove_all(fresh, rm);
        if (rm) note(cleanup_error(fresh, rm));
        return fail(std::move(why));
    };
    ::chmod(fresh.c_str(), 0755);
    // The order matters: the files are checked without being run first, and just a tree that
    // passes has its programs started.
    if (auto done = extract_package(*package, fresh, limits); !done) return discard(done.error());
    if (auto runnable = check_release_tree(fresh); !runnable) return discard(runnable.error());
    if (auto starts = check_release_starts(fresh, version_text); !starts)
        return discard(starts.error());
    const fs::path current = root / "current";
    // The exchange is atomic, so there is no moment without a `current`. From here on `fresh` is
    // the path of the old tree.
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) != 0)
        return discard("the new tree cannot take the place of current: " + errno_text());
    // Done before the record is written, so that a clean-up problem can go into it as the note.
    tidy();
    if (!write_install_record(root, inst->name, version_text,
                              UpdateOutcome{version_text, std::string(kOutcomeApplied), notes})) {
        // Put the old tree back.
        ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE);
        return discard("the installation record cannot be written");
    }
    // `fresh` holds the old release here and goes out as previous_tree.
    return AppliedUpdate{version_text, inst->version.to_string(), fresh, notes};
}

// The update stays applied even when this fails; what is left behind costs space but does not
// affect `current`.
std::expected<void, std::string> finish_update(const fs::path& root, const AppliedUpdate& applied) {
    std::error_code ec;
    fs::remove_all(applied.previous_tree, ec);
    if (!ec) return {};
    const std::string why = "the old release " + cleanup_error(applied.previous_tree, ec);
    auto inst = find_installation(root / "current" / "tavro-desktop");
    // The record is read again for the name. If it cannot be found, the reason goes to the caller
    // alone.
    if (inst)
        (void)write_install_record(
            root, inst->name, applied.version,
            UpdateOutcome{applied.version, std::string(kOutcomeApplied),
                          applied.notes.empty() ? why : applied.notes + "; " + why});
    return std::unexpected(why);
}

std::expected<void, std::string> restore_previous(const fs::path& root,
                                                  const AppliedUpdate& applied,
                                                  const std::string& why) {
    // The name is needed for writing the record; when the record cannot be read the program's
    // usual name stands in, so that the old tree can still be put back.
    auto inst = find_installation(root / "current" / "tavro-desktop");
    const std::string name = inst ? inst->name : std::string("tavro-desktop");
    const fs::path current = root / "current";
    // After this exchange previous_tree is the path of the release that did not start.
    if (::renameat2(AT_FDCWD, applied.previous_tree.c_str(), AT_FDCWD, current.c_str(),
                    RENAME_EXCHANGE) != 0) {
        const std::string failed =
            shown(why + "; the old release cannot be put back: " + errno_text());
        (void)write_install_record(
            root, name, applied.version,
            UpdateOutcome{applied.version, std::string(kOutcomeFailed), failed});
        return std::unexpected(failed);
    }
    // The installed version goes back to the old one while the outcome names the new one, so the
    // record still tells which release did not start.
    if (!write_install_record(
            root, name, applied.previous_version,
            UpdateOutcome{applied.version, std::string(kOutcomeRestored), shown(why)})) {
        ::renameat2(AT_FDCWD, applied.previous_tree.c_str(), AT_FDCWD, current.c_str(),
                    RENAME_EXCHANGE);
        return std::unexpected(std::string("the installation record cannot be written"));
    }
    std::error_code ec;
    fs::remove_all(applied.previous_tree, ec);  // now the release that did not start
    // The old release is already back, so a failed removal is no failure of the restore; the
    // record is written again with the problem added.
    if (ec) {
        const std::string note = cleanup_error(applied.previous_tree, ec);
        std::fprintf(stderr, "tavro-updater: %s\n", note.c_str());
        (void)write_install_record(root, name, applied.previous_version,
                                   UpdateOutcome{applied.version, std::string(kOutcomeRestored),
                                                 shown(why + "; the failed release " + note)});
    }
    return {};
}

// A program still running when the time is up is left alone and not reaped, so it carries on as a
// child of this process.
std::optional<std::string> start_and_watch(const fs::path& program,
                                           const std::vector<std::string>& args, bool marker,
                                           std::chrono::milliseconds grace) {
    const std::string program_text = program.string();
    std::vector<char*> argv = {const_cast<char*>(program_text.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string marker_entry = std::string(kRestartMarker) + "=1";
    std::vector<char*> envp;
    // A marker inherited from this process's own environment is dropped, so the program sees one
    // exactly when `marker` asks for it, and not twice.
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with(std::string(kRestartMarker) + "="))
            envp.push_back(*e);
    if (marker) envp.push_back(const_cast<char*>(marker_entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (int err =
            ::posix_spawn(&pid, program_text.c_str(), nullptr, nullptr, argv.data(), envp.data());
        err != 0)
        return fmt::format("the program could not be started: {}", std::strerror(err));
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool ended = false;
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        const auto until = std::chrono::steady_clock::now() + grace;
        while (true) {
            // Worked out anew on each round, so signals that interrupt the poll do not lengthen
            // the grace time.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n > 0) {
                ended = true;
                break;
            }
            // 0 means that the time ran out with the program still running. An error other than an
            // interruption also ends the watch, and the program then counts as started.
            if (n == 0 || errno != EINTR) break;
        }
        ::close(fd);
    } else {
        const auto until = std::chrono::steady_clock::now() + grace;
        while (std::chrono::steady_clock::now() < until) {
            siginfo_t info{};
            // Looks without reaping, so the exit status is still there for the waitpid below,
            // which serves both ways of watching.
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (!ended) return std::nullopt;  // runs on
    int status = 0;
    // Reached just when the program has ended, so this does not block.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Status 0 within the grace time is a good start, as when the program hands over to an
    // instance already running.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    if (WIFEXITED(status))
        return fmt::format("the program ended at once with status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return fmt::format("the program was ended at once by signal {}", WTERMSIG(status));
    return std::string("the program ended at once");
}

}  // namespace tavro::update
