#pragma once
// A download that is used only once it passed: the body goes to a partial file, held locked
// (flock) while it grows, and is hashed as it arrives; the partial file becomes the
// destination, by rename, only when its length and SHA-256 digest are the expected ones.
// A body longer than expected is cut off as soon as it passes the length. Blocking, like
// get_streaming.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/http/http.hpp"

namespace tavro::platform::http {

struct VerifiedDownload {
    std::string url;
    std::filesystem::path partial;      // written while the body arrives
    std::filesystem::path destination;  // what the partial file is renamed to once it passed
    std::uint64_t size = 0;             // the expected length
    std::string sha256_hex;             // the expected digest, 64 lower-case hex digits
    Options options;                    // its max_body_bytes is replaced by size
    // After each chunk written: (bytes written so far, size).
    std::function<void(std::uint64_t, std::uint64_t)> progress;
    // Leave the partial file behind after a transfer that broke off in the body, a failed
    // write or a failed rename. Otherwise every failure removes it (except Busy: it is
    // another download's).
    bool keep_partial_after_transfer_error = false;
};

enum class DownloadErrorKind {
    Busy,      // another download holds the partial file
    Create,    // the partial file could not be created (or is a link)
    Status,    // the answer's status is outside 200..299
    Transfer,  // the request failed
    Write,     // writing or syncing the partial file failed
    TooLong,   // the body went past the expected length
    TooShort,  // the body ended before the expected length
    Digest,    // the digest is not the expected one
    Store,     // the rename to the destination failed
};

struct DownloadError {
    DownloadErrorKind kind = DownloadErrorKind::Transfer;
    std::string detail;  // Create, Write, Store: the system's text
    int status = 0;      // Status: the answer's status code
    Error http;          // Transfer: the client's error
    std::string digest;  // TooShort, Digest: the digest of what arrived, lower-case hex
};

std::expected<void, DownloadError> download_verified(const VerifiedDownload& request);

}  // namespace tavro::platform::http
