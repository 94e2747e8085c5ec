/*
 * Checks an Ogg Opus writer and reader against a page walker and checksum written here, and
 * against opusenc, opusdec, opusinfo and oggz-validate. Notes are built in memory by note_of,
 * taken apart by walk and packets_of, and given to read_ogg_opus or, as files, to the tools.
 * Damage tests change bytes of a good note and mostly sign the page again, so that the check meant
 * by the test is reached and not just the checksum. The command line tools, sox and python3 must
 * be installed, since the tests assert on their exit status.
 */
#include "vanto/ogg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testing/temp_dir.hpp"
#include "vanto/testing/raw_opus.hpp"

namespace vanto::ogg {
namespace {

using Bytes = std::vector<std::uint8_t>;
using tavro::testing::TempDir;

// ---- test tools: an independent page walker and checksum, files and processes ----

// The Ogg checksum, bit by bit; with `page`, bytes 22..25 (the checksum field) count as 0.
std::uint32_t bitwise_crc(const std::uint8_t* data, std::size_t n, bool page = false) {
    // The register starts at 0, takes the top bit first and is not inverted at the end, unlike the
    // CRC-32 of zip files. For the bytes 0, 0, 0, 1 the last byte sets bit 24, seven shifts bring
    // it to bit 31, and the eighth leaves just the polynomial, 0x04C11DB7.
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t byte = page && i >= 22 && i < 26 ? 0 : data[i];
        crc ^= static_cast<std::uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// Joins n bytes, lowest first, into one number; n may be at most 8. The bytes 0x38, 0x01 give 0x38
// + 0x100 = 312.
std::uint64_t le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

// One page as walk found it. offset and size take in the fixed header, the lacing table and the
// body, so offset + size is where the next page starts. Packet data is not copied: packets_of goes
// back to the file for it, so both need the same bytes.
struct Page {
    std::size_t offset = 0;
    std::size_t size = 0;
    std::uint8_t flags = 0;
    // For Opus, the number of 48 kHz samples up to the end of the last packet completed on this
    // page; all bits set when no packet ends here.
    std::uint64_t granule = 0;
    std::uint32_t serial = 0;
    std::uint32_t sequence = 0;
    // A packet is a run of 255s closed by one value below 255: 300 bytes are 255, 45, and 510
    // bytes are 255, 255, 0.
    Bytes lacing;
    bool crc_ok = false;
};

// Whole pages only; stops at the first thing that is not one.
std::vector<Page> walk(const Bytes& file) {
    std::vector<Page> pages;
    std::size_t at = 0;
    // The fixed part of a page header is 27 bytes; its last byte, at 26, gives the number of
    // lacing values that follow.
    while (at + 27 <= file.size() && std::memcmp(&file[at], "OggS", 4) == 0) {
        Page p;
        p.offset = at;
        const std::size_t n = file[at + 26];
        // The table must lie inside the file before it is copied, and the body, whose length is
        // the sum of the table, is checked the same way below. A page cut off at either place is
        // not reported.
        if (at + 27 + n > file.size()) break;
        p.lacing.assign(file.begin() + static_cast<std::ptrdiff_t>(at + 27),
                        file.begin() + static_cast<std::ptrdiff_t>(at + 27 + n));
        std::size_t body = 0;
        for (auto v : p.lacing) body += v;
        p.size = 27 + n + body;
        if (at + p.size > file.size()) break;
        p.flags = file[at + 5];
        p.granule = le(&file[at + 6], 8);
        p.serial = static_cast<std::uint32_t>(le(&file[at + 14], 4));
        p.sequence = static_cast<std::uint32_t>(le(&file[at + 18], 4));
        // A wrong checksum is only recorded; the walk still goes on with the next page.
        p.crc_ok = bitwise_crc(&file[at], p.size, true) == le(&file[at + 22], 4);
        pages.push_back(p);
        at += p.size;
    }
    return pages;
}

// The packets of a stream, lacing joined across pages.
std::vector<Bytes> packets_of(const Bytes& file) {
    std::vector<Bytes> packets;
    // Lives outside the page loop, which is what joins a packet that runs over pages. Continuation
    // flags, serials and checksums are not looked at, and a packet still open at the end of the
    // file is dropped.
    Bytes pending;
    for (const auto& page : walk(file)) {
        std::size_t body = page.offset + 27 + page.lacing.size();
        for (auto v : page.lacing) {
            pending.insert(pending.end(), file.begin() + static_cast<std::ptrdiff_t>(body),
                           file.begin() + static_cast<std::ptrdiff_t>(body + v));
            body += v;
            // Any value below 255 ends the packet, so a lone 0 gives an empty one. exchange hands
            // the bytes over and leaves pending empty for the next packet.
            if (v < 255) packets.push_back(std::exchange(pending, {}));
        }
    }
    return packets;
}

// Stores a fresh checksum into the page at `offset`.
void resign(Bytes& file, std::size_t offset, std::size_t size) {
    // The old checksum need not be cleared first, as the field counts as 0 here. size must cover
    // the page as it is after the edit, with inserted bytes counted.
    const std::uint32_t crc = bitwise_crc(&file[offset], size, true);
    for (int i = 0; i < 4; ++i)
        file[offset + 22 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
}

// Quotes a path for the shell, so that spaces do not split it; the path must not hold a single
// quote itself.
std::string q(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

// A file that cannot be opened gives an empty vector, not an error.
Bytes read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& file, const Bytes& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// status is what pclose returns, a wait status and not the bare exit code: 0 still means that the
// command succeeded, which is the one value the tests compare it with. It stays -1 when popen
// fails.
struct Run {
    int status = -1;
    std::string output;
};

// A shell command with its standard output and error.
Run run(const std::string& command) {
    Run r;
    // popen passes on standard output alone. Standard error is joined to it so that the tools'
    // complaints reach the failure messages and the searches for WARNING.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    char buf[512];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
    // pclose waits for the command to end. Reading to the end of the output first keeps a command
    // with much to say from blocking on a full pipe.
    r.status = ::pclose(pipe);
    return r;
}

// A voiced tone with a syllable-rate envelope, encoded by libopus directly.
std::vector<Bytes> tone_packets(std::size_t frames) {
    // Whole frames only, so the result holds exactly `frames` packets, or none when the encoder
    // fails.
    std::vector<float> pcm(frames * 960);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        // The envelope swings between 0 and 1 three times a second, so the 220 Hz tone moves
        // between silence and a peak of 0.3 and packet sizes vary.
        const double envelope = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 3.0 * t);
        pcm[i] = static_cast<float>(0.3 * envelope * std::sin(2.0 * std::numbers::pi * 220.0 * t));
    }
    auto packets = vanto::testing::raw_opus_encode(pcm);
    return packets ? *packets : std::vector<Bytes>{};
}

// Packs the packets into a complete note. 44100 is just the original sample rate noted in
// OpusHead; granule positions still count at 48 kHz. finish is called on an rvalue, so the writer
// is used up by it.
Bytes note_of(const std::vector<Bytes>& packets, std::uint16_t pre_skip = 312,
              std::uint32_t serial = 0xC0FFEE) {
    OggOpusWriter writer(serial, pre_skip, 44100);
    for (const auto& p : packets) writer.write_packet(p);
    return std::move(writer).finish();
}

// The reader gives this one text for bad checksums, cut pages, wrong magic and broken continuation
// alike. It does not tell which check refused, so a damage case must be built with care to hit the
// one it is named after.
const std::string kInvalid = "ogg: Invalid packet";

// ---- checksum ----

TEST(OggCrc, MatchesTheBitwiseDefinitionAndPagesMadeByOpusenc) {
    EXPECT_EQ(crc32(Bytes{0, 0, 0, 1}), 0x04C11DB7u);  // the table's entry 1
    Bytes data(1000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 3));
    // Length 0 must give 0, and 27 and 999 are multiples of neither 4 nor 8, so a checksum that
    // takes several bytes per step has its remainder tested too.
    for (std::size_t n : {0u, 1u, 27u, 999u, 1000u})
        EXPECT_EQ(crc32(std::span(data).first(n)), bitwise_crc(data.data(), n)) << n;

    // Pages from another program show that crc32 agrees with more than the bitwise version above.
    TempDir dir;
    const auto wav = dir.path() / "tone.wav";
    const auto file = dir.path() / "tone.opus";
    ASSERT_EQ(run("sox -n -r 48000 -c 1 -b 16 " + q(wav) + " synth 0.5 sine 330 vol 0.5").status,
              0);
    ASSERT_EQ(run("opusenc --quiet " + q(wav) + " " + q(file)).status, 0);
    const auto bytes = read_file(file);
    const auto pages = walk(bytes);
    // OpusHead, OpusTags and at least one page of audio.
    ASSERT_GE(pages.size(), 3u);
    for (const auto& page : pages) {
        Bytes copy(bytes.begin() + static_cast<std::ptrdiff_t>(page.offset),
                   bytes.begin() + static_cast<std::ptrdiff_t>(page.offset + page.size));
        const auto stored = static_cast<std::uint32_t>(le(&copy[22], 4));
        // crc32 knows nothing of pages, so the field has to be zeroed by hand, and only after the
        // stored value was read from it.
        std::fill_n(copy.begin() + 22, 4, std::uint8_t{0});
        EXPECT_EQ(crc32(copy), stored) << "page " << page.sequence;
    }
}

// ---- writer ----

TEST(OggOpusWriter, LaysOutPagesAsTheFormatSays) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;                       // audio packet lengths
        std::vector<std::vector<std::uint8_t>> audio_lacing;  // per audio page
    };
    const auto repeat = [](std::size_t count, std::vector<std::uint8_t> one) {
        std::vector<std::uint8_t> all;
        for (std::size_t i = 0; i < count; ++i) all.insert(all.end(), one.begin(), one.end());
        return all;
    };
    // A 500-byte packet laces as 255, 245. A 4000-byte packet takes fifteen 255s and 175, which is
    // 16 values: fifteen packets use 240 of the 255 that a page's count byte allows, and a
    // sixteenth would need 256. The page therefore closes early, long before its fiftieth packet.
    const Case cases[] = {
        {"one packet", {100}, {{100}}},
        {"lacing of 254, 255, 300, 0 and 510 bytes",
         {254, 255, 300, 0, 510},
         {{254, 255, 0, 255, 45, 0, 255, 255, 0}}},
        {"fifty packets fill a page, the 51st starts the next",
         std::vector<std::size_t>(51, 500),
         {repeat(50, {255, 245}), {255, 245}}},
        {"255 lacing values at most: fifteen 4000-byte packets, then a new page",
         std::vector<std::size_t>(17, 4000),
         {repeat(15,
                 {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 175}),
          repeat(2, {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                     175})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> packets;
        // Each packet is filled with its own number, so packets that were swapped or merged show
        // up in the last comparison.
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
            packets.emplace_back(c.sizes[i], static_cast<std::uint8_t>(i + 1));
        const auto file = note_of(packets, 312, 0xC0FFEE);
        const auto pages = walk(file);
        ASSERT_EQ(pages.size(), 2 + c.audio_lacing.size());
        std::size_t end = 0;
        std::uint64_t written = 0;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            const auto& page = pages[i];
            EXPECT_TRUE(page.crc_ok) << i;
            EXPECT_EQ(page.serial, 0xC0FFEEu);
            EXPECT_EQ(page.sequence, i);
            // 0x02 marks the first page of the stream and 0x04 the last. 0x01, for a page that
            // goes on with a packet, must not appear, since each packet here fits into its page.
            EXPECT_EQ(page.flags, i == 0 ? 0x02 : i + 1 == pages.size() ? 0x04 : 0x00) << i;
            if (i >= 2) {
                EXPECT_EQ(page.lacing, c.audio_lacing[i - 2]) << i;
                // Only a value below 255 completes a packet. written is not reset per page because
                // granule positions count from the start of the stream: the page with fifty
                // packets carries 48000, the one with the 51st 48960.
                for (auto v : page.lacing) written += v < 255 ? 1 : 0;
                EXPECT_EQ(page.granule, 960 * written) << i;
            } else {
                EXPECT_EQ(page.granule, 0u);
            }
            end = page.offset + page.size;
        }
        // walk stops without a word at anything that is no page, so this is what shows that
        // nothing follows the last one.
        EXPECT_EQ(end, file.size());
        const auto read = packets_of(file);
        ASSERT_EQ(read.size(), 2 + packets.size());
        EXPECT_EQ(std::vector<Bytes>(read.begin() + 2, read.end()), packets);
    }
}

TEST(OggOpusWriter, WritesTheHeaderPacketsByteForByte) {
    const auto packets = packets_of(note_of({}, 0x0138, 44100));
    ASSERT_EQ(packets.size(), 2u);
    // Version 1, one channel, the pre-skip 0x0138 and the rate 44100 = 0xAC44 with the lowest byte
    // first, then two bytes of output gain and mapping family 0: 19 bytes.
    const Bytes head = {'O',  'p',  'u',  's',  'H', 'e', 'a', 'd', 1, 1,
                        0x38, 0x01, 0x44, 0xAC, 0,   0,   0,   0,   0};
    EXPECT_EQ(packets[0], head);
    // Eight bytes of magic, a vendor length of 11 in four bytes, the 11 letters and a comment
    // count of 0 make 27. The length is passed because the text holds zero bytes, where a plain C
    // string would end.
    const std::string tags("OpusTags\x0b\0\0\0vanto 0.1.0\0\0\0\0", 27);
    EXPECT_EQ(packets[1], Bytes(tags.begin(), tags.end()));
}

// A note without audio: both header pages, the second marking the end of the stream. An
// empty end-of-stream page (no completed packet, a granule position other than -1) is what
// oggz-validate refuses.
TEST(OggOpusWriter, NoteWithoutAudioIsTwoPagesThatTheOggToolsAccept) {
    const auto file = note_of({}, 312);
    const auto pages = walk(file);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[1].flags, 0x04);
    EXPECT_EQ(pages[1].granule, 0u);
    EXPECT_TRUE(pages[1].crc_ok);
    EXPECT_EQ(pages[1].offset + pages[1].size, file.size());

    TempDir dir;
    const auto path = dir.path() / "empty.opus";
    write_file(path, file);
    const auto validate = run("oggz-validate " + q(path));
    EXPECT_EQ(validate.status, 0) << validate.output;
    // opusinfo's one remark (and its exit status 1) is that the stream is empty.
    const auto info = run("opusinfo " + q(path));
    EXPECT_NE(info.output.find("WARNING: stream 1 is empty"), std::string::npos) << info.output;
    // The first and the last match are the same place only if the word occurs once, so a second
    // warning cannot hide behind the expected one.
    EXPECT_EQ(info.output.find("WARNING"), info.output.rfind("WARNING")) << info.output;

    auto note = read_ogg_opus(file);
    ASSERT_TRUE(note.has_value()) << note.error().detail;
    EXPECT_TRUE(note->packets.empty());
    // The granule position 0 lies before the pre-skip of 312; the difference must stop at 0 and
    // not wrap round.
    EXPECT_EQ(note->total_samples, 0u);
    EXPECT_EQ(note->pre_skip, 312);
}

// Packets longer than one page can lace continue over pages (our encoder never makes them).
TEST(OggOpusWriter, PacketLongerThanAPageContinuesOverPages) {
    // 70000 = 274 * 255 + 130, so the packet needs 275 lacing values, 20 more than one page can
    // hold.
    Bytes huge(70000, 0x55);
    huge[0] = 0x08;  // a one-frame 20 ms packet
    const std::vector<Bytes> packets = {tone_packets(1).at(0), huge, tone_packets(1).at(0)};
    const auto file = note_of(packets);
    const auto pages = walk(file);
    ASSERT_EQ(pages.size(), 6u);  // heads, first packet, huge over two, last packet
    EXPECT_EQ(pages[3].flags, 0x00);
    // All bits set, since no packet ends on this page: its 255 values are all 255 and belong to
    // the long packet.
    EXPECT_EQ(pages[3].granule, ~std::uint64_t{0});
    EXPECT_EQ(pages[4].flags, 0x01);
    // Two packets are complete by now, the first one and the long one that ends here.
    EXPECT_EQ(pages[4].granule, 2u * 960);
    EXPECT_EQ(pages[5].flags, 0x04);

    auto note = read_ogg_opus(file);
    ASSERT_TRUE(note.has_value()) << note.error().detail;
    EXPECT_EQ(note->packets, packets);

    TempDir dir;
    write_file(dir.path() / "long.opus", file);
    const auto validate = run("oggz-validate " + q(dir.path() / "long.opus"));
    EXPECT_EQ(validate.status, 0) << validate.output;
}

// ---- our notes through independent readers ----

TEST(OggOpusNote, PassesOpusinfoAndOggzValidateAndOpusdecDecodesTheWrittenLength) {
    TempDir dir;
    // The smallest note, the counts around the fifty packets that fill a page, and 260 packets,
    // which take six audio pages.
    for (std::size_t frames : {1u, 49u, 50u, 51u, 260u}) {
        SCOPED_TRACE(frames);
        const auto packets = tone_packets(frames);
        ASSERT_EQ(packets.size(), frames);
        const auto path = dir.path() / ("note" + std::to_string(frames) + ".opus");
        write_file(path, note_of(packets, 312, 0x5EED0000u + static_cast<std::uint32_t>(frames)));

        const auto validate = run("oggz-validate " + q(path));
        EXPECT_EQ(validate.status, 0) << validate.output;
        const auto info = run("opusinfo " + q(path));
        EXPECT_EQ(info.status, 0) << info.output;
        EXPECT_EQ(info.output.find("WARNING"), std::string::npos) << info.output;
        EXPECT_NE(info.output.find("Encoded with vanto 0.1.0"), std::string::npos) << info.output;
        EXPECT_NE(info.output.find("Pre-skip: 312"), std::string::npos) << info.output;
        EXPECT_NE(info.output.find("Original sample rate: 44100 Hz"), std::string::npos);

        // Playable: the packets' samples less the pre-skip, for opusinfo, opusdec and us.
        const auto ms = (frames * 960 - 312) / 48;
        // One frame leaves 960 - 312 = 648 samples, 13.5 ms, which the integer division cuts to
        // 0m:00.013s. With 260 frames, 249288 samples give 5193 ms, or 0m:05.193s.
        const auto length =
            fmt::format("Playback length: {}m:{:02}.{:03}s", ms / 60000, ms / 1000 % 60, ms % 1000);
        EXPECT_NE(info.output.find(length), std::string::npos) << length << "\n" << info.output;
        const auto raw = dir.path() / "decoded.raw";
        const auto dec = run("opusdec --quiet --float --rate 48000 " + q(path) + " " + q(raw));
        ASSERT_EQ(dec.status, 0) << dec.output;
        // Raw floats without a header, four bytes a sample, so the file size gives the number of
        // samples.
        EXPECT_EQ(std::filesystem::file_size(raw), (frames * 960 - 312) * sizeof(float));

        auto note = read_ogg_opus(read_file(path));
        ASSERT_TRUE(note.has_value()) << note.error().detail;
        EXPECT_EQ(note->packets, packets);
        ASSERT_EQ(note->packet_starts.size(), frames);
        // Packet starts count from the first decoded sample, pre-skip included, while
        // total_samples leaves the pre-skip out.
        for (std::size_t i = 0; i < frames; ++i) EXPECT_EQ(note->packet_starts[i], i * 960);
        EXPECT_EQ(note->total_samples, frames * 960 - 312);
        EXPECT_EQ(note->pre_skip, 312);
    }
}

// ---- files made by opusenc ----

TEST(OggOpusReader, ReadsFilesMadeByOpusencIntoTheirPackets) {
    TempDir dir;
    const auto wav = dir.path() / "speech.wav";
    // Python's wave module makes the input: a gliding voiced tone, 2.3 s at 48 kHz.
    const std::string script =
        "import math, struct, wave\n"
        "w = wave.open('" +
        wav.string() +
        "', 'wb')\n"
        "w.setnchannels(1); w.setsampwidth(2); w.setframerate(48000)\n"
        "n = 110400\n"
        "w.writeframes(b''.join(struct.pack('<h', int(9000 * math.sin(2 * math.pi * (180 + "
        "40 * i / n) * i / 48000) * (0.6 + 0.4 * math.sin(2 * math.pi * 4 * i / 48000)))) for "
        "i in range(n)))\n"
        "w.close()\n";
    const auto py = dir.path() / "make.py";
    {
        // The inner block closes the stream, so the whole script is on disk before python3 reads
        // it.
        std::ofstream out(py);
        out << script;
    }
    ASSERT_EQ(run("/usr/bin/python3 " + q(py)).status, 0);

    struct Case {
        const char* name;
        std::string options;
        // At 48 kHz, 10 ms are 480 samples, 20 ms 960 and 60 ms 2880.
        std::uint64_t frame;  // samples per packet
    };
    const Case cases[] = {
        {"20 ms frames", "--bitrate 32", 960},
        {"60 ms frames", "--bitrate 24 --framesize 60", 2880},
        {"10 ms frames, pages of one packet", "--framesize 10 --max-delay 0", 480},
        // A comment of 70000 bytes: OpusTags continues over two pages.
        {"long comments", "--comment X=" + std::string(70000, 'x'), 960},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir.path() / "theirs.opus";
        const auto raw = dir.path() / "theirs.raw";
        ASSERT_EQ(run("opusenc --quiet " + c.options + " " + q(wav) + " " + q(file)).status, 0);
        ASSERT_EQ(run("opusdec --quiet --float --rate 48000 " + q(file) + " " + q(raw)).status, 0);
        const auto bytes = read_file(file);
        // The expected packets come from the walker here, not from the reader under test. The
        // first two are OpusHead and OpusTags, which a note leaves out of its packets.
        const auto theirs = packets_of(bytes);
        ASSERT_GT(theirs.size(), 3u);

        auto note = read_ogg_opus(bytes);
        ASSERT_TRUE(note.has_value()) << note.error().detail;
        EXPECT_EQ(note->packets, std::vector<Bytes>(theirs.begin() + 2, theirs.end()));
        // Bytes 10 and 11 of OpusHead hold the pre-skip, lowest byte first.
        EXPECT_EQ(note->pre_skip, le(&theirs[0][10], 2));
        for (std::size_t i = 0; i < note->packet_starts.size(); ++i)
            ASSERT_EQ(note->packet_starts[i], i * c.frame) << i;
        // opusdec trims by the last granule position just as the playable length does.
        EXPECT_EQ(note->total_samples * sizeof(float), std::filesystem::file_size(raw));
        // Exactly the samples the script wrote, 2.3 * 48000: what the encoder added at the start
        // and in the last packet must be trimmed away.
        EXPECT_EQ(note->total_samples, 110400u);
    }
}

// ---- damaged and foreign files ----

class OggOpusDamage : public ::testing::Test {
  protected:
    // Builds a fresh note of 120 packets for each test. pages_[0] and pages_[1] are the header
    // pages, pages_[2] to pages_[4] the audio. The offsets in pages_ belong to file_; in a changed
    // copy they hold only up to the first inserted or removed byte.
    void SetUp() override {
        packets_ = tone_packets(120);
        ASSERT_EQ(packets_.size(), 120u);
        file_ = note_of(packets_);
        pages_ = walk(file_);
        ASSERT_EQ(pages_.size(), 5u);  // heads, 50, 50, 20
    }
    // Turns both outcomes into one string, "read" for success, so that a test can name the
    // expected one in a single comparison.
    static std::string detail_of(const Bytes& bytes) {
        auto note = read_ogg_opus(bytes);
        return note ? "read" : note.error().detail;
    }
    std::vector<Bytes> packets_;
    Bytes file_;
    std::vector<Page> pages_;
};

TEST_F(OggOpusDamage, AnyFlippedByteOfAPageFailsItsChecksum) {
    for (const auto& page : pages_) {
        // In turn the flags, granule position, serial, sequence number, checksum, first lacing
        // value, the middle and the last byte. A changed lacing value also moves the end of the
        // page, but the reader answers with the same text. Pattern and version, bytes 0 to 4, have
        // their cases in the next test.
        for (std::size_t at : {std::size_t{5}, std::size_t{6}, std::size_t{14}, std::size_t{18},
                               std::size_t{22}, std::size_t{27}, page.size / 2, page.size - 1}) {
            Bytes bad = file_;
            bad[page.offset + at] ^= 0x10;
            EXPECT_EQ(detail_of(bad), kInvalid) << "page " << page.sequence << " byte " << at;
        }
    }
    auto error = read_ogg_opus(Bytes(file_.begin(), file_.end() - 1));
    ASSERT_FALSE(error.has_value());
    // text() puts the kind of error before the detail that the other checks compare.
    EXPECT_EQ(error.error().text(), "audio codec error: ogg: Invalid packet");
}

TEST_F(OggOpusDamage, ShortPagesAndTablesFail) {
    const auto& last = pages_.back();
    struct Case {
        const char* name;
        Bytes bytes;
    };
    std::vector<Case> cases;
    // The cuts fall inside the fixed header, just before its count byte, just after it with the
    // table missing, inside the table, and then in what follows. The last page has 20 packets, so
    // its table is at least 20 bytes long and byte 30 lies in it.
    for (std::size_t cut : {std::size_t{10}, std::size_t{26}, std::size_t{27}, std::size_t{30},
                            last.size / 2, last.size - 1})
        cases.push_back(
            {"cut inside the last page",
             Bytes(file_.begin(), file_.begin() + static_cast<std::ptrdiff_t>(last.offset + cut))});
    // OpusHead alone is no note: the page with OpusTags must follow.
    cases.push_back(
        {"cut after the head page",
         Bytes(file_.begin(), file_.begin() + static_cast<std::ptrdiff_t>(pages_[1].offset))});
    // A segment table longer than what is left of the file.
    Bytes oversized(file_.begin(), file_.begin() + static_cast<std::ptrdiff_t>(last.offset + 40));
    // Only 13 bytes follow the fixed header, while the count now promises 255. Signing those 40
    // bytes makes the checksum fit what is there.
    oversized[last.offset + 26] = 255;
    resign(oversized, last.offset, 40);
    cases.push_back({"segment table past the end", oversized});
    // A table whose lacing values promise more data than the file holds.
    Bytes overlong = file_;
    // A larger first value makes the table ask for more body than the page has, and no page
    // follows that could supply it.
    overlong[last.offset + 27] = 255;
    resign(overlong, last.offset, last.size);
    overlong.resize(last.offset + last.size);
    cases.push_back({"lacing past the end", overlong});
    Bytes pattern = file_;
    pattern[pages_[2].offset + 3] = 'T';
    cases.push_back({"capture pattern", pattern});
    Bytes version = file_;
    // Byte 4 is the version of the page format, for which 0 is the value in use. The page is
    // signed again, or the checksum would refuse it first.
    version[pages_[2].offset + 4] = 1;
    resign(version, pages_[2].offset, pages_[2].size);
    cases.push_back({"stream structure version", version});
    for (const auto& c : cases) EXPECT_EQ(detail_of(c.bytes), kInvalid) << c.name;
}

TEST_F(OggOpusDamage, HeaderPacketsAndContinuationAreChecked) {
    // Sets one byte of a page and signs the page again, so that the checks after the checksum get
    // to see the change.
    const auto edit = [&](std::size_t page, std::size_t at, std::uint8_t value) {
        Bytes b = file_;
        b[pages_[page].offset + at] = value;
        resign(b, pages_[page].offset, pages_[page].size);
        return b;
    };
    // 27 bytes of header and one lacing value come first, so 28 + n is byte n of the header
    // packet: 9 is the channel count, 8 the version, and 4 lies in the magic.
    EXPECT_EQ(detail_of(edit(0, 28 + 9, 2)), "a voice note is mono");
    EXPECT_EQ(detail_of(edit(0, 28 + 8, 2)), kInvalid);    // version 2
    EXPECT_EQ(detail_of(edit(0, 28 + 4, 'X')), kInvalid);  // magic
    EXPECT_EQ(detail_of(edit(1, 28 + 4, 'X')), kInvalid);  // OpusTags magic

    // The last page's packets promised as continued while no packet is pending: accepted,
    // a new packet starts. A page after a packet that continues must carry the flag.
    EXPECT_EQ(detail_of(edit(4, 5, 0x05)), "read");
    Bytes open = file_;
    const auto& p3 = pages_[3];
    // The last lacing value of the third audio-side page, pages_[3]; it is below 255, as each page
    // of this note ends with a complete packet.
    const std::size_t last_lace = p3.offset + 27 + p3.lacing.size() - 1;
    // Make the third page's last packet 255 bytes longer: it then continues onto page 4.
    open[last_lace] = 255;
    // The body must grow by as much as the lacing value did: from 90 to 255, say, takes 165 bytes.
    // The next page moves back by that much but keeps its bytes and its checksum, so the flag it
    // lacks is the one thing wrong.
    open.insert(open.begin() + static_cast<std::ptrdiff_t>(p3.offset + p3.size),
                255 - p3.lacing.back(), 0);
    resign(open, p3.offset, p3.size + 255 - p3.lacing.back());
    EXPECT_EQ(detail_of(open), kInvalid);

    // The file ends while a packet continues.
    Bytes ending(file_.begin(), file_.begin() + static_cast<std::ptrdiff_t>(p3.offset + p3.size));
    ending[last_lace] = 255;
    ending.resize(ending.size() + 255 - p3.lacing.back(), 0);
    // With the end flag set and the page signed, the packet that never ends is the only fault
    // left.
    ending[p3.offset + 5] = 0x04;
    resign(ending, p3.offset, p3.size + 255 - p3.lacing.back());
    EXPECT_EQ(detail_of(ending), kInvalid);

    // Garbage after the end-of-stream page is ignored.
    Bytes tail = file_;
    tail.insert(tail.end(), {'g', 'a', 'r', 'b', 'a', 'g', 'e'});
    auto note = read_ogg_opus(tail);
    ASSERT_TRUE(note.has_value()) << note.error().detail;
    EXPECT_EQ(note->packets, packets_);
}

TEST(OggOpusReader, ANoteHoldsAtMostThreeHundredSecondsOfPackets) {
    // One-byte packets: a 20 ms frame each (CELT, full band) with nothing coded.
    for (const std::size_t count : {vanto::ogg::kMaxNotePackets, vanto::ogg::kMaxNotePackets + 1}) {
        SCOPED_TRACE(count);
        // 15000 packets of 20 ms are 300 seconds; the second round has one packet more and must be
        // refused as a whole.
        const std::vector<Bytes> packets(count, Bytes{0xF8});
        auto note = read_ogg_opus(note_of(packets));
        if (count > vanto::ogg::kMaxNotePackets) {
            ASSERT_FALSE(note.has_value());
            EXPECT_EQ(note.error().detail, "a voice note holds at most 15000 packets");
            continue;
        }
        ASSERT_TRUE(note.has_value()) << note.error().detail;
        EXPECT_EQ(note->packets, packets);
        // The sum of the packet lengths, here one byte each.
        EXPECT_EQ(note->packets.byte_size(), count);
        EXPECT_EQ(note->packet_starts.back(), 960 * (count - 1));
        EXPECT_EQ(note->total_samples, 960 * count - 312);
    }
}

TEST(OggOpusReader, AudioPacketsLibopusCannotCountFail) {
    struct Case {
        const char* name;
        Bytes packet;
        const char* detail;
    };
    // A first byte whose two low bits are both set announces a second byte with the frame count,
    // which 0x03 alone does not have. 0x0B stands for 20 ms frames with such a count, and 7 of
    // them make 140 ms, over the 120 ms that a packet may last.
    const Case cases[] = {
        {"empty packet", {}, "opus packet: Bad arguments passed to Opus function"},
        {"code 3 without its frame count", {0x03}, "opus packet: Invalid packet"},
        {"more than 120 ms", {0x0B, 0x07}, "opus packet: Invalid packet"},
    };
    for (const auto& c : cases) {
        // A good packet goes first, so the failure must come from checking the later ones too.
        auto note = read_ogg_opus(note_of({tone_packets(1).at(0), c.packet}));
        ASSERT_FALSE(note.has_value()) << c.name;
        EXPECT_EQ(note.error().detail, c.detail) << c.name;
    }
    // The playable length follows the last granule position when it is the shorter.
    auto file = note_of(tone_packets(3), 100);
    const auto pages = walk(file);
    const auto& last = pages.back();
    // The granule position is eight bytes from offset 6, lowest first. Three packets hold 2880
    // samples, 2780 after the pre-skip of 100, but a position of 200 allows just 200 - 100 = 100.
    for (int i = 0; i < 8; ++i) file[last.offset + 6 + static_cast<std::size_t>(i)] = 0;
    file[last.offset + 6] = 200;  // 100 samples after the pre-skip
    resign(file, last.offset, last.size);
    auto note = read_ogg_opus(file);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->total_samples, 100u);
    // 50 - 100 must come out as 0, not as a huge unsigned number.
    file[last.offset + 6] = 50;  // before the pre-skip: nothing playable
    resign(file, last.offset, last.size);
    note = read_ogg_opus(file);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->total_samples, 0u);
}

}  // namespace
}  // namespace vanto::ogg
