// Layout documents: reading and writing a 256 KiB layout file, the store's lock hold
// during one flush of 100 dirty 64 KiB documents, and one whole file replacement
// (temporary file, fsync, rename).
// Goals: reading and writing each at least 100 MB/s; the lock held under 5 ms.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <base/testing/temp_dir.hpp>

#include "tavro/layout.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Panels with nested state, like a busy workspace; about `bytes` of JSON.
tavro::IdentityLayout document(std::size_t bytes) {
    tavro::IdentityLayout doc = tavro::IdentityLayout::fresh();
    nlohmann::json tree = nlohmann::json::array();
    auto panels = std::make_shared<tavro::PanelMap>();
    std::size_t size = 0;
    for (int i = 0; size < bytes; ++i) {
        nlohmann::json panel = {{"kind", "chat"},
                                {"scroll", i * 17},
                                {"ratio", 0.25 + i % 7},
                                {"draft", std::string(48, static_cast<char>('a' + i % 26))},
                                {"pins", {i, i + 1, i + 2}},
                                {"open", i % 2 == 0}};
        std::string id = fmt::format("{:08x}-panel", i);
        size += panel.dump().size() + id.size() + 4;
        tree.push_back({{"id", id}, {"split", i % 3}});
        (*panels)[id] = std::make_shared<const nlohmann::json>(std::move(panel));
    }
    doc.panel_state.value = std::move(panels);
    doc.tree.value = std::make_shared<const nlohmann::json>(std::move(tree));
    doc.tree.revision = 41;
    doc.panel_state.revision = 977;
    return doc;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename Fn>
std::vector<double> seconds_of(int runs, Fn fn) {
    std::vector<double> out;
    for (int i = 0; i < runs; ++i) {
        auto t = Clock::now();
        fn();
        out.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    }
    return out;
}

}  // namespace

int main() {
    const auto dir = tavro::testing::make_temp_dir("tavro-bench-layout");
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

    const auto big = document(256 * 1024);
    const std::string text = *tavro::write_layout_file(big);
    const double mb = static_cast<double>(text.size()) / 1e6;
    auto load = seconds_of(30, [&] {
        auto doc = tavro::parse_layout_file(text);
        if (!doc) std::abort();
    });
    auto write = seconds_of(30, [&] {
        auto out = tavro::write_layout_file(big);
        if (!out || out->size() != text.size()) std::abort();
    });
    // For scale: the JSON library's own parse of the same text, with no checks.
    auto plain = seconds_of(30, [&] {
        auto v = nlohmann::json::parse(text);
        if (v.is_discarded()) std::abort();
    });
    fmt::print("layout file of {} bytes\n", text.size());
    fmt::print("  load:  {:.1f} MB/s (median of 30; goal >= 100)\n", mb / median(load));
    fmt::print("  write: {:.1f} MB/s (median of 30; goal >= 100)\n", mb / median(write));
    fmt::print("  (the JSON library's plain parse: {:.1f} MB/s)\n", mb / median(plain));

    const auto file = dir / "replace" / "doc.json";
    auto replace = seconds_of(10, [&] {
        if (!tavro::replace_file(file, text)) std::abort();
    });
    fmt::print("  temp + fsync + rename: {:.2f} ms median, {:.2f} ms slowest (of 10)\n",
               median(replace) * 1e3, *std::max_element(replace.begin(), replace.end()) * 1e3);

    // 100 dirty documents of 64 KiB each, flushed by the store.
    tavro::LayoutStore store("com.tavro.desktop");
    const auto small = document(64 * 1024);
    std::vector<double> holds;
    for (int round = 0; round < 10; ++round) {
        {
            auto held = store.documents().lock();
            for (int i = 0; i < 100; ++i) {
                std::string id = fmt::format("identity-{}", i);
                held->documents[id] = small;
                held->documents[id].panel_state.revision += static_cast<std::uint64_t>(round);
                held->dirty.insert(id);
            }
        }
        store.flush();
        holds.push_back(std::chrono::duration<double, std::milli>(store.last_lock_hold()).count());
    }
    fmt::print(
        "flush of 100 dirty 64 KiB documents: lock held {:.3f} ms median, {:.3f} ms "
        "longest (of 10; goal < 5)\n",
        median(holds), *std::max_element(holds.begin(), holds.end()));
    std::filesystem::remove_all(dir);
    return 0;
}
