// Parse time per MB of the bounded JSON readers (page messages, signaling frames) for
// four shapes at 100 KB, 1 MB and 10 MB, and how the per-MB time of the largest size
// compares with the smallest (1 x: linear). Times are the parsing thread's CPU time (the
// best of a few runs), so that other work on the machine does not count. `bench-base_json_parse
// [max MB [shape]]` stops at a smaller size and runs only the shapes whose name contains `shape`; a
// shape whose parse takes over 10 s skips its larger sizes. The sizes are read with a value
// budget large enough for the 10 MB texts (the default budget refuses some of them).
//
// The allocator keeps and reuses the memory the previous run freed, at every size: by
// default blocks over 32 MB come fresh from the system each time while smaller ones are
// reused, so the largest values alone would pay for the first touch of each page (over
// 20 us a page on some virtual machines). That cost is printed apart: the first touch of
// a fresh page, and the memory each value holds per byte of its text. A baseline reads
// the same texts without building a tree (the library's event reader appending every
// value to one flat list).
//
// Last, the memory and time that one line of 16 M empty objects (48 MB, within a page
// message) costs the readers with their default budget.
#include <fmt/format.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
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

// A reader answers the bytes of heap its value holds, nothing when it refused the text.
struct Reader {
    const char* name;
    std::function<std::optional<std::size_t>(const std::string&)> parse;
};

std::size_t heap_in_use() {
    return mallinfo2().uordblks;
}

// The heap that `value` holds, if it was read.
template <typename Value>
std::optional<std::size_t> held(const Value& value, std::size_t before) {
    if (!value) return std::nullopt;
    return heap_in_use() - before;
}

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU time of the first write to each 4 KB page of 64 MB fresh from the system.
double first_touch_us_per_page() {
    constexpr std::size_t kBytes = 64u << 20;
    constexpr std::size_t kPage = 4096;
    void* block = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return 0;
    auto* bytes = static_cast<volatile char*>(block);
    const double start = cpu_seconds();
    for (std::size_t i = 0; i < kBytes; i += kPage) bytes[i] = 1;
    const double s = cpu_seconds() - start;
    munmap(block, kBytes);
    return s * 1e6 / static_cast<double>(kBytes / kPage);
}

// Every value of the text appended to one list, with the member name before it: the
// library's reader and the values' own memory, without a tree or a name index.
class FlatList {
  public:
    using Json = tavro::Json;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return add(nullptr); }
    bool boolean(bool v) { return add(v); }
    bool number_integer(number_integer_t v) { return add(v); }
    bool number_unsigned(number_unsigned_t v) { return add(v); }
    bool number_float(number_float_t v, const string_t&) { return add(v); }
    bool string(string_t& v) { return add(std::move(v)); }
    bool binary(binary_t&) { return add(nullptr); }
    bool start_object(std::size_t) { return add(Json::value_t::object); }
    bool start_array(std::size_t) { return add(Json::value_t::array); }
    bool end_object() { return true; }
    bool end_array() { return true; }
    bool key(string_t& k) {
        key_ = std::move(k);
        return true;
    }
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

  private:
    template <typename Value>
    bool add(Value&& v) {
        values_.emplace_back(std::move(key_), Json(std::forward<Value>(v)));
        key_.clear();
        return true;
    }

    std::vector<std::pair<std::string, Json>> values_;
    std::string key_;
};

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
    // Every block from the heap, and the heap kept when freed.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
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
    constexpr std::size_t kValues = 1u << 26;
    constexpr std::size_t kDepth = tavro::json::kMaxDepth;
    const std::vector<Reader> readers = {
        {"parse_bounded",
         [](const std::string& t) {
             const std::size_t before = heap_in_use();
             const auto value = tavro::json::parse_bounded(t, kDepth, kValues);
             return held(value, before);
         }},
        {"parse_bounded_noting_repeats",
         [](const std::string& t) {
             const std::size_t before = heap_in_use();
             const auto value = tavro::json::parse_bounded_noting_repeats(t, kDepth, kValues);
             return held(value, before);
         }},
        {"baseline flat list",
         [](const std::string& t) -> std::optional<std::size_t> {
             const std::size_t before = heap_in_use();
             FlatList list;
             if (!tavro::Json::sax_parse(t, &list)) return std::nullopt;
             return heap_in_use() - before;
         }},
    };
    fmt::print("first touch of fresh memory: {:.2f} us per 4 KB page\n", first_touch_us_per_page());

    int failures = 0;
    for (const Reader& reader : readers) {
        for (const Shape& shape : shapes) {
            if (std::string(shape.name).find(only) == std::string::npos) continue;
            std::vector<double> per_mb;
            for (std::size_t size : sizes) {
                if (static_cast<double>(size) > max_mb * 1e6) break;
                const std::string text = shape.make(size);
                const double mb = static_cast<double>(text.size()) / 1e6;
                // The first reader's untimed run grows the heap to what the size needs (the
                // others need no more). Then the best of up to three runs in the first
                // second, more when they are fast.
                if (&reader == &readers.front() && !reader.parse(text)) ++failures;
                double best = 1e300;
                double spent = 0;
                std::size_t bytes = 0;
                for (int run = 0; (run < 3 && spent < 1) || (run < 50 && spent < 0.3); ++run) {
                    const double start = cpu_seconds();
                    const auto read = reader.parse(text);
                    const double s = cpu_seconds() - start;
                    if (!read) ++failures;
                    bytes = read.value_or(0);
                    best = std::min(best, s);
                    spent += s;
                }
                const char* label = size < 1'000'000    ? "100 KB"
                                    : size < 10'000'000 ? "1 MB"
                                                        : "10 MB";
                per_mb.push_back(best / mb * 1e3);
                fmt::print("{} {}, {}: {:.2f} ms/MB\n", reader.name, shape.name, label,
                           per_mb.back());
                fmt::print("{} {}, {}: memory held: {:.1f} bytes per byte of text\n", reader.name,
                           shape.name, label,
                           static_cast<double>(bytes) / static_cast<double>(text.size()));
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
