// Layout documents through the real ipc-probe: answers, events and the files the flush
// thread writes under a private XDG_CONFIG_HOME.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <base/testing/temp_dir.hpp>

#include "probe_process.hpp"
#include "tavro/layout.hpp"

namespace {

namespace fs = std::filesystem;
using probe_test::eventually;
using probe_test::Json;
using probe_test::ProbeProcess;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Dirs {
    fs::path root = tavro::testing::make_temp_dir("tavro-layout");
    fs::path config = root / "config";
    fs::path layouts = config / "com.tavro.desktop" / "layout";
    fs::path log = root / "data" / "com.tavro.desktop" / "tavro.log";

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
Json set(const std::string& identity, Json mutation) {
    return Json{{"cmd", "layout_set"},
                {"args", {{"identity", identity}, {"mutation", std::move(mutation)}}}};
}
Json tree(Json value, std::int64_t base) {
    return Json{{"kind", "tree"}, {"value", std::move(value)}, {"baseRevision", base}};
}
Json panel(std::string id, Json value) {
    return Json{{"kind", "panelState"}, {"instanceId", std::move(id)}, {"value", std::move(value)}};
}

std::vector<Json> changes_of(const ProbeProcess& p) {
    std::vector<Json> out;
    for (const auto& e : p.events())
        if (e["event"] == "layout:changed") out.push_back(e["payload"]);
    return out;
}

TEST(LayoutProbe, RepliesEventsAndTheWrittenFile) {
    Dirs d;
    ProbeProcess p(TAVRO_IPC_PROBE_BIN, d.env());
    ASSERT_TRUE(p.started());
    const auto fresh = Json::parse(
        R"({"ok":{"tree":{"revision":0,"value":null},"panelState":{"revision":0,"value":{}}}})");
    auto first = p.call(get("alice"));
    EXPECT_EQ(first["ok"], fresh["ok"]);
    auto ok = p.call(set("alice", tree(Json::parse(R"({"b":1,"a":2})"), 0)));
    EXPECT_EQ(ok["ok"].dump(), R"({"status":"ok","revision":1})");
    // The file of a fresh document after one tree change, byte for byte.
    const fs::path file = d.layouts / "alice.json";
    const std::string example =
        R"({"tree":{"revision":1,"value":{"a":2,"b":1}},"panel_state":{"revision":0,"value":{}}})";
    EXPECT_TRUE(eventually([&] { return slurp(file) == example; })) << slurp(file);

    struct Case {
        const char* what;
        Json mutation;
        std::string reply;
    };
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
    for (const auto& m : bad) {
        auto a = p.call(set("alice", m));
        ASSERT_TRUE(a.contains("err")) << m.dump();
        EXPECT_NE(a["err"].get<std::string>().find("`mutation` for command `layout_set`"),
                  std::string::npos)
            << a.dump();
    }
    EXPECT_TRUE(
        p.call(Json{{"cmd", "layout_set"}, {"args", {{"mutation", tree(1, 2)}}}}).contains("err"));
    auto now = p.call(get("alice"));
    EXPECT_EQ(
        now["ok"].dump(),
        R"({"tree":{"revision":2,"value":"t"},"panelState":{"revision":3,"value":{"p2":{"x":null,"y":[true]},"p3":5}}})");

    // One event per accepted change, "instanceId" only for panels.
    std::vector<std::string> seen;
    for (const auto& e : changes_of(p)) seen.push_back(e.dump());
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> want{
        R"({"identity":"alice","domain":"panelState","instanceId":"p1","revision":1})",
        R"({"identity":"alice","domain":"panelState","instanceId":"p2","revision":2})",
        R"({"identity":"alice","domain":"panelState","instanceId":"p3","revision":3})",
        R"({"identity":"alice","domain":"tree","revision":1})",
        R"({"identity":"alice","domain":"tree","revision":2})",
    };
    EXPECT_EQ(seen, want);
    EXPECT_TRUE(eventually([&] {
        auto doc = tavro::parse_layout_file(slurp(file));
        return doc && doc->tree.revision == 2 && doc->panel_state.revision == 3;
    }));
    EXPECT_EQ(p.wait_exit(), 0);
}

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
    };
    for (const auto& c : cases)
        std::ofstream(d.layouts / (std::string(c.identity) + ".json")) << c.file;
    ProbeProcess p(TAVRO_IPC_PROBE_BIN, d.env());
    const std::string fresh =
        R"({"tree":{"revision":0,"value":null},"panelState":{"revision":0,"value":{}}})";
    for (const auto& c : cases) {
        auto a = p.call(get(c.identity));
        EXPECT_EQ(a["ok"].dump(), c.answer ? c.answer : fresh) << c.identity;
    }
    // Reading writes nothing back.
    EXPECT_EQ(p.wait_exit(), 0);
    for (const auto& c : cases)
        EXPECT_EQ(slurp(d.layouts / (std::string(c.identity) + ".json")), c.file) << c.identity;
}

TEST(LayoutProbe, IdentitiesWithoutAFileAndFailedWrites) {
    Dirs d;
    fs::create_directories(d.layouts);
    // A directory where the file belongs makes every write fail until it goes.
    fs::create_directories(d.layouts / "blocked.json");
    ProbeProcess p(TAVRO_IPC_PROBE_BIN, d.env());
    const std::vector<std::string> ids{"a/b", std::string("x\0y", 3), "../up", "..", "blocked"};
    for (const auto& id : ids) {
        auto a = p.call(set(id, panel("p", 1)));
        EXPECT_EQ(a["ok"].dump(), R"({"status":"ok","revision":1})") << id;
    }
    auto log_has = [&](const std::string& text) {
        return slurp(d.log).find(text) != std::string::npos;
    };
    EXPECT_TRUE(eventually([&] { return log_has("layout: flush failed for a/b"); }));
    EXPECT_TRUE(eventually([&] { return log_has("layout: flush failed for blocked"); }));
    // ".." is an ordinary name once ".json" follows it.
    EXPECT_TRUE(eventually([&] { return fs::is_regular_file(d.layouts / "...json"); }));
    // Nothing outside the layout folder, nothing for the NUL identity.
    EXPECT_FALSE(fs::exists(d.layouts / "a"));
    EXPECT_FALSE(fs::exists(d.layouts / "x"));
    EXPECT_FALSE(fs::exists(d.layouts.parent_path() / "up.json"));
    // The failure is retried every period without a new change; warned once.
    fs::remove(d.layouts / "blocked.json");
    EXPECT_TRUE(eventually([&] { return fs::is_regular_file(d.layouts / "blocked.json"); }));
    auto doc = tavro::parse_layout_file(slurp(d.layouts / "blocked.json"));
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->panel_state.revision, 1u);
    EXPECT_EQ(p.wait_exit(), 0);
    std::string log = slurp(d.log);
    std::size_t warnings = 0;
    for (auto at = log.find("flush failed for blocked"); at != std::string::npos;
         at = log.find("flush failed for blocked", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u);
}

TEST(LayoutProbe, OneWritePerBurstAndTheLastFlushAtExit) {
    Dirs d;
    fs::create_directories(d.layouts);
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, d.layouts.c_str(), IN_MOVED_TO), 0);
    ProbeProcess p(TAVRO_IPC_PROBE_BIN, d.env());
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
        return doc && doc->panel_state.revision == kChanges;
    }));
    // A change answered right before the input ends still reaches the file.
    auto last = p.call(set("at-exit", tree("bye", 0)));
    EXPECT_EQ(last["ok"]["revision"], 1);
    EXPECT_EQ(p.wait_exit(), 0);
    auto doc = tavro::parse_layout_file(slurp(d.layouts / "at-exit.json"));
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->tree.revision, 1u);
    int writes = 0;
    char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (char* at = buf; at < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(at);
            if (ev->len && std::string(ev->name) == "burst.json") ++writes;
            at += sizeof(inotify_event) + ev->len;
        }
    }
    ::close(watch);
    EXPECT_GE(writes, 1);
    EXPECT_LT(writes, kChanges / 4);
}

TEST(LayoutProbe, AKillWhileFlushingLeavesOnlyFilesThatParse) {
    Dirs d;
    ProbeProcess p(TAVRO_IPC_PROBE_BIN, d.env());
    std::string big(200 * 1024, 'x');
    // Rounds of large documents; the kill lands while some are being written.
    for (int round = 0; round < 6; ++round) {
        std::string lines;
        for (int id = 0; id < 8; ++id) {
            if (id) lines += "\n";
            lines +=
                set("big" + std::to_string(id), panel("p", big + std::to_string(round))).dump();
        }
        std::uint64_t first = p.send_raw(lines);
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(p.answer(first + static_cast<std::uint64_t>(i)));
        if (round == 2) {
            ASSERT_TRUE(eventually([&] { return fs::exists(d.layouts / "big0.json"); }));
        }
    }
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
