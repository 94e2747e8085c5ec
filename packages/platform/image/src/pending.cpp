// Formats whose decoders are not in yet.

#include "budget.hpp"

namespace tavro::platform::image::detail {

namespace {
// Answers for formats without a decoder: the entry points ignore both the bytes and the limits and
// return an Unsupported error naming their format, built by one shared helper. Since the input is
// not looked at, even an empty or damaged file is reported as unsupported, not malformed.
Decoded not_yet(ImageFormat format) {
    return std::unexpected(error(DecodeErrorKind::Unsupported, format, "no decoder yet"));
}
}  // namespace

Decoded decode_tiff(Bytes, const DecodeLimits&) {
    return not_yet(ImageFormat::Tiff);
}
Decoded decode_exr(Bytes, const DecodeLimits&) {
    return not_yet(ImageFormat::OpenExr);
}
Decoded decode_dds(Bytes, const DecodeLimits&) {
    return not_yet(ImageFormat::Dds);
}
Decoded decode_ico(Bytes, const DecodeLimits&) {
    return not_yet(ImageFormat::Ico);
}
Decoded decode_qoi(Bytes, const DecodeLimits&) {
    return not_yet(ImageFormat::Qoi);
}
Decoded decode_farbfeld(Bytes, const DecodeLimits&) {
    return not_yet(ImageFormat::Farbfeld);
}
Decoded decode_pnm(Bytes, const DecodeLimits&) {
    return not_yet(ImageFormat::Pnm);
}

}  // namespace tavro::platform::image::detail
