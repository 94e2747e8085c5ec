/*
 * Exercises the stages that turn a SOFA object tree into an indexed HRTF set: reading, conversion
 * to cartesian coordinates, validation, resampling to 48 kHz, loudness normalisation and indexing.
 * The stages are tested separately on small sets built in memory, so a failure points at one stage
 * and no data file is needed. Most tests start from one valid set and break a single property of
 * it. Stages report either an error value, whose text is compared, or a logged warning. Warnings
 * land in one installed capturing logger that outlives a single test, so it has to be cleared
 * before messages are compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "base/testing/log_capture.hpp"
#include "brenn/hdf/reader.hpp"
#include "brenn/reader.hpp"
#include "brenn/sofa/sofa.hpp"
#include "sofa/validate.hpp"

namespace {

using brenn::HrtfError;
using brenn::SofaData;
using brenn::SofaError;
using brenn::SofaVariable;

// A small set that passes every check without a warning.
SofaData valid_sofa() {
    SofaData s;
    s.attributes = {
        {"Conventions", "SOFA"}, {"SOFAConventions", "SimpleFreeFieldHRIR"}, {"DataType", "FIR"}};
    // Two measurements, two receivers and four taps: the arrays below must agree with these, with
    // 2 * 3 position values and 2 * 2 * 4 = 16 samples. A test that changes a dimension has to
    // resize the matching array or expect a finding.
    s.dimensions.m = 2;
    s.dimensions.r = 2;
    s.dimensions.n = 4;
    s.listener_view = {{1, 0, 0}, {{"Type", "cartesian"}}};
    s.emitter_position = {{0, 0, 0}, {{"Type", "cartesian"}}};
    // The y values cancel to 0 and x and z are 0, which keeps the symmetry and axis checks quiet.
    s.receiver_position = {{0, 0.0875f, 0, 0, -0.0875f, 0}, {{"Type", "cartesian"}}};
    s.source_position = {{1, 0, 0, 0, 1, 0}, {{"Type", "cartesian"}, {"DIMENSION_LIST", "M,C"}}};
    s.data_ir.values.assign(2 * 2 * 4, 0.0f);
    return s;
}

// Returns what validation has logged, in order. Call clear() on the logger first, or messages of
// earlier cases are included.
std::vector<std::string> warnings() {
    return tavro::testing::CapturingLogger::installed().messages("brenn::sofa::validate");
}

TEST(SofaError, Texts) {
    const std::pair<SofaError, const char*> cases[] = {
        {SofaError::missing_conventions(),
         "Invalid SOFA format: missing 'Conventions: SOFA' attribute"},
        {SofaError::missing_dimension('N'), "Missing required dimension: N"},
        {SofaError::invalid_dimension(3, 2, 'R'), "Invalid dimension R: got 3, expected 2"},
        {SofaError::missing_array("SourcePosition"), "Missing required array: SourcePosition"},
        {SofaError::invalid_array_size(6, 4, "ReceiverPosition"),
         "Invalid array size for ReceiverPosition: expected 6, got 4"},
        {SofaError::invalid_attribute("DataType", "FIR"),
         "Invalid attribute DataType: expected FIR"},
        {SofaError::parse("bad"), "Parse error: bad"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
    // Wrapping a SofaError puts its whole text behind "Parse error: ", so the attribute name and
    // the expected value survive the change of error type.
    EXPECT_EQ(
        HrtfError::from_sofa(SofaError::invalid_attribute("SOFAConventions", "SimpleFreeFieldHRIR"))
            .text(),
        "Parse error: Invalid attribute SOFAConventions: expected SimpleFreeFieldHRIR");
    EXPECT_EQ(HrtfError::spatial_lookup().text(), "Failed to build spatial lookup");
    EXPECT_EQ(HrtfError::resample("x").text(), "Resampling failed: x");
}

TEST(ReadSofa, ConventionsAndDimensionLinksComeFirst) {
    const std::vector<std::uint8_t> no_image;
    const brenn::hdf::ReadContext context(no_image);
    brenn::hdf::DataObject root;
    root.name = "root";
    // Neither entry counts as the convention: one value has a trailing space, the other has no
    // value at all.
    root.attributes = {{"Conventions", "SOFA "}, {"Conventions", std::nullopt}};
    auto result = brenn::read_sofa(root, context);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, SofaError::Kind::MissingConventions);

    // The entry is added behind the two unusable ones of the same name, so the reader has to look
    // past those; the exact value is also what ends up in the result's attributes.
    root.attributes.push_back({"Conventions", "SOFA"});
    // Links with longer names do not count as dimensions; E is the first missing.
    root.links = {{"I", 0}, {"C", 0}, {"R", 0}, {"N", 0}, {"Data.IR", 0}, {"EE", 0}};
    result = brenn::read_sofa(root, context);
    ASSERT_FALSE(result.has_value());
    // M is missing here too, so this text also fixes that E is looked for before M.
    EXPECT_EQ(result.error().text(), "Missing required dimension: E");

    // With every dimension present, unreadable members become empty variables
    // and the dimensions keep their defaults.
    root.links.push_back({"E", 0});
    root.links.push_back({"M", 0});
    // The link points into an image of zero bytes, so the member cannot be read; that must not
    // fail the whole read.
    root.links.push_back({"SourcePosition", 0});
    result = brenn::read_sofa(root, context);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->source_position.values.empty());
    EXPECT_EQ(result->dimensions.m, 1u);
    EXPECT_EQ(result->dimensions.r, 2u);
    EXPECT_EQ(result->dimensions.n, 1u);
    EXPECT_EQ(result->attributes.at("Conventions"), "SOFA");
}

TEST(ConvertToCartesian, SphericalBecomesCartesianInPlace) {
    // Triples are azimuth, elevation and radius. (90, 0, 2) becomes (0, 2, 0) and (180, 90, 1)
    // becomes (0, 0, 1); components that pass through a cosine of 90 degrees are only near zero in
    // floating point, hence EXPECT_NEAR for them.
    SofaVariable v{{0, 0, 1.2f, 90, 0, 2, 180, 90, 1, 7, 8},
                   {{"Type", "spherical"}, {"Units", "degree, degree, metre"}}};
    brenn::convert_to_cartesian(v);
    ASSERT_EQ(v.values.size(), 11u);
    EXPECT_FLOAT_EQ(v.values[0], 1.2f);
    EXPECT_FLOAT_EQ(v.values[1], 0.0f);
    EXPECT_FLOAT_EQ(v.values[2], 0.0f);
    EXPECT_NEAR(v.values[3], 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(v.values[4], 2.0f);
    EXPECT_NEAR(v.values[6], 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(v.values[8], 1.0f);
    EXPECT_EQ(v.values[9], 7.0f);  // the incomplete triple stays
    EXPECT_EQ(v.values[10], 8.0f);
    // The attributes change together with the numbers, so they keep describing what the array
    // holds.
    EXPECT_EQ(v.attributes.at("Type"), "cartesian");
    EXPECT_EQ(v.attributes.at("Units"), "meter");

    // The comparison below expects exactly one reader message, so earlier ones have to go.
    tavro::testing::CapturingLogger::installed().clear();
    SofaVariable odd{{1, 2, 3}, {{"Type", "polar"}}};
    brenn::convert_to_cartesian(odd);
    EXPECT_EQ(odd.values, (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(tavro::testing::CapturingLogger::installed().messages("brenn::sofa::reader"),
              std::vector<std::string>{"Unknown coordinate type: polar, assuming cartesian"});
    SofaVariable plain{{1, 2, 3}, {}};
    brenn::convert_to_cartesian(plain);
    EXPECT_EQ(plain.values, (std::vector<float>{1, 2, 3}));
}

TEST(ValidateSofa, AttributeChecksFailInOrder) {
    struct Case {
        const char* attribute;
        const char* value;
        const char* error;
    };
    const Case cases[] = {
        {"Conventions", "SOFA ", "Invalid attribute Conventions: expected SOFA"},
        {"SOFAConventions", "GeneralFIR",
         "Invalid attribute SOFAConventions: expected SimpleFreeFieldHRIR"},
        {"DataType", "TF", "Invalid attribute DataType: expected FIR"},
    };
    for (const auto& c : cases) {
        SofaData s = valid_sofa();
        s.attributes[c.attribute] = c.value;
        s.dimensions.r = 3;  // would be a finding too; the attribute check comes first
        const auto result = brenn::validate_sofa(s);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text(), c.error);
        // The attribute check called by itself rejects the same set, independently of the wrong
        // receiver count.
        EXPECT_FALSE(brenn::check_sofa_attributes(s).has_value());
    }
    // An absent attribute gives the same text as a wrong one, because the error carries only the
    // name and the expected value.
    SofaData missing = valid_sofa();
    missing.attributes.erase("DataType");
    EXPECT_EQ(brenn::validate_sofa(missing).error().text(),
              "Invalid attribute DataType: expected FIR");
}

TEST(ValidateSofa, StructuralFindingsAndWarnings) {
    tavro::testing::CapturingLogger::installed().clear();
    // Baseline for the table: since the unchanged set gives no finding and no warning, whatever a
    // case reports comes from its own change.
    EXPECT_TRUE(brenn::validate_sofa(valid_sofa()).has_value());
    EXPECT_TRUE(warnings().empty());

    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*change)(SofaData&);
        const char* finding;  // nullptr: passes
        std::vector<std::string> warnings;
    };
    // The asymmetric case uses 0.25 and -0.125, which binary floats hold exactly, so the sum
    // prints as 0.125 without rounding digits. In the off-axis case y is 0.09 and -0.09, which
    // cancels, so only the x and z warnings appear.
    const Case cases[] = {
        {"three receivers",
         [](SofaData& s) { s.dimensions.r = 3; },
         "Invalid dimension R: got 3, expected 2",
         {}},
        {"no measurements",
         [](SofaData& s) { s.dimensions.m = 0; },
         "Invalid dimension M: got 0, expected 1",
         {}},
        {"asymmetric receivers",
         [](SofaData& s) { s.receiver_position.values = {0, 0.25f, 0, 0, -0.125f, 0}; },
         nullptr,
         {"Receiver y positions not symmetric: 0.25 + -0.125 = 0.125"}},
        {"receivers off axis",
         [](SofaData& s) { s.receiver_position.values = {0.05f, 0.09f, 0, -0.03f, -0.09f, 0.02f}; },
         nullptr,
         {"Left receiver x position 0.05 exceeds tolerance",
          "Right receiver x position -0.03 exceeds tolerance",
          "Right receiver z position 0.02 exceeds tolerance"}},
        {"receiver type stops the checks",
         [](SofaData& s) {
             s.receiver_position.attributes["Type"] = "spherical";
             // An empty SourcePosition would be a finding of its own; getting the type error
             // instead shows that validation returned before reaching it.
             s.source_position = {};
         },
         "Invalid attribute ReceiverPosition.Type: expected cartesian",
         {}},
        {"short receivers",
         [](SofaData& s) { s.receiver_position.values.resize(4); },
         "Invalid array size for ReceiverPosition: expected 6, got 4",
         {}},
        {"no receivers, no sources",
         [](SofaData& s) {
             // An empty receiver array only warns and validation goes on to the sources, whereas
             // the partly filled array in the case above is an error.
             s.receiver_position = {};
             s.source_position = {};
         },
         "Missing required array: SourcePosition",
         {"ReceiverPosition array is empty"}},
        {"listener view",
         [](SofaData& s) {
             s.listener_view.values = {0, 1, 0};
             s.emitter_position.values = {0, 0, 0.5f};
         },
         nullptr,
         {"ListenerView values don't match expected [1,0,0]", "EmitterPosition not at origin"}},
        {"listener view without type",
         [](SofaData& s) { s.listener_view.attributes.clear(); },
         nullptr,
         {"Unknown ListenerView coordinate type: None"}},
        {"dimension lists",
         [](SofaData& s) {
             s.source_position.attributes.erase("DIMENSION_LIST");
             // The valid set leaves the delay and the sampling rate empty and draws no warning for
             // them, so both are filled here to bring their dimension lists under the check. The
             // texts show an absent list as None and a present one as Some("R").
             s.data_delay = {{0, 0}, {{"DIMENSION_LIST", "R"}}};
             s.data_sampling_rate = {{48000}, {}};
         },
         nullptr,
         {"SourcePosition DIMENSION_LIST is None, expected 'M,C'",
          "DataDelay DIMENSION_LIST is Some(\"R\"), expected 'I,R' or 'M,R'",
          "DataSamplingRate DIMENSION_LIST is None, expected 'I'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavro::testing::CapturingLogger::installed().clear();
        SofaData s = valid_sofa();
        c.change(s);
        const auto result = brenn::validate_sofa(s);
        if (c.finding) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().text(), c.finding);
        } else {
            EXPECT_TRUE(result.has_value());
        }
        // Compares the full list in order, also for failing cases, so an extra warning or one
        // logged before the finding is noticed.
        EXPECT_EQ(warnings(), c.warnings);
    }
}

// Builds four responses (2 measurements by 2 receivers) of n taps with one unit impulse in each,
// at taps 10, 15, 20 and 25. n must be above 25, or an impulse falls into the next response and
// the last one beyond the array.
SofaData set_with_impulses(float rate, std::uint32_t n) {
    SofaData s = valid_sofa();
    s.dimensions.n = n;
    s.data_sampling_rate.values = {rate};
    s.data_delay.values = {1.0f, 2.0f};
    s.data_ir.values.assign(2 * 2 * n, 0.0f);
    for (std::uint32_t k = 0; k < 4; ++k) s.data_ir.values[k * n + 10 + 5 * k] = 1.0f;
    return s;
}

TEST(ResampleSet, ConvertsToFortyEightKilohertz) {
    SofaData s = set_with_impulses(44100.0f, 128);
    ASSERT_TRUE(brenn::resample_set(s).has_value());
    // 128 * 48000 / 44100 is about 139.3, and the length is rounded up so that the tail is kept.
    EXPECT_EQ(s.dimensions.n, 140u);
    EXPECT_EQ(s.data_ir.values.size(), 4u * 140u);
    EXPECT_EQ(s.data_sampling_rate.values[0], 48000.0f);
    // Delays are counted in samples, so they grow by the same ratio, 48000 / 44100, to stay the
    // same length in time.
    EXPECT_FLOAT_EQ(s.data_delay.values[0], 1.0884354f);
    EXPECT_FLOAT_EQ(s.data_delay.values[1], 2.0f * 1.0884354f);
    // Each impulse lands at its time at the new rate, without added delay,
    // and keeps its energy (scaled by the rate ratio, as a band-limited
    // impulse does).
    for (std::uint32_t k = 0; k < 4; ++k) {
        const float* r = s.data_ir.values.data() + k * 140;
        const auto peak = static_cast<std::size_t>(std::max_element(r, r + 140) - r);
        const double expected = (10.0 + 5.0 * k) * 48000.0 / 44100.0;
        // The expected place is rarely a whole sample: tap 10 maps to 10.88, so the peak can be at
        // 11. Rounding alone costs up to half a sample, and 0.6 leaves a little room beyond it.
        EXPECT_LE(std::fabs(static_cast<double>(peak) - expected), 0.6) << k;
        double energy = 0;
        for (std::size_t i = 0; i < 140; ++i) energy += static_cast<double>(r[i]) * r[i];
        EXPECT_NEAR(energy, 48000.0 / 44100.0, 0.1) << k;
    }
}

TEST(ResampleSet, RateWindowAndConverterErrors) {
    // A rate 0.05 Hz away counts as 48 kHz already; the samples must stay identical, which shows
    // that no filter ran over them.
    SofaData close = set_with_impulses(48000.05f, 128);
    const auto before = close.data_ir.values;
    ASSERT_TRUE(brenn::resample_set(close).has_value());
    EXPECT_EQ(close.data_ir.values, before);
    EXPECT_EQ(close.dimensions.n, 128u);

    SofaData off = set_with_impulses(47999.8f, 128);
    ASSERT_TRUE(brenn::resample_set(off).has_value());
    // A rate 0.2 Hz away is converted. 128 * 48000 / 47999.8 is just above 128, so rounding up
    // gives 129.
    EXPECT_EQ(off.dimensions.n, 129u);
    EXPECT_EQ(off.data_sampling_rate.values[0], 48000.0f);

    // Without a stored rate there is no ratio to convert by: the call succeeds and leaves the
    // length alone.
    SofaData no_rate = set_with_impulses(44100.0f, 128);
    no_rate.data_sampling_rate = {};
    ASSERT_TRUE(brenn::resample_set(no_rate).has_value());
    EXPECT_EQ(no_rate.dimensions.n, 128u);

    // Going from 0.5 Hz to 48 kHz is a ratio of 96000, which the converter refuses. Only the start
    // of the text is compared, as the rest is the converter's own reason.
    SofaData tiny = set_with_impulses(0.5f, 128);
    const auto error = brenn::resample_set(tiny);
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error().kind, HrtfError::Kind::Resample);
    EXPECT_TRUE(
        error.error().text().starts_with("Resampling failed: Failed to create resampler: "));

    SofaData empty = set_with_impulses(44100.0f, 128);
    empty.dimensions.n = 0;
    EXPECT_FALSE(brenn::resample_set(empty).has_value());

    // Responses that Data.IR does not hold stay zero.
    SofaData cut = set_with_impulses(44100.0f, 128);
    // Keeps responses 0 to 2 and drops the fourth. The output still has room for all four, so its
    // last 140 samples are the ones that must be zero.
    cut.data_ir.values.resize(128 * 3);
    ASSERT_TRUE(brenn::resample_set(cut).has_value());
    EXPECT_EQ(cut.data_ir.values.size(), 4u * 140u);
    EXPECT_TRUE(std::all_of(cut.data_ir.values.begin() + 3 * 140, cut.data_ir.values.end(),
                            [](float v) { return v == 0.0f; }));
}

TEST(NormaliseLoudness, FrontalMeasurementCarriesEnergyTwo) {
    SofaData s = valid_sofa();
    s.dimensions.m = 4;
    // Rows: left, front at 2 m, front at 1 m, slightly off the front.
    s.source_position.values = {0, 1, 0, 2, 0, 0, 1, 0, 0, 1, 0.1f, 0};
    s.data_ir.values.assign(4 * 2 * 4, 0.0f);
    for (std::size_t i = 0; i < s.data_ir.values.size(); ++i)
        s.data_ir.values[i] = 0.1f * static_cast<float>(i % 5);
    EXPECT_EQ(brenn::frontal_measurement(s), 1u);  // equal score: the larger radius wins
    brenn::normalise_loudness(s);
    double energy = 0;
    // Measurement 1 owns samples 8 to 15, two receivers of four taps. Their energy starts at 0.55,
    // so reaching 2 over both ears together takes a gain of sqrt(2 / 0.55), about 1.91.
    for (std::size_t i = 8; i < 16; ++i)
        energy += static_cast<double>(s.data_ir.values[i]) * s.data_ir.values[i];
    EXPECT_NEAR(energy, 2.0, 1e-5);

    SofaData silent = valid_sofa();
    // Row 0 is frontal and its samples 0 to 7 are all zero, so there is no energy to derive a gain
    // from and the set must come back unchanged.
    silent.data_ir.values[9] = 0.3f;  // measurement 1 is not frontal (row 0 is)
    const auto before = silent.data_ir.values;
    brenn::normalise_loudness(silent);
    EXPECT_EQ(silent.data_ir.values, before);
}

TEST(IndexHrtfSet, NeedsSourcePositions) {
    SofaData two_values = valid_sofa();
    // Two values do not fill one x, y, z triple, so there is no point to index.
    two_values.source_position.values = {1, 0};
    auto set = brenn::index_hrtf_set(two_values);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().text(), "Failed to build spatial lookup");

    SofaData none = valid_sofa();
    none.source_position = {};
    EXPECT_FALSE(brenn::index_hrtf_set(none).has_value());

    // The positions are still there, but a count of zero measurements is enough to refuse the set.
    SofaData zero_m = valid_sofa();
    zero_m.dimensions.m = 0;
    EXPECT_FALSE(brenn::index_hrtf_set(zero_m).has_value());

    auto ok = brenn::index_hrtf_set(valid_sofa());
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->filter_length, 4u);
    // One neighbourhood entry per measurement, so a measurement's index also finds its neighbours.
    EXPECT_EQ(ok->neighbourhood.size(), 2u);
    EXPECT_EQ(ok->angle_step, 0.5f);
    EXPECT_EQ(ok->radius_step, 0.01f);
}

}  // namespace
