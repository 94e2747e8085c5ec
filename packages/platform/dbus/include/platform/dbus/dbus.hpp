#pragma once
// A D-Bus client on GDBus. The session bus connection is opened once per process and
// driven by GDBus's own worker thread; replies and signals are delivered to the
// runtime (a GMainContext) of the thread that asked for them. Dictionaries (a{sv})
// keep their wire order both ways, and Unix descriptors travel as owned values.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavro::platform::dbus {

// An owned file descriptor: closed when released unless taken.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.take()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Hands the descriptor over; this object no longer closes it.
    int take() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

  private:
    int fd_ = -1;
};

struct ObjectPath {
    std::string value;
    bool operator==(const ObjectPath&) const = default;
};

// A "h" value: an index into the message's descriptor list.
struct FdIndex {
    std::int32_t index = 0;
    bool operator==(const FdIndex&) const = default;
};

struct Value;
struct DictEntry;
// a{sv} in wire order.
using Dict = std::vector<DictEntry>;
struct Array {
    std::string element_signature;  // needed for an empty array
    std::vector<Value> items;
};
struct Struct {
    std::vector<Value> fields;
};

// A D-Bus value. Values inside a{sv} are variants on the wire; here they are plain.
struct Value {
    std::variant<bool, std::uint8_t, std::int32_t, std::uint32_t, std::int64_t, std::uint64_t,
                 double, std::string, ObjectPath, FdIndex, Array, Struct, Dict>
        data;

    template <typename T>
    const T* get_if() const {
        return std::get_if<T>(&data);
    }
};

struct DictEntry {
    std::string key;
    Value value;
};

const Value* find(const Dict& dict, std::string_view key);

// What went wrong with a call: a D-Bus error reply (name set) or a local or transport
// failure (name empty).
struct Error {
    std::string name;
    std::string detail;  // the message the error carries
    // "D-Bus error <name>: <detail>", or "D-Bus failure: <detail>" without a name.
    std::string text() const;
};

// The runtime of one thread: a GMainContext made the thread's default while it lives.
// Replies and signals for calls made on this thread run inside run_until().
class Runtime {
  public:
    static std::expected<std::unique_ptr<Runtime>, std::string> create();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Dispatches until done() holds; done() is checked after every dispatch and
    // after every wake().
    void run_until(const std::function<bool()>& done);
    // Wakes run_until from any thread, so it checks done() again. Safe to call after
    // the runtime is gone.
    std::function<void()> waker() const;

    struct Impl;

  private:
    explicit Runtime(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

struct Call {
    std::string destination;
    std::string path;
    std::string interface;
    std::string method;
    std::vector<Value> args;
    std::string reply_signature;  // "" accepts any reply
};

struct Reply {
    std::vector<Value> body;
    std::vector<OwnedFd> fds;  // the message's descriptors, FdIndex values point here
};

class Subscription;

struct Response {
    std::uint32_t code = 0;
    Dict results;
};

struct RequestError {
    enum class Kind {
        Call,        // the method call itself failed
        NoResponse,  // the subscription ended before a Response arrived
        Cancelled,   // cancelled() held while waiting; the request was closed
    };
    Kind kind = Kind::Call;
    Error error;
    // "Portal request didn't receive a response", or the call's error text.
    std::string text() const;
};

class Connection;
std::expected<Response, RequestError> portal_request(Runtime& runtime, Connection& connection,
                                                     const std::string& owner, const Call& call,
                                                     const std::string& handle_token,
                                                     const std::function<bool()>& cancelled);

class Connection {
  public:
    // The process's session bus (DBUS_SESSION_BUS_ADDRESS), opened on first success
    // and shared from then on.
    static std::expected<std::shared_ptr<Connection>, Error> session();
    // A private connection to the given address (tests use it as a second client).
    static std::expected<std::shared_ptr<Connection>, Error> open(const std::string& address);
    ~Connection();

    std::string unique_name() const;

    // Makes the call; done runs on the calling thread's runtime.
    void call(const Call& call, std::function<void(std::expected<Reply, Error>)> done);
    // Calls and waits on the runtime.
    std::expected<Reply, Error> call_sync(Runtime& runtime, const Call& call);
    // Sends a call without waiting for or reading a reply.
    void call_no_reply(const Call& call);

    // Signals from sender (a unique name, so nobody else's count) on path; the callback
    // runs on the calling thread's runtime with the sender and the arguments.
    std::unique_ptr<Subscription> subscribe(
        const std::string& sender, const std::string& path, const std::string& interface,
        const std::string& member,
        std::function<void(const std::string& sender, const std::vector<Value>& args)> on_signal);

    struct Impl;

  private:
    friend std::expected<Response, RequestError> portal_request(Runtime&, Connection&,
                                                                const std::string&, const Call&,
                                                                const std::string&,
                                                                const std::function<bool()>&);
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class Subscription {
  public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    struct Impl;
    explicit Subscription(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

// The unique name that owns a well-known name now.
std::expected<std::string, Error> name_owner(Runtime& runtime, Connection& connection,
                                             const std::string& name);

// Desktop portal requests: "{prefix}/{sender}/{token}" with the caller's unique name
// without its ":" and with "." as "_".
std::string request_path(std::string_view prefix, std::string_view unique_name,
                         std::string_view token);
// A fresh token: prefix followed by 10 random letters and digits.
std::string random_token(std::string_view prefix);

// A portal request: subscribes to "Response" on the request path derived from the
// handle_token in the options (from owner only), makes the call, and waits on the
// runtime for the one Response. A Response from anyone else, or on any other path,
// is ignored. When cancelled() holds while waiting, the request object is closed
// (org.freedesktop.portal.Request.Close) and Cancelled returned.
std::expected<Response, RequestError> portal_request(Runtime& runtime, Connection& connection,
                                                     const std::string& owner, const Call& call,
                                                     const std::string& handle_token,
                                                     const std::function<bool()>& cancelled);

}  // namespace tavro::platform::dbus
