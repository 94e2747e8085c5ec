/*
 * Answers page requests from a table of compressed files. resolve_asset turns the URL into a table
 * path, tries that path and then its fallbacks until an entry decompresses, and builds the
 * response around the bytes. HTML answers get a policy with the hashes of the page actually found,
 * while the content type comes from the bytes first and the requested path second. UiAssetTable
 * sorts its entries once in the constructor, which its binary searches rely on; the compressed
 * bytes and hash lists stay where they are, so the tables passed in must outlive it.
 */
#include "tavro/context/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include <brotli/decode.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace tavro::context {
namespace {

constexpr std::string_view kTarget = "tavro_desktop_lib::context::assets";

// The length check comes first, so short bodies simply don't match. A signature containing a zero
// byte must be passed with an explicit length, since a plain literal would end at its first zero.
bool starts_with(std::span<const std::uint8_t> body, std::size_t offset, std::string_view sig) {
    if (body.size() < offset + sig.size()) return false;
    return std::memcmp(body.data() + offset, sig.data(), sig.size()) == 0;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Recognises the ISO media container family, where "ftyp" stands at bytes 4 to 7 and the major
// brand at bytes 8 to 11, hence the minimum of 12 bytes. An unlisted brand gives nothing, and the
// caller goes on with its other signatures.
std::optional<std::string_view> sniff_ftyp(std::span<const std::uint8_t> body) {
    if (!starts_with(body, 4, "ftyp") || body.size() < 12) return std::nullopt;
    const std::string_view brand(reinterpret_cast<const char*>(body.data()) + 8, 4);
    // Brands are exactly four characters, so the blank at the end of "F4V " is part of the value.
    static constexpr std::string_view mp4[] = {
        "avc1", "dash", "iso2", "iso3", "iso4", "iso5", "iso6", "isom", "mmp4", "mp41",
        "mp42", "mp4v", "mp71", "MSNV", "NDAS", "NDSC", "NSDC", "NDSH", "NDSM", "NDSP",
        "NDSS", "NDXC", "NDXH", "NDXM", "NDXP", "NDXS", "F4V ", "F4P "};
    if (std::find(std::begin(mp4), std::end(mp4), brand) != std::end(mp4)) return "video/mp4";
    if (brand == "M4V " || brand == "M4VH" || brand == "M4VP") return "video/x-m4v";
    if (brand == "M4A ") return "audio/m4a";
    if (brand == "qt  ") return "video/quicktime";
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1")
        return "image/heif";
    return std::nullopt;
}

bool sniff_html(std::span<const std::uint8_t> body) {
    std::size_t i = 0;
    // Markup may be indented or start with blank lines, so i moves to the first byte that isn't
    // whitespace. An empty or all-blank body leaves i at the end, and every tag is then skipped as
    // too long.
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' ||
                               body[i] == '\r' || body[i] == '\f'))
        ++i;
    // Stored in upper case because the body's bytes are upper-cased before the comparison.
    static constexpr std::string_view tags[] = {"<!DOCTYPE HTML",
                                                "<HTML",
                                                "<HEAD",
                                                "<SCRIPT",
                                                "<IFRAME",
                                                "<H1",
                                                "<DIV",
                                                "<FONT",
                                                "<TABLE",
                                                "<A",
                                                "<STYLE",
                                                "<TITLE",
                                                "<B",
                                                "<BODY",
                                                "<BR",
                                                "<P",
                                                "<!--"};
    for (auto tag : tags) {
        // The extra byte is the one after the tag, which is tested below. A tag that doesn't fit
        // is skipped without ending the search, as a shorter one may still fit.
        if (body.size() < i + tag.size() + 1) continue;
        bool same = true;
        for (std::size_t k = 0; k < tag.size(); ++k) {
            if (std::toupper(body[i + k]) != static_cast<unsigned char>(tag[k])) {
                same = false;
                break;
            }
        }
        // The byte after the tag keeps "<A" from matching "<ARTICLE". With "  <!doctype html>", i
        // is 2, the tag covers 14 bytes and the byte at index 16 is ">", so the body counts as
        // HTML.
        const auto next = body[i + tag.size()];
        if (same && (next == ' ' || next == '>')) return true;
    }
    return false;
}

// The usual file signatures: images, fonts, audio, video, archives, documents, markup.
std::optional<std::string_view> sniff(std::span<const std::uint8_t> b) {
    // The first match wins, so containers that share a start are told apart by a second test, and
    // text is looked at only after all the binary formats.
    if (starts_with(b, 0, "\xFF\xD8\xFF")) return "image/jpeg";
    if (starts_with(b, 0, "\x89PNG\r\n\x1A\n")) return "image/png";
    if (starts_with(b, 0, "GIF8")) return "image/gif";
    // RIFF is a shared container: bytes 4 to 7 hold a size, and the name at byte 8 tells image,
    // sound and video apart.
    if (starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP")) return "image/webp";
    if (starts_with(b, 0, "RIFF") && starts_with(b, 8, "WAVE")) return "audio/x-wav";
    if (starts_with(b, 0, "RIFF") && starts_with(b, 8, "AVI ")) return "video/x-msvideo";
    if (starts_with(b, 0, std::string_view("II*\0", 4)) ||
        starts_with(b, 0, std::string_view("MM\0*", 4)))
        return "image/tiff";
    // Two letters are weak evidence, so the body must also be longer than a bitmap file header,
    // which takes 14 bytes.
    if (starts_with(b, 0, "BM") && b.size() > 14) return "image/bmp";
    if (starts_with(b, 0, std::string_view("\0\0\1\0", 4))) return "image/vnd.microsoft.icon";
    if (starts_with(b, 0, "8BPS")) return "image/vnd.adobe.photoshop";
    if (auto t = sniff_ftyp(b)) return t;
    if (starts_with(b, 0, "wOFF") || starts_with(b, 0, "wOF2")) return "application/font-woff";
    if (starts_with(b, 0, std::string_view("\0\1\0\0\0", 5)) || starts_with(b, 0, "OTTO"))
        return "application/font-sfnt";
    // Matroska and WebM begin with the same four bytes; the document type near the start tells
    // them apart. The search covers at most the first 64 bytes, fewer if the body is shorter.
    if (starts_with(b, 0, "\x1A\x45\xDF\xA3")) {
        const std::string_view head(reinterpret_cast<const char*>(b.data()),
                                    std::min<std::size_t>(b.size(), 64));
        return head.find("webm") != std::string_view::npos ? "video/webm" : "video/x-matroska";
    }
    if (starts_with(b, 0, "FLV\x01")) return "video/x-flv";
    if (starts_with(b, 0, std::string_view("\0\0\1\xBA", 4)) ||
        starts_with(b, 0, std::string_view("\0\0\1\xB3", 4)))
        return "video/mpeg";
    if (starts_with(b, 0, "ID3") || starts_with(b, 0, "\xFF\xFB") ||
        starts_with(b, 0, "\xFF\xF3") || starts_with(b, 0, "\xFF\xF2"))
        return "audio/mpeg";
    if (starts_with(b, 0, "\xFF\xF1") || starts_with(b, 0, "\xFF\xF9")) return "audio/aac";
    if (starts_with(b, 0, "OggS")) return "audio/ogg";
    if (starts_with(b, 0, "fLaC")) return "audio/x-flac";
    if (starts_with(b, 0, "MThd")) return "audio/midi";
    if (starts_with(b, 0, "#!AMR")) return "audio/amr";
    if (starts_with(b, 0, "PK\x03\x04")) return "application/zip";
    // A tar archive starts with a file name, and its marker comes only at byte 257 of the header.
    if (starts_with(b, 257, "ustar")) return "application/x-tar";
    if (starts_with(b, 0, "Rar!\x1A\x07")) return "application/vnd.rar";
    if (starts_with(b, 0, "\x1F\x8B\x08")) return "application/gzip";
    if (starts_with(b, 0, "BZh")) return "application/x-bzip2";
    if (starts_with(b, 0, "7z\xBC\xAF\x27\x1C")) return "application/x-7z-compressed";
    // The literal is split after \xFD because a hex escape takes in every hex digit that follows,
    // and the "7" would become part of it. The same holds for \x7F before "ELF" further down.
    if (starts_with(b, 0,
                    std::string_view("\xFD"
                                     "7zXZ\0",
                                     6)))
        return "application/x-xz";
    if (starts_with(b, 0, "%PDF")) return "application/pdf";
    if (starts_with(b, 0, std::string_view("\0asm", 4))) return "application/wasm";
    if (starts_with(b, 0,
                    "\x7F"
                    "ELF"))
        return "application/x-executable";
    if (starts_with(b, 0, std::string_view("SQLite format 3\0", 16)))
        return "application/vnd.sqlite3";
    // Of text, only markup is recognised; any other text (a script with a "#!" line
    // among it) takes the type of its extension.
    if (sniff_html(b)) return "text/html";
    // Unlike the HTML test, this one is case-sensitive and allows no whitespace in front.
    if (starts_with(b, 0, "<?xml ")) return "text/xml";
    return std::nullopt;
}

// Takes what follows the last dot and compares it case-sensitively. Without a dot the whole path
// is compared, so "settings" matches no row and gets the default, text/html, which suits page
// addresses written without an extension.
std::string_view type_from_extension(std::string_view path) {
    const auto dot = path.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"html", "text/html"},
        {"svg", "image/svg+xml"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"csv", "text/csv"},
        {"txt", "text/plain"},
        {"ico", "image/vnd.microsoft.icon"},
        {"mp4", "video/mp4"},
        {"rtf", "application/rtf"},
        {"bin", "application/octet-stream"}};
    for (const auto& [e, type] : table)
        if (e == ext) return type;
    return "text/html";
}

}  // namespace

UiAssetTable::UiAssetTable(std::span<const AssetEntry> entries,
                           std::span<const CspHash> global_hashes,
                           std::span<const PageHashes> page_hashes)
    : entries_(entries.begin(), entries.end()),
      global_hashes_(global_hashes),
      page_hashes_(page_hashes.begin(), page_hashes.end()) {
    // The binary searches need byte-wise path order. The sort is stable, so if a path occurs
    // twice, the one given first stays in front and is the one found.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; });
    std::stable_sort(page_hashes_.begin(), page_hashes_.end(),
                     [](const PageHashes& a, const PageHashes& b) { return a.page < b.page; });
}

std::optional<std::string_view> UiAssetTable::stored(std::string_view path) const {
    const auto it =
        std::lower_bound(entries_.begin(), entries_.end(), path,
                         [](const AssetEntry& e, std::string_view p) { return e.path < p; });
    // lower_bound returns the first path that isn't smaller, which may be a different one, so
    // equality has to be checked. Paths are compared with their leading "/".
    if (it == entries_.end() || it->path != path) return std::nullopt;
    return it->stored;
}

std::optional<std::vector<std::uint8_t>> UiAssetTable::get(std::string_view path) const {
    const auto bytes = stored(path);
    if (!bytes) return std::nullopt;
    return brotli_decompress(*bytes);
}

std::vector<CspHash> UiAssetTable::hashes_for_page(std::string_view page) const {
    // The global hashes apply to every page, so a page without a list of its own still gets them.
    // The page key has the same form as an asset path, for example "/index.html".
    std::vector<CspHash> out(global_hashes_.begin(), global_hashes_.end());
    const auto it =
        std::lower_bound(page_hashes_.begin(), page_hashes_.end(), page,
                         [](const PageHashes& e, std::string_view p) { return e.page < p; });
    if (it != page_hashes_.end() && it->page == page)
        out.insert(out.end(), it->hashes.begin(), it->hashes.end());
    return out;
}

// Decompresses in a loop with a growing buffer, because the stored bytes come without their
// unpacked size. Truncated or empty input makes the decoder ask for more input, which ends the
// loop and counts as failure.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::string_view stored) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    // The lower bound of 64 keeps the doubling below working for tiny inputs, as doubling a size
    // of zero would never make room.
    std::vector<std::uint8_t> out(std::max<std::size_t>(stored.size(), 64));
    std::size_t avail_in = stored.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
    std::size_t produced = 0;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        // With 100 stored bytes that unpack to 350, the buffer grows from 100 to 200 to 400 and is
        // cut to 350 at the end.
        if (produced == out.size()) out.resize(out.size() * 2);
        std::size_t avail_out = out.size() - produced;
        // Worked out anew in each round, because resize may have moved the buffer and left the old
        // pointer dangling.
        std::uint8_t* next_out = out.data() + produced;
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                               nullptr);
        produced = out.size() - avail_out;
    }
    // The stream must end exactly with the stored bytes.
    const bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
    // Released before the result is judged, so success and failure both free the decoder.
    BrotliDecoderDestroyInstance(state);
    if (!ok) return std::nullopt;
    out.resize(produced);
    return out;
}

std::vector<std::pair<std::string, std::string>> AssetResponse::headers() const {
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back("Content-Type", content_type);
    // The optional separates "no policy" from a policy with empty text; the origin below has no
    // such distinction, so an empty string means that the header is left out.
    if (content_security_policy)
        out.emplace_back("Content-Security-Policy", *content_security_policy);
    if (!access_control_allow_origin.empty())
        out.emplace_back("Access-Control-Allow-Origin", access_control_allow_origin);
    return out;
}

// After the page origin, "/settings/?tab=1" becomes "/settings/", then "/settings", then
// "settings". The root "/" loses its only slash, is empty and becomes "index.html"; a URL of
// another origin leaves path empty and ends there too.
std::string requested_asset_path(std::string_view url, std::string_view page_origin) {
    // Cut before decoding, so an escaped "%3F" stays part of the file name and doesn't start a
    // query.
    url = url.substr(0, url.find_first_of("?#"));
    std::string_view path;
    // The origin must end where the URL's host ends: "tavro://application" is not "tavro://app".
    if (url.substr(0, page_origin.size()) == page_origin &&
        (url.size() == page_origin.size() || url[page_origin.size()] == '/'))
        path = url.substr(page_origin.size());
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Decoding can produce bytes that aren't valid UTF-8, so the repair has to follow it.
    std::string decoded = utf8_lossy(percent_decode(path));
    if (decoded.empty()) return "index.html";
    if (decoded.front() == '/') decoded.erase(0, 1);
    return decoded;
}

std::string asset_content_type(std::string_view path, std::span<const std::uint8_t> body) {
    // Must come before sniffing: an SVG file that opens with an XML declaration would otherwise be
    // served as text/xml, and browsers don't show that as an image.
    if (ends_with(path, ".svg")) return std::string(type_from_extension(path));
    if (const auto sniffed = sniff(body); sniffed && *sniffed != "text/plain")
        return std::string(*sniffed);
    return std::string(type_from_extension(path));
}

// For "docs/intro" the lookups are "/docs/intro", "/docs/intro.html", "/docs/intro/index.html" and
// at last "/index.html". The final step lets an address known only to the page's own routing load
// the start page. An entry that fails to decompress counts as absent, so it moves on to the next
// lookup as well.
AssetResponse resolve_asset(const AssetProvider& assets, std::string_view policy,
                            std::string_view request_url, std::string_view page_origin,
                            std::string_view window_origin) {
    const std::string path = requested_asset_path(request_url, page_origin);

    // Table paths begin with "/", which requested_asset_path has removed. found_path follows each
    // attempt and names the entry that supplied the bytes.
    std::string found_path = "/" + path;
    auto bytes = assets.get(found_path);
    if (!bytes) {
        TAVRO_DEBUG(kTarget, "Asset `{}` not found; fallback to {}.html", path, path);
        found_path = "/" + path + ".html";
        bytes = assets.get(found_path);
    }
    if (!bytes) {
        TAVRO_DEBUG(kTarget, "Asset `{}` not found; fallback to {}/index.html", path, path);
        found_path = "/" + path + "/index.html";
        bytes = assets.get(found_path);
    }
    if (!bytes) {
        TAVRO_DEBUG(kTarget, "Asset `{}` not found; fallback to index.html", path);
        found_path = "/index.html";
        bytes = assets.get(found_path);
    }
    // Reached only when even "/index.html" gave nothing. The error text is the body, and the
    // origin stays empty, so this answer has no Access-Control-Allow-Origin header.
    if (!bytes) {
        const std::string error = "asset not found: " + path;
        TAVRO_ERROR(kTarget, "{}", error);
        AssetResponse response;
        response.status = 500;
        response.content_type = "text/plain";
        response.body.assign(error.begin(), error.end());
        return response;
    }

    AssetResponse response;
    response.status = 200;
    // Tests the path that was found, not the one requested: "settings" lacks the suffix, yet it
    // may be answered by "/settings.html" and then needs a policy.
    if (ends_with(found_path, ".html")) {
        // Invalid byte sequences are replaced, so the body sent may differ in length from the
        // stored page.
        const std::string text = utf8_lossy(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        bytes->assign(text.begin(), text.end());
        // Keyed by found_path, so a fallback page gets the hashes of its own scripts and not those
        // of the address requested.
        const auto hashes = assets.hashes_for_page(found_path);
        response.content_security_policy = page_policy(policy, hashes);
    }
    // Must run before the body is moved out on the next line, because the signature is read from
    // those bytes. The requested path is passed here; if it has no dot and the bytes aren't
    // recognised, the type is text/html.
    response.content_type = asset_content_type(path, *bytes);
    response.body = std::move(*bytes);
    response.access_control_allow_origin = std::string(window_origin);
    return response;
}

}  // namespace tavro::context
