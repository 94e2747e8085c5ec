// The built-in set and the SOFA file of Debian's libmysofa1 against
// libmysofa's own reader and lookup, and binaural cues of rendered speech.

#include <gtest/gtest.h>

#include <mysofa.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"
#include "brenn/reader.hpp"
#include "brenn/seats.hpp"
#include "hdf/log_budget.hpp"
#include "sofa/image.hpp"

namespace {

const char* const kMitFile = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa";
// This path is relative, so the tests must run from the directory that holds data/, the same one
// from which the fixture below finds tests/make_sofa_variants.py.
const char* const kBuiltinFile = "data/hrtf_mit_kemar_48k.sofa";

// A file that cannot be opened gives an empty vector rather than an error, so a caller that
// depends on the content has to check for that itself.
std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The libmysofa file starts with a version 0 superblock (96 bytes, the root
// group's symbol table entry at its end); our reader takes version 2. Its
// first 48 bytes become the equivalent version 2 superblock; the objects
// themselves already use version 2 headers.
std::vector<std::uint8_t> with_version2_superblock(std::vector<std::uint8_t> file) {
    // HDF5 stores integers with the low byte first, so the loop runs from the highest byte down:
    // the bytes 60 01 00 ... (hex) give 0x160 = 352. put is the inverse.
    auto u64 = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | file[at + static_cast<std::size_t>(i)];
        return v;
    };
    auto put = [&](std::size_t at, std::uint64_t v) {
        for (int i = 0; i < 8; ++i)
            file[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    EXPECT_EQ(file[8], 0) << "expected a version 0 superblock";
    // Both addresses must be read before the first write. The new superblock puts the root address
    // at 36 to 43 and the checksum at 44 to 47, which together overwrite the old end-of-file
    // address at 40 to 47.
    const std::uint64_t eof = u64(40);
    const std::uint64_t root = u64(64);  // the root entry: name offset at 56, header address at 64
    file[8] = 2;
    file[9] = 8;                 // size of offsets
    file[10] = 8;                // size of lengths
    file[11] = 0;                // consistency flags
    put(12, 0);                  // base address
    // All bits set is HDF5's undefined address.
    put(20, ~std::uint64_t{0});  // no superblock extension
    put(28, eof);
    put(36, root);
    std::memset(file.data() + 44, 0, 4);  // checksum (not verified by the reader)
    // The length is unchanged and bytes 48 to 95 stay as leftovers. Nothing moves, so every
    // address stored inside the file still points at its object.
    return file;
}

struct MysofaDeleter {
    void operator()(MYSOFA_HRTF* h) const { mysofa_free(h); }
};
using Mysofa = std::unique_ptr<MYSOFA_HRTF, MysofaDeleter>;

// The EXPECT records a failed load but does not stop the test, so callers assert the returned
// handle before they dereference it.
Mysofa mysofa_load_file(const char* path) {
    int err = 0;
    Mysofa h(mysofa_load(path, &err));
    EXPECT_EQ(err, MYSOFA_OK) << path;
    return h;
}

// Directions (azimuth, elevation in degrees) that fall between measurements.
const float kDirections[][2] = {
    {0.0f, 0.0f},     {3.1f, 1.7f},      {-72.0f, -8.0f}, {44.0f, 14.0f},  {79.0f, -3.0f},
    {133.3f, 27.2f},  {-167.0f, -33.0f}, {181.7f, 61.0f}, {270.4f, 4.4f},  {12.2f, 88.0f},
    {-95.5f, -39.0f}, {61.0f, 9.0f},     {-31.0f, 11.0f}, {25.0f, -12.0f}, {300.3f, 47.5f},
};

// Values are compared for exact equality, so ours must come straight from read_sofa_image: a set
// loaded from a 44100 Hz file is already resampled to 48000 Hz and would differ in both length and
// values. An ASSERT in this or the next two helpers leaves only the helper, and the calling test
// goes on.
void expect_same_reading(const brenn::SofaData& ours, const MYSOFA_HRTF& theirs) {
    EXPECT_EQ(ours.dimensions.m, theirs.M);
    EXPECT_EQ(ours.dimensions.r, theirs.R);
    EXPECT_EQ(ours.dimensions.n, theirs.N);
    // Must be fatal, because the loop below indexes both arrays with the size of ours.
    ASSERT_EQ(ours.data_ir.values.size(), theirs.DataIR.elements);
    for (std::size_t i = 0; i < ours.data_ir.values.size(); ++i) {
        ASSERT_EQ(ours.data_ir.values[i], theirs.DataIR.values[i]) << "Data.IR value " << i;
    }
    ASSERT_EQ(ours.data_sampling_rate.values.size(), 1u);
    EXPECT_EQ(ours.data_sampling_rate.values[0], theirs.DataSamplingRate.values[0]);
    EXPECT_EQ(ours.attributes.at("SOFAConventions"),
              mysofa_getAttribute(theirs.attributes, const_cast<char*>("SOFAConventions")));
    EXPECT_EQ(ours.attributes.at("DatabaseName"),
              mysofa_getAttribute(theirs.attributes, const_cast<char*>("DatabaseName")));
}

// Converts theirs to cartesian in place, and expect_same_nearest relies on that: libmysofa's
// lookup takes the stored source positions as x, y, z. Call this helper first. The tolerance of
// 1e-5 absorbs rounding in the conversion.
void expect_same_positions(const brenn::SofaData& ours, MYSOFA_HRTF& theirs) {
    mysofa_tocartesian(&theirs);
    ASSERT_EQ(ours.source_position.values.size(), theirs.SourcePosition.elements);
    for (std::size_t i = 0; i < ours.source_position.values.size(); ++i) {
        ASSERT_NEAR(ours.source_position.values[i], theirs.SourcePosition.values[i], 1e-5f) << i;
    }
}

// Compares two things: the nearest measurement for each direction in kDirections, then the six
// neighbours of every measurement. theirs must already be cartesian. A resampled set is fine here,
// since only positions matter.
void expect_same_nearest(const brenn::HrtfSet& set, MYSOFA_HRTF& theirs) {
    MYSOFA_LOOKUP* lookup = mysofa_lookup_init(&theirs);
    ASSERT_NE(lookup, nullptr);
    for (const auto& d : kDirections) {
        SCOPED_TRACE(testing::Message() << "azimuth " << d[0] << ", elevation " << d[1]);
        const brenn::Point unit = brenn::spherical_point(d[0], d[1], 1.0f);
        // mysofa_lookup takes a mutable pointer and scales a point outside the measured radii in
        // place, so it gets its own copy. Our search receives the untouched point after
        // ranges.hold has dealt with the radius.
        float coordinate[3] = {unit[0], unit[1], unit[2]};
        const int expected = mysofa_lookup(lookup, coordinate);
        const auto found = set.tree.nearest(set.ranges.hold(unit));
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(static_cast<int>(found->index), expected);
    }
    MYSOFA_NEIGHBORHOOD* hood = mysofa_neighborhood_init(&theirs, lookup);
    ASSERT_NE(hood, nullptr);
    // Entries must agree, except where two measurements are equally far from
    // the step point (the two searches break such ties differently) and at
    // the upper pole, where our elevation steps stop at 90 degrees.
    auto position = [&](std::uint32_t i) {
        // Positions lie in one flat array with three floats per measurement, so measurement 2
        // starts at index 6.
        const float* v = set.sofa.source_position.values.data() + 3 * static_cast<std::size_t>(i);
        return brenn::Point{v[0], v[1], v[2]};
    };
    std::size_t ties = 0;
    for (std::uint32_t m = 0; m < set.sofa.dimensions.m; ++m) {
        const int* theirs_m = mysofa_neighborhood(hood, static_cast<int>(m));
        const auto& ours_m = set.neighbourhood[m];
        // The order must follow libmysofa's list of six: azimuth +/-, elevation +/-, radius +/-.
        // The index k below compares the entries one by one, and an absent entry of ours becomes
        // -1, which is libmysofa's mark for none.
        const std::optional<std::uint32_t> ours_list[6] = {
            ours_m.azimuth_plus,    ours_m.azimuth_minus, ours_m.elevation_plus,
            ours_m.elevation_minus, ours_m.radius_plus,   ours_m.radius_minus};
        for (int k = 0; k < 6; ++k) {
            const int ours_k = ours_list[k] ? static_cast<int>(*ours_list[k]) : -1;
            if (ours_k == theirs_m[k]) continue;
            SCOPED_TRACE(testing::Message() << "measurement " << m << " entry " << k << ": ours "
                                            << ours_k << ", libmysofa " << theirs_m[k]);
            // The only absence accepted on our side alone is entry 2, elevation_plus, for a
            // measurement at the pole. It is not counted as a tie.
            if (ours_k < 0) {
                EXPECT_EQ(k, 2);
                EXPECT_GT(brenn::elevation_degrees(position(m)), 89.99f);
                continue;
            }
            // A neighbour that only we found is no tie and fails here, before -1 could be used as
            // an index.
            ASSERT_GE(theirs_m[k], 0);
            const float d_ours =
                brenn::distance(position(m), position(static_cast<std::uint32_t>(ours_k)));
            const float d_theirs =
                brenn::distance(position(m), position(static_cast<std::uint32_t>(theirs_m[k])));
            // Both distances start at the measurement itself. The tolerance is relative:
            // neighbours 0.1 m away may differ by 1e-6 m.
            EXPECT_NEAR(d_ours, d_theirs, 1e-5f * d_theirs);
            ++ties;
        }
    }
    // Integer arithmetic: 710 measurements give 4260 entries, and 4260 / 100 = 42, so at most 41
    // ties pass. Without this limit a search that often picked other neighbours at equal distance
    // would go unnoticed.
    EXPECT_LT(ties, set.sofa.dimensions.m * 6 / 100) << "ties are rare";
    mysofa_neighborhood_free(hood);
    mysofa_lookup_free(lookup);
}

TEST(BuiltinHrtfSet, LoadsAndBuildsARendererForEverySeat) {
    // The capturing logger is shared by the tests of this process, so lines from earlier tests
    // must go before the counts below mean anything.
    tavro::testing::CapturingLogger::installed().clear();
    const auto image = brenn::builtin_hrtf_image();
    // The image in the program must equal the data file byte for byte. AgreesWithLibmysofa depends
    // on this, as it gives libmysofa the file and our reader the image.
    EXPECT_EQ(std::vector<std::uint8_t>(image.begin(), image.end()), read_file(kBuiltinFile));

    auto set = brenn::load_hrtf_set();
    ASSERT_TRUE(set.has_value()) << set.error().text();
    EXPECT_EQ(set->sofa.dimensions.m, 710u);
    EXPECT_EQ(set->sofa.dimensions.r, 2u);
    EXPECT_EQ(set->sofa.dimensions.n, 128u);
    EXPECT_EQ(set->filter_length, 128u);
    EXPECT_EQ(set->sofa.data_ir.values.size(), 710u * 2u * 128u);
    EXPECT_EQ(set->sofa.source_position.attributes.at("Type"), "cartesian");
    EXPECT_EQ(set->neighbourhood.size(), 710u);
    // Equal limits mean that all measurements lie on one sphere of 1.4 m, so directions alone tell
    // them apart.
    EXPECT_FLOAT_EQ(set->ranges.radius_min, 1.4f);
    EXPECT_FLOAT_EQ(set->ranges.radius_max, 1.4f);

    const auto front = set->measured_pair(brenn::frontal_measurement(set->sofa));
    ASSERT_TRUE(front.has_value());
    // The frontal pair has a summed energy of 2 over both ears, an average of 1 per ear. Each
    // sample is widened before it is squared, so the sum is not limited by float precision.
    double energy = 0;
    for (float v : front->left) energy += static_cast<double>(v) * v;
    for (float v : front->right) energy += static_cast<double>(v) * v;
    EXPECT_NEAR(energy, 2.0, 1e-4);

    // The built-in set passes its own checks: loading it warns nothing, and the parser's
    // detail stays within its bound, the rest counted in one line.
    const auto logged = tavro::testing::CapturingLogger::installed().lines();
    std::vector<std::string> warned;
    std::size_t parser_lines = 0;
    std::size_t summaries = 0;
    for (const auto& record : logged) {
        // Levels compare as numbers with the more severe ones lower, so this takes warnings and
        // anything worse.
        if (record.level <= tavro::log::Level::Warn) warned.push_back(record.message);
        if (record.target.starts_with("brenn::hdf")) ++parser_lines;
        if (record.message.ends_with("more parser lines of this file not written")) ++summaries;
    }
    EXPECT_EQ(warned, std::vector<std::string>{});
    // The extra one leaves room for the summary line that follows the bounded detail.
    EXPECT_LE(parser_lines, brenn::hdf::kParseLogLines + 1);
    EXPECT_EQ(summaries, 1u) << "the file's parse has more to say than the bound";
    // The dimension lists, stored as references to the dimension scales, read as names.
    EXPECT_EQ(set->sofa.source_position.attributes.at("DIMENSION_LIST"), "M,C");
    EXPECT_EQ(set->sofa.data_delay.attributes.at("DIMENSION_LIST"), "I,R");
    EXPECT_EQ(set->sofa.data_sampling_rate.attributes.at("DIMENSION_LIST"), "I");
    EXPECT_EQ(set->sofa.data_ir.attributes.at("DIMENSION_LIST"), "M,R,N");
    EXPECT_EQ(set->sofa.receiver_position.attributes.at("DIMENSION_LIST"), "R,C,I");

    for (std::uint64_t seat = 0; seat < 8; ++seat) {
        // The start value 0.0 makes the sums double. With a plain 0 each partial sum would be cut
        // to an integer, and small responses would add up to nothing.
        const auto pair = brenn::seat_responses(*set, seat);
        const double e =
            std::inner_product(pair.left.begin(), pair.left.end(), pair.left.begin(), 0.0) +
            std::inner_product(pair.right.begin(), pair.right.end(), pair.right.begin(), 0.0);
        EXPECT_GT(e, 0.1) << "seat " << seat << " would be silent";
        EXPECT_TRUE(brenn::build_voice_renderer(*set, seat).has_value());
    }
}

TEST(BuiltinHrtfSet, AgreesWithLibmysofa) {
    Mysofa theirs = mysofa_load_file(kBuiltinFile);
    ASSERT_TRUE(theirs);
    const auto ours = brenn::read_sofa_image(brenn::builtin_hrtf_image());
    ASSERT_TRUE(ours.has_value()) << ours.error().text();
    expect_same_reading(*ours, *theirs);
    // Runs after the reading check and before the nearest check, because it changes theirs to
    // cartesian coordinates.
    expect_same_positions(*ours, *theirs);
    auto set = brenn::load_hrtf_set();
    ASSERT_TRUE(set.has_value());
    expect_same_nearest(*set, *theirs);
}

// libmysofa reads the file as installed while our reader gets the patched copy, so equal readings
// also show that the patch left the data intact.
TEST(LibmysofaFile, ReadsAndResamplesAfterTheSuperblockPatch) {
    const auto patched = with_version2_superblock(read_file(kMitFile));
    Mysofa theirs = mysofa_load_file(kMitFile);
    ASSERT_TRUE(theirs);
    const auto ours = brenn::read_sofa_image(patched);
    ASSERT_TRUE(ours.has_value()) << ours.error().text();
    expect_same_reading(*ours, *theirs);
    expect_same_positions(*ours, *theirs);

    EXPECT_EQ(ours->source_position.attributes.at("DIMENSION_LIST"), "M,C");
    EXPECT_EQ(ours->data_delay.attributes.at("DIMENSION_LIST"), "I,R");
    EXPECT_EQ(ours->data_sampling_rate.attributes.at("DIMENSION_LIST"), "I");

    // Cleared after the direct read above, so the count below covers only what load_hrtf_set_from
    // logs.
    tavro::testing::CapturingLogger::installed().clear();
    auto set = brenn::load_hrtf_set_from(patched);
    ASSERT_TRUE(set.has_value()) << set.error().text();
    EXPECT_EQ(tavro::testing::CapturingLogger::installed().count(tavro::log::Level::Warn,
                                                                 "DIMENSION_LIST"),
              0u);
    EXPECT_EQ(set->filter_length, 558u);  // ceil(512 x 48000 / 44100)
    EXPECT_EQ(set->sofa.data_sampling_rate.values[0], 48000.0f);
    // Resampling changes the responses but not the positions, so the lookups can still be compared
    // with the 44100 Hz original.
    expect_same_nearest(*set, *theirs);
}

TEST(BuiltinHrtfSet, SeatResponsesMatchLibmysofaInterpolation) {
    // libmysofa without its loudness normalisation, so both work on the
    // responses as stored.
    const auto image = brenn::builtin_hrtf_image();
    int err = 0;
    int filter_length = 0;
    MYSOFA_EASY* easy =
        mysofa_open_data_no_norm(reinterpret_cast<const char*>(image.data()),
                                 static_cast<long>(image.size()), 48000.0f, &filter_length, &err);
    ASSERT_NE(easy, nullptr) << err;
    auto sofa = brenn::read_sofa_image(image);
    ASSERT_TRUE(sofa.has_value());
    // The set is built from the reader's result by index_hrtf_set instead of load_hrtf_set, to
    // keep the responses as stored. sofa is moved from here and must not be used afterwards.
    auto set = brenn::index_hrtf_set(std::move(*sofa));
    ASSERT_TRUE(set.has_value());
    // Fatal because mysofa_getfilter_float writes filter_length floats per ear into the buffers
    // below, which hold 128.
    ASSERT_EQ(filter_length, 128);

    std::size_t matched = 0;
    for (std::uint64_t seat = 0; seat < 8; ++seat) {
        SCOPED_TRACE(testing::Message() << "seat " << seat);
        const auto d = brenn::kSeats[seat];
        const auto p = brenn::spherical_point(d.azimuth, d.elevation, 1.0f);
        std::vector<float> left(128), right(128);
        float delay_left = 0, delay_right = 0;
        mysofa_getfilter_float(easy, p[0], p[1], p[2], left.data(), right.data(), &delay_left,
                               &delay_right);
        const auto ours = brenn::seat_responses(*set, seat);
        // The largest absolute difference over all samples of both ears; below 1e-6 the seat
        // counts as matched.
        float worst = 0;
        for (std::size_t k = 0; k < 128; ++k) {
            worst = std::max(
                {worst, std::fabs(left[k] - ours.left[k]), std::fabs(right[k] - ours.right[k])});
        }
        if (worst < 1e-6f) {
            ++matched;
            continue;
        }
        // Otherwise a neighbour pair is equally far from the seat: we keep
        // the + entry of a tie, libmysofa the other one.
        const brenn::Point target = set->ranges.hold(p);
        const auto& hood = set->neighbourhood[set->tree.nearest(target)->index];
        // Dereferences its argument unchecked, so the tie test below checks plus and minus before
        // it calls this.
        auto dist = [&](std::optional<std::uint32_t> i) {
            const float* v =
                set->sofa.source_position.values.data() + 3 * static_cast<std::size_t>(*i);
            return brenn::distance(target, {v[0], v[1], v[2]});
        };
        bool tie = false;
        // The radius pair is left out, since the built-in set has a single radius and so no radius
        // neighbours to tie.
        for (const auto& [plus, minus] : {std::pair{hood.azimuth_plus, hood.azimuth_minus},
                                          std::pair{hood.elevation_plus, hood.elevation_minus}}) {
            if (plus && minus && std::fabs(dist(plus) - dist(minus)) < 1e-5f) tie = true;
        }
        EXPECT_TRUE(tie) << "responses differ by " << worst << " without a tie";
    }
    // At most two of the eight seats may be excused by a tie; otherwise ties could hide a real
    // difference in the interpolation.
    EXPECT_GE(matched, 6u);
    mysofa_close(easy);
}

// Small files written by h5py, one per case the loader must handle.
class SofaFiles : public testing::Test {
  protected:
    // Runs once before the first test of the suite, so the Python script writes all variants a
    // single time and the tests only read them. The quotes keep a temporary path with spaces in
    // one piece.
    static void SetUpTestSuite() {
        dir_ = new std::filesystem::path(tavro::testing::make_temp_dir("brenn-sofa"));
        const std::string command =
            "/usr/bin/python3 tests/make_sofa_variants.py '" + dir_->string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*dir_);
        delete dir_;
    }
    // Returns a fresh copy on each call, so a test may alter the bytes without affecting the
    // others.
    static std::vector<std::uint8_t> file(const char* name) {
        return read_file((*dir_ / (std::string(name) + ".sofa")).string());
    }
    static std::filesystem::path* dir_;
};
std::filesystem::path* SofaFiles::dir_ = nullptr;

TEST_F(SofaFiles, LoadFailuresCarryTheirTexts) {
    // The first four cases fail while the file is parsed. two_source_values gets past that and
    // fails only when the spatial index is built, hence its text without "Parse error".
    const std::pair<const char*, const char*> cases[] = {
        {"conventions_lower_case",
         "Parse error: Invalid SOFA format: missing 'Conventions: SOFA' attribute"},
        {"other_convention",
         "Parse error: Invalid attribute SOFAConventions: expected SimpleFreeFieldHRIR"},
        {"no_datatype", "Parse error: Invalid attribute DataType: expected FIR"},
        {"no_n", "Parse error: Missing required dimension: N"},
        {"two_source_values", "Failed to build spatial lookup"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const auto bytes = file(name);
        // A variant that was not written would also fail to load, but for the wrong reason.
        ASSERT_FALSE(bytes.empty());
        const auto set = brenn::load_hrtf_set_from(bytes);
        ASSERT_FALSE(set.has_value());
        EXPECT_EQ(set.error().text(), text);
    }
    // A broken image fails in the HDF5 reader with its context entries.
    auto broken = file("base");
    // Byte 9 holds this size from superblock version 2 on, and 9 is no size that HDF5 allows.
    broken[9] = 9;  // size of offsets
    const auto set = brenn::load_hrtf_set_from(broken);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().kind, brenn::HrtfError::Kind::Sofa);
    // Only part of the text is checked, because the context entries surround the message.
    EXPECT_NE(set.error().text().find("Size of Offsets"), std::string::npos) << set.error().text();
}

TEST_F(SofaFiles, StoredTypesAndDimensions) {
    const auto base = brenn::read_sofa_image(file("base"));
    ASSERT_TRUE(base.has_value()) << base.error().text();
    EXPECT_EQ(base->dimensions.m, 72u);
    EXPECT_EQ(base->dimensions.r, 2u);
    EXPECT_EQ(base->dimensions.n, 32u);
    EXPECT_EQ(base->data_ir.values.size(), 72u * 2u * 32u);
    EXPECT_EQ(base->attributes.at("Comment"), "test case base");
    EXPECT_EQ(base->source_position.attributes.at("Units"), "meter");
    // Row 1 is azimuth 15, elevation -30 at 1.2 m.
    EXPECT_NEAR(base->source_position.values[3 * 1 + 1],
                1.2f * std::cos(30.0f * brenn::kDegToRad) * std::sin(15.0f * brenn::kDegToRad),
                1e-6f);

    // 64-bit floats are narrowed to exactly what a 32-bit float file holds.
    const auto single = brenn::read_sofa_image(file("ir_float32"));
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->data_ir.values, base->data_ir.values);

    // 16-bit integers are not read: Data.IR stays empty, the dimensions come
    // from its dataspace all the same.
    const auto shorts = brenn::read_sofa_image(file("ir_int16"));
    ASSERT_TRUE(shorts.has_value());
    EXPECT_TRUE(shorts->data_ir.values.empty());
    EXPECT_EQ(shorts->dimensions.n, 32u);
}

TEST_F(SofaFiles, FindingsAreLoggedAndLoadingGoesOn) {
    tavro::testing::CapturingLogger::installed().clear();
    const auto three = brenn::load_hrtf_set_from(file("three_receivers"));
    ASSERT_TRUE(three.has_value()) << three.error().text();
    EXPECT_EQ(three->sofa.dimensions.r, 3u);
    std::vector<std::string> warned;
    for (const auto& record : tavro::testing::CapturingLogger::installed().lines()) {
        // Restricted to the reader's own target, so that lines from other modules do not disturb
        // the exact comparison below.
        if (record.target == "brenn::reader" && record.level <= tavro::log::Level::Warn) {
            warned.push_back(record.message);
        }
    }
    EXPECT_EQ(warned,
              std::vector<std::string>{"SOFA validation: Invalid dimension R: got 3, expected 2"});

    const auto resampled = brenn::load_hrtf_set_from(file("rate_44100"));
    ASSERT_TRUE(resampled.has_value()) << resampled.error().text();
    // The length rounds up as in the 512 sample case: 128 samples at 44100 Hz become 139.3, so
    // 140.
    EXPECT_EQ(resampled->filter_length, 140u);
    EXPECT_EQ(resampled->sofa.data_sampling_rate.values[0], 48000.0f);
    EXPECT_EQ(resampled->sofa.data_ir.values.size(), 72u * 2u * 140u);

    // Loaded, but Data.IR could not be read: every seat is silent.
    const auto shorts = brenn::load_hrtf_set_from(file("ir_int16"));
    ASSERT_TRUE(shorts.has_value());
    const auto pair = brenn::seat_responses(*shorts, 2);
    EXPECT_EQ(pair.left, std::vector<float>(32, 0.0f));
}

// Mono 16-bit WAV samples and their rate.
std::pair<std::vector<float>, std::uint32_t> read_wav(const std::string& path) {
    const auto bytes = read_file(path);
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(bytes[at]) |
               (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
               (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
               (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
    };
    std::uint32_t rate = 0;
    std::vector<float> samples;
    // Chunks start after the 12 bytes of "RIFF", size and "WAVE". The condition ensures that a
    // full 8 byte chunk header can be read.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             bytes.begin() + static_cast<std::ptrdiff_t>(at) + 4);
        std::size_t size = u32(at + 4);
        // The rate follows the 8 byte chunk header, the 2 byte format tag and the 2 byte channel
        // count.
        if (id == "fmt ") rate = u32(at + 12);
        if (id == "data") {
            // The header may claim more data than the file holds, so the size is cut to the bytes
            // present. The loop condition keeps this subtraction from wrapping.
            size = std::min(size, bytes.size() - at - 8);
            for (std::size_t i = 0; i + 1 < size; i += 2) {
                // The cast to 16 bits restores the sign: bytes 00 80 give 32768, which becomes
                // -32768 and then -1.0.
                const auto v =
                    static_cast<std::int16_t>(bytes[at + 8 + i] | (bytes[at + 9 + i] << 8));
                samples.push_back(static_cast<float>(v) / 32768.0f);
            }
        }
        // RIFF pads odd chunks to an even length: a 5 byte chunk advances by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return {samples, rate};
}

struct Cues {
    double ild_db;  // left over right
    double itd_ms;  // positive when the left ear leads
};

// The level difference comes from the energy ratio, the time difference from the peak of the
// cross-correlation. Both channels must have the same length and run at 48000 Hz, where 48 samples
// are 1 ms.
Cues binaural_cues(const std::vector<float>& left, const std::vector<float>& right) {
    const double el = std::inner_product(left.begin(), left.end(), left.begin(), 0.0);
    const double er = std::inner_product(right.begin(), right.end(), right.begin(), 0.0);
    // The lag of the right channel behind the left within +-1 ms.
    int best_lag = 0;
    // Starts far below zero because correlations can be negative.
    double best = -1e300;
    for (int lag = -48; lag <= 48; ++lag) {
        double c = 0;
        // Leaving 48 samples free at both ends keeps i + lag inside the right channel for every
        // lag, and gives all lags the same number of terms, so their sums compare fairly.
        for (std::size_t i = 48; i + 48 < left.size(); ++i) {
            c += static_cast<double>(left[i]) *
                 right[static_cast<std::size_t>(static_cast<long>(i) + lag)];
        }
        if (c > best) {
            best = c;
            best_lag = lag;
        }
    }
    // Four times the energy on the left gives 6.02 dB; a lag of 24 samples gives 0.5 ms.
    return {10.0 * std::log10(el / er), best_lag / 48.0};
}

TEST(VoiceRenderer, SpeechOnSideSeatsCarriesInterauralLevelAndTimeDifferences) {
    const tavro::testing::TempDir dir("brenn-speech");
    const auto wav = dir.path() / "speech.wav";
    const std::string command =
        "espeak-ng -w '" + wav.string() +
        "' 'The quick brown fox jumps over the lazy dog near the river bank.'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto [speech, rate] = read_wav(wav.string());
    ASSERT_GT(rate, 0u);
    ASSERT_GT(speech.size(), rate / 2);

    // To 48000 Hz by linear interpolation (the cues do not depend on it).
    std::vector<float> voice;
    const double step = static_cast<double>(rate) / 48000.0;
    // Stops while speech[i + 1] still exists. At 22050 Hz the step is 0.459375, so output sample 3
    // sits at 1.378 and mixes samples 1 and 2 with weights 0.622 and 0.378.
    for (double t = 0; t + 1 < static_cast<double>(speech.size()); t += step) {
        const auto i = static_cast<std::size_t>(t);
        const auto f = static_cast<float>(t - static_cast<double>(i));
        voice.push_back(speech[i] * (1 - f) + speech[i + 1] * f);
    }
    // Cuts the tail to whole blocks of 960 samples (20 ms), so that each subspan below is full.
    voice.resize(voice.size() / 960 * 960);

    const auto set = brenn::load_hrtf_set();
    ASSERT_TRUE(set.has_value()) << set.error().text();
    // Limits in dB and ms. Lags are whole samples of about 0.021 ms, so 0.4 to 1.0 ms accepts lags
    // 20 to 48, the end of the search range. For seat 2, -0.05 to 0.15 accepts -2 to 7, leaning to
    // the left because the seat does.
    struct Case {
        std::uint64_t seat;
        double min_ild, max_ild, min_itd, max_itd;
    };
    // Seat 4 (79 degrees) is on the left, seat 0 (-72) on the right, seat 2
    // (8 degrees) nearly in front.
    const Case cases[] = {
        {4, 6.0, 30.0, 0.4, 1.0},
        {0, -30.0, -6.0, -1.0, -0.4},
        {2, -3.0, 3.0, -0.05, 0.15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "seat " << c.seat);
        // A new renderer for each seat, used for all its blocks in order, so nothing from the
        // previous seat can reach this one's output.
        auto renderer = brenn::build_voice_renderer(*set, c.seat);
        ASSERT_TRUE(renderer.has_value());
        std::vector<float> left(voice.size()), right(voice.size());
        for (std::size_t k = 0; k < voice.size(); k += 960) {
            ASSERT_TRUE(renderer->render(std::span<const float>(voice).subspan(k, 960),
                                         std::span(left).subspan(k, 960),
                                         std::span(right).subspan(k, 960)));
        }
        const Cues cues = binaural_cues(left, right);
        // Puts the measured cues in the test report even when the limits hold. The seat is part of
        // the key because a repeated key would replace the earlier value.
        RecordProperty("ild_db_seat_" + std::to_string(c.seat), std::to_string(cues.ild_db));
        RecordProperty("itd_ms_seat_" + std::to_string(c.seat), std::to_string(cues.itd_ms));
        EXPECT_GE(cues.ild_db, c.min_ild);
        EXPECT_LE(cues.ild_db, c.max_ild);
        EXPECT_GE(cues.itd_ms, c.min_itd);
        EXPECT_LE(cues.itd_ms, c.max_itd);
    }
}

}  // namespace
