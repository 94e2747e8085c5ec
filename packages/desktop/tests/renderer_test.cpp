// Telling software GL renderers from GPUs by their renderer strings, and the query through
// EGL with Mesa told to draw in software (so a machine with a GPU answers the same).

#include "desktop/renderer.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace desktop = tavro::desktop;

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
    for (const auto& c : cases)
        EXPECT_EQ(desktop::is_software_gl_renderer(c.renderer), c.software) << c.renderer;
}

TEST(GlRenderer, TheQueryNamesMesasSoftwareRenderer) {
    // Before EGL is first loaded: GLVND picks Mesa, and Mesa its software rasteriser.
    ::setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/usr/share/glvnd/egl_vendor.d/50_mesa.json", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    auto renderer = desktop::query_gl_renderer();
    ASSERT_TRUE(renderer.has_value()) << "EGL made no context (Mesa's EGL is installed here)";
    EXPECT_TRUE(desktop::is_software_gl_renderer(*renderer)) << *renderer;
}
