/*
 * Tests the content security policy at three stages: the configured text, the text for one page
 * with hashes added, and the hash table built for the fixture UI. Most checks build a policy
 * string, parse it into CspDirectives and compare source lists, while a few compare the string
 * itself so that spacing and order count too. The last test walks the fixture directory and
 * recomputes each script's hash with the openssl command, so the expected values do not come from
 * the table under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/tree_path.hpp"
#include "tavro/context/csp.hpp"
#include "tavro/testing/context_fixture_ui.hpp"

namespace tavro::context {
namespace {

// Keeps empty pieces, so a doubled or trailing separator shows up as an extra empty string. The
// last piece is cut with a count of npos minus start, which substr limits to the end of the text.
// The separator must not be empty, or start would never advance.
std::vector<std::string> split(const std::string& text, const std::string& sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(sep, start);
        out.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return out;
        start = at + sep.size();
    }
}

// SHA-256 + Base64 by the openssl command, independent of the packer.
std::string openssl_hash(const std::filesystem::path& file) {
    // The path stands between single quotes, so it must not contain one itself. With -A the Base64
    // comes on one line without a line feed, and the output can be wrapped in quotes as it is.
    const std::string cmd =
        "openssl dgst -sha256 -binary '" + file.string() + "' | openssl base64 -A";
    FILE* p = popen(cmd.c_str(), "r");
    // An empty result matches no table entry, so a command that cannot start ends as a failed
    // comparison.
    if (p == nullptr) return {};
    std::string out;
    std::array<char, 256> buf{};
    while (const auto n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    pclose(p);
    return "'sha256-" + out + "'";
}

TEST(PolicyText, EightDirectivesInOrderWithTheirSourceCounts) {
    const std::string policy = build_policy_text();
    EXPECT_EQ(policy.find(";;"), std::string::npos);
    EXPECT_NE(policy.back(), ';');
    EXPECT_NE(policy.back(), ' ');
    const auto parts = split(policy, "; ");
    // The counts leave out the directive name: 1 + 2 + 2 + 6 + 2 + 3 + 5 + 18 gives the 39 checked
    // after the loop. A source added to the policy must be counted in its row and in that total.
    const std::pair<std::string, std::size_t> expected[] = {
        {"default-src", 1}, {"script-src", 2}, {"style-src", 2}, {"img-src", 6},
        {"font-src", 2},    {"frame-src", 3},  {"media-src", 5}, {"connect-src", 18}};
    // Fatal, because the loop indexes expected by i and the lines after it read fixed positions up
    // to parts[5].
    ASSERT_EQ(parts.size(), std::size(expected));
    std::size_t total = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto words = split(parts[i], " ");
        EXPECT_EQ(words[0], expected[i].first);
        EXPECT_EQ(words.size() - 1, expected[i].second) << parts[i];
        // Two spaces in a row would give an empty word, which would also raise the source count.
        for (const auto& w : words) EXPECT_FALSE(w.empty()) << parts[i];
        total += words.size() - 1;
    }
    EXPECT_EQ(total, 39u);
    EXPECT_EQ(parts[0], "default-src 'self'");
    EXPECT_EQ(parts[2], "style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(parts[4], "font-src 'self' data:");
    // Position 5 is frame-src, as the loop above has already compared the names in order.
    EXPECT_TRUE(parts[5].find("'self'") == std::string::npos)
        << "frames come only from the payment provider";
}

TEST(PolicyText, HostsGoToTheirRoles) {
    // Only three hosts are replaced. The others keep their defaults, and the checks read them back
    // from this same object instead of spelling them out.
    CspHosts hosts;
    hosts.payment_script = "https://pay.example";
    hosts.service_wildcard = "https://*.svc.example";
    hosts.ipc_scheme = "tavro-ipc:";
    const auto d = CspDirectives::parse(build_policy_text(hosts));
    const auto has = [&](const char* directive, const std::string& source) {
        // A missing directive counts as not having the source. The negative check on connect-src
        // still means something, because the next check needs that directive to exist.
        const auto* s = d.find(directive);
        return s != nullptr && std::find(s->begin(), s->end(), source) != s->end();
    };
    EXPECT_TRUE(has("script-src", "https://pay.example"));
    EXPECT_EQ(d.find("frame-src")->front(), "https://pay.example");
    EXPECT_TRUE(has("img-src", "https://*.svc.example"));
    EXPECT_TRUE(has("media-src", "https://*.svc.example"));
    EXPECT_FALSE(has("connect-src", "https://*.svc.example"));
    EXPECT_TRUE(has("connect-src", "tavro-ipc:"));
    EXPECT_TRUE(has("connect-src", hosts.service_voice));
    EXPECT_TRUE(has("connect-src", hosts.dev_server_ws));
}

TEST(PolicyText, ServiceDomainMovesEveryServiceHost) {
    EXPECT_EQ(build_policy_text(),
              build_policy_text(CspHosts::for_service_domain(configured_service_domain())));
    // The chosen domain itself starts with "voice", so the voice host becomes
    // voice.voice.example.org. The search below puts a space before each source, so a match must
    // start a word and cannot be the tail of a longer one.
    const std::string policy = build_policy_text(CspHosts::for_service_domain("voice.example.org"));
    for (const char* source :
         {"https://*.voice.example.org", "https://api.voice.example.org",
          "wss://rt.voice.example.org", "wss://voice.voice.example.org",
          "https://media.voice.example.org", "https://avatars.voice.example.org",
          "https://games.voice.example.org", "https://cdn.voice.example.org"})
        EXPECT_NE(policy.find(std::string(" ") + source), std::string::npos) << source;
    EXPECT_EQ(policy.find("tavro.app"), std::string::npos);
    // The service wildcard appears in img-src and media-src only.
    const auto d = CspDirectives::parse(policy);
    // Counts exact matches over all directives, so the wildcard turning up in a third one, or
    // twice in one, changes the sum.
    std::size_t wildcard = 0;
    for (const auto& [name, sources] : d.directives())
        wildcard += static_cast<std::size_t>(
            std::count(sources.begin(), sources.end(), "https://*.voice.example.org"));
    EXPECT_EQ(wildcard, 2u);
}

TEST(PagePolicy, ScriptHashesJoinScriptSrcAndNothingElseChanges) {
    const std::string policy = build_policy_text();
    const CspHash hashes[] = {{CspHash::Kind::Script, "'sha256-AAAA'"},
                              {CspHash::Kind::Script, "'sha256-BBBB'"}};
    const auto page = CspDirectives::parse(page_policy(policy, hashes));
    const auto configured = CspDirectives::parse(policy);
    // Equal sizes make index i valid in both lists, and show that the hashes went into the
    // existing script-src instead of a new directive.
    ASSERT_EQ(page.directives().size(), configured.directives().size());
    for (std::size_t i = 0; i < page.directives().size(); ++i) {
        const auto& [name, sources] = page.directives()[i];
        EXPECT_EQ(name, configured.directives()[i].first);
        // script-src is the one directive that may differ; its full list is compared after the
        // loop.
        if (name != "script-src") {
            EXPECT_EQ(sources, configured.directives()[i].second) << name;
        }
    }
    const CspHosts hosts;
    // The hashes follow the configured sources, in the order they were passed in.
    EXPECT_EQ(*page.find("script-src"),
              (std::vector<std::string>{"'self'", hosts.payment_script, "'sha256-AAAA'",
                                        "'sha256-BBBB'"}));
    // Without hashes the text comes back byte for byte, so the configured policy is already in the
    // form page_policy writes.
    EXPECT_EQ(page_policy(policy, {}), policy);
    EXPECT_EQ(page_policy(policy, hashes).find("'nonce-"), std::string::npos);
}

TEST(PagePolicy, StyleHashesAndMissingDirectives) {
    // The directive exists but lacks 'self', so 'self' is added behind what was there and the hash
    // comes last.
    const CspHash style[] = {{CspHash::Kind::Style, "'sha256-SSSS'"}};
    EXPECT_EQ(page_policy("default-src 'self'; style-src 'unsafe-inline'", style),
              "default-src 'self'; style-src 'unsafe-inline' 'self' 'sha256-SSSS'");
    // With no script-src to extend, a new one is added at the end. It must name 'self', because
    // browsers stop falling back to default-src for scripts once script-src is present.
    const CspHash script[] = {{CspHash::Kind::Script, "'sha256-XXXX'"}};
    EXPECT_EQ(page_policy("default-src 'self'", script),
              "default-src 'self'; script-src 'self' 'sha256-XXXX'");
    // Even without hashes the text is normalised: runs of spaces shrink to one, and empty
    // directives and the trailing separator disappear.
    EXPECT_EQ(page_policy("  default-src   'self' ;; img-src data:  ", {}),
              "default-src 'self'; img-src data:");
}

TEST(ScriptHashes, OneBuildTimeHashPerScriptFileMatchingOpenssl) {
    const std::filesystem::path dir = tavro::testing::tree_path(TAVRO_CONTEXT_FIXTURE_UI);
    std::vector<std::string> expected;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const auto ext = e.path().extension();
        // Only regular files with these two extensions count, in subdirectories too, so a
        // directory named like a script is passed over.
        if (e.is_regular_file() && (ext == ".js" || ext == ".mjs"))
            expected.push_back(openssl_hash(e.path()));
    }
    // With no scripts found, two empty lists would compare equal and the test would prove nothing.
    ASSERT_FALSE(expected.empty());
    const auto table = testing::fixture_ui_assets();
    std::vector<std::string> actual;
    for (const auto& h : table.global_hashes()) {
        EXPECT_EQ(h.kind, CspHash::Kind::Script);
        // The opening quote and "sha256-" take 8 characters, the Base64 of 32 bytes takes 44 and
        // the closing quote 1, which makes 53.
        EXPECT_EQ(h.source.size(), 53u);
        actual.emplace_back(h.source);
    }
    // Directory iteration has no fixed order, so both lists are sorted. Duplicates stay in, so two
    // files with equal content need two entries.
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected);
    // The page's own list is empty: the page gets the global list only.
    EXPECT_EQ(table.hashes_for_page("/index.html").size(), expected.size());
    // A page the table does not know gets the global list as well, not an empty one.
    EXPECT_EQ(table.hashes_for_page("/nothing.html").size(), expected.size());
}

}  // namespace
}  // namespace tavro::context
