// Layout documents through the real ipc-probe: answers, events and the files the flush
// thread writes under a private XDG_CONFIG_HOME.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "base/testing/temp_dir.hpp"

#include "base/testing/tree_path.hpp"
#include "probe_process.hpp"
#include "tavro/layout.hpp"

namespace {

namespace fs = std::filesystem;
using probe_test::eventually;
using probe_test::ProbeProcess;
using tavro::Json;

// A file that cannot be opened reads as "", so polling code may call this before the file exists.
// Binary mode keeps the bytes as they are for exact comparisons.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The private folders of one test. The members are initialised in the order written, so `root` has
// to stay first and `config` before `layouts`. Only `root` is created here; a test that needs the
// layout folder before the probe starts creates it itself.
struct Dirs {
    fs::path root = tavro::testing::make_temp_dir("tavro-layout");
    fs::path config = root / "config";
    fs::path layouts = config / "com.tavro.desktop" / "layout";
    fs::path log = root / "data" / "com.tavro.desktop" / "tavro.log";

    // Builds the complete environment of the probe instead of adding to the current one, so no
    // variable of the developer's session gets in unnoticed. PATH and the sanitizer options are
    // passed on when they are set.
    std::vector<std::string> env() const {
        std::vector<std::string> e{"HOME=" + root.string(), "XDG_CONFIG_HOME=" + config.string(),
                                   "XDG_DATA_HOME=" + (root / "data").string(),
                                   "XDG_CACHE_HOME=" + (root / "cache").string()};
        for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(keep)) e.push_back(std::string(keep) + "=" + v);
        return e;
    }
};

Json get(const std::string& identity) {
    return Json{{"cmd", "layout_get"}, {"args", {{"identity", identity}}}};
}
// The mutation is passed on unchecked, which lets tests send malformed ones as well.
Json set(const std::string& identity, Json mutation) {
    return Json{{"cmd", "layout_set"},
                {"args", {{"identity", identity}, {"mutation", std::move(mutation)}}}};
}
// `base` is the tree revision the sender believes to be current; any other number than the stored
// one, lower or higher, is answered with a conflict.
Json tree(Json value, std::int64_t base) {
    return Json{{"kind", "tree"}, {"value", std::move(value)}, {"baseRevision", base}};
}
// Panel changes carry no base revision and so do not conflict. All panels of an identity share one
// revision counter.
Json panel(std::string id, Json value) {
    return Json{{"kind", "panelState"}, {"instanceId", std::move(id)}, {"value", std::move(value)}};
}

// Payloads of the change events received so far, in the order the probe process object holds them.
std::vector<Json> changes_of(const ProbeProcess& p) {
    std::vector<Json> out;
    for (const auto& e : p.events())
        if (e["event"] == "layout:changed") out.push_back(e["payload"]);
    return out;
}

// Follows one identity through accepted, conflicting and malformed changes, and then compares the
// replies, the events and the file. The steps build on each other: every expected revision depends
// on the changes before it.
TEST(LayoutProbe, RepliesEventsAndTheWrittenFile) {
    Dirs d;
    ProbeProcess p(tavro::testing::tree_path(TAVRO_IPC_PROBE_BIN), d.env());
    ASSERT_TRUE(p.started());
    const auto fresh = Json::parse(
        R"({"ok":{"tree":{"revision":0,"value":null},"panelState":{"revision":0,"value":{}}}})");
    auto first = p.call(get("alice"));
    EXPECT_EQ(first["ok"], fresh["ok"]);
    // The keys are sent as b, a and expected back as a, b, in the file as well as in replies.
    auto ok = p.call(set("alice", tree(Json::parse(R"({"b":1,"a":2})"), 0)));
    EXPECT_EQ(ok["ok"].dump(), R"({"status":"ok","revision":1})");
    // The file of a fresh document after one tree change, byte for byte.
    const fs::path file = d.layouts / "alice.json";
    const std::string example =
        R"({"tree":{"revision":1,"value":{"a":2,"b":1}},"panel_state":{"revision":0,"value":{}}})";
    // The reply arrives before the flush thread has written, so the file is polled. Comparing the
    // whole text also pins the name "panel_state", which is "panelState" in replies.
    EXPECT_TRUE(eventually([&] { return slurp(file) == example; })) << slurp(file);

    struct Case {
        const char* what;
        Json mutation;
        std::string reply;
    };
    // The tree starts at revision 1 and the panels at 0. Both conflicts leave the tree at 1, two
    // panel changes raise the panels to 2, the tree change with base 1 gives tree revision 2, and
    // the array form gives panel revision 3. Setting an absent panel to null still counts as a
    // change.
    const Case cases[] = {
        {"the same base again", tree(1, 0),
         R"({"status":"conflict","tree":{"revision":1,"value":{"a":2,"b":1}}})"},
        {"a base ahead of the store", tree(1, 7),
         R"({"status":"conflict","tree":{"revision":1,"value":{"a":2,"b":1}}})"},
        {"null for a panel that has none", panel("p1", nullptr), R"({"status":"ok","revision":1})"},
        {"a panel value", panel("p2", Json::parse(R"({"y":[true],"x":null})")),
         R"({"status":"ok","revision":2})"},
        {"the tree's base is untouched by panels", tree("t", 1), R"({"status":"ok","revision":2})"},
        {"array form", Json::parse(R"(["panelState","p3",5])"), R"({"status":"ok","revision":3})"},
    };
    for (const auto& c : cases) {
        auto a = p.call(set("alice", c.mutation));
        EXPECT_EQ(a["ok"].dump(), c.reply) << c.what;
    }
    // Argument errors change nothing.
    const Json bad[] = {
        Json::parse(R"({"kind":"tree","value":1})"),
        Json::parse(R"({"kind":"Tree","value":1,"baseRevision":2})"),
        Json::parse(R"({"kind":"tree","value":1,"baseRevision":-1})"),
        Json::parse(R"({"kind":"tree","value":1,"baseRevision":2.0})"),
        Json::parse(R"({"kind":"panelState","instanceId":4,"value":1})"),
        Json::parse(R"(["tree",1])"),
        Json::parse(R"("tree")"),
    };
    // The tree is at revision 2 by now, so the entries with "Tree" and 2.0 carry the right number
    // and can fail solely for the kind's spelling and the number's type.
    for (const auto& m : bad) {
        auto a = p.call(set("alice", m));
        ASSERT_TRUE(a.contains("err")) << m.dump();
        EXPECT_NE(a["err"].get<std::string>().find("`mutation` for command `layout_set`"),
                  std::string::npos)
            << a.dump();
    }
    // Here the mutation is valid and its base current; the missing identity is the one thing
    // wrong.
    EXPECT_TRUE(
        p.call(Json{{"cmd", "layout_set"}, {"args", {{"mutation", tree(1, 2)}}}}).contains("err"));
    auto now = p.call(get("alice"));
    EXPECT_EQ(
        now["ok"].dump(),
        R"({"tree":{"revision":2,"value":"t"},"panelState":{"revision":3,"value":{"p2":{"x":null,"y":[true]},"p3":5}}})");

    // One event per accepted change, "instanceId" only for panels.
    std::vector<std::string> seen;
    for (const auto& e : changes_of(p)) seen.push_back(e.dump());
    // Sorting makes the comparison independent of the order in which the events arrived.
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> want{
        R"({"identity":"alice","domain":"panelState","instanceId":"p1","revision":1})",
        R"({"identity":"alice","domain":"panelState","instanceId":"p2","revision":2})",
        R"({"identity":"alice","domain":"panelState","instanceId":"p3","revision":3})",
        R"({"identity":"alice","domain":"tree","revision":1})",
        R"({"identity":"alice","domain":"tree","revision":2})",
    };
    // Five changes were accepted and five events are expected, so a conflict or a malformed
    // mutation that announced something would show up as an extra entry.
    EXPECT_EQ(seen, want);
    EXPECT_TRUE(eventually([&] {
        auto doc = tavro::parse_layout_file(slurp(file));
        return doc && doc->tree.revision == 2 && doc->panel_state.revision == 3;
    }));
    EXPECT_EQ(p.wait_exit(), 0);
}

// Each case is a file found at startup. One that cannot be read as a layout yields the fresh
// document instead of an error, and it must still be on disk unchanged afterwards.
TEST(LayoutProbe, LoaderTable) {
    Dirs d;
    fs::create_directories(d.layouts);
    struct Case {
        const char* identity;
        const char* file;
        const char* answer;  // nullptr: the fresh document
    };
    const char* kept =
        R"({"tree":{"revision":4,"value":[1]},"panelState":{"revision":2,"value":{"a":1}}})";
    // Each part may be an object or an array, and so may the whole document. Repeated keys are
    // refused at the top level and inside a part, but among the panels the last one wins, as it
    // does not matter in an unknown key either. One bad part discards the whole document,
    // including the valid other part.
    const Case cases[] = {
        {"empty-array", "[]", nullptr},
        {"empty-object", "{}", nullptr},
        {"no-panels", R"({"tree":{"revision":4,"value":[1]}})", nullptr},
        {"extra-key",
         R"({"x":{"y":1,"y":2},"panel_state":{"value":{"a":1},"revision":2},"tree":{"revision":4,"value":[1],"z":0}})",
         kept},
        {"array-form", R"([[4,[1]],[2,{"a":1}]])", kept},
        {"panel-repeat-keeps-last",
         R"({"tree":[4,[1]],"panel_state":{"revision":2,"value":{"a":0,"a":1}}})", kept},
        {"top-repeat", R"({"tree":[4,[1]],"tree":[4,[1]],"panel_state":[2,{"a":1}]})", nullptr},
        {"part-repeat",
         R"({"tree":{"revision":4,"revision":4,"value":[1]},"panel_state":[2,{"a":1}]})", nullptr},
        {"array-part-repeat",
         R"([{"revision":4,"value":[1]},{"revision":2,"value":{},"value":{"a":1}}])", nullptr},
        {"trailing-text", R"({"tree":[4,[1]],"panel_state":[2,{"a":1}]} x)", nullptr},
        {"trailing-space", "{\"tree\":[4,[1]],\"panel_state\":[2,{\"a\":1}]} \n", kept},
        {"negative-revision", R"({"tree":[-1,[1]],"panel_state":[2,{"a":1}]})", nullptr},
        {"float-revision", R"({"tree":[4.0,[1]],"panel_state":[2,{"a":1}]})", nullptr},
        {"panels-not-a-map", R"({"tree":[4,[1]],"panel_state":[2,[1]]})", nullptr},
        {"not-utf8", "{\"tree\":[4,\"\xff\"],\"panel_state\":[2,{}]}", nullptr},
        // Files of identities whose names were already safe load under the same name.
        {"user@example.com", R"([[4,[1]],[2,{"a":1}]])", kept},
        {"José Núñez", R"([[4,[1]],[2,{"a":1}]])", kept},
        {"a.b-c_d%zz", R"([[4,[1]],[2,{"a":1}]])", kept},
    };
    // The files exist before the probe starts. The identity can serve as the file name directly
    // because none of these names needs encoding; the % in the last one is not followed by two hex
    // digits.
    for (const auto& c : cases)
        std::ofstream(d.layouts / (std::string(c.identity) + ".json")) << c.file;
    ProbeProcess p(tavro::testing::tree_path(TAVRO_IPC_PROBE_BIN), d.env());
    const std::string fresh =
        R"({"tree":{"revision":0,"value":null},"panelState":{"revision":0,"value":{}}})";
    for (const auto& c : cases) {
        auto a = p.call(get(c.identity));
        EXPECT_EQ(a["ok"].dump(), c.answer ? c.answer : fresh) << c.identity;
    }
    // Reading writes nothing back.
    EXPECT_EQ(p.wait_exit(), 0);
    // Checked after the exit, so a write made by the final flush would be noticed too.
    for (const auto& c : cases)
        EXPECT_EQ(slurp(d.layouts / (std::string(c.identity) + ".json")), c.file) << c.identity;
}

// Percent-decoding as the file names are read back: "%XX" is the byte, any other "%"
// itself.
std::string decode_file_name(std::string_view name) {
    // The cast is needed because isxdigit is undefined for negative values, which bytes above 0x7f
    // have where char is signed.
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Both digits must lie within the name, so a % at the end or just before it is copied as
        // it is. "%2541" decodes to "%41": %25 gives the percent sign and 41 follows as plain
        // text, since decoded output is not looked at again.
        if (name[i] == '%' && i + 2 < name.size() && hex(name[i + 1]) && hex(name[i + 2])) {
            out += static_cast<char>(std::stoi(std::string(name.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

// Checks the mapping from identities to file names in both directions: fixed pairs first, then
// random byte strings, then the identities that get no name at all.
TEST(LayoutFileName, SafeNamesStayAsTheyWereOthersAreEncodedReversibly) {
    struct Case {
        std::string identity;
        std::string name;
    };
    // A dot or dash is encoded at the start only, so ".." becomes "%2E.". A percent sign is
    // encoded just when two hex digits follow, as it would otherwise be decoded: in "%%41" the
    // first one stays and the second turns into %25. Slashes, backslashes, controls, invisible or
    // direction-changing characters and bytes that are not valid UTF-8 are encoded byte by byte.
    const Case cases[] = {
        // Names that were safe files before keep them.
        {"alice", "alice"},
        {"me", "me"},
        {"0f8c2a4e-3b1d-4c5e-9a7f-2d6b8e1c0a93", "0f8c2a4e-3b1d-4c5e-9a7f-2d6b8e1c0a93"},
        {"user@example.com", "user@example.com"},
        {"a.b", "a.b"},
        {"a..", "a.."},
        {"José Núñez", "José Núñez"},
        {"日本語", "日本語"},
        {"x-rf", "x-rf"},
        {"50%", "50%"},
        {"%zz", "%zz"},
        {"a\xEF\xBF\xBD"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        // The rest.
        {"..", "%2E."},
        {".", "%2E"},
        {".hidden", "%2Ehidden"},
        {"-rf", "%2Drf"},
        {"a/b", "a%2Fb"},
        {"../up", "%2E.%2Fup"},
        {"a\\b", "a%5Cb"},
        {std::string("x\0y", 3), "x%00y"},
        {"tab\there\n", "tab%09here%0A"},
        {"del\x7f", "del%7F"},
        {"\u202E", "%E2%80%AE"},
        {"ab\u202Ecd", "ab%E2%80%AEcd"},
        {"\u2066x\u2069", "%E2%81%A6x%E2%81%A9"},
        {"zero\u200Bwidth", "zero%E2%80%8Bwidth"},
        {"\u2028", "%E2%80%A8"},
        {"\uFEFFbom", "%EF%BB%BFbom"},
        {"c1\u0085", "c1%C2%85"},
        {"bad\xff\xc3", "bad%FF%C3"},
        {"%41", "%2541"},
        {"%%41", "%%2541"},
        {"100%ff", "100%25ff"},
    };
    std::set<std::string> names;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto name = tavro::layout_file_name(c.identity);
        ASSERT_TRUE(name.has_value()) << name.error();
        EXPECT_EQ(*name, c.name);
        EXPECT_EQ(decode_file_name(*name), c.identity);
        // A failed insert would mean that two identities share one file and overwrite each other's
        // layout.
        EXPECT_TRUE(names.insert(*name).second);
    }
    // Random identities over the bytes that matter round-trip, and none starts with a dot
    // or a dash or holds a slash or a control.
    std::mt19937 gen(7);
    // Single bytes are drawn from this text, so the multi-byte characters in it turn up whole as
    // well as broken. The hex digits and the percent sign together produce identities that already
    // look encoded.
    const std::string alphabet = "%.-/\\aF0 \x01\x7f\xe2\x80\xae\xc3\xa9\xff";
    for (int round = 0; round < 20000; ++round) {
        std::string id;
        // Lengths run from 1 to 12. Zero is left out because an empty identity has no name.
        const int len = 1 + static_cast<int>(gen() % 12);
        for (int k = 0; k < len; ++k) id += alphabet[gen() % alphabet.size()];
        auto name = tavro::layout_file_name(id);
        ASSERT_TRUE(name.has_value());
        ASSERT_EQ(decode_file_name(*name), id) << *name;
        ASSERT_NE(name->front(), '.');
        ASSERT_NE(name->front(), '-');
        // As unsigned values the bytes above 0x7f pass the lower bound; as signed char they would
        // be negative and fail it.
        for (unsigned char ch : *name) ASSERT_TRUE(ch >= 0x20 && ch != 0x7f && ch != '/') << *name;
    }
    // What can have no file.
    EXPECT_EQ(tavro::layout_file_name("").error(), "an empty identity has no file");
    // The limit applies to the encoded name: 84 slashes become 84 * 3 = 252 bytes and are refused,
    // although the identity is short. With ".json" a name of 250 bytes reaches 255, the usual file
    // name limit on Linux.
    EXPECT_TRUE(tavro::layout_file_name(std::string(250, 'a')).has_value());
    EXPECT_FALSE(tavro::layout_file_name(std::string(251, 'a')).has_value());
    EXPECT_FALSE(tavro::layout_file_name(std::string(84, '/')).has_value());
}

// Uses identities that would leave the folder, or name no file, if they were taken as paths. One
// more identity cannot be written at first, which shows how the flush thread deals with failures.
TEST(LayoutProbe, EveryIdentityGetsAFileInsideTheFolderAndFailedWrites) {
    Dirs d;
    fs::create_directories(d.layouts);
    // A directory where the file belongs makes every write fail until it goes.
    fs::create_directories(d.layouts / "blocked.json");
    ProbeProcess p(tavro::testing::tree_path(TAVRO_IPC_PROBE_BIN), d.env());
    const std::pair<std::string, std::string> ids[] = {
        {"a/b", "a%2Fb.json"},       {std::string("x\0y", 3), "x%00y.json"},
        {"../up", "%2E.%2Fup.json"}, {"..", "%2E..json"},
        {".", "%2E.json"},           {"-rf", "%2Drf.json"},
        {"a\\b", "a%5Cb.json"},      {"\u202E", "%E2%80%AE.json"},
        {"blocked", "blocked.json"},
    };
    for (const auto& [id, file] : ids) {
        // The change is accepted for "blocked" too, as the reply does not wait for the write.
        auto a = p.call(set(id, panel("p", 1)));
        EXPECT_EQ(a["ok"].dump(), R"({"status":"ok","revision":1})") << id;
    }
    for (const auto& [id, file] : ids) {
        if (id == "blocked") continue;
        EXPECT_TRUE(eventually([&] { return fs::is_regular_file(d.layouts / file); })) << file;
        auto doc = tavro::parse_layout_file(slurp(d.layouts / file));
        ASSERT_TRUE(doc.has_value()) << file;
        EXPECT_EQ(doc->panel_state.revision, 1u) << file;
    }
    // An identity that can have no file is refused, and changes nothing.
    for (const auto& command : {set("", panel("p", 1)), get("")}) {
        auto refused = p.call(command);
        EXPECT_EQ(refused["err"], "layout refused: an empty identity has no file") << refused;
    }
    // Reads the log afresh on each call, because the probe is still adding to it.
    auto log_has = [&](const std::string& text) {
        return slurp(d.log).find(text) != std::string::npos;
    };
    // Waiting for the warning makes sure that a write has really failed before the obstacle is
    // removed below; otherwise the retry might not be tested at all.
    EXPECT_TRUE(eventually([&] { return log_has("layout: flush failed for blocked"); }));
    // Nothing outside the layout folder.
    EXPECT_FALSE(fs::exists(d.layouts / "a"));
    // A name cut at its null byte would have ended up here.
    EXPECT_FALSE(fs::exists(d.layouts / "x"));
    EXPECT_FALSE(fs::exists(d.layouts.parent_path() / "up.json"));
    // The failure is retried every period without a new change; warned once.
    fs::remove(d.layouts / "blocked.json");
    // No further change is sent, so the file can appear only if the failed write was kept and
    // tried again.
    EXPECT_TRUE(eventually([&] { return fs::is_regular_file(d.layouts / "blocked.json"); }));
    auto doc = tavro::parse_layout_file(slurp(d.layouts / "blocked.json"));
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->panel_state.revision, 1u);
    EXPECT_EQ(p.wait_exit(), 0);
    // The folder is listed after the exit, so a temporary file left behind with a leading dot
    // would be found here as well.
    for (const auto& entry : fs::directory_iterator(d.layouts)) {
        const auto name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with(".") || name.starts_with("-")) << name;
    }
    std::string log = slurp(d.log);
    // Several periods may have failed before the directory was removed, yet the log must hold one
    // warning and not one for each attempt.
    std::size_t warnings = 0;
    for (auto at = log.find("flush failed for blocked"); at != std::string::npos;
         at = log.find("flush failed for blocked", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u);
}

TEST(LayoutProbe, DocumentSizeAndIdentityCaps) {
    Dirs d;
    fs::create_directories(d.layouts);
    // Files of earlier runs count toward the identity cap.
    constexpr std::size_t kEarlier = 10;
    for (std::size_t i = 0; i < kEarlier; ++i)
        std::ofstream(d.layouts / ("old" + std::to_string(i) + ".json"))
            << R"({"tree":[3,null],"panel_state":[0,{}]})";
    ProbeProcess p(tavro::testing::tree_path(TAVRO_IPC_PROBE_BIN), d.env());
    // The message spells out the cap as a number, so changing kMaxLayoutDocumentBytes means
    // changing this text too.
    const std::string too_large = "layout refused: the document would be larger than 1048576 bytes";

    // One value past the cap; then a document filled close to it, which the next panel
    // would carry past it. Refusals change nothing and announce nothing.
    EXPECT_EQ(
        p.call(set("big", panel("p", std::string(tavro::kMaxLayoutDocumentBytes, 'x'))))["err"],
        too_large);
    // The text alone is as long as the cap, so the quotes, keys and braces around it carry the
    // document past it.
    EXPECT_EQ(p.call(set("big", tree(std::string(tavro::kMaxLayoutDocumentBytes, 'x'), 0)))["err"],
              too_large);
    // This leaves 200 bytes under the cap. A further 300 overshoot it by at least 100, whether
    // they go to a panel or to the tree; a further 100 leave 100 for keys, braces and revisions,
    // which is enough.
    const std::string near(tavro::kMaxLayoutDocumentBytes - 200, 'y');
    EXPECT_EQ(p.call(set("big", panel("p", near)))["ok"]["revision"], 1);
    EXPECT_EQ(p.call(set("big", panel("q", std::string(300, 'z'))))["err"], too_large);
    EXPECT_EQ(p.call(set("big", tree(std::string(300, 'z'), 0)))["err"], too_large);
    // Revision 2 directly after 1 shows that the two refusals in between did not use up a number.
    EXPECT_EQ(p.call(set("big", panel("q", std::string(100, 'z'))))["ok"]["revision"], 2);
    // Replacing the large value with a small one is fine.
    EXPECT_EQ(p.call(set("big", panel("p", "small")))["ok"]["revision"], 3);
    const auto big = p.call(get("big"))["ok"];
    EXPECT_EQ(big["tree"]["revision"], 0);
    EXPECT_EQ(big["panelState"]["value"]["p"], "small");
    // Three changes were accepted in this test so far, so no refusal sent an event.
    EXPECT_EQ(changes_of(p).size(), 3u);

    // "big" is one identity; new ones up to the cap, then refused, by get as well.
    const std::size_t room = tavro::kMaxLayoutIdentities - kEarlier - 1;
    // With a cap of 64 this makes 64 - 10 - 1 = 53 new identities, new0 to new52, which fill it
    // exactly.
    for (std::size_t i = 0; i < room; ++i)
        ASSERT_TRUE(p.call(set("new" + std::to_string(i), panel("p", 1))).contains("ok")) << i;
    const std::string full = "layout refused: at most 64 identities have layouts";
    EXPECT_EQ(p.call(set("one-more", panel("p", 1)))["err"], full);
    EXPECT_EQ(p.call(get("one-more"))["err"], full);
    // Known identities and those with a file go on.
    EXPECT_TRUE(p.call(set("new0", panel("p", 2))).contains("ok"));
    // This identity was counted from its file at startup, so loading it now takes no new place.
    EXPECT_EQ(p.call(get("old3"))["ok"]["tree"]["revision"], 3);
    EXPECT_TRUE(p.call(set("old4", panel("p", 2))).contains("ok"));
    EXPECT_EQ(p.wait_exit(), 0);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(d.layouts)) {
        ++files;
        EXPECT_LE(fs::file_size(entry.path()), tavro::kMaxLayoutDocumentBytes);
    }
    // Ten earlier files, "big" and the 53 new ones make 64. A file for the refused identity would
    // make it 65.
    EXPECT_EQ(files, tavro::kMaxLayoutIdentities);
}

// Counts how often a file is replaced during a burst of changes, and checks that a change made
// just before the exit is not lost.
TEST(LayoutProbe, OneWritePerBurstAndTheLastFlushAtExit) {
    Dirs d;
    fs::create_directories(d.layouts);
    // Non-blocking, so that the read loop at the end stops once the queue is empty instead of
    // waiting for another event.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // A finished file is moved into place under its final name, so one IN_MOVED_TO event stands
    // for one completed write. The folder has to exist already, as a watch cannot be placed on a
    // missing one.
    ASSERT_GE(inotify_add_watch(watch, d.layouts.c_str(), IN_MOVED_TO), 0);
    ProbeProcess p(tavro::testing::tree_path(TAVRO_IPC_PROBE_BIN), d.env());
    // Loads the identity before the burst, so that starting up does not stretch the forty changes
    // over more flush periods.
    ASSERT_TRUE(p.call(get("burst")).contains("ok"));
    // Forty changes in one go, then their answers.
    constexpr int kChanges = 40;
    std::string lines;
    for (int i = 0; i < kChanges; ++i) {
        if (i) lines += "\n";
        lines += set("burst", panel("p", i)).dump();
    }
    std::uint64_t first = p.send_raw(lines);
    for (int i = 0; i < kChanges; ++i) ASSERT_TRUE(p.answer(first + static_cast<std::uint64_t>(i)));
    EXPECT_TRUE(eventually([&] {
        auto doc = tavro::parse_layout_file(slurp(d.layouts / "burst.json"));
        // The revision counts changes and not writes, so it reaches 40 however few times the file
        // was written.
        return doc && doc->panel_state.revision == kChanges;
    }));
    // A change answered right before the input ends still reaches the file.
    auto last = p.call(set("at-exit", tree("bye", 0)));
    EXPECT_EQ(last["ok"]["revision"], 1);
    EXPECT_EQ(p.wait_exit(), 0);
    // No polling is needed: the process has ended, so the final flush is either done or missing.
    auto doc = tavro::parse_layout_file(slurp(d.layouts / "at-exit.json"));
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->tree.revision, 1u);
    int writes = 0;
    char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        // One read can return several records of different sizes, so each step adds the fixed part
        // and the name length given in the record.
        for (char* at = buf; at < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(at);
            // The name is padded with null bytes, which the conversion to std::string leaves out.
            // `len` is 0 for an event without a name.
            if (ev->len && std::string(ev->name) == "burst.json") ++writes;
            at += sizeof(inotify_event) + ev->len;
        }
    }
    ::close(watch);
    EXPECT_GE(writes, 1);
    // Fewer than 10 writes for 40 changes are allowed. The margin leaves room for a slow machine
    // on which the burst spans several periods.
    EXPECT_LT(writes, kChanges / 4);
}

// Kills the probe in the middle of its work and requires that a file under its final name is
// whole, whether it holds an older or a newer round.
TEST(LayoutProbe, AKillWhileFlushingLeavesOnlyFilesThatParse) {
    Dirs d;
    ProbeProcess p(tavro::testing::tree_path(TAVRO_IPC_PROBE_BIN), d.env());
    // At 200 KiB a document stays well below the size cap, but takes long enough to write for a
    // kill to land in between.
    std::string big(200 * 1024, 'x');
    // Rounds of large documents; the kill lands while some are being written.
    for (int round = 0; round < 6; ++round) {
        std::string lines;
        for (int id = 0; id < 8; ++id) {
            if (id) lines += "\n";
            // The round number makes the value differ from the previous round, so there is
            // something new to write each time.
            lines +=
                set("big" + std::to_string(id), panel("p", big + std::to_string(round))).dump();
        }
        std::uint64_t first = p.send_raw(lines);
        // An answer says that the change is in memory; the file may still be unwritten, which is
        // the state this test wants.
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(p.answer(first + static_cast<std::uint64_t>(i)));
        // Waits once for a first file, so that flushing has begun before the later rounds and the
        // check at the end has something to read.
        if (round == 2) {
            ASSERT_TRUE(eventually([&] { return fs::exists(d.layouts / "big0.json"); }));
        }
    }
    // Unlike wait_exit in the other tests, this gives the probe no chance of a last flush.
    p.kill_now();
    int files = 0;
    for (const auto& entry : fs::directory_iterator(d.layouts)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with(".")) continue;  // an unfinished temporary file
        ++files;
        EXPECT_TRUE(tavro::parse_layout_file(slurp(entry.path())).has_value()) << name;
    }
    EXPECT_GE(files, 1);
}

}  // namespace
