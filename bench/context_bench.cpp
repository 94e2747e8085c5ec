// Costs of the application context at run time: the access check of a plug-in
// call, one page-scheme request, Brotli decompression, building the context.

#include <brotli/encode.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tavro/context/context.hpp"
#include "tavro/testing/context_fixture_ui.hpp"

using namespace tavro::context;
using Clock = std::chrono::steady_clock;

namespace {

template <typename F>
double seconds_for(int rounds, F&& f) {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) f(i);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t g_sink = 0;

}  // namespace

int main() {
    const auto ctx = generate_context(testing::fixture_ui_assets());

    {
        const char* commands[] = {"plugin:window|start_dragging", "plugin:event|listen",
                                  "plugin:opener|open_url",
                                  "plugin:snap-layout|update_snap_bounds"};
        const char* labels[] = {"main", "panel-notes__7", "voice-overlay"};
        const int rounds = 2000000;
        const double t = seconds_for(rounds, [&](int i) {
            const CallSite site{labels[i % 3], labels[i % 3], true, {}};
            g_sink += check_plugin_call(ctx.access, commands[i & 3], site).has_value();
        });
        std::printf("access check granted: %.1f ns\n", t / rounds * 1e9);
        const double r = seconds_for(rounds, [&](int i) {
            const CallSite site{labels[i % 3], labels[i % 3], true, {}};
            g_sink += check_plugin_call(ctx.access, "plugin:window|set_focus", site).has_value();
        });
        std::printf("access check refused: %.1f ns\n", r / rounds * 1e9);
    }

    {
        const std::string& csp = ctx.config.app.security.csp;
        const int rounds = 20000;
        const double t = seconds_for(rounds, [&](int) {
            g_sink += resolve_asset(*ctx.assets, csp, "tavro://app/", "tavro://app", "tavro://app")
                          .body.size();
        });
        std::printf("resolve index.html: %.2f us\n", t / rounds * 1e6);
        const double s = seconds_for(rounds, [&](int) {
            g_sink += resolve_asset(*ctx.assets, csp, "tavro://app/assets/index-8b1d4e70.js",
                                    "tavro://app", "tavro://app")
                          .body.size();
        });
        std::printf("resolve script: %.2f us\n", s / rounds * 1e6);
    }

    {
        // Script-like text of 4 MiB, the size class of the UI's largest bundles.
        std::string text;
        for (int i = 0; text.size() < (4u << 20); ++i)
            text += "export function f" + std::to_string(i) + "(a, b) { return a * " +
                    std::to_string(i % 97) + " + b; }\n";
        std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
        std::string stored(size, '\0');
        BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                              reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                              reinterpret_cast<std::uint8_t*>(stored.data()));
        stored.resize(size);
        const int rounds = 20;
        const double t =
            seconds_for(rounds, [&](int) { g_sink += brotli_decompress(stored)->size(); });
        std::printf("brotli decompress: %.1f MB/s\n",
                    static_cast<double>(text.size()) * rounds / t / 1e6);
    }

    {
        const int rounds = 200;
        const double t = seconds_for(
            rounds, [&](int) { g_sink += generate_context(UiAssetTable{}).access.allowed.size(); });
        std::printf("generate context: %.3f ms\n", t / rounds * 1e3);
    }
    return g_sink == 0xdeadbeef;
}
