/*
 * Pins the values that generate_context puts into the application's configuration, so an
 * accidental change of a window, identity or security setting fails a test. Most contexts are
 * built from an empty asset table, since these settings don't depend on the packed files. The
 * version and URL parsers are then tested directly, including the texts they must refuse.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tavro/context/context.hpp"

namespace tavro::context {
namespace {

TEST(ApplicationConfig, MainWindowIsHiddenTransparentAndBoundedBelowOnly) {
    const auto ctx = generate_context(UiAssetTable{});
    ASSERT_EQ(ctx.config.app.windows.size(), 1u);
    // Windows are found by exact label, and a miss gives a null pointer; the lookup of "Main" at
    // the end shows that case matters. The pointer refers into ctx, which has to outlive it.
    const WindowSettings* main = ctx.config.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->url, "index.html");
    EXPECT_EQ(main->title, "Tavro");
    EXPECT_EQ(main->width, 1280);
    EXPECT_EQ(main->height, 800);
    EXPECT_EQ(main->min_width, 720);
    EXPECT_EQ(main->min_height, 480);
    // An absent maximum means no upper limit, which is different from a limit of zero. The minimum
    // sizes above are set.
    EXPECT_FALSE(main->max_width.has_value());
    EXPECT_FALSE(main->max_height.has_value());
    EXPECT_FALSE(main->x.has_value());
    EXPECT_FALSE(main->center);
    EXPECT_TRUE(main->create);
    EXPECT_FALSE(main->visible);
    EXPECT_TRUE(main->transparent);
    EXPECT_TRUE(main->decorations);
    EXPECT_FALSE(main->shadow);
    EXPECT_TRUE(main->resizable && main->maximizable && main->minimizable && main->closable);
    EXPECT_TRUE(main->focus && main->focusable);
    EXPECT_TRUE(main->drag_drop_enabled);
    // Joined with "or", so a single one of these switched on fails the check.
    EXPECT_FALSE(main->zoom_hotkeys_enabled || main->incognito || main->use_https_scheme);
    EXPECT_TRUE(main->javascript_enabled);
    EXPECT_EQ(main->title_bar_style, "Overlay");
    EXPECT_FALSE(main->background_color.has_value());
    EXPECT_FALSE(main->user_agent.has_value());
    EXPECT_EQ(ctx.config.window("Main"), nullptr);
}

// The version appears as text in the configuration and as parsed parts in the package info.
// Writing the parts out again must give the same text: 0, 1, 0 and beta.41 become 0.1.0-beta.41,
// with no plus sign because the build metadata is empty.
TEST(ApplicationConfig, IdentityVersionAndPackageAgree) {
    const auto ctx = generate_context(UiAssetTable{});
    EXPECT_EQ(ctx.config.product_name, "Tavro");
    EXPECT_EQ(ctx.config.identifier, "com.tavro.desktop");
    EXPECT_EQ(ctx.config.version, "0.1.0-beta.41");
    EXPECT_FALSE(ctx.config.main_binary_name.has_value());
    EXPECT_EQ(ctx.package_info.name, "Tavro");
    EXPECT_EQ(ctx.package_info.package_name, "tavro-desktop");
    EXPECT_EQ(ctx.package_info.description, "Tavro desktop client");
    EXPECT_FALSE(ctx.package_info.authors.empty());
    const SemVer& v = ctx.package_info.version;
    EXPECT_EQ(v.major, 0u);
    EXPECT_EQ(v.minor, 1u);
    EXPECT_EQ(v.patch, 0u);
    EXPECT_EQ(v.pre_release, "beta.41");
    EXPECT_EQ(v.build_metadata, "");
    EXPECT_EQ(v.to_string(), ctx.config.version);
}

TEST(ApplicationConfig, SecurityBuildAndPluginSettings) {
    const auto ctx = generate_context(UiAssetTable{});
    const auto& sec = ctx.config.app.security;
    EXPECT_EQ(sec.csp, build_policy_text());
    EXPECT_FALSE(sec.dev_csp.has_value());
    EXPECT_FALSE(sec.freeze_prototype);
    EXPECT_TRUE(sec.allow_csp_modification);
    EXPECT_FALSE(sec.asset_protocol.enabled);
    EXPECT_TRUE(sec.asset_protocol.allowed_paths.empty());
    EXPECT_TRUE(sec.capabilities.empty());
    EXPECT_TRUE(sec.headers.empty());
    EXPECT_FALSE(ctx.config.app.global_framework_object);
    EXPECT_FALSE(ctx.config.app.gtk_app_id_from_identifier);

    EXPECT_EQ(ctx.config.build.dev_url.text(), "http://localhost:1420/");
    EXPECT_EQ(ctx.config.build.dev_url.port, 1420);
    EXPECT_EQ(ctx.config.build.frontend_dist, "../dist");
    EXPECT_EQ(
        ctx.config.bundle.icons,
        (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                  "icons/icon.icns", "icons/icon.ico"}));

    // Compares the complete serialised text, so an added plugin or setting fails as surely as a
    // changed scheme.
    EXPECT_EQ(ctx.config.plugins.dump(), R"({"deep-link":{"desktop":{"schemes":["tavro"]}}})");

    EXPECT_FALSE(ctx.app_icon.has_value());
    EXPECT_FALSE(ctx.isolation_pattern.has_value());
    EXPECT_TRUE(ctx.plugin_global_scripts.empty());
    // Even an empty table gives a context with an asset object, so its users can tell "no files"
    // from "no table".
    ASSERT_NE(ctx.assets, nullptr);
}

TEST(ApplicationConfig, DefaultWindowIconIs32By32Rgba) {
    const Icon icon = default_window_icon();
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 × 32 pixels at four bytes each make 4096. This has to stop the test on a mismatch,
    // because the lambda below indexes without a bounds check.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Opaque in the middle, transparent in the corners.
    const auto alpha = [&](int x, int y) {
        // Pixels are stored row by row with alpha as the fourth byte. Pixel (16, 16) is number
        // 528, so its alpha is at 2115; pixel (31, 31) ends at 4095, the last byte.
        return icon.rgba[static_cast<std::size_t>(y * 32 + x) * 4 + 3];
    };
    EXPECT_EQ(alpha(16, 16), 0xff);
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(31, 31), 0);
}

// Numeric parts may not have leading zeros, which also refuses the pre-release 01, and a dash or
// plus must be followed by a non-empty identifier. Accepted texts must survive parsing and
// printing unchanged.
TEST(SemVer, ParsesValidAndRefusesMalformedTexts) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"0.1.0-beta.41", true},  {"1.2.3", true},
        {"1.2.3+build.7", true},  {"10.20.30-rc.1+meta", true},
        {"1.2", false},           {"1.2.3.4", false},
        {"01.2.3", false},        {"1.2.3-", false},
        {"1.2.3-beta..1", false}, {"1.2.3-01", false},
        {"a.b.c", false},         {"", false},
        {"1.2.3+", false},        {"1.2.-3", false},
    };
    for (const auto& c : cases) {
        const auto v = parse_semver(c.text);
        EXPECT_EQ(v.has_value(), c.ok) << c.text;
        if (v) {
            EXPECT_EQ(v->to_string(), c.text);
        }
    }
}

// A missing path becomes "/" and a missing port is reported as 0. An explicit port 0 is refused,
// so 0 always means that none was given; 99999 is refused because ports end at 65535. An empty
// scheme, an empty host and a space in the host fail too.
TEST(Url, ParsesSchemeHostPortAndPath) {
    const auto u = parse_url("http://localhost:1420/");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "http");
    EXPECT_EQ(u->host, "localhost");
    EXPECT_EQ(u->port, 1420);
    EXPECT_EQ(u->path, "/");
    const auto bare = parse_url("tavro://app");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->path, "/");
    EXPECT_EQ(bare->port, 0);
    for (const char* bad : {"localhost:1420", "http://", "http://host:0/", "http://host:99999/",
                            "://x", "http://ho st/"})
        EXPECT_FALSE(parse_url(bad).has_value()) << bad;
}

}  // namespace
}  // namespace tavro::context
