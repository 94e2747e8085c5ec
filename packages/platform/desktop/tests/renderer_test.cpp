// Telling software GL renderers from GPUs by their renderer strings, and the query on this
// machine (which has no GPU: Mesa draws in software).

#include "platform/desktop/renderer.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace desktop = tavro::platform::desktop;

// The mention of LLVM alone decides nothing: the Radeon string carries "LLVM 15.0.6" and counts as
// a GPU, while the zink string counts as software because the renderer named inside its brackets
// is llvmpipe.
TEST(GlRenderer, SoftwareRenderersAreToldFromGpus) {
    struct Case {
        const char* renderer;
        bool software;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"Mesa DRI swrast", true},
        {"zink (llvmpipe (LLVM 15.0.6, 256 bits))", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)", false},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
        {"virgl (Intel(R) UHD Graphics)", false},
        {"", false},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed string tells which row
    // failed.
    for (const auto& c : cases)
        EXPECT_EQ(desktop::is_software_gl_renderer(c.renderer), c.software) << c.renderer;
}

TEST(GlRenderer, TheQueryNamesMesasSoftwareRendererWithoutAGpu) {
    // With this directory present a GPU's driver could answer, so the software result expected
    // below would no longer be certain.
    if (std::filesystem::exists("/dev/dri")) GTEST_SKIP() << "this machine may have a GPU";
    auto renderer = desktop::query_gl_renderer();
    ASSERT_TRUE(renderer.has_value()) << "EGL made no context (Mesa's EGL is installed here)";
    EXPECT_TRUE(desktop::is_software_gl_renderer(*renderer)) << *renderer;
}
