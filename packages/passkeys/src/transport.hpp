#pragma once
// Key watches and the report transport libfido2 runs over.

#include <fido.h>

#include <map>
#include <memory>
#include <string>

#include "passkeys/passkey.hpp"

namespace tavro::passkeys {

struct WatchEvent {
    enum class Kind { Added, Removed, Enumerated, Ended, OutOfTime };
    Kind kind;
    std::string path;
};

class Watch {
  public:
    virtual ~Watch() = default;
    virtual WatchEvent next(const Limit& limit) = 0;
};

// Opens the source and starts watching it: "no USB transport: {}" or
// "cannot watch for security keys: {}".
std::expected<std::unique_ptr<Watch>, std::string> start_watch(const KeySource& source);

// What one thread's key exchange saw on its reports: progress goes to the console, and
// the last answer of each CTAP2 command is kept whole (status byte first).
struct Exchange {
    const Limit* limit = nullptr;
    Console* console = nullptr;
    int status = 0;
    int request = -1;
    bool assembling = false;
    std::size_t expected = 0;
    std::uint8_t next_seq = 0;
    Bytes partial;
    std::map<int, Bytes> answers;
};

// The exchange of the calling thread while it lives.
class ExchangeScope {
  public:
    explicit ExchangeScope(Exchange& e);
    ~ExchangeScope();
    ExchangeScope(const ExchangeScope&) = delete;
    ExchangeScope& operator=(const ExchangeScope&) = delete;

  private:
    Exchange* previous_;
};

const fido_dev_io_t& io_functions(KeySource::Kind kind);

// Whether a HID report descriptor declares the FIDO usage page (0xF1D0).
bool fido_report_descriptor(std::span<const std::uint8_t> descriptor);

// The CTAPHID reports as seen by the transport (without the report id).
void observe_sent(Exchange& e, std::span<const std::uint8_t> report);
void observe_received(Exchange& e, std::span<const std::uint8_t> report);

}  // namespace tavro::passkeys
