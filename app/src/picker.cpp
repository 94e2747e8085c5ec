// The file picker's command and the reader of picked files.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include "base/json.hpp"
#include "base/try.hpp"

#include "tavro/picker.hpp"

namespace tavro {

// Accepts an object with both fields or an array of exactly two elements, "multiple" first and
// "extensions" second. The first problem found is returned, so an empty object reports "multiple"
// as missing.
std::expected<PickRequest, std::string> read_pick_request(const desktop::Json& v) {
    const desktop::Json* multiple = nullptr;
    const desktop::Json* extensions = nullptr;
    if (v.is_object()) {
        multiple = json::find(v, "multiple");
        if (!multiple) return std::unexpected(json::missing_field("multiple"));
        extensions = json::find(v, "extensions");
        if (!extensions) return std::unexpected(json::missing_field("extensions"));
    } else if (v.is_array()) {
        if (v.size() != 2)
            return std::unexpected(fmt::format(
                "invalid length {}, expected struct PickRequest with 2 elements", v.size()));
        multiple = &v[0];
        extensions = &v[1];
    } else {
        return std::unexpected(json::invalid_type(v, "struct PickRequest"));
    }
    PickRequest req;
    TAVRO_TRY(auto m, json::as_bool(*multiple));
    req.multiple = m;
    if (!extensions->is_array())
        return std::unexpected(json::invalid_type(*extensions, "a sequence"));
    // One element that is no string fails the whole request; an empty list is accepted.
    for (const auto& e : *extensions) {
        TAVRO_TRY(auto text, json::as_string(e));
        req.extensions.push_back(std::move(text));
    }
    return req;
}

Task<std::expected<void, std::string>> pick_files(desktop::App app,
                                                  std::shared_ptr<PickedFiles> picked,
                                                  PickRequest request) {
    // No dialog on this platform: the web UI falls back to its own file input.
    (void)app;
    (void)picked;
    (void)request;
    co_return std::unexpected(std::string("unsupported"));
}

// Reads the whole file into memory, but only when the path is in the session's set of picked
// files. The path is looked up as given, without normalising it here.
std::expected<desktop::Bytes, std::string> read_picked_bytes(
    const std::shared_ptr<PickedFiles>& picked, const std::string& path) {
    {
        // The lock lasts only for this block, so a long read does not hold up other users of the
        // set.
        auto held = picked->paths.lock();
        if (held.poisoned())
            return std::unexpected(std::string("the picker's own bookkeeping is poisoned"));
        if (!held->contains(path))
            return std::unexpected(std::string("not a file this session picked"));
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    desktop::Bytes out;
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal interrupted the read before it delivered data, so it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first because close may overwrite it.
            int err = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(err)));
        }
        // Zero marks the end of the file; a short read does not, so the loop goes on after one.
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

}  // namespace tavro
