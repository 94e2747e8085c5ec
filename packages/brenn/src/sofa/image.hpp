#pragma once
// Opening a SOFA file image with the HDF5 reader and reading its SOFA part.

#include <cstdint>
#include <expected>
#include <span>

#include "brenn/sofa/sofa.hpp"

namespace brenn {

// Opens the image (superblock, root group) and runs read_sofa on its root.
// HDF5 failures become SofaError::Parse with the reader's context entries.
std::expected<SofaData, SofaError> read_sofa_image(std::span<const std::uint8_t> image);

}  // namespace brenn
