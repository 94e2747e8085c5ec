#pragma once
// The loopback voice service (tests/peers/voice_service.py) as a child process, for the call
// benchmarks. It trusts the service's test CA for the whole process (and its children).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/testing/tree_path.hpp"
#include "rilk/testing/child_process.hpp"

namespace bench {

using namespace std::chrono_literals;

// The service announces its URLs on its first line; it ends when its input closes.
class LoopbackService {
  public:
    LoopbackService()
        : child_({"/usr/bin/python3", tavro::testing::tree_path("tests/peers/voice_service.py"),
                  "--max-seconds", "300"},
                 5000ms) {
        if (auto line = child_.line("{", 30s)) {
            auto announced = nlohmann::json::parse(*line, nullptr, false);
            if (announced.is_object() && announced.value("event", "") == "listening") {
                url = announced.value("ws_url", "");
                ca_file = announced.value("ca_file", "");
            }
        }
        if (url.empty()) {
            std::fprintf(stderr, "the voice service did not start:\n%s\n", child_.text().c_str());
            std::exit(1);
        }
        setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    }

    std::string url;
    std::string ca_file;

  private:
    rilk::testing::Child child_;
};

}  // namespace bench
