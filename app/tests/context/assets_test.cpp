/*
 * Exercises the path from a page URL to an asset response: the URL is reduced to a path, the path
 * is looked up in a table of brotli-packed files, the bytes are decompressed, and a content type
 * and, for pages, a security policy are attached. The single steps are tested on their own first,
 * then resolve_asset is run as a whole. Packed tables are compared with the folders they come
 * from, so a missing, extra or stale entry fails here. The captured log is shared between tests
 * and emptied by reading, so a test that checks log lines has to start from a drained log.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/tree_path.hpp"
#include "tavro/context/assets.hpp"
#include "tavro/context/context.hpp"
#include "tavro/testing/context_fixture_ui.hpp"

namespace tavro::context {
namespace {

constexpr std::string_view kOrigin = "tavro://app";

// The records logged since the last call, as "LEVEL message".
std::vector<std::string> take_log() {
    std::vector<std::string> out;
    for (const auto& line : tavro::testing::CapturingLogger::installed().take())
        out.push_back(std::string(log::level_name(line.level)) + " " + line.message);
    return out;
}

// Binary mode keeps line endings as they are on disk, which the byte comparison with the unpacked
// entry needs. A file that can't be opened reads as an empty string, not as an error.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string body_text(const AssetResponse& r) {
    return std::string(r.body.begin(), r.body.end());
}

std::string brotli(std::string_view data) {
    // The encoder uses size both ways: it goes in as the capacity of out and comes back as the
    // number of bytes written. That is why out is allocated at the upper bound first and cut down
    // after the call.
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// Every file of the folder is one entry whose bytes decompress to the file.
void expect_table_matches_folder(const UiAssetTable& table, const std::filesystem::path& dir) {
    // Keys get a leading slash and forward slashes on every platform, the form the table is looked
    // up by: a file x.js in the subfolder assets becomes /assets/x.js.
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files.emplace("/" + std::filesystem::relative(e.path(), dir).generic_string(),
                          read_file(e.path()));
    // Equal counts together with the successful lookup of each file below rule out extra entries
    // and duplicates. A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(table.entries().size(), files.size());
    std::size_t total = 0, scripts = 0;
    for (const auto& [path, content] : files) {
        const auto got = table.get(path);
        ASSERT_TRUE(got.has_value()) << path;
        EXPECT_EQ(std::string(got->begin(), got->end()), content) << path;
        total += got->size();
        if (path.ends_with(".js") || path.ends_with(".mjs")) ++scripts;
    }
    std::size_t expected_total = 0;
    for (const auto& [path, content] : files) expected_total += content.size();
    EXPECT_EQ(total, expected_total);
    // The table carries one hash for each .js or .mjs file, so adding a script to the folder
    // without repacking changes one side only.
    EXPECT_EQ(table.global_hashes().size(), scripts);
}

// Holds the packed fixture folder and resolves URLs against it. The test framework constructs a
// new object for each test, so the table is never carried over; the captured log is.
class AssetResolver : public ::testing::Test {
  protected:
    // Throws away records left by earlier tests. Without this, the exact comparisons of log lines
    // would depend on the order in which tests run.
    void SetUp() override { take_log(); }
    AssetResponse get(std::string_view url) const {
        return resolve_asset(table_, build_policy_text(), url, kOrigin, "tavro://app");
    }
    UiAssetTable table_ = testing::fixture_ui_assets();
};

TEST(UiAssetTable, FixtureFolderIsPackedFileForFile) {
    expect_table_matches_folder(testing::fixture_ui_assets(),
                                tavro::testing::tree_path(TAVRO_CONTEXT_FIXTURE_UI));
}

TEST(UiAssetTable, EmbeddedUiIsPackedFileForFile) {
    const std::string dir = tavro::testing::tree_path(TAVRO_CONTEXT_UI_DIR);
    // A skip ends the test at once, so the table is not built or compared when there is no folder
    // to compare it with.
    if (dir.empty()) GTEST_SKIP() << "the build has no web UI folder";
    const auto table = embedded_ui_assets();
    expect_table_matches_folder(table, dir);
    // The resolver falls back to this entry last. A table without it would answer unknown paths
    // with status 500 instead of the page.
    EXPECT_TRUE(table.get("/index.html").has_value());
}

// Keys match byte for byte: no case folding, no added or removed slash. An entry that doesn't
// decompress is reported exactly like one that isn't there, so callers have a single failure to
// handle.
TEST(UiAssetTable, LookupIsExactAndCorruptEntriesAreAbsent) {
    const auto table = testing::fixture_ui_assets();
    for (const char* miss :
         {"index.html", "/INDEX.HTML", "/index.html/", "/assets", "//index.html", ""})
        EXPECT_FALSE(table.get(miss).has_value()) << miss;

    const std::string good = brotli("<!doctype html><p>ok</p>");
    const std::string truncated = good.substr(0, good.size() - 2);
    // The stream itself is complete here and one byte follows it. Decoding must therefore also
    // check that the whole input was used, not just that the decoder reached its end.
    const std::string trailing = good + "x";
    const AssetEntry entries[] = {{"/index.html", good},
                                  {"/cut.js", truncated},
                                  {"/tail.js", trailing},
                                  {"/junk.js", "not brotli at all"}};
    const UiAssetTable custom(entries, {}, {});
    EXPECT_TRUE(custom.get("/index.html").has_value());
    for (const char* bad : {"/cut.js", "/tail.js", "/junk.js"})
        EXPECT_FALSE(custom.get(bad).has_value()) << bad;
    // The entry for /junk.js exists but can't be unpacked, so the resolver walks on through its
    // fallbacks and ends at the page. The caller sees status 200 and HTML, not an error.
    const auto r =
        resolve_asset(custom, "default-src 'self'", "tavro://app/junk.js", kOrigin, "tavro://app");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_text(r), "<!doctype html><p>ok</p>");
    EXPECT_EQ(r.content_type, "text/html");
}

TEST(Brotli, DecompressesLargeOutputAndRefusesBrokenStreams) {
    std::string big(300000, '\0');
    // Cheap varied content: the cast keeps the low eight bits, so i = 1 gives 7919 >> 5 = 247, and
    // i = 2 gives 494, stored as 238. The size makes the decompressor deliver far more bytes than
    // it is given.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
    const auto got = brotli_decompress(brotli(big));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(got->begin(), got->end()), big);
    EXPECT_FALSE(brotli_decompress("").has_value());
    // RFC 7932: a lone empty last meta-block is the empty stream.
    const auto empty = brotli_decompress(std::string_view("\x06", 1));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST(RequestedPath, NormalisesLikeThePageScheme) {
    struct Case {
        const char* url;
        const char* path;
    };
    const Case cases[] = {
        {"tavro://app", "index.html"},
        {"tavro://app/", "index.html"},
        {"tavro://app/index.html", "index.html"},
        {"tavro://app/assets/x.js?v=1", "assets/x.js"},
        {"tavro://app/assets/x.js#frag?no", "assets/x.js"},
        {"tavro://app/guide/", "guide"},
        {"tavro://app/guide//", "guide/"},
        {"tavro://app/read%20me.txt", "read me.txt"},
        {"tavro://app/%E2%82%AC", "\xE2\x82\xAC"},
        {"tavro://app/a%zz%4", "a%zz%4"},
        {"tavro://app/%FFx", "\xEF\xBF\xBDx"},
        {"tavro://app/%2F", "/"},
        {"https://evil.example/index.html", "index.html"},
        {"tavro://application/x", "index.html"},
        {"tavro://app?x", "index.html"},
        {"tavro://app//x", "/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(requested_asset_path(c.url, kOrigin), c.path) << c.url;
}

// Recognised leading bytes beat the extension, so PNG data named a.txt is image/png. Plain text
// and an interpreter line don't decide anything, and the extension is used. An XML prologue is too
// general to settle the type alone: .svg still gives image/svg+xml. Unknown or absent extensions
// give text/html, while .bin gives application/octet-stream.
TEST(ContentType, SignatureFirstThenExtension) {
    const auto bytes = [](std::string_view s) {
        return std::vector<std::uint8_t>(s.begin(), s.end());
    };
    struct Case {
        const char* path;
        std::string body;
        const char* type;
    };
    // Bodies with embedded zero bytes need an explicit length, as a plain literal would end at the
    // first zero. The ftyp literal is split because the f would otherwise be read as another digit
    // of the hex escape before it.
    const Case cases[] = {
        {"a.js", "export {}", "text/javascript"},
        {"a.mjs", "export {}", "text/javascript"},
        {"a.css", "p{}", "text/css"},
        {"a.less", "p{}", "text/css"},
        {"a.json", "{}", "application/json"},
        {"a.jsonld", "{}", "application/ld+json"},
        {"a.csv", "a,b", "text/csv"},
        {"a.txt", "hi", "text/plain"},
        {"a.ico", "x", "image/vnd.microsoft.icon"},
        {"a.rtf", "x", "application/rtf"},
        {"a.bin", "x", "application/octet-stream"},
        {"a.unknown", "x", "text/html"},
        {"route/without/extension", "x", "text/html"},
        {"a.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},
        {"a.txt", "\x89PNG\r\n\x1A\n....", "image/png"},
        {"a.js", "<!doctype html><html>", "text/html"},
        {"a.bin", std::string("wOF2\0\1", 6), "application/font-woff"},
        {"a.bin", "wOFFxxxx", "application/font-woff"},
        {"a.bin", "ID3\x04", "audio/mpeg"},
        {"a.bin",
         std::string("\0\0\0\x20"
                     "ftypisom",
                     12),
         "video/mp4"},
        {"a.bin", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        {"a.bin", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"a.bin", "GIF89a", "image/gif"},
        {"a.bin", "OggS\0", "audio/ogg"},
        {"a.bin", "%PDF-1.7", "application/pdf"},
        {"a.xml", "<?xml version=\"1.0\"?>", "text/xml"},
        // A script with an interpreter line is still a script.
        {"a.js", "#!/usr/bin/env node\nexport {}", "text/javascript"},
        {"a.mjs", "#!", "text/javascript"},
        {"a.css", "#!x\np{}", "text/css"},
        {"a.json", "#!{}", "application/json"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(asset_content_type(c.path, bytes(c.body)), c.type) << c.path;
}

TEST_F(AssetResolver, RootEmptyAndIndexGiveThePageWithItsPolicy) {
    for (const char* url :
         {"tavro://app/", "tavro://app", "tavro://app/index.html", "tavro://app/?x=1"}) {
        const auto r = get(url);
        EXPECT_EQ(r.status, 200) << url;
        EXPECT_EQ(r.content_type, "text/html") << url;
        ASSERT_TRUE(r.content_security_policy.has_value()) << url;
        const auto policy = CspDirectives::parse(*r.content_security_policy);
        const auto& script = *policy.find("script-src");
        EXPECT_EQ(std::count(script.begin(), script.end(), "'self'"), 1);
        for (const auto& h : table_.global_hashes())
            EXPECT_NE(std::find(script.begin(), script.end(), h.source), script.end());
        // Besides 'self' and the table's hashes there is room for exactly one more source. A
        // script hash added twice, or a wider source slipped into the directive, changes the
        // count.
        EXPECT_EQ(script.size(), 2 + table_.global_hashes().size());
        EXPECT_EQ(*policy.find("style-src"),
                  (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
        EXPECT_EQ(r.access_control_allow_origin, "tavro://app");
        EXPECT_NE(body_text(r).find("dataset.inline"), std::string::npos);
    }
    EXPECT_TRUE(take_log().empty()) << "found pages log nothing";
}

// A path is tried as given, then with .html, then with /index.html, and finally as the root page.
// One debug line is written before each of the three later attempts, naming the candidate that
// comes next.
TEST_F(AssetResolver, UnknownPathsFallBackToThePageAfterThreeDebugLines) {
    const auto r = get("tavro://app/assets/missing-0000.js");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/html");
    EXPECT_TRUE(r.content_security_policy.has_value());
    // The second request finds its file directly and logs nothing, so the log read below still
    // holds only the three lines of the first.
    EXPECT_EQ(body_text(r), body_text(get("tavro://app/index.html")));
    const auto lines = take_log();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "DEBUG Asset `assets/missing-0000.js` not found; fallback to "
                         "assets/missing-0000.js.html",
                         "DEBUG Asset `assets/missing-0000.js` not found; fallback to "
                         "assets/missing-0000.js/index.html",
                         "DEBUG Asset `assets/missing-0000.js` not found; fallback to index.html",
                     }));
    // Client-side routes land on the page too.
    EXPECT_EQ(get("tavro://app/drops/42/settings").content_type, "text/html");
}

// The trailing slash is gone before the lookup, so guide/ is searched as guide. The search stops
// at the first hit: guide/index.html is the second fallback and leaves two lines, about.html the
// first and leaves one. Fallback pages carry the policy as the root page does.
TEST_F(AssetResolver, TrailingSlashAndHtmlFallbacks) {
    const auto guide = get("tavro://app/guide/");
    EXPECT_EQ(body_text(guide), "<!doctype html>\n<html><body>guide</body></html>\n");
    EXPECT_TRUE(guide.content_security_policy.has_value());
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "DEBUG Asset `guide` not found; fallback to guide.html",
                              "DEBUG Asset `guide` not found; fallback to guide/index.html"}));
    const auto about = get("tavro://app/about");
    EXPECT_EQ(body_text(about), "<!doctype html>\n<html><body>about</body></html>\n");
    EXPECT_EQ(take_log(),
              (std::vector<std::string>{"DEBUG Asset `about` not found; fallback to about.html"}));
}

// These URLs hit their entries directly, so no fallback is logged. Only two headers may appear: a
// response without a policy must leave that header out altogether, not send it empty.
TEST_F(AssetResolver, ServedFilesGetTheirTypesAndNoPolicy) {
    struct Case {
        const char* url;
        const char* type;
    };
    const Case cases[] = {
        {"tavro://app/assets/index-8b1d4e70.js?v=3#top", "text/javascript"},
        {"tavro://app/assets/index-3f9a1c2e.css", "text/css"},
        {"tavro://app/icon.svg", "image/svg+xml"},
        {"tavro://app/fonts/inter-var.woff2", "application/font-woff"},
        {"tavro://app/assets/tile-11aa22bb.png", "image/png"},
        {"tavro://app/assets/photo-33cc44dd.jpg", "image/jpeg"},
        {"tavro://app/assets/pic-55ee66ff.webp", "image/webp"},
        {"tavro://app/assets/ding-77aa88bb.mp3", "audio/mpeg"},
        {"tavro://app/assets/clip-99bbccdd.mp4", "video/mp4"},
        {"tavro://app/assets/data-0a1b2c3d.json", "application/json"},
        {"tavro://app/assets/read%20me.txt", "text/plain"},
    };
    for (const auto& c : cases) {
        const auto r = get(c.url);
        EXPECT_EQ(r.status, 200) << c.url;
        EXPECT_EQ(r.content_type, c.type) << c.url;
        EXPECT_FALSE(r.content_security_policy.has_value()) << c.url;
        const auto headers = r.headers();
        ASSERT_EQ(headers.size(), 2u);
        EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"Content-Type", c.type}));
        EXPECT_EQ(headers[1].first, "Access-Control-Allow-Origin");
    }
    EXPECT_EQ(body_text(get("tavro://app/assets/read%20me.txt")),
              "hello from a file with a space\n");
    EXPECT_TRUE(take_log().empty());
}

// Each invalid byte of a page is replaced by U+FFFD, so the two bytes FF FE become six, while the
// valid pair C3 A9 is kept. With no hashes in the table the policy comes back exactly as passed
// in.
TEST_F(AssetResolver, PageTextIsValidUtf8) {
    const std::string page = "<!doctype html><p>caf\xC3\xA9 \xFF\xFE end</p>";
    const std::string stored = brotli(page);
    const AssetEntry entries[] = {{"/index.html", stored}};
    const UiAssetTable table(entries, {}, {});
    const auto r =
        resolve_asset(table, "default-src 'self'", "tavro://app/", kOrigin, "tavro://app");
    EXPECT_EQ(body_text(r), "<!doctype html><p>caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end</p>");
    EXPECT_EQ(r.content_security_policy, "default-src 'self'");
}

// With an empty table the three fallbacks fail as well, so each request logs three debug lines and
// one error. The error and the body name the normalised path: drops/a%20b/ is reported as drops/a
// b. The answer is plain text and carries no policy.
TEST_F(AssetResolver, NoPageAtAllAnswers500WithTheNormalisedPath) {
    const UiAssetTable empty;
    struct Case {
        const char* url;
        const char* body;
    };
    const Case cases[] = {{"tavro://app/", "asset not found: index.html"},
                          {"tavro://app/drops/a%20b/", "asset not found: drops/a b"}};
    for (const auto& c : cases) {
        const auto r = resolve_asset(empty, build_policy_text(), c.url, kOrigin, "tavro://app");
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.content_type, "text/plain");
        EXPECT_EQ(body_text(r), c.body);
        EXPECT_FALSE(r.content_security_policy.has_value());
        // Draining inside the loop restarts the count for the next URL; otherwise the second pass
        // would see eight lines.
        const auto lines = take_log();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines.back(), std::string("ERROR ") + c.body);
    }
}

TEST(GeneratedContext, ServesItsOwnAssetTable) {
    auto ctx = generate_context(testing::fixture_ui_assets());
    ASSERT_NE(ctx.assets, nullptr);
    EXPECT_EQ(ctx.assets->entries().size(), testing::fixture_ui_assets().entries().size());
    // Table and policy both come from the generated context, which checks that the two work
    // together as a pair.
    const auto r = resolve_asset(*ctx.assets, ctx.config.app.security.csp, "tavro://app/", kOrigin,
                                 "tavro://app");
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(r.content_security_policy.has_value());
    // The expected hash comes from a separately built fixture table, so packing has to give the
    // same first hash each time. The fixture needs at least one script, or there is no element 0.
    EXPECT_NE(r.content_security_policy->find(
                  std::string(testing::fixture_ui_assets().global_hashes()[0].source)),
              std::string::npos);
}

}  // namespace
}  // namespace tavro::context
