#pragma once
// Test support of the HTTP layer.
//
// FakeHost: requests to a registered host name reach a scripted server in the test process
// through the real get() and get_streaming() (scheme rule, caps and sink order included):
//
//   testing::FakeHost host("notes.test");
//   host.serve("/a.opus", testing::FakeReply{200, {bytes}});
//   ... http::get("https://notes.test/a.opus") ...
//   host.count("/a.opus");  // requests received for that path
//
// HttpsPeer: the loopback HTTP(S) server of tests/peers/https_peer.py with its test CA,
// serving the files of a folder (see the script for the paths it answers).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"

namespace tavro::platform::http::testing {

struct FakeReply {
    int status = 200;
    std::vector<std::string> chunks;  // the body, handed over in these pieces
    // The announced length; none: the sum of the chunks.
    std::optional<std::uint64_t> content_length;
    // The request fails with this error before any head.
    std::optional<Error> fail;
    // The request fails with this error after the chunks.
    std::optional<Error> fail_in_body;

    static FakeReply with(int status, std::vector<std::string> chunks) {
        FakeReply r;
        r.status = status;
        r.chunks = std::move(chunks);
        return r;
    }
    static FakeReply failing(Error error) {
        FakeReply r;
        r.fail = std::move(error);
        return r;
    }
};

class FakeHost {
  public:
    // Routes requests to host (lower case, as in the URL) here until destroyed. A path
    // that was not served answers 404.
    explicit FakeHost(std::string host);
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    // The reply to a request whose path and query are exactly path_and_query.
    void serve(std::string path_and_query, FakeReply reply);
    // Requests received for path_and_query; every URL received, in order.
    std::size_t count(std::string_view path_and_query) const;
    std::vector<std::string> urls() const;

    struct State;

  private:
    std::string host_;
    std::shared_ptr<State> state_;
};

class HttpsPeer {
  public:
    // Starts the server on the files of dir; ok() tells whether it came up.
    explicit HttpsPeer(std::filesystem::path dir);
    ~HttpsPeer();
    HttpsPeer(const HttpsPeer&) = delete;
    HttpsPeer& operator=(const HttpsPeer&) = delete;

    bool ok() const { return !https_.empty(); }
    // "https://127.0.0.1:port" + path, "http://127.0.0.1:port" + path.
    std::string https(std::string_view path = "") const { return https_ + std::string(path); }
    std::string http(std::string_view path = "") const { return http_ + std::string(path); }
    // The PEM file of the test CA that signed the server's certificate.
    const std::string& ca_file() const { return ca_file_; }
    // Requests the server received for path (without query) so far; every request
    // answered before this call is counted.
    std::size_t count(std::string_view path);
    // Lets the requests under "/held/" go on (they wait until then); true when acknowledged.
    bool release();

  private:
    std::string command(std::string_view line);

    int pid_ = -1;
    int stdin_ = -1;
    void* stdout_ = nullptr;
    std::string https_, http_, ca_file_;
};

}  // namespace tavro::platform::http::testing
