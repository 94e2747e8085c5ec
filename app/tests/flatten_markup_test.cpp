// "flatten_markup": the base64 error table, the data-URL prefix, the renderer's failure
// texts, and the command through the real ipc-probe process.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/backend.hpp"
#include "image/image.hpp"

#include "base/testing/tree_path.hpp"
#include "tavro/flatten_markup.hpp"
#include "tavro/layout.hpp"

namespace {

using tavro::Json;
namespace image = tavro::image;

// Pins which fault is reported when decoding fails. A length of 4n + 1 can never be valid and has
// its own text, while 2 or 3 trailing symbols without full padding give "Invalid padding". In
// "QR==" the R stands for 010001, whose last four bits belong to no byte and must be zero. "QUE="
// passes because E is 000100 and only its last two bits are left over. Symbols are named by byte
// value, such as 82 for R.
TEST(ScreenshotBase64, ErrorTable) {
    struct Case {
        std::string text;
        std::string error;  // empty: decodes
    } cases[] = {
        {"", ""},
        {"QQ==", ""},
        {"QUI=", ""},
        {"QUJD", ""},
        {"QQ", "Invalid padding"},
        {"QUI", "Invalid padding"},
        {"QQ=", "Invalid padding"},
        {"QUJDQQ", "Invalid padding"},
        {"Q", "Invalid input length: 1"},
        {"QUJDR", "Invalid input length: 5"},
        {"QR==", "Invalid last symbol 82, offset 1."},
        {"QUE=", ""},
        {"QUK=", "Invalid last symbol 75, offset 2."},
        {"QUJDQUK=", "Invalid last symbol 75, offset 6."},
        {"QUJDQUJD*A==", "Invalid symbol 42, offset 8."},
        {"QUJDQUJDQU*D", "Invalid symbol 42, offset 10."},
        {"=QQ=", "Invalid symbol 61, offset 0."},
        {"Q===", "Invalid symbol 61, offset 1."},
        {"QQ=A", "Invalid symbol 61, offset 2."},
        {"QQ==QUJD", "Invalid symbol 61, offset 2."},
        {"QUJD=", "Invalid symbol 61, offset 4."},
        {"QUJD\n", "Invalid symbol 10, offset 4."},
        {"QU JD", "Invalid symbol 32, offset 2."},
        {"QUJD-_==", "Invalid symbol 45, offset 4."},
    };
    for (const auto& c : cases) {
        auto r = tavro::decode_screenshot_base64(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            // Encoding the result must give back the same text, so each accepted input is the one
            // standard spelling of its bytes.
            auto again = tavro::base64_encode(std::span<const std::uint8_t>(*r));
            EXPECT_EQ(again, c.text);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
    // Lines of 76 symbols: the first line feed is the first fault.
    std::vector<std::uint8_t> bytes(3000);
    // 31 is odd, so the products modulo 256 run through every byte value before they repeat.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 31);
    std::string text = tavro::base64_encode(std::span<const std::uint8_t>(bytes)), wrapped;
    // 3000 bytes make 4000 symbols, that is 52 full lines and a last one of 48. The first line
    // feed therefore stands at offset 76.
    for (std::size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\n";
    auto r = tavro::decode_screenshot_base64(wrapped);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid symbol 10, offset 76.");
    // The landed helper keeps its own texts for its other callers.
    EXPECT_EQ(tavro::base64_decode("QQ").error().message, "invalid length");
}

// Builds a PNG of one flat colour, with every channel at 90, alpha included. Later checks rely on
// that value to tell untouched pixels from drawn ones.
std::string png_base64(std::uint32_t w, std::uint32_t h) {
    // The width is widened first, so the product is not computed in 32 bits.
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4, 90);
    return tavro::base64_encode(std::span<const std::uint8_t>(*image::encode_png_rgba8(w, h, px)));
}

// The result is used without a check, so the text must be markup the reader accepts. Refused
// markup is covered by the ipc-probe test.
markup::MarkupInput doc(const char* json) {
    return *markup::read_markup_input(Json::parse(json));
}

// Checks the prefix, then undoes Base64 and PNG, so tests can look at pixels. If the image does
// not decode, the failure is recorded and an empty image is returned.
image::Rgba8Image decode_answer(const std::string& url) {
    const std::string prefix = "data:image/png;base64,";
    EXPECT_EQ(url.substr(0, prefix.size()), prefix);
    auto bytes = tavro::decode_screenshot_base64(url.substr(prefix.size()));
    EXPECT_TRUE(bytes);
    auto img = image::decode_rgba8(*bytes);
    EXPECT_TRUE(img);
    return img ? *img : image::Rgba8Image{};
}

TEST(FlattenMarkup, AnswersADataUrlOrTheFixedTexts) {
    const std::string b64 = png_base64(10, 8);
    auto bare = tavro::flatten_markup(b64, doc(R"({"shapes": []})"));
    auto url = tavro::flatten_markup("data:image/png;base64," + b64, doc(R"({"shapes": []})"));
    ASSERT_TRUE(bare && url);
    // Comparing the whole answers shows that the prefix has no effect on the result.
    EXPECT_EQ(*bare, *url);
    auto img = decode_answer(*bare);
    EXPECT_EQ(img.width, 10u);
    EXPECT_EQ(img.pixels[0], 90);

    // The first corner lies outside the image and is pulled to (0, 1). With the other at (0.1,
    // 0.8), the box covers column 0 from y = 6.4 down to 8, so the pixel in row 7 must have
    // changed from 90 to 16.
    auto red = tavro::flatten_markup(
        b64, doc(R"({"shapes": [{"kind": "redact", "rect": [[-0.5, 1.7], [0.1, 0.8]]}]})"));
    ASSERT_TRUE(red);
    auto r = decode_answer(*red);
    EXPECT_EQ(r.pixels[(7 * 10 + 0) * 4], 16);  // drawn as if at (0, 1)

    // The cases follow the order of the work. Everything up to the comma is dropped, even if it is
    // just "abc", and offsets count from behind it. A prefix with nothing after it decodes to zero
    // bytes and fails only as an image, as does the GIF header. The crop has both corners at x =
    // 0.5 and so no width.
    struct Case {
        std::string source;
        const char* markup;
        std::string error;
    } cases[] = {
        {"QQ", R"({"shapes": []})", "the screenshot is not valid base64: Invalid padding"},
        {"abc,QUJDQUJDQU*D", R"({"shapes": []})",
         "the screenshot is not valid base64: Invalid symbol 42, offset 10."},
        {"data:image/png;base64,", R"({"shapes": []})", "the screenshot could not be decoded"},
        {tavro::base64_encode(std::string_view("GIF89a")), R"({"shapes": []})",
         "the screenshot could not be decoded"},
        {b64, R"({"shapes": [], "crop": {"a": [0.5, 0], "b": [0.5, 1]}})",
         "the crop selects nothing"},
    };
    for (const auto& c : cases) {
        auto out = tavro::flatten_markup(c.source, doc(c.markup));
        ASSERT_FALSE(out) << c.source;
        EXPECT_EQ(out.error(), c.error);
    }
    // More drawing than one call may do: 1100 redactions of nearly all of 1000 x 1000.
    std::string heavy = R"({"shapes": [)";
    // Each box covers 990 by 1000 pixels, so together they ask for 1,089,000,000 pixels of drawing
    // from a fairly short document. The image size alone would not trip the limit.
    for (int i = 0; i < 1100; ++i)
        heavy += std::string(i ? "," : "") + R"(["redact", [[0.01, 0], [1, 1]]])";
    heavy += "]}";
    auto too_much = tavro::flatten_markup(png_base64(1000, 1000), doc(heavy.c_str()));
    ASSERT_FALSE(too_much);
    EXPECT_EQ(too_much.error(), "the markup needs too much drawing");
    // The crop corners may come in either order. From x = 0.2 to 0.8 of 10 pixels, 6 columns
    // remain.
    auto a = tavro::flatten_markup(b64, doc(R"({"shapes": [], "crop": [[0.8, 0.9], [0.2, 0.1]]})"));
    auto b = tavro::flatten_markup(b64, doc(R"({"shapes": [], "crop": [[0.2, 0.1], [0.8, 0.9]]})"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(decode_answer(*a).width, 6u);
}

// The largest messages the page sends fit the bridge's bounds: "flatten_markup" with a 4K
// screenshot that does not compress (noise) and 500 shapes, and "layout_set" with a
// document of the largest size the store keeps in the densest JSON (a value per 2 bytes).
TEST(FlattenMarkup, TheLargestCommandsFitAPageMessage) {
    constexpr std::uint32_t kWidth = 3840, kHeight = 2160;
    std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4);
    // The fixed seed gives the same noise on every run, so the message size does not change
    // between runs.
    std::mt19937 rng(4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        // One 32-bit random value fills the four channels of a pixel. The buffer size is a
        // multiple of 4, so the last copy stays inside it.
        const std::uint32_t v = rng();
        std::memcpy(&pixels[i], &v, 4);
    }
    auto png = image::encode_png_rgba8(kWidth, kHeight, pixels);
    ASSERT_TRUE(png);
    std::string shapes;
    for (int i = 0; i < 500; ++i) {
        shapes += std::string(i ? "," : "") +
                  R"({"kind":"box","rect":[[0.125,0.25],[0.5,0.75]],"colour":"#FF3B30",)"
                  R"("width":0.004})";
    }
    // The id is the largest unsigned 32-bit number, and the revision further down the largest
    // 64-bit one, so both take up as many digits as they can.
    const std::string markup =
        R"({"id":4294967295,"cmd":"flatten_markup","payload":{"sourcePngBase64":")"
        "data:image/png;base64," +
        tavro::base64_encode(std::span<const std::uint8_t>(*png)) + R"(","markup":{"shapes":[)" +
        shapes + "]}}}";
    // Each step adds two bytes, and the 3 in the loop condition also keeps room for the closing
    // bracket. With a bound of 7 the text grows from 2 to 4 to 6 bytes and ends at exactly 7; with
    // a bound of 8 it stays one byte short.
    std::string doc = "[0";
    while (doc.size() + 3 <= tavro::kMaxLayoutDocumentBytes) doc += ",0";
    doc += "]";
    const std::string layout =
        R"({"id":4294967295,"cmd":"layout_set","payload":{"identity":"someone@example.org",)"
        R"("mutation":{"kind":"tree","baseRevision":18446744073709551615,"value":)" +
        doc + "}}}";
    for (const std::string* message : {&markup, &layout}) {
        std::printf("%s: %zu bytes\n", message->substr(26, 14).c_str(), message->size());
        EXPECT_LE(message->size(), tavro::desktop::kMaxPageMessageBytes);
        // Fitting in bytes is not enough, as the parser has bounds of its own and the layout
        // document packs in very many values.
        auto parsed = tavro::json::parse_bounded(*message);
        EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message);
    }
}

// One "flatten_markup" line through the real ipc-probe; the answer is checked by pngcheck.
TEST(FlattenMarkup, ThroughIpcProbe) {
    auto home = tavro::testing::make_temp_dir("tavro-flatten-probe");
    // One valid request and two that fail while the markup is decoded: the array form with a
    // single element, and an object without shapes. The null crop in the first counts as no crop.
    Json lines[] = {
        {{"cmd", "flatten_markup"},
         {"args",
          {{"sourcePngBase64", "data:image/png;base64," + png_base64(64, 48)},
           {"markup",
            {{"shapes",
              {{{"kind", "arrow"},
                {"from", {0.1, 0.1}},
                {"to", {0.9, 0.9}},
                {"colour", "#00ff00"},
                {"width", 0.02}},
               {{"kind", "step"}, {"at", {0.5, 0.5}}, {"colour", "#ff3b30"}, {"size", 0.2}}}},
             {"crop", nullptr}}}}}},
        {{"cmd", "flatten_markup"},
         {"args", {{"sourcePngBase64", png_base64(4, 4)}, {"markup", {Json::array()}}}}},
        {{"cmd", "flatten_markup"},
         {"args", {{"sourcePngBase64", png_base64(4, 4)}, {"markup", {{"crop", nullptr}}}}}},
    };
    {
        // The inner block closes the stream, so all lines are on disk before the probe starts
        // reading.
        std::ofstream in(home / "in.jsonl");
        for (const auto& l : lines) in << l.dump() << "\n";
    }
    // With both XDG variables removed, the data and config directories fall back to HOME, which is
    // the temporary directory here.
    std::string cmd = "env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME='" + home.string() +
                      "' XDG_CACHE_HOME='" + (home / "cache").string() + "' '" +
                      std::string(tavro::testing::tree_path(TAVRO_IPC_PROBE_BIN)) + "' < '" +
                      (home / "in.jsonl").string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // Failed commands are reported as answers, so the probe still has to exit with 0.
    ASSERT_EQ(pclose(p), 0);
    std::vector<Json> answers;
    // Cuts the output at line feeds. If the last line has none, the piece runs to the end of the
    // text and start moves to out.size(), which ends the loop.
    for (std::size_t start = 0; start < out.size();) {
        auto end = out.find('\n', start);
        answers.push_back(Json::parse(out.substr(start, end - start)));
        start = end == std::string::npos ? out.size() : end + 1;
    }
    // One answer for each request, in order. The second request fails, and the third must still be
    // answered.
    ASSERT_EQ(answers.size(), 3u) << out;
    ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
    const std::string url = answers[0]["ok"];
    auto img = decode_answer(url);
    // Without a crop the picture keeps its size of 64 by 48.
    EXPECT_EQ(img.width, 64u);
    EXPECT_EQ(img.height, 48u);
    auto bytes = tavro::decode_screenshot_base64(url.substr(url.find(',') + 1));
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before pngcheck opens it.
    std::ofstream(home / "out.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    // A second opinion from a separate program, since decode_answer uses the same image library
    // that wrote the file.
    EXPECT_EQ(std::system(("pngcheck -q '" + (home / "out.png").string() + "'").c_str()), 0);
    EXPECT_EQ(answers[1]["err"],
              "invalid args `markup` for command `flatten_markup`: invalid length 1, expected "
              "struct MarkupInput with 2 elements");
    EXPECT_EQ(answers[2]["err"],
              "invalid args `markup` for command `flatten_markup`: missing field `shapes`");
}

}  // namespace
