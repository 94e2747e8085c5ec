// A markup document as JSON text: read, converted and drawn on a small canvas, then cropped.
// Any numbers a page can send (huge or negative widths, points far off) must stay bounded.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <base/json.hpp>
#include <markup/render.hpp>
#include <markup/step.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed =
        tavro::json::parse_bounded(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    auto input = markup::read_markup_input(
        parsed->is_object() || parsed->is_array() ? *parsed : tavro::Json::object());
    if (!input) return 0;
    std::vector<markup::Shape> shapes;
    for (auto& s : input->shapes) shapes.push_back(markup::Shape::from_input(std::move(s)));
    if (shapes.size() > 64) shapes.resize(64);
    markup::Canvas canvas{37, 23, std::vector<std::uint8_t>(37 * 23 * 4, 0)};
    markup::draw_shapes(canvas, shapes);
    if (auto crop = markup::crop_from_input(input->crop)) (void)markup::crop_canvas(canvas, *crop);
    return 0;
}
