#include "desktop/renderer.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace tavro::desktop {
namespace {

#ifndef EGL_PLATFORM_SURFACELESS_MESA
#define EGL_PLATFORM_SURFACELESS_MESA 0x31DD
#endif
constexpr unsigned kGlRenderer = 0x1F01;

bool has_extension(const char* list, std::string_view name) {
    if (list == nullptr) return false;
    std::string_view all(list);
    for (std::size_t at = 0; (at = all.find(name, at)) != std::string_view::npos;
         at += name.size()) {
        const bool starts = at == 0 || all[at - 1] == ' ';
        const bool ends = at + name.size() == all.size() || all[at + name.size()] == ' ';
        if (starts && ends) return true;
    }
    return false;
}

std::optional<std::string> renderer_of(EGLDisplay display) {
    if (display == EGL_NO_DISPLAY) return std::nullopt;
    EGLint major = 0, minor = 0;
    if (eglInitialize(display, &major, &minor) != EGL_TRUE) return std::nullopt;
    std::optional<std::string> out;
    const EGLint attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                 EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (eglBindAPI(EGL_OPENGL_ES_API) == EGL_TRUE &&
        eglChooseConfig(display, attributes, &config, 1, &count) == EGL_TRUE && count > 0) {
        const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
        if (context != EGL_NO_CONTEXT) {
            // A context without a surface where the display allows it, else a 1x1 pbuffer.
            EGLSurface surface = EGL_NO_SURFACE;
            if (!has_extension(eglQueryString(display, EGL_EXTENSIONS),
                               "EGL_KHR_surfaceless_context")) {
                const EGLint pbuffer[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
                surface = eglCreatePbufferSurface(display, config, pbuffer);
            }
            if (eglMakeCurrent(display, surface, surface, context) == EGL_TRUE) {
                using GetString = const unsigned char* (*)(unsigned);
                auto get = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
                if (get != nullptr) {
                    if (const unsigned char* text = get(kGlRenderer))
                        out = std::string(reinterpret_cast<const char*>(text));
                }
                eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            }
            if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
            eglDestroyContext(display, context);
        }
    }
    // Not terminated: Mesa would unload its driver with the display, and what the driver keeps
    // until exit would then belong to no module (the sanitizer tree reports it as a leak it
    // cannot attribute). The display is the process's default, which GTK may use anyway.
    return out;
}

}  // namespace

std::optional<std::string> query_gl_renderer() {
    std::optional<std::string> out;
    // The surfaceless platform needs no window system: the renderer is the one Mesa picks
    // for this machine's GPU (or its absence).
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (has_extension(client, "EGL_MESA_platform_surfaceless")) {
        auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (get_platform_display != nullptr)
            out = renderer_of(
                get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr));
    }
    if (!out) out = renderer_of(eglGetDisplay(EGL_DEFAULT_DISPLAY));
    eglReleaseThread();
    return out;
}

bool is_software_gl_renderer(std::string_view renderer) {
    std::string lower(renderer);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    constexpr std::array<std::string_view, 4> kSoftware = {"llvmpipe", "softpipe", "swrast",
                                                           "software rasterizer"};
    return std::any_of(kSoftware.begin(), kSoftware.end(), [&](std::string_view name) {
        return lower.find(name) != std::string::npos;
    });
}

}  // namespace tavro::desktop
