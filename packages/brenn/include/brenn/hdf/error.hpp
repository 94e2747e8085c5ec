#pragma once
// Errors of the HDF5 reader: a kind (recoverable or fatal) and labelled context
// entries, innermost first.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brenn::hdf {

enum class ErrorKind : std::uint8_t {
    // The step did not match; a caller may restore the cursor and try something else.
    Recoverable,
    // A limit or an unsupported variant; propagates to the top.
    Fatal,
};

struct ContextEntry {
    enum class Type : std::uint8_t { Label, Expected };
    Type type = Type::Label;
    std::string text;

    friend bool operator==(const ContextEntry&, const ContextEntry&) = default;
};

struct HdfError {
    ErrorKind kind = ErrorKind::Recoverable;
    std::vector<ContextEntry> context;
    // Free text for failures whose field carries no label; not part of the context.
    std::string detail;

    static HdfError recoverable() { return HdfError{ErrorKind::Recoverable, {}, {}}; }
    static HdfError fatal() { return HdfError{ErrorKind::Fatal, {}, {}}; }

    HdfError& label(std::string_view text) {
        context.push_back({ContextEntry::Type::Label, std::string(text)});
        return *this;
    }
    HdfError& expected(std::string_view text) {
        context.push_back({ContextEntry::Type::Expected, std::string(text)});
        return *this;
    }
    HdfError& with_detail(std::string_view text) {
        detail = std::string(text);
        return *this;
    }

    bool is_fatal() const { return kind == ErrorKind::Fatal; }
    bool has_label(std::string_view text) const;

    // Every context entry in order: labels as they are, expected values as
    // "expected <value>", joined by ": "; the detail (if any) last.
    std::string context_text() const;
    // "HDF5 <kind> error: <context_text>".
    std::string text() const;
};

template <typename T>
using HdfResult = std::expected<T, HdfError>;

}  // namespace brenn::hdf
