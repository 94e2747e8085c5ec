#version 450
// fs_main_y: BT.709 luma, limited range.
layout(set = 0, binding = 0) uniform texture2D source_texture;
layout(set = 1, binding = 0) uniform sampler source_sampler;
layout(location = 0) in vec2 tex_coord;
layout(location = 0) out float luma;

void main() {
    vec3 c = texture(sampler2D(source_texture, source_sampler), tex_coord).rgb;
    float y = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
    luma = clamp(y * 0.85882352941 + 16.0 / 255.0, 0.0, 1.0);
}
