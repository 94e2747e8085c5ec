// Decoding against files written by independent tools (ImageMagick, ffmpeg, Python), the
// signature table, refusals of damaged, truncated and oversized input, PNG output checked by
// pngcheck and ImageMagick, and glyphs checked against fontTools.

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "image/image.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tavro::image;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened reads as empty, so a missing fixture shows up later as a failed
// decode or comparison and not here. The extra parentheses keep the line from being parsed as a
// function declaration.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Runs a command; its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
    std::string output;
    // The command goes through the shell, and only its standard output is captured: callers that
    // want error messages in the text add 2>&1, and callers that read raw pixels leave it out.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, output};
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        // Appends by count, so zero bytes in binary output survive.
        output.append(buffer, n);
    }
    // The pipe has been read to its end by now; closing it earlier could stop a command that is
    // still writing. A command ended by a signal has no exit status and is reported as -1.
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The fixtures, made once per run in a fresh folder by tests/make_fixtures.py.
class Fixtures : public ::testing::Environment {
  public:
    // Static, so that tests reach the folder without the environment object. It is empty until
    // SetUp has run, which rules out using it while tests are being registered.
    static inline fs::path dir;

    void SetUp() override {
        dir = tavro::testing::make_temp_dir("image-fixtures");
        ASSERT_FALSE(dir.empty());
        // The script path is relative, so the tests must be started from the folder that holds
        // tests/. The folder name goes into the command unquoted and must not contain spaces.
        const auto [status, out] =
            run("/usr/bin/python3 tests/make_fixtures.py " + dir.string() + " 2>&1");
        ASSERT_EQ(status, 0) << out;
    }
    void TearDown() override { fs::remove_all(dir); }
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object and deletes it, so nothing here may do so.
const auto* const fixtures_env = ::testing::AddGlobalTestEnvironment(new Fixtures);

// One line of cases.txt: the name leads to the expected pixels, the file is what gets decoded, and
// the tolerance is the largest difference allowed in a single channel byte.
struct Case {
    std::string name;
    std::string file;
    int tolerance = 0;
};

// Reads whitespace-separated triples and stops at the first one that does not parse, so names
// cannot contain spaces. A missing list gives an empty vector, over which a loop passes without
// checking anything; the minimum count in the first test guards against that.
std::vector<Case> cases() {
    std::vector<Case> out;
    std::ifstream in(Fixtures::dir / "cases.txt");
    Case c;
    while (in >> c.name >> c.file >> c.tolerance) {
        out.push_back(c);
    }
    return out;
}

// Loads the reference pixels: 4 bytes of width, 4 bytes of height, then RGBA rows. The two numbers
// are copied as they lie in the file, so it must use the host's byte order and hold at least those
// 8 bytes.
Rgba8Image expected(const std::string& name) {
    const Bytes raw = read_file(Fixtures::dir / (name + ".rgba"));
    Rgba8Image image;
    std::memcpy(&image.width, raw.data(), 4);
    std::memcpy(&image.height, raw.data() + 4, 4);
    image.pixels.assign(raw.begin() + 8, raw.end());
    return image;
}

// Derives the format from the extension, independently of detect_format, so that the two can be
// compared. The 16 extensions stand for 13 formats, because four of them are Pnm.
std::optional<ImageFormat> format_of(const std::string& file) {
    static const std::map<std::string, ImageFormat> by_extension = {
        {".png", ImageFormat::Png},     {".jpg", ImageFormat::Jpeg},
        {".gif", ImageFormat::Gif},     {".webp", ImageFormat::WebP},
        {".tiff", ImageFormat::Tiff},   {".bmp", ImageFormat::Bmp},
        {".ico", ImageFormat::Ico},     {".hdr", ImageFormat::Hdr},
        {".exr", ImageFormat::OpenExr}, {".qoi", ImageFormat::Qoi},
        {".ff", ImageFormat::Farbfeld}, {".pbm", ImageFormat::Pnm},
        {".pgm", ImageFormat::Pnm},     {".ppm", ImageFormat::Pnm},
        {".pam", ImageFormat::Pnm},     {".dds", ImageFormat::Dds}};
    const auto found = by_extension.find(fs::path(file).extension().string());
    if (found == by_extension.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Looks only at the bytes both images have, so a caller must compare the sizes first: an empty
// image would differ from any other by 0.
int max_difference(const Rgba8Image& a, const Rgba8Image& b) {
    int worst = 0;
    for (std::size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i) {
        worst = std::max(worst, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
    }
    return worst;
}

TEST(ImageDecode, EveryFormatMatchesTheIndependentDecoding) {
    const auto all = cases();
    // Keeps an unreadable or shortened case list from passing as a success.
    ASSERT_GE(all.size(), 25U);
    std::set<ImageFormat> seen;
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = read_file(Fixtures::dir / c.file);
        ASSERT_EQ(detect_format(bytes), format_of(c.file));
        seen.insert(*format_of(c.file));
        const auto decoded = decode_rgba8(bytes);
        ASSERT_TRUE(decoded) << decoded.error().text();
        const Rgba8Image want = expected(c.name);
        ASSERT_EQ(decoded->width, want.width);
        ASSERT_EQ(decoded->height, want.height);
        ASSERT_EQ(decoded->pixels.size(), want.pixels.size());
        // The tolerance leaves room for formats where two correct decoders may round differently;
        // a tolerance of 0 demands identical bytes.
        EXPECT_LE(max_difference(*decoded, want), c.tolerance);
    }
    // Every decodable format of the table is covered (AVIF has no decoder).
    EXPECT_EQ(seen.size(), 13U);
}

TEST(ImageDecode, SignatureTable) {
    struct Row {
        std::string bytes;
        std::optional<ImageFormat> format;
    };
    using F = ImageFormat;
    // A zero byte as a string of its own, because a std::string made from a plain literal ends at
    // the first zero. Rows with zeros inside either splice this in or pass their length, 4 + 8 =
    // 12 for the ftyp rows.
    const std::string z(1, '\0');
    // Near misses stand beside the real signatures: one byte short, one character off, or the
    // right container with another type. The two AVIF rows differ in the box size alone (0x1C and
    // 0x1234), so detection may not depend on it. Their literals are split because the f of ftyp
    // is a hex digit and would otherwise be taken into the escape before it.
    const Row rows[] = {
        {"\x89PNG\r\n\x1a\n", F::Png},
        {"\xFF\xD8\xFF", F::Jpeg},
        {"\xFF\xD8", std::nullopt},
        {"GIF89a", F::Gif},
        {"GIF87a", F::Gif},
        {"GIF88a", std::nullopt},
        {"RIFF\x01\x02\x03\x04WEBP", F::WebP},
        {"RIFF\x01\x02\x03\x04WAVE", std::nullopt},
        {"MM" + z + "\x2A", F::Tiff},
        {"II\x2A" + z, F::Tiff},
        {"DDS ", F::Dds},
        {"DDS_", std::nullopt},
        {"BM", F::Bmp},
        {z + z + "\x01" + z, F::Ico},
        {z + z + "\x02" + z, std::nullopt},
        {"#?RADIANCE\n", F::Hdr},
        {"#?RGBE", std::nullopt},
        {std::string("\0\0\0\x1C"
                     "ftypavif",
                     12),
         F::Avif},
        {std::string("\0\0\x12\x34"
                     "ftypavif",
                     12),
         F::Avif},
        {std::string("\0\0\0\x1C"
                     "ftypheic",
                     12),
         std::nullopt},
        {"v/1\x01", F::OpenExr},
        {"qoif", F::Qoi},
        {"P1", F::Pnm},
        {"P4", F::Pnm},
        {"P7", F::Pnm},
        {"P8", std::nullopt},
        {"P0", std::nullopt},
        {"farbfeld", F::Farbfeld},
        {"farbfel", std::nullopt},
        {"", std::nullopt},
        {"hello, world", std::nullopt},
        // Only the first 16 bytes are looked at; a signature past them is not seen.
        {std::string(16, ' ') + "qoif", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        const Bytes bytes(row.bytes.begin(), row.bytes.end());
        EXPECT_EQ(detect_format(bytes), row.format);
    }
}

TEST(ImageDecode, UnknownAndUndecodableInputAreErrors) {
    const std::string text = "just some text, not an image\n";
    const auto plain = decode_rgba8(Bytes(text.begin(), text.end()));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, DecodeErrorKind::UnknownFormat);
    // No signature matched, so the error carries no format. The AVIF input below is recognised and
    // then refused, so its error does name one.
    EXPECT_FALSE(plain.error().format);

    const std::string avif = std::string(
                                 "\0\0\0\x1C"
                                 "ftypavif",
                                 12) +
                             std::string(64, '\0');
    const auto undecodable = decode_rgba8(Bytes(avif.begin(), avif.end()));
    ASSERT_FALSE(undecodable);
    EXPECT_EQ(undecodable.error().kind, DecodeErrorKind::Unsupported);
    EXPECT_EQ(undecodable.error().format, ImageFormat::Avif);

    // Empty input must come back as an error too.
    EXPECT_FALSE(decode_rgba8({}));
}

// Every fixture cut short (to its signature, a few bytes more, and half its length) fails.
TEST(ImageDecode, TruncatedFilesAreErrors) {
    for (const Case& c : cases()) {
        const Bytes bytes = read_file(Fixtures::dir / c.file);
        // Detection needs no more than the first 16 bytes, so even the shortest cut is still
        // recognised and the failure has to come from the decoder. That is why UnknownFormat is
        // not accepted below.
        for (const std::size_t length : {std::size_t{16}, std::size_t{40}, bytes.size() / 2}) {
            // A cut that would not shorten the file is passed over, since the whole file decodes.
            if (length >= bytes.size()) {
                continue;
            }
            SCOPED_TRACE(c.name + " cut to " + std::to_string(length));
            const auto decoded = decode_rgba8(std::span(bytes).first(length));
            EXPECT_FALSE(decoded);
            if (!decoded) {
                EXPECT_NE(decoded.error().kind, DecodeErrorKind::UnknownFormat);
            }
        }
    }
}

// Inputs whose fields are inconsistent, for the decoders of our own.
TEST(ImageDecode, MalformedInputsAreErrors) {
    struct Row {
        const char* what;
        std::string bytes;
    };
    const std::string z4(4, '\0');
    // Builds the string from a list of four characters, which keeps zero bytes: be32(1) is 00 00
    // 00 01.
    auto be32 = [](std::uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    // Each row breaks one rule and is named after it. The JPEG row declares a segment of 0x1003 =
    // 4099 bytes: 2 for the length, 1 for the table id, 16 counts and 4080 symbols. Its 16 counts
    // of 255 add up to 4080 codes, so the segment length is consistent and only the limit of 256
    // codes is broken.
    const Row rows[] = {
        {"QOI with 5 channels", "qoif" + be32(1) + be32(1) + "\x05" + std::string(1, '\0') +
                                    "\xFE\x01\x02\x03" + std::string(7, '\0') + "\x01"},
        {"QOI without its end marker",
         "qoif" + be32(1) + be32(1) + "\x04" + std::string(1, '\0') + "\xFE\x01\x02\x03"},
        {"QOI zero width", "qoif" + be32(0) + be32(1) + "\x04" + std::string(1, '\0') +
                               std::string(7, '\0') + "\x01"},
        {"PGM sample above its maximum", "P2\n2 1\n10\n5 11\n"},
        {"PGM maximum of zero", "P5\n1 1\n0\n\x00"},
        {"PGM maximum above 65535", "P5\n1 1\n65536\n\x00\x00"},
        {"PPM raw without the separator", "P6\n1 1\n255\x01\x02\x03"},
        {"PBM with a digit 2", "P1\n2 1\n1 2\n"},
        {"PBM size overflow", "P4\n99999999999 1\n\x00"},
        {"PAM without ENDHDR", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\n\x01\x02\x03"},
        {"PAM depth 5", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n12345"},
        {"PAM RGB of depth 1",
         "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n1"},
        {"PAM unknown header line",
         "P7\nWIDTH 1\nHEIGHT 1\nSIZE 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n1"},
        {"farbfeld short of one sample", "farbfeld" + be32(1) + be32(1) + std::string(6, '\0')},
        {"DDS with a wrong header size", "DDS " + std::string(124, '\0')},
        {"ICO without entries", std::string("\0\0\1\0\0\0", 6)},
        {"ICO entry outside the file", std::string("\0\0\1\0\1\0", 6) +
                                           std::string("\x10\x10\0\0\1\0\x20\0", 8) +
                                           "\x00\x10\x00\x00" + "\x16\x00\x00\x00"},
        {"EXR header only", std::string("v/1\x01\x02\0\0\0", 8)},
        {"TIFF with no directory", std::string("II\x2A\0\x08\0\0\0\0\0", 10)},
        {"GIF header only", "GIF89a\x01\x00\x01\x00"},
        {"JPEG Huffman table of more than 256 codes",
         "\xFF\xD8\xFF\xC4" + std::string("\x10\x03\x00", 3) + std::string(16, '\xFF') +
             std::string(4080, '\x01') + "\xFF\xD9"},
        {"WebP with a bad chunk size", "RIFF\xFF\xFF\xFF\x7FWEBPVP8L\x05\0\0\0\x2F\0\0\0\0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto decoded = decode_rgba8(Bytes(row.bytes.begin(), row.bytes.end()));
        ASSERT_FALSE(decoded);
        // Either kind will do, because some rows are damaged and others ask for something a
        // decoder may not offer. TooLarge or UnknownFormat would mean that the row was refused for
        // a different reason than the one it tests.
        EXPECT_TRUE(decoded.error().kind == DecodeErrorKind::Malformed ||
                    decoded.error().kind == DecodeErrorKind::Unsupported)
            << decoded.error().text();
    }
}

// A scan that names a Huffman table no DHT segment defined (here: table 3 for every
// component of the first scan, a baseline one and a progressive DC scan) is refused before
// the decoder would read that table's uninitialised memory.
TEST(ImageDecode, JpegScanWithAnUndefinedHuffmanTableIsRefused) {
    for (const char* file : {"photo.jpg", "progressive.jpg"}) {
        SCOPED_TRACE(file);
        Bytes bytes = read_file(Fixtures::dir / file);
        const std::uint8_t sos[] = {0xFF, 0xDA};
        const auto at = std::search(bytes.begin(), bytes.end(), std::begin(sos), std::end(sos));
        ASSERT_NE(at, bytes.end());
        // Steps over the two marker bytes and the two length bytes to the component count.
        const std::size_t header = static_cast<std::size_t>(at - bytes.begin()) + 4;
        const std::size_t components = bytes[header];
        ASSERT_GE(components, 1u);
        for (std::size_t i = 0; i < components; ++i) {
            // After the count, each component has an id byte and a selector byte, so with three
            // components the selectors lie at header + 2, + 4 and + 6. The value 0x33 selects
            // table 3 for both DC and AC, which makes the change count in a baseline scan and in a
            // progressive one.
            bytes[header + 2 + 2 * i] = 0x33;
        }
        const auto decoded = decode_rgba8(bytes);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, DecodeErrorKind::Malformed);
        // The word comes from the table check that decode_stb makes before it hands the data to
        // stb_image, so a refusal later in the decoder would not satisfy this.
        EXPECT_NE(decoded.error().text().find("Huffman"), std::string::npos)
            << decoded.error().text();
    }
}

// OpenEXR attributes whose size disagrees with what the library reads for their type are
// refused by name before the library sees them (it would read on from another place: the
// first row's string then declares 1.6 GB).
TEST(ImageDecode, ExrAttributesThatDisagreeWithTheirTypeAreRefused) {
    auto le32 = [](std::uint32_t v) {
        return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    };
    auto attribute = [&](const std::string& name, const std::string& type,
                         const std::string& value) {
        // The layout of an OpenEXR header attribute: name and type, each ended by a zero byte,
        // then the value's size in little-endian order and the value. Adding '\0' as a character
        // keeps the terminators.
        return name + '\0' + type + '\0' + le32(std::uint32_t(value.size())) + value;
    };
    // One complete entry of a channel list, 18 bytes long: the name R with its zero byte, pixel
    // type 1 (half), four bytes for the linear flag and padding, and a sampling of 1 in both
    // directions.
    const std::string channel =
        std::string("R\0", 2) + le32(1) + std::string(4, '\0') + le32(1) + le32(1);
    struct Row {
        const char* name;
        std::string attributes;
    };
    // A rational has 8 bytes, not 24. In multiView the length 3 takes "lef", so the next length is
    // read from 74 5A 00 00 and comes out as 23156 with one byte left. The channel list goes on
    // after its terminator. The preview declares 1000 x 1000 pixels, 4000000 bytes, and brings 4.
    const Row rows[] = {
        {"framesPerSecond", attribute("framesPerSecond", "rational", std::string(24, '\1')) +
                                "writer\0string\0" + le32(0x64000004) + "abcd"},
        {"multiView", attribute("multiView", "stringvector", le32(3) + "left" + le32(90))},
        {"channels", attribute("channels", "chlist", channel + std::string(1, '\0') + "junk")},
        {"preview", attribute("preview", "preview", le32(1000) + le32(1000) + "rgba")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The single zero byte after the attributes is an empty name, which ends the header; the
        // 64 zeros after it stand where the pixel data would follow.
        const std::string file = std::string("v/1\x01\x02\0\0\0", 8) + row.attributes +
                                 std::string(1, '\0') + std::string(64, '\0');
        const auto decoded = decode_rgba8(Bytes(file.begin(), file.end()));
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, DecodeErrorKind::Malformed);
        // Asks for the attribute's name in the message, since a general Malformed from a later
        // stage would also pass the check of the kind.
        EXPECT_NE(decoded.error().text().find(std::string("attribute ") + row.name),
                  std::string::npos)
            << decoded.error().text();
    }
}

TEST(ImageDecode, HeadersOverSixtyFourMegapixelsAreRefused) {
    std::ifstream list(Fixtures::dir / "huge.txt");
    std::string name;
    int count = 0;
    while (list >> name) {
        SCOPED_TRACE(name);
        ++count;
        const auto decoded = decode_rgba8(read_file(Fixtures::dir / name));
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, DecodeErrorKind::TooLarge) << decoded.error().text();
    }
    // The exact count makes the test fail when the list is missing or a file drops out of it, as
    // the loop alone would pass on an empty list. Adding a file to the list means changing this
    // number.
    EXPECT_EQ(count, 16);

    // Must fail as Malformed and not as TooLarge: the size check lets this file through and
    // something after it refuses it, which shows that the limit itself is still allowed.
    const auto at_limit = decode_rgba8(read_file(Fixtures::dir / "limit.qoi"));
    ASSERT_FALSE(at_limit);
    EXPECT_EQ(at_limit.error().kind, DecodeErrorKind::Malformed) << at_limit.error().text();
}

// The pixel limit is checked from the header by every decoder: a 7 x 5 image passes a limit
// of 35 pixels and is refused under 34.
TEST(ImageDecode, EveryDecoderChecksThePixelLimit) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = read_file(Fixtures::dir / c.file);
        const Rgba8Image want = expected(c.name);
        const std::uint64_t pixels = std::uint64_t{want.width} * want.height;
        // Sets one limit and leaves the others at their defaults, so the two calls differ by a
        // single pixel and nothing else can explain the different results.
        EXPECT_TRUE(decode_rgba8(bytes, {.max_pixels = pixels}));
        const auto refused = decode_rgba8(bytes, {.max_pixels = pixels - 1});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, DecodeErrorKind::TooLarge);
    }
}

// All allocation of a decode counts, the decoder libraries' own included.
TEST(ImageDecode, AllocationBudgetIsEnforced) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = read_file(Fixtures::dir / c.file);
        // The RGBA output of a 7 x 5 image alone takes 140 bytes, so a budget of 64 cannot hold
        // it. The kind must be TooLarge: a failed allocation inside a library must not be reported
        // as a damaged file.
        const auto refused = decode_rgba8(bytes, {.max_alloc_bytes = 64});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, DecodeErrorKind::TooLarge) << refused.error().text();
    }
}

// Gives each channel its own pattern, so swapped channels or shifted rows show up. Values wrap at
// 256: x = 36, y = 18 gives red 252 + 18 = 270, stored as 14. Every third diagonal has alpha 0
// while its colour stays, so an encoder that cleared the colour of transparent pixels would fail
// the exact comparison.
Rgba8Image test_image(std::uint32_t width, std::uint32_t height) {
    Rgba8Image image{width, height, {}};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            image.pixels.push_back(std::uint8_t(x * 7 + y));
            image.pixels.push_back(std::uint8_t(x ^ y));
            image.pixels.push_back(std::uint8_t(255 - y * 3));
            image.pixels.push_back(std::uint8_t((x + y) % 3 == 0 ? 0 : 255 - x));
        }
    }
    return image;
}

// Rows that favour each filter: smooth gradients (sub), repeats of the row above (up) and
// noise (none).
Rgba8Image mixed_rows_image(std::uint32_t width, std::uint32_t height) {
    Rgba8Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    // A fixed seed and unsigned arithmetic, which wraps by definition, give the same noise on
    // every run.
    std::uint32_t noise = 12345;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = image.pixels.data() + std::size_t{y} * width * 4;
        for (std::uint32_t x = 0; x < width * 4; ++x) {
            noise = noise * 1103515245U + 12345U;
            switch (y % 3) {
                case 0:
                    // The four bytes of a pixel are equal and grow by 3 from one pixel to the
                    // next, so the sub filter leaves mostly the constant 3.
                    row[x] = std::uint8_t(x / 4 * 3 + y);
                    break;
                case 1:
                    // y is at least 1 here, since y % 3 is 1, so there is always a row above. The
                    // copy makes the up filter leave zeros.
                    row[x] = image.pixels[std::size_t{y - 1} * width * 4 + x];
                    break;
                default:
                    // Takes bits 16 to 23, because the low bits of such a generator repeat after
                    // short periods and would not look like noise to a filter.
                    row[x] = std::uint8_t(noise >> 16);
                    break;
            }
        }
    }
    return image;
}

TEST(PngEncode, OutputPassesPngcheckAndDecodesIdentically) {
    // Hides the fixture Case of the same name inside this test.
    struct Case {
        std::uint32_t width, height;
        bool mixed;
    };
    for (const auto& [width, height, mixed] :
         {Case{1, 1, false}, Case{37, 19, false}, Case{300, 2, false}, Case{211, 60, true}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const Rgba8Image image =
            mixed ? mixed_rows_image(width, height) : test_image(width, height);
        const auto png = encode_png_rgba8(image);
        ASSERT_TRUE(png) << png.error().text();
        const fs::path file = Fixtures::dir / "encoded.png";
        write_file(file, *png);

        const auto [status, report] = run("pngcheck -v " + file.string() + " 2>&1");
        EXPECT_EQ(status, 0) << report;
        std::istringstream lines(report);
        std::vector<std::string> chunks;
        for (std::string line; std::getline(lines, line);) {
            // The prefix is 8 characters long, and the 4 after it are the chunk type. This relies
            // on the layout of pngcheck's report; the minimum of 3 chunks below fails if that
            // layout changes, and it also protects front and back from an empty list.
            if (line.starts_with("  chunk ")) {
                chunks.push_back(line.substr(8, 4));
            }
        }
        ASSERT_GE(chunks.size(), 3U) << report;
        EXPECT_EQ(chunks.front(), "IHDR");
        EXPECT_EQ(chunks.back(), "IEND");
        // Only image data may stand between the first chunk and the last.
        for (std::size_t i = 1; i + 1 < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i], "IDAT");
        }
        EXPECT_NE(report.find("RGB+alpha"), std::string::npos) << report;
        EXPECT_NE(report.find("non-interlaced"), std::string::npos) << report;
        if (mixed) {
            // The filter is chosen per row: none, sub and up all occur.
            const auto [vv_status, rows] = run("pngcheck -vv " + file.string() + " 2>&1");
            EXPECT_EQ(vv_status, 0) << rows;
            const auto summary = rows.find("row filters");
            ASSERT_NE(summary, std::string::npos) << rows;
            // Cuts out the one summary line, so that a filter name elsewhere in the report does
            // not count.
            const std::string counts = rows.substr(summary, rows.find('\n', summary) - summary);
            for (const char* filter : {"none", "sub", "up"}) {
                EXPECT_NE(counts.find(filter), std::string::npos) << counts;
            }
        }

        // Compares twice: our own decoder could share a mistake with the encoder, so ImageMagick
        // reads the file as well. Its error output is not merged in here, because it would mix
        // with the pixel bytes.
        const auto back = decode_rgba8(*png);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, image);
        const auto [magick_status, magick] = run("convert " + file.string() + " -depth 8 rgba:-");
        ASSERT_EQ(magick_status, 0);
        EXPECT_TRUE(Bytes(magick.begin(), magick.end()) == image.pixels);
    }
}

// 8-bit RGB and RGBA files written by ImageMagick with each of the five row filters (and
// its usual split into several IDAT chunks) decode to the pixels ImageMagick reads back; a
// damaged IDAT fails.
TEST(PngDecode, EveryFilterOfRgbAndRgbaMatchesImageMagick) {
    const Rgba8Image image = mixed_rows_image(173, 91);
    const fs::path raw = Fixtures::dir / "filters.rgba";
    write_file(raw, image.pixels);
    // Colour type 2 is RGB and 6 is RGBA in PNG.
    for (const int colour_type : {2, 6}) {
        // Values 0 to 4 are PNG's own filter types; 5 asks ImageMagick to filter adaptively.
        for (const int filter : {0, 1, 2, 3, 4, 5}) {
            SCOPED_TRACE("colour type " + std::to_string(colour_type) + ", filter " +
                         std::to_string(filter));
            const fs::path file = Fixtures::dir / "filters.png";
            const auto [status, out] =
                run("convert -size 173x91 -depth 8 rgba:" + raw.string() +
                    (colour_type == 2 ? " -alpha off" : "") +
                    " -define png:compression-filter=" + std::to_string(filter) +
                    " -define png:color-type=" + std::to_string(colour_type) + " " + file.string() +
                    " 2>&1");
            ASSERT_EQ(status, 0) << out;
            const Bytes png = read_file(file);
            // Confirms that ImageMagick wrote the colour type it was asked for. The byte follows
            // the 8-byte signature, 4 bytes of chunk length, 4 of type, 4 of width, 4 of height
            // and 1 of bit depth: 8 + 4 + 4 + 4 + 4 + 1 = 25.
            ASSERT_EQ(png[25], colour_type);
            const auto [magick_status, magick] =
                run("convert " + file.string() + " -depth 8 rgba:-");
            ASSERT_EQ(magick_status, 0);
            const auto decoded = decode_rgba8(png);
            ASSERT_TRUE(decoded) << decoded.error().text();
            // The reference is what ImageMagick reads back and not the source image, because the
            // RGB files have lost its alpha.
            EXPECT_TRUE(Bytes(magick.begin(), magick.end()) == decoded->pixels);

            // A flipped byte in the image data: its CRC no longer matches.
            Bytes damaged = png;
            const std::string text(damaged.begin(), damaged.end());
            const auto idat = text.find("IDAT");
            ASSERT_NE(idat, std::string::npos);
            // The chunk's data starts 4 bytes after its name, so this is data byte 6, past the
            // two-byte zlib header.
            damaged[idat + 10] ^= 0x40;
            EXPECT_FALSE(decode_rgba8(damaged));
        }
    }
}

TEST(PngEncode, RefusesImpossibleImages) {
    EXPECT_FALSE(encode_png_rgba8(0, 1, {}));
    EXPECT_FALSE(encode_png_rgba8(1, 0, {}));
    // A 2 x 2 image needs exactly 2 * 2 * 4 = 16 bytes. One buffer is too short and the other is
    // one byte too long; both must be refused.
    const Bytes short_buffer(11);
    EXPECT_FALSE(encode_png_rgba8(2, 2, short_buffer));
    const Bytes long_buffer(17);
    EXPECT_FALSE(encode_png_rgba8(2, 2, long_buffer));
}

// ---- glyphs, against what fontTools reads from the same font ----

const fs::path kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct OracleGlyph {
    std::uint32_t id = 0;
    std::int32_t advance = 0;
    std::array<int, 4> box{};  // xMin, yMin, xMax, yMax in font units
    double area = 0;           // font units squared
};

// The font's vertical metrics and its glyphs by character code, as the script reports them.
struct Oracle {
    int units_per_em = 0;
    int ascender = 0;
    int descender = 0;
    std::map<char32_t, OracleGlyph> glyphs;
};

// Goes to the script as one argument in single quotes, so it must not contain a single quote. The
// characters must also be distinct and ASCII: the metrics test expects as many glyphs as this
// string has bytes, which is 13.
const std::string kCharacters = "0123456789A@ ";

const Oracle& oracle() {
    // Runs the script on the first call and keeps the answer for the other tests. The lambda
    // returns a value, so a failed script can only be reported with EXPECT; the glyph map then
    // stays empty, or incomplete, and the calling test goes on with it.
    static const Oracle answer = [] {
        Oracle o;
        const auto [status, out] = run("/usr/bin/python3 tests/font_oracle.py " + kFont.string() +
                                       " '" + kCharacters + "'");
        EXPECT_EQ(status, 0) << out;
        std::istringstream lines(out);
        for (std::string kind; lines >> kind;) {
            if (kind == "metrics") {
                lines >> o.units_per_em >> o.ascender >> o.descender;
            } else {
                // Read as a plain integer, because a character stream has no extraction into
                // char32_t.
                std::uint32_t code = 0;
                OracleGlyph g;
                lines >> code >> g.id >> g.advance >> g.box[0] >> g.box[1] >> g.box[2] >>
                    g.box[3] >> g.area;
                o.glyphs[code] = g;
            }
        }
        return o;
    }();
    return answer;
}

class Glyphs : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so the tests may use font_ without
    // checking it.
    void SetUp() override {
        // fonts-dejavu-core comes with the install script.
        ASSERT_TRUE(fs::exists(kFont)) << "no " << kFont;
        auto loaded = Font::load_file(kFont);
        ASSERT_TRUE(loaded) << loaded.error().text();
        font_.emplace(std::move(*loaded));
    }
    std::optional<Font> font_;
};

TEST_F(Glyphs, MetricsMapAndAdvancesMatchTheFontTables) {
    const Oracle& o = oracle();
    EXPECT_EQ(font_->units_per_em(), o.units_per_em);
    EXPECT_EQ(font_->ascender(), o.ascender);
    EXPECT_EQ(font_->descender(), o.descender);
    // Without this, a script that reported too few glyphs would leave the loop with less to check
    // and still pass.
    ASSERT_EQ(o.glyphs.size(), kCharacters.size());
    for (const auto& [code, glyph] : o.glyphs) {
        SCOPED_TRACE(std::to_string(code));
        EXPECT_EQ(font_->glyph_index(code), glyph.id);
        EXPECT_EQ(font_->advance(glyph.id), glyph.advance);
    }
    // A character at the very end of the private use planes, which the font does not map: index 0
    // is the missing glyph.
    EXPECT_EQ(font_->glyph_index(U'\U0010FFFD'), 0U);
}

TEST_F(Glyphs, CoverageFillsTheOutlineAreaInItsBox) {
    // One font unit is 40 / 2048 = 0.01953125 pixel. The fractional origin below puts the outline
    // off the pixel grid, so the rounding of the box is tested as well.
    const float scale = 40.0f / 2048.0f;
    const float ox = 10.25f, oy = 60.5f;
    for (const auto& [code, glyph] : oracle().glyphs) {
        if (code == U' ') {
            continue;
        }
        SCOPED_TRACE(std::to_string(code));
        const auto raster = font_->rasterise(glyph.id, scale, ox, oy, {0, 0, 200, 200});
        ASSERT_TRUE(raster);
        // The box is rounded outwards to whole pixels. Font y points up and image y points down,
        // so yMax gives the top: with yMax = 1024 it would be floor(60.5 - 20) = 40.
        EXPECT_EQ(raster->left, std::int64_t(std::floor(ox + glyph.box[0] * scale)));
        EXPECT_EQ(raster->left + raster->width, std::int64_t(std::ceil(ox + glyph.box[2] * scale)));
        EXPECT_EQ(raster->top, std::int64_t(std::floor(oy - glyph.box[3] * scale)));
        EXPECT_EQ(raster->top + raster->height, std::int64_t(std::ceil(oy - glyph.box[1] * scale)));
        double covered = 0;
        for (const float c : raster->coverage) {
            ASSERT_GE(c, 0.0f);
            ASSERT_LE(c, 1.0f);
            covered += c;
        }
        // Each coverage value is the covered fraction of a pixel, so their sum is the area in
        // pixels. An outline of 500000 square units should cover about 190.7 pixels, and the
        // allowed error is then 1.907 + 0.5, or about 2.4.
        const double want = glyph.area * double(scale) * double(scale);
        EXPECT_NEAR(covered, want, want * 0.01 + 0.5);
    }
}

TEST_F(Glyphs, ClippingKeepsTheSameCoverage) {
    const OracleGlyph& eight = oracle().glyphs.at(U'8');
    const float scale = 64.0f / 2048.0f;
    const auto whole = font_->rasterise(eight.id, scale, 3.5f, 70.0f, {0, 0, 100, 100});
    ASSERT_TRUE(whole);
    // Lies wholly inside the uncut glyph, which has to be at least 20 pixels wide and 30 high at
    // this scale. Right and bottom are exclusive, so the cut measures 20 - 5 = 15 by 30 - 7 = 23.
    const ClipRect clip{whole->left + 5, whole->top + 7, whole->left + 20, whole->top + 30};
    const auto cut = font_->rasterise(eight.id, scale, 3.5f, 70.0f, clip);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->left, clip.left);
    EXPECT_EQ(cut->top, clip.top);
    ASSERT_EQ(cut->width, 15U);
    ASSERT_EQ(cut->height, 23U);
    for (std::uint32_t j = 0; j < cut->height; ++j) {
        for (std::uint32_t i = 0; i < cut->width; ++i) {
            // Pixel (i, j) of the cut is pixel (i + 5, j + 7) of the whole glyph, whose rows are
            // longer.
            const float full = whole->coverage[(j + 7) * whole->width + i + 5];
            ASSERT_NEAR(cut->coverage[j * cut->width + i], full, 1.0f / 255) << i << "," << j;
        }
    }
    // A glyph entirely off the clip, and one without an outline, give nothing.
    EXPECT_FALSE(font_->rasterise(eight.id, scale, 500.0f, 70.0f, {0, 0, 100, 100}));
    EXPECT_FALSE(
        font_->rasterise(oracle().glyphs.at(U' ').id, scale, 3.5f, 70.0f, {0, 0, 100, 100}));
}

// A glyph far larger than the clip costs only the clip: a 'digit' of a million pixels seen
// through a 64 x 64 window is either covered or not, pixel by pixel.
TEST_F(Glyphs, HugeGlyphsAreBoundedByTheClip) {
    const OracleGlyph& zero = oracle().glyphs.at(U'0');
    // About 488 pixels for each font unit.
    const float scale = 1.0e6f / 2048.0f;
    const auto raster = font_->rasterise(zero.id, scale, -1000.0f, 900000.0f, {0, 0, 64, 64});
    // Whether the window meets the outline is left open, so an empty result is accepted. What the
    // test fixes is the bound: the result may not outgrow the window, and its buffer must match
    // its size.
    if (raster) {
        EXPECT_LE(raster->width, 64U);
        EXPECT_LE(raster->height, 64U);
        EXPECT_EQ(raster->coverage.size(), std::size_t{raster->width} * raster->height);
    }
    // At this scale 1000 font units are 1e15 pixels, far beyond a 32-bit coordinate. Again only
    // the size of a result is bounded, while a scale that is not a number must give nothing.
    const auto absurd = font_->rasterise(zero.id, 1.0e12f, 0.0f, 0.0f, {0, 0, 64, 64});
    if (absurd) {
        EXPECT_LE(std::size_t{absurd->width} * absurd->height, 64U * 64U);
    }
    EXPECT_FALSE(font_->rasterise(zero.id, NAN, 0.0f, 0.0f, {0, 0, 64, 64}));
}

// Covers the three ways to have no font: no bytes, bytes of something else, and a file that cannot
// be opened. Each must come back as an error value.
TEST(Font, RefusesBytesThatAreNoFont) {
    EXPECT_FALSE(Font::load({}));
    const std::string junk = "definitely not a TrueType font";
    EXPECT_FALSE(Font::load(Bytes(junk.begin(), junk.end())));
    EXPECT_FALSE(Font::load_file("/nonexistent/font.ttf"));
}

}  // namespace
