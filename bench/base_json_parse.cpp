// Parse time per MB of the bounded JSON readers (page messages, signaling frames) for
// four shapes at 100 KB, 1 MB and 10 MB, and how the per-MB time of the largest size
// compares with the smallest (1 x: linear). Times are the parsing thread's CPU time (the
// best of a few runs), so that other work on the machine does not count. `bench-base_json_parse
// [max MB [shape]]` stops at a smaller size and runs only the shapes whose name contains `shape`; a
// shape whose parse takes over 10 s skips its larger sizes. Last, the memory and time that
// one line of 16 M empty objects (48 MB, within a page message) costs the readers.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace {

// Repeats `item` (given its index) inside `open` ... `close` until the text has `bytes`.
std::string build(std::size_t bytes, const char* open, const char* close,
                  const std::function<std::string(std::size_t)>& item) {
    std::string text = open;
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        if (i) text += ',';
        text += item(i);
    }
    return text + close;
}

std::string deep_chain(std::size_t levels) {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += "{\"a\":";
    s += '1';
    s.append(levels, '}');
    return s;
}

struct Shape {
    const char* name;
    std::function<std::string(std::size_t bytes)> make;
};

struct Reader {
    const char* name;
    std::function<bool(const std::string&)> parse;
};

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long max_rss_kb() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_maxrss;
}

// Peak memory growth and CPU time of parse_bounded on [{},{},...] of 16 M objects, in a
// process of its own so that the peak is this parse's.
void empty_objects_line() {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child != 0) {
        int status = 0;
        waitpid(child, &status, 0);
        return;
    }
    std::string text = "[";
    constexpr std::size_t kObjects = 16u << 20;
    text.reserve(3 * kObjects + 1);
    for (std::size_t i = 0; i < kObjects; ++i) text += i ? ",{}" : "{}";
    text += ']';
    const long before = max_rss_kb();
    const double start = cpu_seconds();
    auto parsed = tavro::json::parse_bounded(text);
    const double s = cpu_seconds() - start;
    fmt::print("parse_bounded 16 M empty objects ({}): peak memory growth: {:.1f} MB\n",
               parsed ? "read" : parsed.error().message,
               static_cast<double>(max_rss_kb() - before) / 1024.0);
    fmt::print("parse_bounded 16 M empty objects: {:.0f} ms\n", s * 1e3);
    std::fflush(stdout);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    double max_mb = 10;
    if (argc > 1) max_mb = std::atof(argv[1]);
    const std::string only = argc > 2 ? argv[2] : "";
    const std::vector<std::size_t> sizes = {100'000, 1'000'000, 10'000'000};
    const std::string chain = deep_chain(100);
    const std::vector<Shape> shapes = {
        {"objects in an array",
         [](std::size_t n) {
             return build(n, "[", "]", [](std::size_t i) {
                 return fmt::format("{{\"id\":{},\"on\":true}}", i % 1000);
             });
         }},
        {"numbers in an array",
         [](std::size_t n) {
             return build(n, "[", "]", [](std::size_t i) { return std::to_string(i * 7919); });
         }},
        {"deep objects",
         [&chain](std::size_t n) {
             return build(n, "[", "]", [&chain](std::size_t) { return chain; });
         }},
        {"members of one object",
         [](std::size_t n) {
             return build(n, "{", "}",
                          [](std::size_t i) { return fmt::format("\"k{}\":{}", i, i % 10); });
         }},
    };
    const std::vector<Reader> readers = {
        {"parse_bounded",
         [](const std::string& t) { return tavro::json::parse_bounded(t).has_value(); }},
        {"parse_bounded_noting_repeats",
         [](const std::string& t) {
             return tavro::json::parse_bounded_noting_repeats(t).has_value();
         }},
    };

    int failures = 0;
    for (const Reader& reader : readers) {
        for (const Shape& shape : shapes) {
            if (std::string(shape.name).find(only) == std::string::npos) continue;
            std::vector<double> per_mb;
            for (std::size_t size : sizes) {
                if (static_cast<double>(size) > max_mb * 1e6) break;
                const std::string text = shape.make(size);
                const double mb = static_cast<double>(text.size()) / 1e6;
                // The best of up to three runs in the first second, more when they are fast.
                double best = 1e300;
                double spent = 0;
                for (int run = 0; (run < 3 && spent < 1) || (run < 50 && spent < 0.3); ++run) {
                    const double start = cpu_seconds();
                    if (!reader.parse(text)) ++failures;
                    const double s = cpu_seconds() - start;
                    best = std::min(best, s);
                    spent += s;
                }
                const char* label = size < 1'000'000    ? "100 KB"
                                    : size < 10'000'000 ? "1 MB"
                                                        : "10 MB";
                per_mb.push_back(best / mb * 1e3);
                fmt::print("{} {}, {}: {:.2f} ms/MB\n", reader.name, shape.name, label,
                           per_mb.back());
                std::fflush(stdout);
                if (best > 10) break;  // the larger sizes would take minutes
            }
            if (per_mb.size() > 1) {
                fmt::print("{} {}, per-MB time largest/smallest size: {:.2f} x\n", reader.name,
                           shape.name, per_mb.back() / per_mb.front());
            }
        }
    }
    if (std::string("empty objects line").find(only) != std::string::npos) empty_objects_line();
    if (failures) fmt::print(stderr, "{} parses failed\n", failures);
    return failures == 0 ? 0 : 1;
}
