// Registration and sign-in against the software authenticator of tests/peers/ over the
// socket source and real libfido2, answers checked by python3-fido2's Fido2Server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "passkeys/passkey.hpp"

#include "base/testing/tree_path.hpp"

namespace passkeys = tavro::passkeys;
using tavro::Json;

namespace {

const std::string kPeers = tavro::testing::tree_path(TAVRO_PEERS_DIR);
constexpr const char* kOrigin = "https://tavro.app";

// One software key: a python process serving a socket in the folder.
class Peer {
  public:
    // Starts the process with its standard output on a pipe and blocks until the first line
    // arrives. If the pipe or the start fails, ready() stays false and the destructor has nothing
    // harmful to do.
    Peer(const std::filesystem::path& folder, const std::string& name,
         std::vector<std::string> flags = {}) {
        int out[2];
        if (pipe(out) != 0) return;
        std::vector<std::string> argv = {"/usr/bin/python3", kPeers + "/ctap_authenticator.py",
                                         "--folder",         folder.string(),
                                         "--name",           name};
        argv.insert(argv.end(), flags.begin(), flags.end());
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            // The child keeps only its standard output, so the pipe reaches its end when the
            // process exits.
            close(out[0]);
            close(out[1]);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only if execv failed. _exit skips the exit handlers and buffers copied from
            // the test process.
            _exit(127);
        }
        // While the parent held its own write end, reading would not see the end of the pipe after
        // the child is gone.
        close(out[1]);
        fd_ = out[0];
        // The ready line is consumed here and does not enter the log.
        ready_ = !next_line().empty();  // {"ready": path}
    }
    ~Peer() { stop(); }
    bool ready() const { return ready_; }

    // Waits for the key to log `request`; false when it ends or stays silent for a minute.
    bool wait_for(std::string_view request) {
        for (std::string l; !(l = next_line()).empty();) {
            // Parsing without exceptions: a line that is no JSON becomes a discarded value, which
            // the is_object test below passes over.
            Json j = Json::parse(l, nullptr, false);
            // Lines read while waiting are kept, so a later stop() still returns the complete log.
            log_.push_back(j);
            if (j.is_object() && j.value("request", "") == request) return true;
        }
        return false;
    }

    // Ends the key and gives every request it logged.
    std::vector<Json> stop() {
        // Clearing pid_ and fd_ makes a second call harmless, and the destructor relies on that
        // after a test has called stop() itself.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (fd_ >= 0) {
            // The process has ended and been reaped, so this collects what is left in the pipe up
            // to its end.
            for (std::string l; !(l = next_line()).empty();)
                log_.push_back(Json::parse(l, nullptr, false));
            close(fd_);
            fd_ = -1;
        }
        return log_;
    }

  private:
    // Gives one line with its newline, so that even a blank line is not empty. An empty result
    // therefore means that the pipe ended, failed, or stayed silent for a minute.
    std::string next_line() {
        for (;;) {
            auto end = buffered_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffered_.substr(0, end + 1);
                buffered_.erase(0, end + 1);
                return line;
            }
            if (fd_ < 0) return {};
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) return {};
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return {};
            // One read may bring several lines or part of one; the rest waits here for the next
            // call.
            buffered_.append(buf, static_cast<std::size_t>(n));
        }
    }
    std::string buffered_;
    std::vector<Json> log_;
    int fd_ = -1;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Meant for the log that stop() returns, so the count covers the whole life of the key.
int count_requests(const std::vector<Json>& log, std::string_view request) {
    int n = 0;
    for (const auto& l : log) n += l.value("request", "") == request;
    return n;
}

// Runs one step of the relying party script and parses what it prints. args goes to the shell
// unquoted and splits into words, whereas the JSON travels through a file on standard input and
// needs no quoting.
Json rp(const std::string& args, const Json& input = nullptr) {
    tavro::testing::TempDir dir("tavro-rp");
    std::ofstream(dir.path() / "in.json") << input.dump();
    std::string cmd = "/usr/bin/python3 " + kPeers + "/webauthn_rp.py " + args + " < '" +
                      (dir.path() / "in.json").string() + "'";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[8192];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    // Output that is no JSON gives a discarded value instead of an exception.
    return Json::parse(out, nullptr, false);
}

// Records what a ceremony prints and answers its PIN question from a fixed value. The mutex allows
// a ceremony on another thread, as in the late-key test.
class TestConsole : public passkeys::Console {
  public:
    // nullptr: the input ends before a PIN.
    explicit TestConsole(const char* pin = nullptr) {
        if (pin) pin_ = pin;
    }
    void line(std::string_view text) override {
        std::lock_guard l(m_);
        lines_.emplace_back(text);
    }
    std::optional<std::string> pin() override {
        std::lock_guard l(m_);
        // Counted even when there is no PIN to give, so a test can tell whether the question was
        // put at all.
        ++asked_;
        return pin_;
    }
    // Returns a copy, which stays valid while a ceremony goes on adding lines.
    std::vector<std::string> lines() {
        std::lock_guard l(m_);
        return lines_;
    }
    int asked() {
        std::lock_guard l(m_);
        return asked_;
    }

  private:
    std::mutex m_;
    std::optional<std::string> pin_;
    std::vector<std::string> lines_;
    int asked_ = 0;
};

passkeys::Ceremony ceremony(const std::filesystem::path& folder, passkeys::Console* console,
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    passkeys::Ceremony c;
    c.service_domain = "tavro.app";
    c.source = {passkeys::KeySource::Kind::Sockets, folder};
    c.console = console;
    // The deadline is fixed here, at the call. Work that a helper does before the ceremony proper,
    // such as running the relying party script, already uses up part of the limit.
    c.limit.deadline = std::chrono::steady_clock::now() + limit;
    return c;
}

// verdict stays null when the ceremony failed, because there was then no answer to check.
struct Registered {
    std::expected<Json, std::string> answer;
    Json verdict;  // register-complete's answer
};

// One full registration: the script issues options and a state, the client answers them, and the
// script checks that answer against the same state. The state must come from the same
// register-begin call, since it ties the answer to its challenge.
Registered register_with(const passkeys::Ceremony& c, const std::string& uv = "discouraged",
                         const std::string& origin = kOrigin) {
    Json begin = rp("register-begin tavro.app " + uv);
    auto options = passkeys::read_creation_options(begin["options"]);
    // Refused options are returned as a failed answer, so callers have a single place to look for
    // the error.
    if (!options) return {std::unexpected(options.error()), nullptr};
    Registered r{passkeys::register_passkey(*options, origin, c), nullptr};
    if (r.answer)
        r.verdict = rp("register-complete tavro.app https://tavro.app/",
                       Json{{"state", begin["state"]}, {"answer", *r.answer}});
    return r;
}

// The sign-in counterpart of Registered, with the same rule for verdict.
struct SignedIn {
    std::expected<Json, std::string> answer;
    Json verdict;
};

// Like register_with, but the script also needs the credential from an earlier registration, both
// to name it in the options and to check the signature at the end.
SignedIn sign_in_with(const passkeys::Ceremony& c, const std::string& credential,
                      const std::string& uv = "discouraged") {
    Json begin = rp("authenticate-begin tavro.app " + uv, Json{{"credential", credential}});
    auto options = passkeys::read_request_options(begin["options"]);
    if (!options) return {std::unexpected(options.error()), nullptr};
    SignedIn s{passkeys::authenticate_passkey(*options, kOrigin, c), nullptr};
    if (s.answer)
        s.verdict =
            rp("authenticate-complete tavro.app https://tavro.app/",
               Json{{"state", begin["state"]}, {"credential", credential}, {"answer", *s.answer}});
    return s;
}

// The failure text, "" for a success.
template <typename T>
std::string failure(const std::expected<T, std::string>& r) {
    return r ? std::string() : r.error();
}

// Keeps the order in which the object iterates, so comparing the result checks the order of the
// members as well as their names.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
}

}  // namespace

// Takes one key through registration and then sign-in for each way of verifying the user: none,
// PIN with either protocol, and built-in. The relying party script judges both answers, so the
// client is not checked against its own reading.
TEST(Passkeys, RegistrationAndSignInPassFido2Server) {
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        // Null where the ceremony is expected not to ask, which the count of questions below
        // confirms.
        const char* pin;
        std::string uv;
        bool verified;  // the UV flag in the authenticator data
    };
    const Case cases[] = {
        {"plain CTAP 2.0", {"--versions", "FIDO_2_0"}, nullptr, "discouraged", false},
        {"PIN, protocol 2",
         {"--pin", "4321", "--versions", "FIDO_2_0,FIDO_2_1"},
         "4321",
         "preferred",
         true},
        {"PIN, protocol 1",
         {"--pin", "1234", "--protocols", "1", "--versions", "FIDO_2_0"},
         "1234",
         "required",
         true},
        {"built-in UV", {"--uv", "--versions", "FIDO_2_1_PRE"}, nullptr, "required", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavro::testing::TempDir dir("tavro-keys");
        Peer key(dir.path(), "key", c.flags);
        ASSERT_TRUE(key.ready());
        // Shared by both ceremonies of a case, so the checks on its lines and questions have to
        // come before the sign-in.
        TestConsole console(c.pin);
        auto reg = register_with(ceremony(dir.path(), &console), c.uv);
        ASSERT_TRUE(reg.answer) << reg.answer.error();
        EXPECT_EQ(keys_of(*reg.answer),
                  (std::vector<std::string>{"id", "rawId", "response", "type", "extensions"}));
        EXPECT_EQ(keys_of((*reg.answer)["response"]),
                  (std::vector<std::string>{"attestationObject", "clientDataJSON", "transports"}));
        EXPECT_EQ((*reg.answer)["extensions"], Json::object());
        // Both carry the credential id in the same text form.
        EXPECT_EQ((*reg.answer)["id"], (*reg.answer)["rawId"]);
        ASSERT_EQ(reg.verdict["ok"], true) << reg.verdict.dump();
        EXPECT_EQ(reg.verdict["keys"],
                  Json({"fmt", "authData", "attStmt", "epAtt", "largeBlobKey"}));
        EXPECT_EQ(reg.verdict["canonical"], true);
        // The slash shows that the client wrote the serialised origin, not the string it was
        // called with.
        EXPECT_EQ(reg.verdict["clientData"]["origin"], "https://tavro.app/");
        EXPECT_EQ(keys_of(reg.verdict["clientData"]),
                  (std::vector<std::string>{"type", "challenge", "origin", "tokenBinding"}));
        // Bit 4 is user verification. Flags of 0x45, for example, hold 0x40 + 4 + 1, so the test
        // is true; 0x41 lacks it.
        EXPECT_EQ((reg.verdict["flags"].get<int>() & 4) != 0, c.verified);
        EXPECT_EQ(console.asked(), c.pin ? 1 : 0);
        // An exact list: keepalives that repeat a status must not print again, and the touch
        // message comes before the processing one.
        EXPECT_EQ(console.lines(),
                  (std::vector<std::string>{"Touch the authenticator", "Processing..."}));

        // A new ceremony brings a new deadline, while the key process is the same one and still
        // holds the credential just made.
        auto in = sign_in_with(ceremony(dir.path(), &console), reg.verdict["credential"], c.uv);
        ASSERT_TRUE(in.answer) << in.answer.error();
        EXPECT_EQ(keys_of(*in.answer),
                  (std::vector<std::string>{"id", "rawId", "response", "extensions", "type"}));
        EXPECT_EQ(keys_of((*in.answer)["response"]),
                  (std::vector<std::string>{"authenticatorData", "clientDataJSON", "signature",
                                            "userHandle"}));
        // Compared as text, so both names must be present with null, in this order.
        EXPECT_EQ((*in.answer)["extensions"].dump(), R"({"appid":null,"hmac_get_secret":null})");
        EXPECT_EQ((*in.answer)["type"], "public-key");
        EXPECT_EQ((*in.answer)["id"], (*reg.answer)["id"]);
        // The user id chosen by the relying party comes back from the key, in base64url without
        // padding.
        EXPECT_EQ(
            (*in.answer)["response"]["userHandle"],
            passkeys::base64url(passkeys::Bytes{'u', 's', 'e', 'r', '-', '0', '0', '0', '1'}));
        ASSERT_EQ(in.verdict["ok"], true) << in.verdict.dump();
        EXPECT_EQ(in.verdict["clientData"]["type"], "webauthn.get");
        EXPECT_EQ((in.verdict["flags"].get<int>() & 4) != 0, c.verified && c.uv != "discouraged");
        // Stopping first makes the log complete before it is counted.
        auto log = key.stop();
        // Exactly one request of each kind: a second makeCredential would mean a second touch and
        // another credential.
        EXPECT_EQ(count_requests(log, "makeCredential"), 1);
        EXPECT_EQ(count_requests(log, "getAssertion"), 1);
    }
}

// The keys here differ in which optional members they send and in how loosely they encode them.
// Whatever arrives, the relying party must see the same five names in the same order.
TEST(Passkeys, AttestationObjectTakesTheKeysMembersOneToFive) {
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        // Null where the key sends no such member, which must stay distinct from false.
        Json ep_att;
        bool large_blob_key;
    };
    const Case cases[] = {
        {"neither", {}, nullptr, false},
        {"epAtt true", {"--ep-att", "true"}, true, false},
        {"epAtt false and a large-blob key",
         {"--ep-att", "false", "--large-blob-key"},
         false,
         true},
        {"reversed order", {"--order", "reversed", "--ep-att", "true"}, true, false},
        {"long heads", {"--loose-cbor", "--large-blob-key"}, nullptr, true},
        {"skipped members", {"--extra-member"}, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavro::testing::TempDir dir("tavro-keys");
        Peer key(dir.path(), "key", c.flags);
        ASSERT_TRUE(key.ready());
        TestConsole console;
        auto reg = register_with(ceremony(dir.path(), &console));
        ASSERT_TRUE(reg.answer) << reg.answer.error();
        ASSERT_EQ(reg.verdict["ok"], true) << reg.verdict.dump();
        EXPECT_EQ(reg.verdict["keys"],
                  Json({"fmt", "authData", "attStmt", "epAtt", "largeBlobKey"}));
        // Has to hold for the key with long heads too, so passing its bytes through untouched
        // would not be enough.
        EXPECT_EQ(reg.verdict["canonical"], true);
        EXPECT_EQ(reg.verdict["epAtt"], c.ep_att);
        // Only presence is checked: a text value when the key supplied one, otherwise not a
        // string.
        EXPECT_EQ(reg.verdict["largeBlobKey"].is_string(), c.large_blob_key);
    }
}

TEST(Passkeys, TransportsAreTheKnownNamesTheKeyReports) {
    struct Case {
        const char* reported;
        Json answered;
    };
    // Names are matched without regard to case, written in lower case and kept in the key's order,
    // so USB,Nfc,bogus,ble,Hybrid loses only bogus. A key that reports no list gives null, while a
    // list with no known name gives an empty array.
    const Case cases[] = {
        {"usb", Json({"usb"})},
        {"USB,Nfc,bogus,ble,Hybrid", Json({"usb", "nfc", "ble", "hybrid"})},
        {"none", nullptr},
        {"bogus", Json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        tavro::testing::TempDir dir("tavro-keys");
        Peer key(dir.path(), "key", {"--transports", c.reported});
        ASSERT_TRUE(key.ready());
        TestConsole console;
        auto reg = register_with(ceremony(dir.path(), &console));
        ASSERT_TRUE(reg.answer) << reg.answer.error();
        EXPECT_EQ((*reg.answer)["response"]["transports"], c.answered);
    }
}

TEST(Passkeys, KeySearchSkipsKeysThatAreNoCtap2Authenticators) {
    struct Case {
        const char* name;
        std::vector<std::string> flags;
    };
    const Case skipped[] = {
        {"U2F only", {"--u2f-only"}},
        {"no known version", {"--versions", "U2F_V2,FIDO_3_0"}},
        {"no answer to getInfo", {"--silent"}},
    };
    for (const auto& c : skipped) {
        SCOPED_TRACE(c.name);
        tavro::testing::TempDir dir("tavro-keys");
        // The name matters: sockets are listed in name order, so a-key is tried before b-key and
        // the search really has to pass over it.
        Peer bad(dir.path(), "a-key", c.flags);
        Peer good(dir.path(), "b-key");
        ASSERT_TRUE(bad.ready() && good.ready());
        TestConsole console;
        auto reg = register_with(ceremony(dir.path(), &console));
        ASSERT_TRUE(reg.answer) << reg.answer.error();
        EXPECT_EQ(reg.verdict["ok"], true);
        // The unsuitable key must be rejected during the search, before any credential is
        // requested from it.
        EXPECT_EQ(count_requests(bad.stop(), "makeCredential"), 0);
        // The usable key gets its single request although it was not the first one found.
        EXPECT_EQ(count_requests(good.stop(), "makeCredential"), 1);
    }
}

TEST(Passkeys, TheFirstReportedKeyIsUsedAndALateKeyIsWaitedFor) {
    {
        tavro::testing::TempDir dir("tavro-keys");
        Peer first(dir.path(), "key-1");
        Peer second(dir.path(), "key-2");
        ASSERT_TRUE(first.ready() && second.ready());
        TestConsole console;
        auto reg = register_with(ceremony(dir.path(), &console));
        ASSERT_TRUE(reg.answer) << reg.answer.error();
        // Both keys are ready before the ceremony begins, so the choice follows from the sorted
        // listing and not from which process started faster.
        EXPECT_EQ(count_requests(first.stop(), "makeCredential"), 1);
        EXPECT_EQ(count_requests(second.stop(), "makeCredential"), 0);
    }
    {
        // Nothing plugged in when the ceremony starts: it waits for the key.
        tavro::testing::TempDir dir("tavro-keys");
        TestConsole console;
        Json begin = rp("register-begin tavro.app discouraged");
        auto options = passkeys::read_creation_options(begin["options"]);
        ASSERT_TRUE(options);
        // Declared before the future because the lambda refers to it; the future is then destroyed
        // first and waits for the thread to finish.
        auto c = ceremony(dir.path(), &console);
        // The async policy matters: a deferred call would run only at get(), when the key is
        // already there, and nothing would be waiting for it.
        auto pending = std::async(std::launch::async,
                                  [&] { return passkeys::register_passkey(*options, kOrigin, c); });
        // Nothing holds this back until the folder has been listed. The key is found either in the
        // listing or through the folder watch, so the outcome does not depend on which comes
        // first.
        Peer late(dir.path(), "late");
        ASSERT_TRUE(late.ready());
        // Blocks until the ceremony ends, at the latest near its own limit of 60 s.
        auto answer = pending.get();
        ASSERT_TRUE(answer) << answer.error();
        Json verdict = rp("register-complete tavro.app https://tavro.app/",
                          Json{{"state", begin["state"]}, {"answer", *answer}});
        EXPECT_EQ(verdict["ok"], true) << verdict.dump();
    }
}

// Each failure is recognised by its text: first those of the search, which carry no prefix of
// their own, then those after a key was found, which begin with "passkey register failed" or
// "passkey auth failed".
TEST(Passkeys, FailuresOfTheSearchTheKeyAndThePin) {
    using std::chrono::milliseconds;
    tavro::testing::TempDir empty("tavro-keys");
    TestConsole console;
    {
        // No key until the limit: the watch gives up.
        auto reg = register_with(ceremony(empty.path(), &console, milliseconds(300)));
        EXPECT_EQ(failure(reg.answer), "no compatible security key detected");
    }
    {
        auto reg = register_with(ceremony(empty.path() / "missing", &console));
        // Only the start is compared, since the message goes on with the path of the temporary
        // folder.
        EXPECT_TRUE(failure(reg.answer).starts_with("no USB transport: ")) << failure(reg.answer);
    }
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        const char* pin;
        bool sign_in;  // else registration
        // A prefix, because the end of some messages depends on the error reported for the key.
        const char* error_start;
        // Tells how far the ceremony got: a wrong PIN, for instance, must have been sent to the
        // key and not refused locally.
        const char* peer_saw;  // a request the key must have logged, or ""
    };
    const Case cases[] = {
        {"no PIN at the end of the input",
         {"--pin", "1234"},
         nullptr,
         false,
         "passkey register failed: no PIN was entered",
         ""},
        {"wrong PIN", {"--pin", "1234"}, "9999", false, "passkey register failed: ", "clientPin"},
        {"no credential for the RP", {}, nullptr, true, "passkey auth failed: ", "getAssertion"},
        {"held until the limit",
         {"--hold"},
         nullptr,
         false,
         "passkey register failed: the time limit ran out",
         "cancel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavro::testing::TempDir dir("tavro-keys");
        Peer key(dir.path(), "key", c.flags);
        ASSERT_TRUE(key.ready());
        TestConsole pin_console(c.pin);
        // Chosen by the case's name, so that text must stay equal to the one in the table.
        const bool held = std::string_view(c.name) == "held until the limit";
        // The held key does not answer, so its case lasts as long as the limit and gets a short
        // one.
        auto limit = held ? milliseconds(1500) : milliseconds(60000);
        std::string error;
        if (held) {
            // The limit covers the search too: where the key was not even found within it (a
            // busy machine), the hold was never reached, and a longer limit is tried.
            for (int attempt = 0; attempt < 4; ++attempt, limit *= 2) {
                // The limit doubles after each try that found no key: 1500, 3000, 6000, then 12000
                // ms.
                error = failure(register_with(ceremony(dir.path(), &pin_console, limit)).answer);
                // Any other text means that the key was reached, and it is then checked below like
                // the rest.
                if (error != "no compatible security key detected") break;
            }
        } else if (c.sign_in) {
            // A credential id the key never made.
            Json begin = rp("register-begin tavro.app");
            (void)begin;
            // The options are written by hand because the script expects a credential that was
            // really registered. AAECAwQ is the bytes 0 to 4.
            Json options = Json::parse(
                R"({"publicKey":{"challenge":"AAAA","rpId":"tavro.app","allowCredentials":[{"type":"public-key","id":"AAECAwQ"}],"userVerification":"discouraged"}})");
            auto o = passkeys::read_request_options(options);
            ASSERT_TRUE(o);
            auto a = passkeys::authenticate_passkey(*o, kOrigin,
                                                    ceremony(dir.path(), &pin_console, limit));
            error = failure(a);
        } else {
            error = failure(register_with(ceremony(dir.path(), &pin_console, limit)).answer);
        }
        EXPECT_TRUE(error.starts_with(c.error_start)) << error;
        if (*c.peer_saw) {
            // Waits instead of reading the log once, since the key may log a cancel only after the
            // ceremony has returned.
            EXPECT_TRUE(key.wait_for(c.peer_saw));
        }
    }
}

// The service domain is tavro.app throughout. An accepted origin is https, its host equals the RP
// id or lies below it, and both stay within the service domain. Ports and paths do not matter:
// :8443 passes, and so does /path?q. A dot boundary is needed, so nottavro.app is refused.
TEST(Passkeys, OriginsAreCheckedBeforeAnyKeyIsTouched) {
    struct Case {
        const char* origin;
        const char* rp_id;
        // Two kinds of text: a URL that cannot be parsed gives the parser's reason, while one that
        // parses but is not allowed is repeated in full.
        const char* error;  // nullptr: passes
    };
    const Case cases[] = {
        {"https://tavro.app", "tavro.app", nullptr},
        {"https://TAVRO.app:443", "Tavro.App", nullptr},
        {"https://eu.tavro.app", "tavro.app", nullptr},
        {"https://a.eu.tavro.app/path?q", "eu.tavro.app", nullptr},
        {"https://tavro.app.", "tavro.app", "invalid RP origin: https://tavro.app."},
        {"https://tavro.app:8443", "tavro.app", nullptr},
        {"tavro.app", "tavro.app", "invalid RP origin: relative URL without a base"},
        {"https://", "tavro.app", "invalid RP origin: the URL has no host"},
        {"https://tavro.app:99999", "tavro.app", "invalid RP origin: port out of range"},
        {"https://ta vro.app", "tavro.app",
         "invalid RP origin: the domain contains a forbidden code point"},
        {"http://tavro.app", "tavro.app", "invalid RP origin: http://tavro.app"},
        {"https://evil.example", "evil.example", "invalid RP origin: https://evil.example"},
        {"https://tavro.app.evil.example", "tavro.app",
         "invalid RP origin: https://tavro.app.evil.example"},
        {"https://eu.tavro.app", "app",
         "invalid RP origin: https://eu.tavro.app"},  // public suffix
        {"https://tavro.app", "eu.tavro.app", "invalid RP origin: https://tavro.app"},
        {"https://nottavro.app", "tavro.app", "invalid RP origin: https://nottavro.app"},
        {"https://127.0.0.1", "127.0.0.1", "invalid RP origin: https://127.0.0.1"},
        {"https://xn--tavro-gva.app", "xn--tavro-gva.app",
         "invalid RP origin: https://xn--tavro-gva.app"},
    };
    // Node's URL serialises each origin the parser accepts in the same way.
    tavro::testing::TempDir dir("tavro-origins");
    Json inputs = Json::array();
    // Added in table order, so node[i] below belongs to cases[i].
    for (const auto& c : cases) inputs.push_back(c.origin);
    std::ofstream(dir.path() / "in.json") << inputs.dump();
    // Prints an array with each URL's serialised form, or null where the constructor throws.
    // Catching inside the map keeps one bad origin from losing the other results.
    std::ofstream(dir.path() / "node.js")
        << "const a = JSON.parse(require('fs').readFileSync(process.argv[2]));"
           "console.log(JSON.stringify(a.map(s => { try { return new URL(s).href; } catch (_) { "
           "return null; } })));";
    std::string out;
    FILE* p = popen(
        ("node " + (dir.path() / "node.js").string() + " " + (dir.path() / "in.json").string())
            .c_str(),
        "r");
    char buf[8192];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    Json node = Json::parse(out, nullptr, false);
    // Also catches a machine without node, where the output is empty and parses to a discarded
    // value.
    ASSERT_TRUE(node.is_array()) << out;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto r = passkeys::checked_origin(c.origin, c.rp_id, "tavro.app");
        if (c.error) {
            EXPECT_EQ(failure(r), c.error) << c.origin;
        } else {
            ASSERT_TRUE(r) << c.origin << ": " << r.error();
            EXPECT_EQ(Json(*r), node[i]) << c.origin;
        }
        // Told from the error text: a refusal repeats the origin and so contains "://", while a
        // parse error such as "port out of range" does not. Node must agree on which inputs parse,
        // even for origins that are then refused.
        bool parses =
            !(c.error && std::string_view(c.error).find("://") == std::string_view::npos &&
              std::string_view(c.error) != "invalid RP origin: tavro.app");
        EXPECT_EQ(!node[i].is_null(), parses) << c.origin;
    }
    // A refused origin fails before the watch: even a missing folder is not looked at.
    TestConsole console;
    Json begin = rp("register-begin tavro.app");
    auto options = passkeys::read_creation_options(begin["options"]);
    ASSERT_TRUE(options);
    // Had the watch been started first, the missing folder would have given "no USB transport"
    // instead of the origin error.
    auto r = passkeys::register_passkey(*options, "tavro.app",
                                        ceremony(dir.path() / "missing", &console));
    EXPECT_EQ(failure(r), "invalid RP origin: relative URL without a base");
}

// Goes through the real udev monitor, so the result depends on the machine: libudev must be usable
// and no FIDO key plugged in.
TEST(Passkeys, TheUsbSourceWithNoKeyEndsAtTheLimit) {
    TestConsole console;
    passkeys::Ceremony c;
    c.service_domain = "tavro.app";
    c.source = {passkeys::KeySource::Kind::Usb, {}};
    c.console = &console;
    c.limit.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    Json begin = rp("register-begin tavro.app");
    auto options = passkeys::read_creation_options(begin["options"]);
    ASSERT_TRUE(options);
    auto r = passkeys::register_passkey(*options, kOrigin, c);
    EXPECT_EQ(failure(r), "no compatible security key detected");
}

// Runs the ceremony program under a pseudo-terminal, because switching the echo off can only be
// observed on a real terminal. The test plays the user from the master side.
TEST(Passkeys, ThePinIsReadWithEchoOffUnderATerminal) {
    tavro::testing::TempDir dir("tavro-keys");
    Peer key(dir.path(), "key", {"--pin", "2468"});
    ASSERT_TRUE(key.ready());
    Json begin = rp("register-begin tavro.app");
    // Prepared before the fork, so the child has nothing left to do but exec.
    std::string options = begin["options"].dump();
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(tavro::testing::tree_path(TAVRO_CEREMONY_BIN),
              tavro::testing::tree_path(TAVRO_CEREMONY_BIN), dir.path().c_str(), kOrigin,
              options.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string seen;
    // Appends to seen until it contains the text and searches from the start each time, so text
    // that arrived earlier counts. False after a silent minute, or when reading fails, as it does
    // once the child has closed the terminal.
    auto read_until = [&](std::string_view what) {
        char buf[4096];
        while (seen.find(what) == std::string::npos) {
            pollfd pf{master, POLLIN, 0};
            if (poll(&pf, 1, 60000) <= 0) return false;
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) return false;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    };
    ASSERT_TRUE(read_until("Enter PIN: ")) << seen;
    // The prompt is up; the terminal no longer echoes.
    termios t{};
    // The prompt can show up just before the echo is switched off, so this looks again every 10
    // ms, up to 6000 times or about a minute. Typing too early would let the terminal echo the
    // PIN.
    for (int tries = 0; tries < 6000 && tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO); ++tries)
        usleep(10000);
    EXPECT_FALSE(t.c_lflag & ECHO);
    ASSERT_EQ(write(master, "2468\r\n", 6), 6);
    // If the program prints an error, the first wait ends with its output, and the second then
    // finds the text already in seen.
    ASSERT_TRUE(read_until("answer ") || read_until("error ")) << seen;
    read_until("\n");
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    // Covers everything the terminal showed, so the PIN must appear neither as an echo nor in a
    // message of the program.
    EXPECT_EQ(seen.find("2468"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Touch the authenticator"), std::string::npos) << seen;
    EXPECT_NE(seen.find("answer {"), std::string::npos) << seen;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
}

// The counterpart without a terminal: standard input is empty, so the PIN question meets its end
// at once and the ceremony has to fail instead of waiting.
TEST(Passkeys, WithoutATerminalAKeyThatNeedsItsPinFails) {
    tavro::testing::TempDir dir("tavro-keys");
    Peer key(dir.path(), "key", {"--pin", "2468"});
    ASSERT_TRUE(key.ready());
    Json begin = rp("register-begin tavro.app");
    std::ofstream(dir.path() / "options.json") << begin["options"].dump();
    // The options go through a file and a quoted $(cat), which hands the JSON over as one argument
    // with its double quotes intact. The single quotes do the same for the paths.
    std::string cmd = std::string("'") + tavro::testing::tree_path(TAVRO_CEREMONY_BIN) + "' '" +
                      dir.path().string() + "' " + kOrigin + " \"$(cat '" +
                      (dir.path() / "options.json").string() + "')\" < /dev/null";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = pclose(p);
    // Prompt and error share a line because no newline was typed in between.
    EXPECT_NE(out.find("Enter PIN: error passkey register failed: no PIN was entered\n"),
              std::string::npos)
        << out;
    EXPECT_NE(status, 0);
    // Without a PIN the ceremony must stop before the key is asked to create anything.
    EXPECT_EQ(count_requests(key.stop(), "makeCredential"), 0);
}
