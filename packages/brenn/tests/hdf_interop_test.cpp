// Reads files written by libhdf5 (h5py, h5repack) and compares every dataset with
// the little-endian bytes that h5dump extracts from the same file.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "base/testing/tree_path.hpp"
#include "brenn/hdf/reader.hpp"
#include "hdf_test_util.hpp"

namespace fs = std::filesystem;
using namespace brenn::hdf;
using brenn::hdf::test::read_file;

namespace {

// Builds the HDF5 fixture files once for the whole suite and shares them with every test through
// static members. The manifest written beside them says which files to open and what to expect, so
// the tests that loop over it follow the script's output.
class Hdf5Files : public ::testing::Test {
  protected:
    // Keeps the outcome in ok_ and parses the manifest only after a successful run, so a failed
    // script leaves manifest_ null and every test stops in SetUp instead of looking for missing
    // files.
    static void SetUpTestSuite() {
        dir_ = tavro::testing::make_temp_dir("brenn-hdf-fixtures");
        const std::string cmd = std::string("/usr/bin/python3 ") +
                                tavro::testing::tree_path(BRENN_HDF_FIXTURE_SCRIPT) + " " +
                                dir_.string() + " >" + (dir_ / "fixtures.log").string() + " 2>&1";
        ok_ = std::system(cmd.c_str()) == 0;
        if (ok_) {
            std::ifstream in(dir_ / "manifest.json");
            manifest_ = nlohmann::json::parse(in);
        }
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void SetUp() override {
        ASSERT_TRUE(ok_) << "fixture generation failed, see " << dir_ / "fixtures.log";
    }

    static fs::path dir_;
    static bool ok_;
    static nlohmann::json manifest_;
};

fs::path Hdf5Files::dir_;
bool Hdf5Files::ok_ = false;
nlohmann::json Hdf5Files::manifest_;

// Folds two cases into nullopt: the attribute is absent, or it is present without a text value. A
// caller that must tell them apart checks find_attribute first.
std::optional<std::string> attribute_value(const DataObject& object, const std::string& name) {
    const Attribute* a = object.find_attribute(name);
    return a ? a->value : std::nullopt;
}

// Follows the whole path from name to bytes: the root's links give an address, open_object decodes
// what lies there, and the data must equal the dump. The dumps are little-endian, so for a
// big-endian dataset this also proves the byte swap.
TEST_F(Hdf5Files, DatasetsMatchH5dumpByteForByte) {
    std::size_t compared = 0;
    for (const auto& file : manifest_["files"]) {
        SCOPED_TRACE(file["file"].get<std::string>());
        const auto image = read_file(dir_ / file["file"].get<std::string>());
        auto opened = open_image(image);
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        for (const auto& ds : file["datasets"]) {
            const std::string name = ds["name"];
            SCOPED_TRACE(name);
            const Link* link = find_member(opened->root, name);
            ASSERT_NE(link, nullptr);
            auto object = open_object(opened->context, link->address, name);
            ASSERT_TRUE(object.has_value()) << object.error().text();
            EXPECT_EQ(object->name, name);
            const auto expected = read_file(dir_ / ds["dump"].get<std::string>());
            // read_file gives an empty vector for a file it cannot open; without this check a
            // missing dump would match a dataset that came back empty.
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(object->data, expected);
            ASSERT_TRUE(object->dataspace.has_value());
            std::vector<std::uint64_t> shape(ds["shape"].begin(), ds["shape"].end());
            EXPECT_EQ(object->dataspace->dimension_sizes, shape);
            ASSERT_TRUE(object->datatype.has_value());
            const std::string dtype = ds["dtype"];
            // The manifest's dtype holds the byte order first and the kind second: ">f4" expects
            // big_endian() to be true and class 1 (floating point), "<i2" expects false and class
            // 0 (fixed point).
            EXPECT_EQ(object->datatype->big_endian(), dtype[0] == '>');
            EXPECT_EQ(object->datatype->class_id, dtype[1] == 'f' ? 1 : 0);
            ++compared;
        }
    }
    EXPECT_GE(compared, 30u);
}

TEST_F(Hdf5Files, DenseLinksAndAttributesReadInCreationOrder) {
    for (const auto& file : manifest_["files"]) {
        SCOPED_TRACE(file["file"].get<std::string>());
        const auto image = read_file(dir_ / file["file"].get<std::string>());
        auto opened = open_image(image);
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        EXPECT_EQ(opened->root.name, "root");
        if (file.contains("links")) {
            std::vector<std::string> names;
            for (const auto& l : opened->root.links) names.push_back(l.name);
            std::vector<std::string> expected(file["links"].begin(), file["links"].end());
            EXPECT_EQ(names, expected);
        }
        if (file.contains("root_attributes")) {
            // A JSON object iterates sorted by key, so the order in the file is not known here:
            // values are looked up by name, and the count afterwards catches attributes that the
            // manifest does not list.
            for (const auto& [name, value] : file["root_attributes"].items()) {
                EXPECT_EQ(attribute_value(opened->root, name), std::optional<std::string>(value))
                    << name;
            }
            EXPECT_EQ(opened->root.attributes.size(), file["root_attributes"].size());
        }
        if (!file.contains("attributes")) continue;
        for (const auto& [object_name, attributes] : file["attributes"].items()) {
            const Link* link = find_member(opened->root, object_name);
            ASSERT_NE(link, nullptr) << object_name;
            auto object = open_object(opened->context, link->address, object_name);
            ASSERT_TRUE(object.has_value()) << object.error().text();
            for (const auto& [name, value] : attributes.items()) {
                // Existence is checked apart from the value, because attribute_value gives nullopt
                // for a missing attribute too and would satisfy an expected null.
                ASSERT_NE(object->find_attribute(name), nullptr) << object_name << "." << name;
                const auto expected = value.is_null()
                                          ? std::nullopt
                                          : std::optional<std::string>(value.get<std::string>());
                EXPECT_EQ(attribute_value(*object, name), expected) << object_name << "." << name;
            }
        }
    }
}

TEST_F(Hdf5Files, UnsupportedVariantsFailWithTheirLabel) {
    for (const auto& refused : manifest_["refused"]) {
        SCOPED_TRACE(refused["file"].get<std::string>());
        const auto image = read_file(dir_ / refused["file"].get<std::string>());
        auto opened = open_image(image);
        // An entry without "object" must already fail in open_image. With "object" the file and
        // its root must open, and the failure must stay confined to that member and be Fatal.
        if (!refused.contains("object")) {
            ASSERT_FALSE(opened.has_value());
            EXPECT_TRUE(opened.error().has_label(refused["label"].get<std::string>()))
                << opened.error().text();
            continue;
        }
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        const Link* link = find_member(opened->root, refused["object"].get<std::string>());
        ASSERT_NE(link, nullptr);
        auto object = open_object(opened->context, link->address, link->name);
        ASSERT_FALSE(object.has_value());
        EXPECT_EQ(object.error().kind, ErrorKind::Fatal);
        EXPECT_TRUE(object.error().has_label(refused["label"].get<std::string>()))
            << object.error().text();
    }
}

// Opens the image and every member of its root group; returns the number of
// objects that opened. Errors must carry a message; nothing may crash.
std::size_t open_everything(const std::vector<std::uint8_t>& image) {
    auto opened = open_image(image);
    if (!opened) {
        EXPECT_FALSE(opened.error().text().empty());
        return 0;
    }
    // The root counts as one object: an image with three readable members gives 4, and 0 is left
    // to mean that the image did not open.
    std::size_t count = 1;
    for (const auto& link : opened->root.links) {
        auto object = open_object(opened->context, link.address, link.name);
        if (object) {
            ++count;
        } else {
            EXPECT_FALSE(object.error().text().empty());
        }
    }
    return count;
}

// Writes the image length into bytes 28 to 35 of the superblock, lowest byte first, where the
// end-of-file address lies when offsets are 8 bytes wide. The image must hold at least 36 bytes.
void set_end_of_file(std::vector<std::uint8_t>& image) {
    const std::uint64_t n = image.size();
    for (int i = 0; i < 8; ++i) image[28 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

std::vector<std::size_t> find_all(const std::vector<std::uint8_t>& image,
                                  std::string_view signature) {
    std::vector<std::size_t> out;
    // Adding to i rather than subtracting from the image size keeps the unsigned arithmetic right
    // for an image shorter than the signature. Matching is by bytes alone, so a hit inside dataset
    // bytes counts too.
    for (std::size_t i = 0; i + signature.size() <= image.size(); ++i) {
        if (std::equal(signature.begin(), signature.end(),
                       image.begin() + static_cast<std::ptrdiff_t>(i))) {
            out.push_back(i);
        }
    }
    return out;
}

TEST_F(Hdf5Files, TruncatedImagesFailCleanly) {
    const auto image = read_file(dir_ / "dense.h5");
    // Relies on the first manifest entry describing dense.h5. The intact file must open
    // completely, or the smaller counts expected below would prove nothing.
    ASSERT_EQ(open_everything(image), 1 + manifest_["files"][0]["links"].size());
    {
        auto cut = image;
        cut.resize(image.size() - 1);
        auto opened = open_image(cut);
        ASSERT_FALSE(opened);  // end-of-file address no longer matches
    }
    // With the end-of-file address patched to the cut length the reader goes as far
    // as the bytes allow.
    const std::size_t all = 1 + manifest_["files"][0]["links"].size();
    // 48 is the bare superblock. The odd step of 61 moves the cut through every alignment to 8
    // bytes, so fields are cut in the middle as well as between. Only cuts below half the file
    // have to lose an object; later ones just have to end without a crash.
    for (std::size_t n = 48; n < image.size(); n += 61) {
        std::vector<std::uint8_t> cut(image.begin(),
                                      image.begin() + static_cast<std::ptrdiff_t>(n));
        set_end_of_file(cut);
        const std::size_t count = open_everything(cut);
        if (n < image.size() / 2) {
            EXPECT_LT(count, all) << n;
        }
    }
}

TEST_F(Hdf5Files, FlippedBytesNeverCrash) {
    // Every byte of the metadata the reader walks: superblock, root header, heaps, and
    // the header and chunk index of the chunked dataset; each flipped image is opened.
    const auto image = read_file(dir_ / "dense.h5");
    auto opened = open_image(image);
    ASSERT_TRUE(opened);
    const Link* ir = find_member(opened->root, "Data.IR");
    ASSERT_NE(ir, nullptr);
    // Inverts one byte at a time in [from, to), clamped to the image. The dataset is opened at the
    // address taken from the intact file, so a flip that harms the root's link still gets the
    // dataset header parsed. Success is accepted; a failure must carry text.
    auto flip_range = [&](std::size_t from, std::size_t to, bool open_ir) {
        for (std::size_t i = from; i < std::min(to, image.size()); ++i) {
            auto flipped = image;
            flipped[i] ^= 0xFF;
            auto r = open_image(flipped);
            if (!r) {
                EXPECT_FALSE(r.error().text().empty());
                continue;
            }
            if (!open_ir) continue;
            auto object = open_object(r->context, ir->address, "Data.IR");
            if (!object) {
                EXPECT_FALSE(object.error().text().empty());
            }
        }
    };
    flip_range(0, 1200, false);
    for (std::string_view signature : {"FRHP", "FHDB"}) {
        for (std::size_t at : find_all(image, signature)) flip_range(at, at + 200, false);
    }
    flip_range(ir->address, ir->address + 400, true);
    for (std::size_t at : find_all(image, "TREE")) flip_range(at, at + 120, true);

    // A file with continuation blocks: every fourth byte, every object opened.
    const auto continued = read_file(dir_ / "continued.h5");
    for (std::size_t i = 0; i < continued.size(); i += 4) {
        auto flipped = continued;
        flipped[i] ^= 0xFF;
        open_everything(flipped);
    }
}

TEST_F(Hdf5Files, BrokenSignaturesGiveTheirErrors) {
    const auto image = read_file(dir_ / "dense.h5");
    auto opened = open_image(image);
    ASSERT_TRUE(opened);
    const Link* ir = find_member(opened->root, "Data.IR");
    ASSERT_NE(ir, nullptr);
    {
        auto broken = image;
        broken[48] = 'X';  // root object header
        auto r = open_image(broken);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().has_label("data_object signature"));
    }
    {
        auto broken = image;
        // Byte 4 of an object header is its version, after the four signature bytes. Opening the
        // root does not read this header, so the image still opens and only open_object fails.
        broken[ir->address + 4] = 1;
        auto r = open_image(broken);
        ASSERT_TRUE(r);
        auto object = open_object(r->context, ir->address, "Data.IR");
        ASSERT_FALSE(object);
        EXPECT_EQ(object.error().context_text(), "OHDR version: expected 2: data_object version");
    }
    // Every fractal heap and every B-tree node: a broken signature fails the object
    // that uses it as recoverable, never as a crash or a silent success.
    for (std::string_view signature : {"FRHP", "FHDB", "TREE"}) {
        for (std::size_t at : find_all(image, signature)) {
            SCOPED_TRACE(std::string(signature) + " at " + std::to_string(at));
            auto broken = image;
            // 0x20 switches the case of the second letter, so "FRHP" becomes "FrHP" and no longer
            // matches, while all other bytes stay as they were.
            broken[at + 1] ^= 0x20;
            EXPECT_LT(open_everything(broken), open_everything(image));
        }
    }
    // Checksums are not verified: a damaged object header checksum still reads.
    {
        auto damaged = image;
        const std::uint8_t flags = damaged[48 + 5];
        // Walks to the checksum by hand. The prefix is 6 bytes plus 16 when flag bit 5 is set, and
        // the low two flag bits give the width of the size field. With flags 0x21 the field starts
        // at 48 + 6 + 16 = 70, is 2 bytes wide, and the messages start at 72.
        std::size_t at = 48 + 6 + ((flags & 0x20) ? 16 : 0);
        const std::size_t width = std::size_t{1} << (flags & 3);
        std::size_t chunk_size = 0;
        for (std::size_t i = 0; i < width; ++i)
            chunk_size |= std::size_t{damaged[at + i]} << (8 * i);
        damaged[at + width + chunk_size] ^= 0xFF;
        EXPECT_TRUE(open_image(damaged));
    }
}

}  // namespace
