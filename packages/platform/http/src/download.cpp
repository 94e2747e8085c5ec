/*
 * Fetches a URL into a locked partial file and gives that file its final name once its content is
 * proved. download_verified opens and locks the file before emptying it, then passes get_streaming
 * a sink that writes, hashes and counts the chunks. The sink can only answer "stop", so it leaves
 * the reason in local variables that are read after the transfer. Failures after the lock go
 * through one lambda, which keeps or removes the file and closes it.
 */
#include "platform/http/download.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/sha256.hpp"

namespace tavro::platform::http {

namespace {

std::string system_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Goes on after short writes and EINTR, so nullopt means that all the bytes were written.
std::optional<std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_text(errno);
        if (n == 0) return std::string("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

DownloadError error_of(DownloadErrorKind kind, std::string detail = {}) {
    DownloadError e;
    e.kind = kind;
    e.detail = std::move(detail);
    return e;
}

}  // namespace

std::expected<void, DownloadError> download_verified(const VerifiedDownload& request) {
    using Kind = DownloadErrorKind;
    // No truncation before the lock: the file may be another download's.
    int fd = ::open(request.partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(error_of(Kind::Create, system_text(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // close may change errno, so it is saved first. Busy returns without the lambda below,
        // which would remove the other download's file.
        const int e = errno;
        ::close(fd);
        return std::unexpected(e == EWOULDBLOCK ? error_of(Kind::Busy)
                                                : error_of(Kind::Create, system_text(e)));
    }
    // The lock is held until the file is renamed or removed.
    auto fail = [&](DownloadError e) {
        const bool keep = request.keep_partial_after_transfer_error &&
                          (e.kind == Kind::Write || e.kind == Kind::Store ||
                           (e.kind == Kind::Transfer && e.http.in_body));
        std::error_code ignored;
        // The name goes before the descriptor, whose close drops the lock: the other way round,
        // another download could lock the file in between and then lose it.
        if (!keep) std::filesystem::remove(request.partial, ignored);
        ::close(fd);
        return std::unexpected(std::move(e));
    };
    if (::ftruncate(fd, 0) != 0) return fail(error_of(Kind::Create, system_text(errno)));

    Options options = request.options;
    options.max_body_bytes = request.size;
    Sha256 sha;
    std::uint64_t written = 0;
    int status = 0;
    std::optional<std::string> write_error;
    Sink sink{[&](const Head& head) {
                  status = head.status;
                  return head.status >= 200 && head.status <= 299;
              },
              [&](std::string_view chunk) {
                  // Only bytes that were written get hashed and counted. get_streaming reports
                  // this refusal as Stopped, so write_error is tested before the result.
                  if ((write_error = write_all(fd, chunk))) return false;
                  sha.update(chunk);
                  written += chunk.size();
                  if (request.progress) request.progress(written, request.size);
                  return true;
              }};
    auto result = get_streaming(request.url, options, std::move(sink));
    if (write_error) return fail(error_of(Kind::Write, std::move(*write_error)));
    if (!result) {
        // The sink stops only on a write failure (above) or a refused status.
        if (result.error().kind == ErrorKind::Stopped) {
            DownloadError e = error_of(Kind::Status);
            e.status = status;
            return fail(std::move(e));
        }
        if (result.error().kind == ErrorKind::BodyTooLarge) return fail(error_of(Kind::TooLong));
        DownloadError e = error_of(Kind::Transfer);
        e.http = std::move(result.error());
        return fail(std::move(e));
    }
    // Synced before the rename, so that a crash cannot leave the destination's name on content
    // that never reached the disk.
    if (::fsync(fd) != 0) return fail(error_of(Kind::Write, system_text(errno)));
    std::string digest = hex_lower(sha.finish());
    // The length decides first: 90 bytes of an expected 100 are TooShort, although the digest
    // differs too. Digests are compared as text, so an upper-case digit in sha256_hex never
    // matches.
    if (written != request.size || digest != request.sha256_hex) {
        DownloadError e = error_of(written != request.size ? Kind::TooShort : Kind::Digest);
        e.digest = std::move(digest);
        return fail(std::move(e));
    }
    std::error_code ec;
    // Replaces an existing destination in one step. Both paths must lie on one file system, or the
    // rename fails with Store.
    std::filesystem::rename(request.partial, request.destination, ec);
    if (ec) return fail(error_of(Kind::Store, ec.message()));
    // fsync succeeded, so the bytes are on disk whatever close says.
    ::close(fd);
    return {};
}

}  // namespace tavro::platform::http
