#version 450
// vs_main: one triangle over the whole target; texture coordinate (0, 0) is the source's
// top-left corner. The positions are in the layer's clip space (y up) and turned into
// Vulkan's (y down) here, so the source's top row lands on the target's top row.
layout(location = 0) out vec2 tex_coord;

void main() {
    const vec2 positions[3] = vec2[3](vec2(-3.0, 1.0), vec2(1.0, -3.0), vec2(1.0, 1.0));
    const vec2 coords[3] = vec2[3](vec2(-1.0, 0.0), vec2(1.0, 2.0), vec2(1.0, 0.0));
    vec2 p = positions[gl_VertexIndex];
    gl_Position = vec4(p.x, -p.y, 0.0, 1.0);
    tex_coord = coords[gl_VertexIndex];
}
