// The URL parser against an independent implementation of the URL Standard:
// Node's URL parses the same inputs and every component must agree.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/url.hpp"

namespace {

using nlohmann::json;

// Inputs whose parse is compared with Node's; the unusual ones are the point.
const std::vector<std::string> kInputs = {
    // deep links of our own scheme (non-special)
    "tavro://join/abc?x=1#y", "tavro://room/lobby", "tavro://room/a/b/", "tavro://room//lobby",
    "tavro://open?room=1&mode=call", "tavro://open?", "tavro://", "tavro:", "tavro:join",
    "TAVRO://Room/Lobby", "tavro://user:pw@host/path?token=1", "tavro://user@host:99/x",
    "tavro://ho%st/x", "tavro://room/%", "tavro://room/%zz?q=%#%",
    "tavro://room/a%2e/../b/./c/%2E%2e/d", "tavro://room/a\\b", "tavro://[::1]:8/x", "tavro://a b/",
    "tavro://a^b/", "tavro://h/p q?a b#c d", "tavro:x y", "tavro:x y?q",
    "tavro://room/caf\xc3\xa9?\xe2\x82\xac#\xf0\x9f\x8e\x89", "tavro://r\xc3\xa9/x",
    "tavro://room/{x}^`|\"<>'", "x://y://z", " \t tavro://room/lobby \x01\x1f ",
    "tav\tro://ro\nom/lo\rbby", std::string("\0tavro://room\0", 14), "mailto:someone@example.org",
    "javascript:alert(1)", "data:text/html,<b>x</b>", "blob:tavro://app/1", "about:blank",
    // special schemes
    "http://example.com/", "HTTP://EXAMPLE.COM/A/B?C#D", "https://user:pa:ss@example.com:443/",
    "https://us@er:pw@example.com/", "https://@example.com/", "https://:@example.com/",
    "http://u:p@/", "http://example.com:80/", "http://example.com:0080/",
    "http://example.com:65535/", "http://example.com:65536/",
    "http://example.com:99999999999999999999/", "http://example.com:8a/", "http://example.com:/",
    "ws://h:80/x", "wss://h:443", "ftp://h:21/", "http:\\\\example.com\\a\\b", "http:/example.com/",
    "http:example.com/", "https:////example.com///x", "http://example.com/a/b/../../../c",
    "http://example.com/a/./b/.%2E/c/%2e/", "http://example.com/..", "http://example.com/%",
    "http://example.com/%zz%4", "http://example.com/%7e/%7E", "http://example.com/sp ace/ta\tb",
    "http://example.com/caf\xc3\xa9?\xc3\xa9=\xc3\xa9#\xc3\xa9",
    "http://example.com/?a='b'&c=\"d\"", "http://example.com/{x}^`|",
    "http://example.com/#frag`ment\"<>", "http://", "http:///x", "http://%41.COM/", "http://%zz/",
    "http://a%2fb/", "http://a b/", "http://a<b/", "http://a%/", "http://exa_mple.com/",
    "http://example.com./", "http://a..b/",
    // IPv4 in every form
    "http://0x7f.1/", "http://127.0.0.1/", "http://2130706433/", "http://017700000001/",
    "http://0x7f000001/", "http://127.1/", "http://127.0.1/", "http://0x/", "http://0.0.0.0x100/",
    "http://256.0.0.1/", "http://1.2.3.4.5/", "http://1.2.3.4./", "http://4294967295/",
    "http://4294967296/", "http://1.256/", "http://1.16777215/", "http://1.16777216/", "http://08/",
    "http://09.1/", "http://1.2.3.09/", "http://foo.0x/", "http://foo.09/", "http://foo.1/",
    "http://1.foo/", "http://0xg/",
    // IPv6
    "http://[::1]/", "http://[::]/", "http://[1:0:0:0:0:0:0:1]/", "http://[1:0:0:2:0:0:0:1]/",
    "http://[1:0:0:2:0:0:3:4]/", "http://[0:0:0:0:0:0:0:0]/", "http://[2001:DB8::A:B]:8080/",
    "http://[::ffff:192.168.0.1]/", "http://[::127.0.0.1.1]/", "http://[::1.2.3]/",
    "http://[::01.2.3.4]/", "http://[1::2::3]/", "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[1:2:3:4:5:6:7]/", "http://[:1]/", "http://[1:]/", "http://[g::1]/", "http://[::1/",
    "http://[::1]x/", "http://[12345::]/",
    // file URLs
    "file:///etc/passwd", "file://localhost/etc/x", "file://host/share/x", "file:c:/dir/x",
    "file:///C|/dir/../..", "file:/a/b", "file:..",
    // relative without a base
    "/path/only", "?q", "#f", "", "   ",
    // international domains (UTS 46) and invalid Punycode
    "http://xn--/", "http://%ff/",
    "http://b\xc3\xbc"
    "cher.example/",
    "http://xn--bcher-kva.example/", "https://EXAMPLE.xn--p1ai/", "https://XN--BCHER-KVA.example/",
    "https://fa\xc3\x9f.de/",
    "https://\xef\xbd\x85\xef\xbd\x98.com/",  // full-width letters
    "https://a\xe3\x80\x82"
    "b.example/",  // ideographic full stop
    "https://%C3%BC.example/", "https://xn--zz.example/",
    "https://\xd7\x90\x31.example/",   // bidi rule: RTL label ending in a digit is fine
    "https://a\xe2\x80\x8d.example/",  // ZWJ without a virama
};

// Where Node 20 departs from the standard: the standard's answer. Node drops the
// root segment of a non-special path that ".." empties, though "a/.." keeps it.
const std::vector<std::pair<std::string, std::string>> kNodeDepartures = {
    {"tavro://room/..", "tavro://room/"},
    {"tavro://room/%2e%2e", "tavro://room/"},
};

// Runs a shell command and returns all it printed to standard output, read in blocks of up to 4096
// bytes until fread returns 0. The result is empty if the command could not be started.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    std::array<char, 4096> buf{};
    while (std::size_t n = fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
    int st = pclose(f);
    // A failed command leaves this mark after its output. Even complete JSON followed by it no
    // longer parses, so the caller notices the failure and can print the text.
    if (st != 0) out += "\n<exit " + std::to_string(st) + ">";
    return out;
}

// Owns a fresh directory for the life of the object and removes it with everything inside on
// destruction, also when an ASSERT leaves the test early.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp replaces the X characters in place, so it needs a writable string and not a
        // literal.
        std::string tmpl = "/tmp/tavro-url-XXXXXX";
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Puts our parse result in the same shape the Node script writes, with the same key names, so that
// two whole objects can be compared. A failed parse has only "ok": false, so the kind of error
// plays no part in the comparison.
json ours(const std::string& input) {
    auto u = tavro::Url::parse(input);
    if (!u) return json{{"ok", false}};
    return json{{"ok", true},
                {"href", u->href()},
                {"protocol", u->protocol()},
                {"username", u->username()},
                {"password", u->password()},
                {"hostname", u->hostname()},
                {"port", u->port()},
                {"pathname", u->pathname()},
                {"search", u->search()},
                {"hash", u->hash()}};
}

}  // namespace

// Writes the inputs and a small script to a temporary directory, lets Node parse them all in one
// run, and then compares the answers one by one with ours.
TEST(Url, AgreesWithNodeOnEveryComponent) {
    TempDir dir;
    auto inputs_path = dir.path / "inputs.json";
    auto script_path = dir.path / "oracle.js";
    // The unnamed stream is destroyed at the end of the statement, so the file is flushed and
    // closed before Node opens it. dump() throws on strings that are not valid UTF-8, so entries
    // of kInputs must be valid; broken byte sequences have their own test below.
    std::ofstream(inputs_path) << json(kInputs).dump();
    // Node puts its own path and the script's path first in process.argv, so the inputs file is
    // argv[2]. new URL throws on input it rejects, which becomes { ok: false }; otherwise each
    // listed component is copied under its own name.
    std::ofstream(script_path) << R"JS(
const inputs = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const keys = ['href', 'protocol', 'username', 'password', 'hostname', 'port', 'pathname', 'search', 'hash'];
const out = inputs.map((s) => {
  let u;
  try { u = new URL(s); } catch (_) { return { ok: false }; }
  const r = { ok: true };
  for (const k of keys) r[k] = u[k];
  return r;
});
process.stdout.write(JSON.stringify(out));
)JS";
    // Node is an install requirement of the tests: without it this fails.
    std::string text = run("node " + script_path.string() + " " + inputs_path.string() + " 2>&1");
    // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
    // array. Since the command also redirects standard error into the text, the assertion below
    // can show what Node or the shell complained about.
    json theirs = json::parse(text, nullptr, false);
    ASSERT_TRUE(theirs.is_array()) << "node did not answer: " << text;
    // Answers are matched to inputs by index alone, so the two lists must have the same length
    // before the loop reads theirs[i].
    ASSERT_EQ(theirs.size(), kInputs.size());
    // Counted by Node's verdict, not ours, so a fault in our parser cannot shift these totals.
    int successes = 0, failures = 0;
    for (std::size_t i = 0; i < kInputs.size(); ++i) {
        json mine = ours(kInputs[i]);
        // Object equality covers every key at once, including "ok". The input is shown as JSON so
        // that control characters and NUL bytes appear as escapes in the message.
        EXPECT_EQ(mine, theirs[i]) << "input " << json(kInputs[i]).dump();
        (theirs[i]["ok"].get<bool>() ? successes : failures) += 1;
    }
    // The table exercises both outcomes broadly.
    EXPECT_GT(successes, 60);
    EXPECT_GT(failures, 25);
}

// These inputs are kept out of the Node comparison and checked against fixed strings instead.
// "%2e%2e" must act just like "..", and in both cases removing the only room for a segment leaves
// the path "/" and not an empty one.
TEST(Url, DotSegmentsOfNonSpecialPathsFollowTheStandard) {
    for (const auto& [input, href] : kNodeDepartures) {
        auto u = tavro::Url::parse(input);
        ASSERT_TRUE(u) << input;
        EXPECT_EQ(u->href(), href) << input;
        EXPECT_EQ(u->pathname(), "/") << input;
    }
}

TEST(Url, RelativeReferencesResolveAgainstABase) {
    // The base has every part a reference may keep or replace: user, port, a path of three
    // segments, query and fragment.
    auto base = tavro::Url::parse("http://user@example.com:8080/a/b/c?q#f");
    ASSERT_TRUE(base);
    // No slash follows the scheme, so the path is opaque: there are no segments to resolve a
    // relative path against.
    auto opaque = tavro::Url::parse("tavro:join?x");
    ASSERT_TRUE(opaque);
    struct Case {
        const char* input;
        // Points into the parsed objects above, which must outlive the table.
        const tavro::Url* base;
        const char* href;  // nullptr: failure
    };
    // A relative path replaces the last segment: "d" turns /a/b/c into /a/b/d, and "../d" also
    // drops b, giving /a/d. A backslash counts as a slash because http is a special scheme. The
    // empty reference keeps the query but loses the fragment. "https:x" names another scheme, so
    // nothing is taken from the base and x becomes the host. Against the opaque base a fragment
    // alone resolves, while "g" fails.
    const Case cases[] = {
        {"d", &*base, "http://user@example.com:8080/a/b/d"},
        {"../d?x", &*base, "http://user@example.com:8080/a/d?x"},
        {"/d", &*base, "http://user@example.com:8080/d"},
        {"\\d", &*base, "http://user@example.com:8080/d"},
        {"//other/x", &*base, "http://other/x"},
        {"?y", &*base, "http://user@example.com:8080/a/b/c?y"},
        {"#g", &*base, "http://user@example.com:8080/a/b/c?q#g"},
        {"", &*base, "http://user@example.com:8080/a/b/c?q"},
        {"https:x", &*base, "https://x/"},
        {"#g", &*opaque, "tavro:join?x#g"},
        {"g", &*opaque, nullptr},
    };
    for (const auto& c : cases) {
        auto u = tavro::Url::parse(c.input, c.base);
        // Rows that must fail end here, since there is neither a URL to read nor an expected
        // string to compare.
        if (!c.href) {
            EXPECT_FALSE(u) << c.input;
            continue;
        }
        ASSERT_TRUE(u) << c.input << ": " << u.error().message();
        EXPECT_EQ(u->href(), c.href) << c.input;
    }
}

// Bytes that do not form UTF-8 must not make the parse fail: they become U+FFFD, which is EF BF BD
// in UTF-8 and appears percent-encoded in the path, host, query and fragment.
TEST(Url, TextThatIsNotUtf8IsReadInLossyForm) {
    struct Case {
        std::string input;
        std::string href;
    };
    // The number of replacements matters. E2 82 is a valid start that was cut off, so the two
    // bytes give one U+FFFD. In ED A0 80 the second byte may not follow ED, so each of the three
    // bytes is replaced by itself.
    const Case cases[] = {
        {"tavro://room/\xff", "tavro://room/%EF%BF%BD"},
        {"tavro://caf\xe9/x", "tavro://caf%EF%BF%BD/x"},
        {"tavro://r/?\xe2\x82", "tavro://r/?%EF%BF%BD"},  // cut sequence: one U+FFFD
        {"tavro://r/#\xed\xa0\x80", "tavro://r/#%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // surrogate
    };
    for (const auto& c : cases) {
        auto u = tavro::Url::parse(c.input);
        // The message shows the expected href, which is plain ASCII, because the input itself is
        // not valid UTF-8.
        ASSERT_TRUE(u) << c.href;
        EXPECT_EQ(u->href(), c.href);
    }
    // The conversion alone, without the parser: valid text comes back unchanged, and a sequence
    // cut at the end gives a single U+FFFD, even when three of its four bytes are present, as with
    // F0 9F 8E.
    EXPECT_EQ(tavro::utf8_lossy("ok \xc3\xa9"), "ok \xc3\xa9");
    EXPECT_EQ(tavro::utf8_lossy("a\xc3"), "a\xef\xbf\xbd");
    EXPECT_EQ(tavro::utf8_lossy("\xf0\x9f\x8e"), "\xef\xbf\xbd");
}

// The input literal is split because a hex escape takes in every hex digit that follows, so the c
// of "cher" would otherwise become part of \xbc.
TEST(Url, NonSpecialHostsStayOpaque) {
    // Only special URLs have domains; other hosts are percent-encoded as they stand.
    auto t = tavro::Url::parse(
        "tavro://b\xc3\xbc"
        "cher/x");
    ASSERT_TRUE(t);
    // The two UTF-8 bytes C3 BC are escaped one by one, with no conversion to an xn-- name as a
    // special URL's host would get.
    EXPECT_EQ(t->hostname(), "b%C3%BCcher");
}
