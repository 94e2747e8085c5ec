// Build-time packer of the web UI: every file of a folder becomes one
// Brotli-compressed entry of a generated C++ asset table, and every script gets
// its CSP hash ("'sha256-" + Base64 of the SHA-256 of the file + "'").
//
//   tavro-pack-assets [--dir <folder>] --out <file.cpp> --function <ns::name> [--quality 0..11]
//
// Without --dir the table is empty. The output is rewritten only when it changes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <brotli/encode.h>

#include "base/base64.hpp"
#include "base/sha256.hpp"

namespace fs = std::filesystem;

namespace {

struct Options {
    std::optional<fs::path> dir;
    fs::path out;
    std::string function;
    int quality = BROTLI_MAX_QUALITY;
};

struct Packed {
    std::string path;
    std::size_t original_size = 0;
    std::string stored;
    std::optional<std::string> script_hash;
    bool page = false;
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "tavro-pack-assets: %s\n", message.c_str());
    std::exit(1);
}

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

std::string compress(const std::string& data, int quality, bool text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) size = data.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW,
                               text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        fail("brotli compression failed");
    out.resize(size);
    return out;
}

std::string sha256_base64(const std::string& data) {
    return tavro::base64_encode(tavro::sha256(data));
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_text(std::string_view path) {
    for (auto ext :
         {".html", ".js", ".mjs", ".css", ".svg", ".json", ".txt", ".map", ".webmanifest"})
        if (ends_with(path, ext)) return true;
    return false;
}

// A C++ string literal, split into lines; bytes outside printable ASCII as octal.
void write_literal(std::ostream& os, std::string_view bytes) {
    static const char* digits = "01234567";
    std::size_t column = 0;
    os << "\"";
    for (unsigned char c : bytes) {
        if (column >= 96) {
            os << "\"\n    \"";
            column = 0;
        }
        if (c == '"' || c == '\\' || c == '?') {
            os << '\\' << static_cast<char>(c);
            column += 2;
        } else if (c >= 0x20 && c < 0x7f) {
            os << static_cast<char>(c);
            column += 1;
        } else {
            os << '\\' << digits[(c >> 6) & 7] << digits[(c >> 3) & 7] << digits[c & 7];
            column += 4;
        }
    }
    os << "\"";
}

Options parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail("missing value for " + std::string(a));
            return argv[++i];
        };
        if (a == "--dir") {
            o.dir = fs::path(value());
        } else if (a == "--out") {
            o.out = value();
        } else if (a == "--function") {
            o.function = value();
        } else if (a == "--quality") {
            const auto v = value();
            o.quality = std::atoi(v.c_str());
            if (o.quality < BROTLI_MIN_QUALITY || o.quality > BROTLI_MAX_QUALITY)
                fail("bad quality " + v);
        } else {
            fail("unknown argument " + std::string(a));
        }
    }
    if (o.out.empty() || o.function.empty()) fail("--out and --function are required");
    return o;
}

std::vector<Packed> pack(const Options& o) {
    std::vector<Packed> packed;
    if (!o.dir) return packed;
    std::error_code ec;
    if (!fs::is_directory(*o.dir, ec)) fail("not a folder: " + o.dir->string());
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(*o.dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    if (ec) fail("cannot list " + o.dir->string() + ": " + ec.message());
    for (const auto& file : files) {
        Packed p;
        p.path = "/" + fs::relative(file, *o.dir).generic_string();
        const auto data = read_file(file);
        if (!data) fail("cannot read " + file.string());
        p.original_size = data->size();
        p.stored = compress(*data, o.quality, is_text(p.path));
        if (ends_with(p.path, ".js") || ends_with(p.path, ".mjs"))
            p.script_hash = "'sha256-" + sha256_base64(*data) + "'";
        p.page = ends_with(p.path, ".html");
        packed.push_back(std::move(p));
    }
    std::sort(packed.begin(), packed.end(),
              [](const Packed& a, const Packed& b) { return a.path < b.path; });
    return packed;
}

std::string generate(const Options& o, const std::vector<Packed>& packed) {
    std::string ns, name = o.function;
    if (const auto at = o.function.rfind("::"); at != std::string::npos) {
        ns = o.function.substr(0, at);
        name = o.function.substr(at + 2);
    }
    std::ostringstream os;
    os << "// Generated by tavro-pack-assets; do not edit.\n"
       << "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n"
       << "#include <span>\n#include <string_view>\n\n#include \"tavro/context/assets.hpp\"\n\n"
       << "namespace {\n\nusing tavro::context::AssetEntry;\nusing tavro::context::CspHash;\n"
       << "using tavro::context::PageHashes;\nusing namespace std::string_view_literals;\n\n";
    std::size_t total_original = 0, total_stored = 0;
    for (std::size_t i = 0; i < packed.size(); ++i) {
        const auto& p = packed[i];
        total_original += p.original_size;
        total_stored += p.stored.size();
        os << "// " << p.path << ": " << p.original_size << " -> " << p.stored.size()
           << " bytes, sha-256 " << sha256_base64(p.stored) << "\n";
        os << "constexpr std::string_view k_data_" << i << " = ";
        write_literal(os, p.stored);
        os << "sv;\n\n";
    }
    os << "// " << packed.size() << " files, " << total_original << " bytes, stored in "
       << total_stored << " bytes.\n";
    if (!packed.empty()) {
        os << "constexpr AssetEntry k_entries[] = {\n";
        for (std::size_t i = 0; i < packed.size(); ++i) {
            os << "    {";
            write_literal(os, packed[i].path);
            os << "sv, k_data_" << i << "},\n";
        }
        os << "};\n";
    }
    std::vector<std::string> hashes;
    for (const auto& p : packed)
        if (p.script_hash) hashes.push_back(*p.script_hash);
    if (!hashes.empty()) {
        os << "constexpr CspHash k_hashes[] = {\n";
        for (const auto& h : hashes) os << "    {CspHash::Kind::Script, \"" << h << "\"sv},\n";
        os << "};\n";
    }
    std::vector<std::string> pages;
    for (const auto& p : packed)
        if (p.page) pages.push_back(p.path);
    if (!pages.empty()) {
        os << "constexpr PageHashes k_pages[] = {\n";
        for (const auto& page : pages) {
            os << "    {";
            write_literal(os, page);
            os << "sv, {}},\n";
        }
        os << "};\n";
    }
    os << "\n}  // namespace\n\n";
    if (!ns.empty()) os << "namespace " << ns << " {\n\n";
    os << "tavro::context::UiAssetTable " << name << "() {\n"
       << "    return tavro::context::UiAssetTable(" << (packed.empty() ? "{}" : "k_entries")
       << ", " << (hashes.empty() ? "{}" : "k_hashes") << ", " << (pages.empty() ? "{}" : "k_pages")
       << ");\n}\n";
    if (!ns.empty()) os << "\n}  // namespace " << ns << "\n";
    return os.str();
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_args(argc, argv);
    const std::string text = generate(options, pack(options));
    if (const auto old = read_file(options.out); old && *old == text) return 0;
    const fs::path tmp = options.out.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) fail("cannot write " + tmp.string());
    }
    std::error_code ec;
    fs::rename(tmp, options.out, ec);
    if (ec) fail("cannot move " + tmp.string() + ": " + ec.message());
    return 0;
}
