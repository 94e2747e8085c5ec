// The main of a test bundle (TAVRO_TEST_BUNDLES in cmake/Tavro.cmake): the test programs of a
// folder linked as one. "--tavro_test=<program>" runs the tests defined in that program's
// sources, as the program itself would; without it every test of the bundle runs. A
// --gtest_filter narrows either choice. A test whose source belongs to no program of the
// bundle, or a program none of whose tests was linked in, fails the run: no test is left out
// unseen. A program's start-up set-up (tavro::testing::ProgramSetup) runs only when its
// tests do, and one that changed the environment before main anyway fails every run.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

// "<program>=<source>,<source>\n" for each program, sources relative to the source root
// (generated with the bundle).
extern "C" const char tavro_test_bundle_programs[];

namespace {

struct Program {
    std::string name;
    std::vector<std::string> sources;
};

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        const auto end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return parts;
}

std::vector<Program> bundle_programs() {
    std::vector<Program> programs;
    for (const auto line : split(tavro_test_bundle_programs, '\n')) {
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        Program program{std::string(line.substr(0, equals)), {}};
        for (const auto source : split(line.substr(equals + 1), ','))
            program.sources.emplace_back(source);
        programs.push_back(std::move(program));
    }
    return programs;
}

// A test's file is the path its compiler was given: absolute, relative to the build folder, or
// through a unity batch's relative include; it names <source> when it ends with it as a whole
// path component.
bool names_source(std::string_view file, std::string_view source) {
    if (!file.ends_with(source)) return false;
    return file.size() == source.size() || file[file.size() - source.size() - 1] == '/';
}

bool owns(const Program& program, std::string_view file) {
    for (const auto& source : program.sources)
        if (names_source(file, source)) return true;
    return false;
}

struct Setup {
    std::string file;
    void (*run)();
};

std::vector<Setup>& deferred_setups() {
    static std::vector<Setup> setups;
    return setups;
}

// The name of the first variable that differs between the environment the program was started
// with and the one it has now; empty when they agree or the first cannot be read.
std::string changed_variable() {
    std::ifstream in("/proc/self/environ", std::ios::binary);
    if (!in) return {};
    const std::string started((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    std::vector<std::string_view> before;
    for (const auto entry : split(started, '\0'))
        if (!entry.empty()) before.push_back(entry);
    std::vector<std::string_view> now;
    for (char** e = environ; *e != nullptr; ++e) now.emplace_back(*e);
    const auto name = [](std::string_view entry) {
        return std::string(entry.substr(0, entry.find('=')));
    };
    const std::set<std::string_view> had(before.begin(), before.end());
    const std::set<std::string_view> has(now.begin(), now.end());
    for (const auto entry : now)
        if (!had.contains(entry)) return name(entry);
    for (const auto entry : before)
        if (!has.contains(entry)) return name(entry);
    return {};
}

// GoogleTest's wildcards: '*' any text, '?' one character.
bool wildcard_match(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool matches_any(std::string_view patterns, std::string_view name) {
    for (const auto pattern : split(patterns, ':'))
        if (wildcard_match(pattern, name)) return true;
    return false;
}

// GoogleTest's filter: positive patterns, then after '-' the negative ones.
bool passes_filter(std::string_view filter, std::string_view name) {
    const auto dash = filter.find('-');
    auto positive = filter.substr(0, dash);
    const auto negative =
        dash == std::string_view::npos ? std::string_view{} : filter.substr(dash + 1);
    if (positive.empty()) positive = "*";
    return matches_any(positive, name) && !matches_any(negative, name);
}

}  // namespace

// Called by tavro::testing::ProgramSetup while the program starts.
extern "C" void tavro_test_bundle_defer_setup(const char* file, void (*setup)()) {
    deferred_setups().push_back(Setup{file, setup});
}

int main(int argc, char** argv) {
    // What a namespace-scope initializer did to the environment would hold for every program.
    if (const auto name = changed_variable(); !name.empty()) {
        std::fprintf(stderr,
                     "test bundle: %s was changed before main; a program's start-up set-up "
                     "belongs in a tavro::testing::ProgramSetup\n",
                     name.c_str());
        return 2;
    }
    // The option leaves argv before GoogleTest keeps it: a death test starts the program again
    // with GoogleTest's copy and a filter of its own.
    std::string chosen;
    bool choosing = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--tavro_test=")) {
            chosen = arg.substr(std::string_view("--tavro_test=").size());
            choosing = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    testing::InitGoogleTest(&argc, argv);

    const auto programs = bundle_programs();
    const Program* program = nullptr;
    if (choosing) {
        for (const auto& candidate : programs)
            if (candidate.name == chosen) program = &candidate;
        if (program == nullptr) {
            std::fprintf(stderr, "test bundle: no test program \"%s\" in this bundle\n",
                         chosen.c_str());
            return 2;
        }
    }

    const std::string filter = GTEST_FLAG_GET(filter);
    std::set<const Program*> running;
    std::string selected;
    size_t in_program = 0;
    bool orphans = false;
    const auto* unit = testing::UnitTest::GetInstance();
    for (int s = 0; s < unit->total_test_suite_count(); ++s) {
        const auto* suite = unit->GetTestSuite(s);
        for (int t = 0; t < suite->total_test_count(); ++t) {
            const auto* info = suite->GetTestInfo(t);
            const std::string_view file = info->file();
            bool owned = false;
            for (const auto& candidate : programs) owned = owned || owns(candidate, file);
            if (!owned) {
                std::fprintf(stderr,
                             "test bundle: %s.%s (%s) belongs to no test program of this bundle\n",
                             info->test_suite_name(), info->name(), info->file());
                orphans = true;
            }
            const std::string name = std::string(info->test_suite_name()) + "." + info->name();
            if (program == nullptr) {
                if (!passes_filter(filter, name)) continue;
                for (const auto& candidate : programs)
                    if (owns(candidate, file)) running.insert(&candidate);
                continue;
            }
            if (!owns(*program, file)) continue;
            ++in_program;
            if (!passes_filter(filter, name)) continue;
            if (!selected.empty()) selected += ':';
            selected += name;
        }
    }
    if (orphans) return 2;
    if (program != nullptr) {
        if (in_program == 0) {
            std::fprintf(stderr, "test bundle: no test of \"%s\" is in this bundle\n",
                         chosen.c_str());
            return 2;
        }
        GTEST_FLAG_SET(filter, selected.empty() ? std::string("-*") : selected);
        running.insert(program);
    }

    // The set-ups of the programs whose tests run; one holds for every test that runs after it.
    std::vector<void (*)()> setups;
    std::string set_up;
    for (const auto& setup : deferred_setups()) {
        const Program* owner = nullptr;
        for (const auto& candidate : programs)
            if (owns(candidate, setup.file)) owner = &candidate;
        if (owner == nullptr) {
            std::fprintf(stderr,
                         "test bundle: the set-up in %s belongs to no test program of this "
                         "bundle\n",
                         setup.file.c_str());
            return 2;
        }
        if (!running.contains(owner)) continue;
        setups.push_back(setup.run);
        set_up = owner->name;
    }
    if (!setups.empty() && running.size() > 1) {
        std::fprintf(stderr,
                     "test bundle: the set-up of %s would hold for the tests of other programs; "
                     "choose one with --tavro_test=<program>\n",
                     set_up.c_str());
        return 2;
    }
    for (const auto setup : setups) setup();
    return RUN_ALL_TESTS();
}
