// Runs the real ipc-probe binary with a private HOME and checks its output lines.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/testing/temp_dir.hpp"

#include "base/testing/tree_path.hpp"

using tavro::Json;

namespace {

// Outcome of one finished probe. `status` is the wait status from pclose and stays -1 when popen
// fails, so a test that expects 0 also catches a probe that never started. `home` stays on disk
// after the run, so the caller can look at the files in it and then remove it.
struct ProbeRun {
    std::vector<Json> lines;
    int status = -1;
    std::filesystem::path home;
};

// Runs the binary to its end and returns its parsed output. The input goes through a file instead
// of a second pipe, so a long input cannot block against output that nobody reads yet.
ProbeRun probe(const std::string& input) {
    ProbeRun r;
    r.home = tavro::testing::make_temp_dir("tavro-probe");
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the shell opens it.
    std::ofstream(r.home / "in.jsonl") << input;
    // The two XDG variables are unset so that a value from the developer's session cannot lead the
    // probe out of the private HOME. Paths sit in plain single quotes and must not contain one
    // themselves.
    std::string cmd = "env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME='" + r.home.string() +
                      "' XDG_CACHE_HOME='" + (r.home / "cache").string() + "' '" +
                      std::string(tavro::testing::tree_path(TAVRO_IPC_PROBE_BIN)) + "' < '" +
                      (r.home / "in.jsonl").string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    r.status = pclose(p);
    std::size_t start = 0;
    while (start < out.size()) {
        auto end = out.find('\n', start);
        // Output may lack a final newline: for "a\nb" the second search finds nothing, `end`
        // becomes 3 and `start` 4, which ends the loop.
        if (end == std::string::npos) end = out.size();
        // With exceptions off, a line that is not JSON becomes a discarded value, which by_seq
        // then reports.
        r.lines.push_back(Json::parse(out.substr(start, end - start), nullptr, false));
        start = end + 1;
    }
    return r;
}

// Indexes the answers by "seq", so that a test need not rely on their order. A repeated "seq"
// overwrites the earlier answer and an object without one is left out; the tests compare sizes to
// notice both.
std::map<std::uint64_t, Json> by_seq(const ProbeRun& r) {
    std::map<std::uint64_t, Json> m;
    for (const auto& l : r.lines) {
        EXPECT_TRUE(l.is_object()) << l.dump();
        if (l.is_object() && l.contains("seq")) m[l["seq"].get<std::uint64_t>()] = l;
    }
    return m;
}

TEST(IpcProbe, DrivesTheRouterLineByLine) {
    ProbeRun r = probe(
        R"({"cmd":"log_from_webview","args":{"level":"WARN","message":"probe says hi token=abc"}})"
        "\n"
        R"({"cmd":"recent_log_lines"})"
        "\n"
        R"({"cmd":"recent_log_line","args":{}})"
        "\n"
        R"({"cmd":"log_from_webview","args":{"level":3,"message":"m"}})"
        "\n"
        R"({"cmd":"log_from_webview","bytes":"AQID"})"
        "\n"
        R"({"cmd":"recent_log_lines","bytes":"AQID"})"
        "\n"
        "not json\n"
        R"({"args":{}})"
        "\n"
        R"({"cmd":"set_window_opaque","args":{"opaque":true}})"
        "\n"
        R"({"cmd":"open_panel_window","args":{"instanceId":"1","section":5}})"
        "\n");
    EXPECT_EQ(r.status, 0);
    auto m = by_seq(r);
    ASSERT_EQ(m.size(), 10u);
    // Together with the map's size this shows ten distinct "seq" values and no further output
    // line.
    ASSERT_EQ(r.lines.size(), 10u);
    // Main-thread answers come in input order, "seq" first.
    EXPECT_EQ(r.lines[0].dump(), R"({"seq":0,"ok":null})");
    ASSERT_TRUE(m[1]["ok"].is_array());
    EXPECT_EQ(m[1]["ok"].back(), "WARN probe says hi token=[redacted]") << m[1].dump();
    // An unknown name is answered with "notFound" instead of "err".
    EXPECT_EQ(m[2].dump(), R"({"seq":2,"notFound":"recent_log_line"})");
    EXPECT_EQ(m[3]["err"],
              "invalid args `level` for command `log_from_webview`: invalid type: integer `3`, "
              "expected a string");
    EXPECT_EQ(m[4]["err"],
              "invalid args `level` for command `log_from_webview`: command log_from_webview "
              "expected a value for key "
              "level but the IPC call used a bytes payload");
    // The same bytes payload that failed above is accepted here, as this command reads no
    // arguments.
    EXPECT_TRUE(m[5]["ok"].is_array());
    // The unparsable line still used up number 6, and its answer holds just "seq" and "err".
    EXPECT_EQ(m[6].size(), 2u);
    EXPECT_TRUE(m[6]["err"].is_string());
    EXPECT_TRUE(m[7]["err"].is_string());
    EXPECT_EQ(m[8]["err"], "command set_window_opaque was not called from a webview window");
    // A task's argument error.
    EXPECT_EQ(m[9]["err"],
              "invalid args `section` for command `open_panel_window`: invalid type: integer `5`, "
              "expected a string");

    // The log file went under the private HOME.
    std::ifstream log(r.home / ".local/share/com.tavro.desktop/tavro.log");
    ASSERT_TRUE(log.good());
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("tavro "), std::string::npos);
    // A failed ASSERT returns before this, which leaves the folder behind for inspection.
    std::filesystem::remove_all(r.home);
}

std::string nested_arrays(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}
// Two levels give {"a":{"a":0}}; the innermost 0 is a scalar and adds no level.
std::string nested_objects(std::size_t levels) {
    std::string out;
    for (std::size_t i = 0; i < levels; ++i) out += "{\"a\":";
    return out + "0" + std::string(levels, '}');
}

// Input nested deeper than 128 levels is answered with an error and never built; the
// probe goes on with the next line.
TEST(IpcProbe, RefusesInputNestedTooDeep) {
    // The line and its "args" are two levels; "extra" adds the rest.
    const auto line = [](const std::string& extra) {
        return R"({"cmd":"log_from_webview","args":{"level":"info","message":"m","extra":)" +
               extra + "}}\n";
    };
    struct Case {
        std::string line;
        bool refused;
    };
    // The limit is met from both sides: 126 + 2 = 128 levels pass and 127 + 2 = 129 do not. The
    // last entry is never closed, yet it must be reported as too deep and not as a syntax error.
    const Case cases[] = {
        {line(nested_arrays(126)), false},       {line(nested_arrays(127)), true},
        {line(nested_objects(126)), false},      {line(nested_objects(127)), true},
        {line(nested_arrays(50'000)), true},     {line(nested_objects(50'000)), true},
        {std::string(50'000, '[') + "\n", true},
    };
    std::string input;
    for (const auto& c : cases) input += c.line;
    input += R"({"cmd":"recent_log_lines"})"
             "\n";
    ProbeRun r = probe(input);
    EXPECT_EQ(r.status, 0);
    auto m = by_seq(r);
    ASSERT_EQ(m.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].refused) {
            EXPECT_EQ(m[i].dump(),
                      R"({"seq":)" + std::to_string(i) +
                          R"(,"err":"input line is JSON nested deeper than 128 levels"})")
                << i;
        } else {
            EXPECT_EQ(m[i].dump(), R"({"seq":)" + std::to_string(i) + R"(,"ok":null})") << i;
        }
    }
    // Only the two lines within the limit reached the command.
    const Json& recent = m[std::size(cases)]["ok"];
    ASSERT_TRUE(recent.is_array());
    // Both accepted lines logged "m" at level info, so two entries are expected; a refused line
    // that still ran would raise the count.
    EXPECT_EQ(std::count(recent.begin(), recent.end(), Json("info m")), 2) << recent.dump();
    std::filesystem::remove_all(r.home);
}

}  // namespace
