#pragma once
// The GL renderer that web views would draw with, and whether it is a software one (on a
// machine without a GPU): composited drawing then costs more than it saves.

#include <optional>
#include <string>
#include <string_view>

namespace tavro::desktop {

// The renderer string (GL_RENDERER) of an OpenGL ES context made through EGL, without a
// window system connection where Mesa allows it; absent when no context can be made.
std::optional<std::string> query_gl_renderer();

// True for renderers that rasterise on the processor (Mesa's llvmpipe, softpipe, swrast,
// and layers over them).
bool is_software_gl_renderer(std::string_view renderer);

}  // namespace tavro::desktop
