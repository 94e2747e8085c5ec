#pragma once
// The reader interface: open an HDF5 file image held in memory, find the root
// group's members and open objects by address.
//
//   auto file = brenn::hdf::open_image(bytes);          // superblock + root group
//   const brenn::hdf::Link* link = file->root.find_link("Data.IR");
//   auto object = brenn::hdf::open_object(file->context, link->address, link->name);
//   object->datatype, object->dataspace, object->data, object->attributes, object->links
//
// The image must outlive the returned context. Failures are HdfError values
// (see error.hpp); message() or context_text() gives their text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "brenn/hdf/context.hpp"
#include "brenn/hdf/error.hpp"
#include "brenn/hdf/object.hpp"
#include "brenn/hdf/types.hpp"

namespace brenn::hdf {

struct OpenedImage {
    DataObject root;      // named "root"
    ReadContext context;  // fresh: end of file = image length, sizes from the superblock
};

// Reads the superblock (signature, version 2) and parses the root group.
HdfResult<OpenedImage> open_image(std::span<const std::uint8_t> image);

// The group's link of that exact name (byte equality), or nullptr.
const Link* find_member(const DataObject& group, std::string_view name);

// Parses the object header at `address` in a fresh context built like the one of
// open_image; the address must be nonzero and below the end of file (else Fatal).
HdfResult<DataObject> open_object(const ReadContext& context, std::uint64_t address,
                                  std::string name);

}  // namespace brenn::hdf
