#version 450
// fs_main_uv: BT.709 chroma (Cb, Cr), limited range.
layout(set = 0, binding = 0) uniform texture2D source_texture;
layout(set = 1, binding = 0) uniform sampler source_sampler;
layout(location = 0) in vec2 tex_coord;
layout(location = 0) out vec2 chroma;

void main() {
    vec3 c = texture(sampler2D(source_texture, source_sampler), tex_coord).rgb;
    float u = -0.1146 * c.r - 0.3854 * c.g + 0.5 * c.b;
    float v = 0.5 * c.r - 0.4542 * c.g - 0.0458 * c.b;
    chroma = vec2(clamp((u + 0.5) * 0.87843137254 + 16.0 / 255.0, 0.0, 1.0),
                  clamp((v + 0.5) * 0.87843137254 + 16.0 / 255.0, 0.0, 1.0));
}
