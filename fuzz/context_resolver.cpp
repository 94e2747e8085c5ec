// Page-scheme URLs, policy texts, command names and window labels from a page
// never crash the context; the label glob agrees with a plain dynamic-programming matcher.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/context/context.hpp"
#include "tavro/testing/context_fixture_ui.hpp"

using namespace tavro::context;

namespace {

// m[j]: the pattern read so far matches the first j characters of the text.
bool reference_glob(std::string_view p, std::string_view t) {
    // Slot 0 stands for the empty text, so the vector has one more entry than the text, and before
    // any pattern character only that slot matches.
    std::vector<char> m(t.size() + 1, 0);
    m[0] = 1;
    for (char c : p) {
        std::vector<char> next(t.size() + 1, 0);
        // A star takes any run of characters, even none, so a slot matches once it or an earlier
        // one did. With pattern "a*" and text "abc", the 'a' leaves 0,1,0,0 and the star turns
        // that into 0,1,1,1: a match.
        if (c == '*') {
            char any = 0;
            for (std::size_t j = 0; j <= t.size(); ++j) {
                any = any || m[j];
                next[j] = any;
            }
        } else {
            // Any other character uses up exactly one equal text character, so slot 0 stays 0.
            for (std::size_t j = 1; j <= t.size(); ++j) next[j] = m[j - 1] && t[j - 1] == c;
        }
        m = std::move(next);
    }
    return m[t.size()] != 0;
}

const ApplicationContext& context() {
    // Built on the first call and shared by later runs, which only get const access.
    static const ApplicationContext ctx = generate_context(testing::fixture_ui_assets());
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks the case; without this check, size - 1 would wrap.
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto& ctx = context();
    switch (data[0] % 4) {
        case 0: {
            const auto r = resolve_asset(*ctx.assets, ctx.config.app.security.csp, input,
                                         "tavro://app", "tavro://app");
            if (r.status != 200 && r.status != 500) std::abort();
            break;
        }
        case 1: {
            const auto once = CspDirectives::parse(input).to_string();
            // The input may differ from its printed form, but that form must parse and print to
            // itself.
            if (CspDirectives::parse(once).to_string() != once) std::abort();
            break;
        }
        case 2: {
            const auto bar = input.find('\n');
            const auto command = input.substr(0, bar);
            // Without a newline the whole input is the command; npos + 1 would wrap to 0 and make
            // it the label too.
            const auto label =
                bar == std::string_view::npos ? std::string_view{} : input.substr(bar + 1);
            const auto r = check_plugin_call(ctx.access, command, CallSite{label, label, true, {}});
            if (!r && r.error() != "Command " + std::string(command) + " not allowed by ACL")
                std::abort();
            break;
        }
        default: {
            const auto bar = input.find('\n');
            // The difference counts the newline, so the text has at most 255 bytes, which bounds
            // the matcher's pattern-times-text work.
            if (bar == std::string_view::npos || bar > 64 || input.size() - bar > 256) break;
            const auto pattern = input.substr(0, bar);
            const auto text = input.substr(bar + 1);
            if (LabelPattern(std::string(pattern)).matches(text) != reference_glob(pattern, text))
                std::abort();
            break;
        }
    }
    return 0;
}
