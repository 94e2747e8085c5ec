// Transcription of notes with whisper.cpp on the generated model: notes made by opusenc from
// espeak-ng speech, decoding checked against opusdec.

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "dovra/model.hpp"
#include "dovra/testing/test_model.hpp"
#include "dovra/transcribe.hpp"
#include "vanto/decoder.hpp"
#include "vanto/ogg.hpp"

namespace dovra {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Runs through the shell with its output dropped. A tool that is not installed makes the shell
// exit with 127, so it counts as a failure too.
bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The float samples of a 32-bit float mono WAV file (data chunk only).
std::vector<float> read_float_wav(const fs::path& p) {
    auto bytes = read_bytes(p);
    std::vector<float> out;
    // Starts behind the 12 bytes of "RIFF", the file length and "WAVE". Each round needs a full
    // 8-byte chunk header: four bytes of name, four of length.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        // The length is little-endian. The top byte is widened to unsigned first, because shifting
        // a large one by 24 would overflow int.
        std::uint32_t size = bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16 |
                             static_cast<std::uint32_t>(bytes[at + 7]) << 24;
        if (std::string(bytes.begin() + at, bytes.begin() + at + 4) == "data") {
            // A declared length that runs past the end of the file is cut to the bytes there are;
            // a sample is 4 bytes.
            std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 4;
            out.resize(n);
            std::memcpy(out.data(), bytes.data() + at + 8, n * 4);
            return out;
        }
        // RIFF chunks are padded to an even length: a 5-byte chunk takes 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    return out;
}

// One model and one spoken note serve all the tests, as making them is slow. A null transcriber or
// a false made_note marks a failed setup, which SetUp reports before the test body runs.
class TranscribeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new tavro::testing::TempDir("dovra-transcribe");
        auto m = testing::write_test_model(dir->path() / "model.bin");
        if (!m) return;
        auto t = Transcriber::load(m->path);
        if (!t) return;
        transcriber = new std::shared_ptr<const Transcriber>(*t);
        std::string d = dir->path().string();
        // Each tool reads the file the one before it wrote, and the chain stops at the first
        // failure. decoded.wav is opusdec's reading of the same note, the reference for our
        // decoder.
        made_note = run("espeak-ng -w " + d + "/speech.wav 'hello world, this is a voice note'") &&
                    run("sox " + d + "/speech.wav -r 48000 -c 1 " + d + "/speech48.wav") &&
                    run("opusenc --bitrate 32 " + d + "/speech48.wav " + d + "/note.opus") &&
                    run("opusdec --float --rate 48000 " + d + "/note.opus " + d + "/decoded.wav");
    }
    static void TearDownTestSuite() {
        delete transcriber;
        delete dir;
    }
    void SetUp() override {
        ASSERT_NE(transcriber, nullptr) << "the test model was not written or loaded";
        ASSERT_TRUE(made_note) << "espeak-ng, sox, opusenc or opusdec failed";
    }
    static std::vector<std::uint8_t> note() { return read_bytes(dir->path() / "note.opus"); }

    static tavro::testing::TempDir* dir;
    static std::shared_ptr<const Transcriber>* transcriber;
    static bool made_note;
};
tavro::testing::TempDir* TranscribeTest::dir = nullptr;
std::shared_ptr<const Transcriber>* TranscribeTest::transcriber = nullptr;
bool TranscribeTest::made_note = false;

// The generated model gives the same sentence for any audio, so the cases differ just in the
// language reported: the detected one when none is named, otherwise the one asked for.
TEST_F(TranscribeTest, LanguageModes) {
    struct Case {
        const char* name;
        std::optional<std::string> language;
        std::string expected_language;
    };
    const Case cases[] = {
        {"no language: detected, then transcribed", std::nullopt, testing::kTestLanguage},
        {"auto", "auto", testing::kTestLanguage},
        {"empty", "", testing::kTestLanguage},
        {"given", "en", "en"},
        {"another given", "fr", "fr"},
    };
    auto bytes = note();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = transcribe_note(bytes, c.language, **transcriber);
        ASSERT_TRUE(r) << r.error().text();
        // The model's segment starts with a blank: trimmed.
        EXPECT_EQ(r->text, testing::kTestSentence);
        EXPECT_EQ(r->language, c.expected_language);
    }
}

TEST_F(TranscribeTest, Failures) {
    // A note whose one packet decodes to fewer samples than its pre-skip.
    auto encoder = vanto::OpusEncoder::create(48000, 1, vanto::kApplicationVoip);
    ASSERT_TRUE(encoder);
    // 20 ms of silence, one packet's worth.
    std::vector<float> silence(960, 0.0f);
    std::vector<std::uint8_t> packet(vanto::kMaxPacketBytes);
    auto n = encoder->encode_float(1, silence, packet);
    ASSERT_TRUE(n);
    // Cuts the buffer down to the bytes the encoder wrote.
    packet.resize(*n);
    // The pre-skip of 3840 samples is four times what the single packet decodes to, so the note is
    // well formed and still leaves nothing to transcribe.
    vanto::ogg::OggOpusWriter writer(7, 3840, 48000);
    writer.write_packet(packet);
    std::vector<std::uint8_t> short_note = std::move(writer).finish();

    std::vector<std::uint8_t> garbage(500, 0x42);
    auto good = note();
    // Begins like a real note, but must be refused and not transcribed in part.
    std::vector<std::uint8_t> cut(good.begin(), good.begin() + good.size() / 3);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<std::string> language;
        TranscribeError::Kind kind;
        std::string shown;  // the speech error's shown form, or "" for the others
    };
    // The NUL case gives the string's length explicitly; without it the text would end after "e".
    const Case cases[] = {
        {"not a note", garbage, std::nullopt, TranscribeError::Kind::Codec, ""},
        {"cut note", cut, std::nullopt, TranscribeError::Kind::Codec, ""},
        {"no samples past the pre-skip", short_note, std::nullopt, TranscribeError::Kind::Speech,
         "transcription: Input sample buffer was empty."},
        {"language with NUL", good, std::string("e\0n", 3), TranscribeError::Kind::LanguageRefused,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = transcribe_note(c.bytes, c.language, **transcriber);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        // Speech errors carry their message in the nested error, the other kinds in detail.
        if (c.kind == TranscribeError::Kind::Speech) {
            ASSERT_TRUE(r.error().speech);
            EXPECT_EQ(r.error().speech->text(), c.shown);
        } else {
            EXPECT_FALSE(r.error().detail.empty());
        }
    }
}

TEST_F(TranscribeTest, DecodingMatchesOpusdec) {
    auto ours = decode_note(note());
    ASSERT_TRUE(ours) << ours.error().detail;
    auto theirs = read_float_wav(dir->path() / "decoded.wav");
    // Over half a second of audio, so that an empty or very short reference cannot let the
    // comparison pass.
    ASSERT_GT(theirs.size(), 48000u / 2);
    // opusdec also cuts the end at the last granule position; we keep whole packets.
    ASSERT_GE(ours->size(), theirs.size());
    // The surplus at the end stays below 960 samples, one 20 ms packet.
    ASSERT_LT(ours->size(), theirs.size() + 960);
    double worst = 0;
    for (std::size_t i = 0; i < theirs.size(); ++i) {
        worst = std::max(worst, static_cast<double>(std::fabs((*ours)[i] - theirs[i])));
    }
    // Leaves room for rounding between two decoders; a shift by even one sample, as from a wrong
    // pre-skip, would show as a far larger difference in speech.
    EXPECT_LT(worst, 1e-4);
}

// The runs overlap on one Transcriber and must not mix their results, which holds because each
// works in its own whisper_state.
TEST_F(TranscribeTest, ConcurrentRunsShareTheModel) {
    auto bytes = note();
    std::vector<std::string> texts(3);
    std::vector<std::thread> threads;
    for (auto& t : texts) {
        // The pointer fixes which element this thread writes, since t moves on with the loop.
        threads.emplace_back([&, out = &t] {
            auto r = transcribe_note(bytes, "en", **transcriber);
            *out = r ? r->text : "failed";
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& t : texts) EXPECT_EQ(t, testing::kTestSentence);
}

TEST(ToSixteenKilohertz, LengthsAndSignal) {
    // Whole chunks lose the converter's delay (a few samples) at the end; a partial last
    // chunk is filled with zeros, and the output is cut at a third of the input.
    struct Case {
        std::size_t in;
        std::size_t min_out, max_out;
    };
    // 48959 / 3 is 16319.67, hence 16319. For the lengths that end in a partial chunk the zero
    // filling pushes the delayed samples out, so the length is exact; 960 and 48000 have no
    // filling and may lack up to 4.
    const Case cases[] = {
        {0, 0, 0},
        {960, 316, 320},
        {48000, 15996, 16000},
        {48001, 16000, 16000},
        {48959, 16319, 16319},
        {96003, 32001, 32001},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.in);
        std::vector<float> in(c.in, 0.25f);
        std::size_t n = to_16k(in).size();
        EXPECT_GE(n, c.min_out);
        EXPECT_LE(n, c.max_out);
    }
    // A 440 Hz tone stays a 440 Hz tone at the third of the rate (after the converter's delay).
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / 48000.0));
    }
    auto out = to_16k(tone);
    double best = 1e9;
    // The lag in input samples: the interpolator's few plus the anti-aliasing low-pass's delay.
    for (int lag = 0; lag < 600; ++lag) {
        double worst = 0;
        // Leaves out both ends, where the filter is still settling or the output stops.
        for (std::size_t i = 1000; i < 15000; ++i) {
            // One output sample spans three input samples, so a lag of 3 moves the expected tone
            // by one output sample, and lags between them by fractions.
            double want = 0.5 * std::sin(2 * std::numbers::pi * 440.0 *
                                         (static_cast<double>(i) - lag / 3.0) / 16000.0);
            worst = std::max(worst, std::fabs(out[i] - want));
        }
        best = std::min(best, worst);
    }
    // The worst sample at the best lag may be off by 0.02, which is 4 % of the tone's amplitude of
    // 0.5.
    EXPECT_LT(best, 0.02);
}

}  // namespace
}  // namespace dovra
