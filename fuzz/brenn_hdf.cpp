// Fuzz target of the HDF5 reader: open the image, then every member of the root group.

#include <cstddef>
#include <cstdint>
#include <span>

#include <brenn/hdf/reader.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> image(data, size);
    auto opened = brenn::hdf::open_image(image);
    if (!opened) {
        (void)opened.error().text();
        return 0;
    }
    for (const auto& link : opened->root.links) {
        auto object = brenn::hdf::open_object(opened->context, link.address, link.name);
        if (!object) (void)object.error().text();
    }
    return 0;
}
