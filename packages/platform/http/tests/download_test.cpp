// The verified download against the fake host: only a body of the expected length and
// digest reaches the destination, and the partial file goes after a failure.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "platform/http/download.hpp"
#include "platform/http/testing/fake.hpp"

namespace tavro::platform::http {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so tests that care whether it exists ask
// fs::exists separately.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces earlier content. The temporary stream closes at the end of the statement, so the bytes
// can be read back at once.
void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Longer than one chunk of the client, ending in bytes that differ from the rest.
std::string make_body() {
    std::string body(100'003, 'b');
    // Overwrites the last three characters, leaving the length at 100,003, so that a wrong tail
    // can't pass for more of the filler.
    body.replace(100'000, 3, "end");
    return body;
}

class VerifiedDownloadTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

    // Fills in the size and digest of the fixture's body whatever the path, so a test provokes a
    // failure just by serving something else there.
    VerifiedDownload request(std::string path) const {
        VerifiedDownload d;
        d.url = "https://files.test" + path;
        d.partial = dir.path() / "file.part";
        d.destination = dir.path() / "file";
        d.size = body.size();
        d.sha256_hex = sha256_hex(body);
        return d;
    }

    const std::string body = make_body();
    testing::FakeHost host{"files.test"};
    tavro::testing::TempDir dir{"http-download"};
};

TEST_F(VerifiedDownloadTest, BodyThatPassedIsRenamedAndReportedChunkByChunk) {
    // Pieces of 40,000, 1 and 60,002 bytes. Progress reports running totals, hence 40,000, 40,001
    // and 100,003 in the expected list below.
    host.serve("/f", testing::FakeReply::with(200, {body.substr(0, 40'000), body.substr(40'000, 1),
                                                    body.substr(40'001)}));
    // Longer than the new body on purpose: if the download wrote over it without cutting it first,
    // old bytes would remain after the end.
    write_file(dir.path() / "file.part",
               "an older, longer partial file" + std::string(200'000, 'o'));
    auto d = request("/f");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    d.progress = [&](std::uint64_t done, std::uint64_t total) {
        progress.emplace_back(done, total);
    };
    auto done = download_verified(d);
    ASSERT_TRUE(done) << static_cast<int>(done.error().kind) << " " << done.error().detail;
    EXPECT_EQ(read_file(d.destination), body);
    EXPECT_FALSE(fs::exists(d.partial));
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
        {40'000, body.size()}, {40'001, body.size()}, {body.size(), body.size()}};
    EXPECT_EQ(progress, expected);
}

TEST_F(VerifiedDownloadTest, FailuresLeaveTheDestinationAsItWas) {
    using Kind = DownloadErrorKind;
    // One byte too many: the fake announces the sum of the chunks, 100,004, against an expected
    // 100,003.
    auto longer = testing::FakeReply::with(200, {body, "x"});
    auto shorter = testing::FakeReply::with(200, {body.substr(1)});
    auto other = body;
    // The length stays right and one byte changes, so only the digest can tell this body from the
    // expected one.
    other[7] = 'c';
    auto broken = testing::FakeReply::with(200, {body.substr(0, 500)});
    // Announces the full length although only 500 bytes follow, so the head looks right and the
    // failure comes from the broken transfer.
    broken.content_length = body.size();
    broken.fail_in_body = Error{ErrorKind::Body, "connection reset", true};
    host.serve("/longer", longer);
    host.serve("/shorter", shorter);
    host.serve("/other", testing::FakeReply::with(200, {other}));
    host.serve("/gone", testing::FakeReply::with(410, {"gone"}));
    host.serve("/broken", broken);
    host.serve("/down", testing::FakeReply::failing(Error{ErrorKind::Connect, "unreachable"}));
    struct Case {
        const char* path;
        Kind kind;
        std::string digest;    // of what arrived, for TooShort and Digest
        // True only for "/broken": "/down" fails before any byte arrives, and the remaining cases
        // are not transfer errors.
        bool kept_when_asked;  // the partial file stays with keep_partial_after_transfer_error
    };
    const Case cases[] = {
        {"/longer", Kind::TooLong, "", false},
        {"/shorter", Kind::TooShort, sha256_hex(body.substr(1)), false},
        {"/other", Kind::Digest, sha256_hex(other), false},
        {"/gone", Kind::Status, "", false},
        {"/broken", Kind::Transfer, "", true},
        {"/down", Kind::Transfer, "", false},
    };
    for (bool keep : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.path) + (keep ? ", partial kept" : ""));
            // Written anew for each of the twelve rounds, so damage done by one case can't hide in
            // the next.
            write_file(dir.path() / "file", "the file in place");
            auto d = request(c.path);
            d.keep_partial_after_transfer_error = keep;
            auto done = download_verified(d);
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().kind, c.kind);
            EXPECT_EQ(done.error().digest, c.digest);
            if (c.kind == Kind::Status) {
                EXPECT_EQ(done.error().status, 410);
            }
            if (c.kind == Kind::Transfer) {
                EXPECT_FALSE(done.error().http.text().empty());
            }
            EXPECT_EQ(read_file(d.destination), "the file in place");
            EXPECT_EQ(fs::exists(d.partial), keep && c.kept_when_asked);
            if (keep && c.kept_when_asked) {
                EXPECT_EQ(read_file(d.partial), body.substr(0, 500));
            }
            // A kept partial file must not reach the next round. Removing a path that does not
            // exist is no error.
            fs::remove(d.partial);
        }
    }
}

TEST_F(VerifiedDownloadTest, PartialFileOfAnotherDownloadIsLeftAlone) {
    host.serve("/f", testing::FakeReply::with(200, {body}));
    auto d = request("/f");
    write_file(d.partial, "another download's bytes");
    // flock ties the lock to the open file description, so a second open of the same file
    // conflicts even within one process. That lets the test play the other download; read access
    // is enough for an exclusive lock.
    const int held = ::open(d.partial.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // The descriptor is closed before the result is checked, so a failed assertion does not leave
    // the lock held.
    auto busy = download_verified(d);
    ::close(held);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind, DownloadErrorKind::Busy);
    EXPECT_EQ(read_file(d.partial), "another download's bytes");
    EXPECT_FALSE(fs::exists(d.destination));
    // A count of zero shows that the lock is tried before any request goes out.
    EXPECT_EQ(host.count("/f"), 0u);

    // A link in the partial file's place is not followed.
    fs::remove(d.partial);
    const fs::path aside = dir.path() / "aside";
    write_file(aside, "not to be touched");
    // Creating a link fails if the path is taken, hence the removal of the old partial file above.
    // The target's unchanged text then proves that nothing was written through the link.
    fs::create_symlink(aside, d.partial);
    auto linked = download_verified(d);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().kind, DownloadErrorKind::Create);
    EXPECT_FALSE(linked.error().detail.empty());
    EXPECT_EQ(read_file(aside), "not to be touched");
    EXPECT_EQ(host.count("/f"), 0u);
}

}  // namespace
}  // namespace tavro::platform::http
