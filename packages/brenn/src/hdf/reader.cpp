/*
 * Opens an HDF5 image held in memory. The superblock is read field by field, the root object is
 * parsed at the address it gives, and a context with the same field widths is returned so that
 * open_object can parse further objects later. Both entry points turn allocation failures into
 * ordinary errors. Both also hold a log budget scope; its counters are per thread, and nested
 * scopes share one budget.
 */
#include "brenn/hdf/reader.hpp"

#include <new>
#include <stdexcept>

#include "base/log.hpp"
#include "base/try.hpp"

#include "log_budget.hpp"
#include "util.hpp"

namespace brenn::hdf {

using detail::fail;
using detail::labelled;

namespace {

// The parse log of the current load on this thread.
thread_local std::size_t t_scopes = 0;
thread_local std::size_t t_lines = 0;
thread_local std::size_t t_dropped = 0;

}  // namespace

// The count before the increment decides: the scope that finds it at 0 resets the line counters,
// while a nested scope goes on spending the budget of the one around it.
LogBudgetScope::LogBudgetScope() : outermost_(t_scopes++ == 0) {
    if (outermost_) {
        t_lines = 0;
        t_dropped = 0;
    }
}

// Inner scopes just lower the depth; the dropped lines are reported once, when the outermost scope
// ends.
LogBudgetScope::~LogBudgetScope() {
    --t_scopes;
    if (outermost_ && t_dropped > 0) {
        TAVRO_INFO("brenn::hdf", "{} more parser lines of this file not written", t_dropped);
        t_dropped = 0;
    }
}

// With no scope open every line is admitted. Inside one, the first kParseLogLines calls return
// true and later calls are counted for the closing message.
bool parse_log_admits() {
    if (t_scopes == 0 || t_lines < kParseLogLines) {
        ++t_lines;
        return true;
    }
    ++t_dropped;
    return false;
}

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A};

ReadContext fresh_context(const ReadContext& parent, std::uint8_t offsets, std::uint8_t lengths) {
    ReadContext ctx = parent.sibling();
    ctx.size_of_offsets = offsets;
    ctx.size_of_lengths = lengths;
    return ctx;
}

HdfError out_of_memory() {
    return HdfError::fatal().with_detail("out of memory while reading the file");
}

HdfResult<OpenedImage> parse_image(std::span<const std::uint8_t> image) {
    ReadContext ctx(image);
    auto signature = ctx.take(8);
    if (!signature || !std::equal(signature->begin(), signature->end(), std::begin(kSignature))) {
        return fail(HdfError::recoverable().label("HDF5 signature"));
    }
    auto version = ctx.byte();
    if (!version || *version != 2) {
        return fail(labelled("Superblock version", "2"));
    }
    auto offsets = ctx.byte();
    if (!offsets || *offsets < 2 || *offsets > 8) {
        return fail(labelled("Size of Offsets", "range 2 to 8"));
    }
    auto lengths = ctx.byte();
    if (!lengths || *lengths < 2 || *lengths > 8) {
        return fail(labelled("Size of Lengths", "range 2 to 8"));
    }
    // The widths must be set before the first address is read, because HDF5 stores addresses in
    // Size of Offsets bytes.
    ctx.size_of_offsets = *offsets;
    ctx.size_of_lengths = *lengths;
    TAVRO_TRY_VOID(ctx.byte());  // file consistency flags
    TAVRO_TRY(auto base, ctx.address());
    // With a base of 0, addresses in the file are plain offsets into the image, which the seek to
    // the root relies on.
    if (base != 0) return fail(HdfError::fatal().with_detail("superblock base address is not 0"));
    TAVRO_TRY_VOID(ctx.address());  // superblock extension, not followed
    TAVRO_TRY(auto eof, ctx.address());
    TAVRO_TRY(auto root, ctx.address());
    // The match must be exact, so a truncated image and one with trailing bytes are both refused.
    if (eof != image.size()) {
        return fail(HdfError::fatal().with_detail(
            "superblock end-of-file address " + std::to_string(eof) +
            " differs from the file size " + std::to_string(image.size())));
    }
    if (root > image.size()) {
        return fail(HdfError::fatal().with_detail("root group address beyond the end of the file"));
    }
    ctx.seek(root);
    TAVRO_TRY(auto root_object, DataObject::parse("root", ctx));
    return OpenedImage{std::move(root_object), fresh_context(ctx, *offsets, *lengths)};
}

}  // namespace

HdfResult<OpenedImage> open_image(std::span<const std::uint8_t> image) {
    // Allocations are bounded by the memory budget; should one fail all the same, the
    // failure is a refusal of the file like any other.
    LogBudgetScope log_budget;
    try {
        return parse_image(image);
    } catch (const std::bad_alloc&) {
        return fail(out_of_memory());
    } catch (const std::length_error&) {
        // A container asked to grow past its maximum size throws length_error instead of
        // bad_alloc; callers see the same error for both.
        return fail(out_of_memory());
    }
}

const Link* find_member(const DataObject& group, std::string_view name) {
    return group.find_link(name);
}

HdfResult<DataObject> open_object(const ReadContext& context, std::uint64_t address,
                                  std::string name) {
    if (!context.address_valid(address)) {
        return fail(HdfError::fatal().with_detail("object address outside the file"));
    }
    LogBudgetScope log_budget;
    try {
        // Parsing runs on a context of its own, so the caller's stays unchanged and can serve
        // further calls.
        ReadContext ctx = fresh_context(context, context.size_of_offsets, context.size_of_lengths);
        ctx.seek(address);
        return DataObject::parse(std::move(name), ctx);
    } catch (const std::bad_alloc&) {
        return fail(out_of_memory());
    } catch (const std::length_error&) {
        return fail(out_of_memory());
    }
}

}  // namespace brenn::hdf
