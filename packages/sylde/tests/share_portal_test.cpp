// The share's conversation with the desktop portal, against a scripted fake portal
// written on python3-dbus (another D-Bus implementation) on the test's own session bus:
// what goes on the wire, every outcome text, and how each way of ending closes the
// portal's session.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>
#include <thread>

#include "sylde/testing/share_pipeline_fixture.hpp"

using namespace sylde;
using namespace share_test;

namespace {

// One portal thread of a share, run on a thread of the test.
struct PortalRun {
    // Empty when the run was made with keep_outcome false. next() dereferences it unchecked, so a
    // test may call next() only on a run that kept its receiver.
    std::optional<tavro::Receiver<PortalOutcome>> outcome;
    // Destroying this sender is how a share is cancelled here: no value is sent through it, both
    // stop() and the destructor just reset it.
    std::optional<ShareCancelSender> cancel;
    std::thread thread;
    std::atomic<bool> done{false};

    explicit PortalRun(std::string source_id, bool keep_outcome = true) {
        auto [tx, rx] = tavro::channel<PortalOutcome>();
        auto [cancel_tx, cancel_rx] = tavro::oneshot<std::monostate>();
        if (keep_outcome) outcome.emplace(std::move(rx));
        cancel.emplace(std::move(cancel_tx));
        // The thread starts in the constructor's body, after all members are initialised, because
        // the lambda writes done through this. When keep_outcome is false, rx stays in the
        // constructor and dies with it, so the thread soon has nobody to deliver to.
        thread = std::thread([this, tx = std::move(tx), id = std::move(source_id),
                              crx = std::move(cancel_rx)]() mutable {
            run_portal_thread(std::move(tx), std::move(id), std::move(crx));
            done = true;
        });
    }
    ~PortalRun() {
        // The cancel has to come before the join: the portal thread stays until its share is
        // stopped, even after an error, so joining first would wait forever. After an earlier
        // stop() this reset does nothing.
        cancel.reset();
        if (thread.joinable()) thread.join();
    }
    std::optional<PortalOutcome> next() { return outcome->recv_for(kLimit); }
    // Only signals the end. The thread is joined in the destructor, and a test that needs to see
    // it finish calls ends() afterwards.
    void stop() { cancel.reset(); }
    // Polls the flag instead of joining, so a test can state as an expectation that the thread
    // came to its end.
    bool ends() {
        return wait_until([&] { return done.load(); });
    }
};

// Folds the three possible results into one string, so a test can compare a whole outcome with one
// EXPECT_EQ. The placeholders stand in parentheses to keep them apart from the error texts.
std::string error_text(const std::optional<PortalOutcome>& o) {
    if (!o) return "(no outcome)";
    if (const auto* e = std::get_if<ScreenShareError>(&o->value)) return e->to_string();
    return "(stream)";
}

// The options of a logged call as (key, type) pairs and a map of values.
std::vector<std::pair<std::string, std::string>> option_keys(const Json& record) {
    // Keeps the order of the log, so comparing the result with a literal list checks names, D-Bus
    // types and order together, and an additional option fails it too.
    std::vector<std::pair<std::string, std::string>> out;
    for (const Json& o : record["options"]) out.emplace_back(o[0], o[1]);
    return out;
}
// A logged option is a triple of key, type and value. A missing key gives a JSON null, which
// compares unequal to any number, bool or string the tests expect.
Json option(const Json& record, const std::string& key) {
    for (const Json& o : record["options"])
        if (o[0] == key) return o[2];
    return nullptr;
}

// "tavro_" and ten letters or digits.
bool is_token(const std::string& t) {
    // The prefix has 6 characters, so 6 + 10 = 16. Checking the size first also makes begin() + 6
    // below a valid position. The ranges are spelled out so that the result does not depend on the
    // locale.
    if (t.size() != 16 || !t.starts_with("tavro_")) return false;
    return std::all_of(t.begin() + 6, t.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// Runs one full share for each source id, each against a new fake portal, and then reads the
// portal's log to check the options, object paths and closing calls that reached the other side.
TEST(SharePortal, TheConversationOnTheWire) {
    struct Case {
        std::string source_id;
        std::uint32_t types;
    };
    // Only an id that begins with "window:" asks for type 2. "window" without the colon and
    // "Window:portal" with a capital both get 3, the same as a display.
    const std::vector<Case> cases{
        {"display:portal", 3}, {"window:portal", 2}, {"window", 3}, {"Window:portal", 3}};
    std::string first_sender;
    std::set<std::string> sessions;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source_id);
        // Start answers with one stream, written as the pair of node 57 and an empty property map.
        // An unscripted Start gives node 42, as OutcomeTexts shows, so reading 57 back proves that
        // the id comes from this answer.
        FakePortal portal(Json{{"fd", "socketpair"},
                               {"Start", {{"results", {{"streams", {{57, Json::object()}}}}}}}});
        ASSERT_TRUE(portal.ready()) << portal.output();
        PortalRun run(c.source_id);
        std::optional<PortalOutcome> o = run.next();
        // An ASSERT, because std::get on the next line would throw if the outcome held an error.
        ASSERT_EQ(error_text(o), "(stream)");
        const PortalStream& stream = std::get<PortalStream>(o->value);
        EXPECT_EQ(stream.node_id, 57u);
        EXPECT_TRUE(stream.pipewire_fd.valid());
        // Asks the kernel about the descriptor: F_GETFD fails with -1 for a number that is not
        // open, which a look at the number alone could not tell.
        EXPECT_GE(fcntl(stream.pipewire_fd.get(), F_GETFD), 0);

        // The log is written by the fake portal in its own process, so a record can show up later
        // than the outcome. Hence the waits, in place of plain lookups.
        const auto create = portal.wait_record("CreateSession");
        const auto select = portal.wait_record("SelectSources");
        const auto start = portal.wait_record("Start");
        const auto remote = portal.wait_record("OpenPipeWireRemote");
        ASSERT_TRUE(create && select && start && remote);
        using Keys = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(option_keys(*create),
                  (Keys{{"handle_token", "s"}, {"session_handle_token", "s"}}));
        EXPECT_TRUE(is_token(option(*create, "handle_token")));
        EXPECT_TRUE(is_token(option(*create, "session_handle_token")));
        EXPECT_NE(option(*create, "handle_token"), option(*create, "session_handle_token"));
        EXPECT_EQ(option_keys(*select), (Keys{{"handle_token", "s"},
                                              {"types", "u"},
                                              {"multiple", "b"},
                                              {"cursor_mode", "u"},
                                              {"persist_mode", "u"}}));
        // The types are a bit mask, 1 for monitors and 2 for windows, so 3 offers the user both.
        EXPECT_EQ(option(*select, "types"), c.types);
        EXPECT_EQ(option(*select, "multiple"), false);
        EXPECT_EQ(option(*select, "cursor_mode"), 2);
        EXPECT_EQ(option(*select, "persist_mode"), 0);
        EXPECT_TRUE(is_token(option(*select, "handle_token")));
        EXPECT_EQ(option_keys(*start), (Keys{{"handle_token", "s"}}));
        EXPECT_EQ((*start)["parent_window"], "");
        EXPECT_TRUE((*remote)["options"].empty());
        // Holds the caller's unique bus name, not a session path. Portal paths contain that name
        // without its colon and with dots as underscores: ":1.42" becomes "1_42", which is what
        // the loop below builds.
        const std::string session = (*create)["sender"].get<std::string>();
        for (const auto& r : {*select, *start, *remote}) {
            std::string sender = session.substr(1);
            std::replace(sender.begin(), sender.end(), '.', '_');
            EXPECT_EQ(r["session"], "/org/freedesktop/portal/desktop/session/" + sender + "/" +
                                        option(*create, "session_handle_token").get<std::string>());
        }
        // Collects the session path of each case. A session token used twice would leave fewer
        // entries than cases, which the check after the loop would catch.
        sessions.insert((*select)["session"]);
        // One connection for the whole process: every share comes from the same sender.
        if (first_sender.empty()) first_sender = session;
        EXPECT_EQ(session, first_sender);

        // The session is held until the share is over, then closed.
        EXPECT_FALSE(portal.has("Session.Close"));
        EXPECT_FALSE(run.done.load());
        run.stop();
        EXPECT_TRUE(run.ends());
        const auto closed = portal.wait_record("Session.Close");
        ASSERT_TRUE(closed);
        EXPECT_EQ((*closed)["path"], (*select)["session"]);
        // All requests of this conversation were answered, so only the session is left to close.
        EXPECT_FALSE(portal.has("Request.Close"));
    }
    EXPECT_EQ(sessions.size(), cases.size());
}

// Each row scripts one deviation in an otherwise successful fake portal, then checks the text the
// user would see and whether a session is closed. Rows that end in "(stream)" check the node as
// well.
TEST(SharePortal, OutcomeTexts) {
    const std::string declined = "screen capture error: share was declined";
    struct Case {
        const char* name;
        Json script;
        std::string text;  // the outcome's display text, or "(stream)" with the node below
        std::uint32_t node;
        // True from the moment CreateSession has succeeded, so a refused SelectSources already
        // counts: its session must be closed although no stream came of it.
        bool session_made;  // whether a session exists to close
    };
    // Makes a script in which the method m is answered with a D-Bus error. The fake portal words
    // the message itself, which is why denied ends in "scripted failure".
    const auto failed = [](const char* m) {
        return Json{{m, {{"error", "org.freedesktop.DBus.Error.AccessDenied"}}}};
    };
    const std::string denied =
        "D-Bus error org.freedesktop.DBus.Error.AccessDenied: scripted failure";
    // The same answer code weighs differently by step. Codes 1 and 2 end the share at
    // CreateSession, with a text for each, and at Start, where both read as declined. After
    // SelectSources the share goes on to Start and still gets node 42.
    const std::vector<Case> cases{
        {"no ScreenCast interface",
         {{"version", "missing"}},
         "screen capture error: no screen-cast portal: A portal frontend implementing "
         "`org.freedesktop.portal.ScreenCast` was not found",
         0,
         false},
        {"CreateSession cancelled",
         {{"CreateSession", {{"code", 1}}}},
         "screen capture error: portal session failed: Portal request was cancelled",
         0,
         false},
        {"CreateSession ended otherwise",
         {{"CreateSession", {{"code", 2}}}},
         "screen capture error: portal session failed: Portal request didn't succeed with no "
         "information",
         0,
         false},
        {"CreateSession refused", failed("CreateSession"),
         "screen capture error: portal session failed: " + denied, 0, false},
        {"CreateSession without a handle",
         {{"CreateSession", {{"results", {{"session_handle", ""}}}}}},
         "screen capture error: portal session failed: the portal's answer has no session_handle",
         0,
         false},
        {"SelectSources refused", failed("SelectSources"),
         "screen capture error: source selection failed: " + denied, 0, true},
        {"SelectSources ended otherwise still starts",
         {{"SelectSources", {{"code", 2}}}},
         "(stream)",
         42,
         true},
        {"SelectSources cancelled still starts",
         {{"SelectSources", {{"code", 1}}}},
         "(stream)",
         42,
         true},
        {"Start refused", failed("Start"), "screen capture error: portal start failed: " + denied,
         0, true},
        {"chooser cancelled", {{"Start", {{"code", 1}}}}, declined, 0, true},
        {"chooser failed", {{"Start", {{"code", 2}}}}, declined, 0, true},
        {"no stream",
         {{"Start", {{"results", {{"streams", Json::array()}}}}}},
         "screen capture error: portal returned no stream",
         0,
         true},
        {"two streams: the first",
         {{"Start", {{"results", {{"streams", {{7, Json::object()}, {9, Json::object()}}}}}}}},
         "(stream)",
         7,
         true},
        {"a forged Response is ignored",
         {{"Start", {{"forge", {{"streams", {{999, Json::object()}}}}}, {"delay_ms", 200}}}},
         "(stream)",
         42,
         true},
        {"a forged answer without streams is ignored",
         {{"Start", {{"forge", {{"streams", Json::array()}}}, {"delay_ms", 100}}}},
         "(stream)",
         42,
         true},
        {"the portal leaves during Start",
         {{"vanish_after", "Start"}},
         "screen capture error: portal start failed: Portal request didn't receive a response",
         0,
         true},
        {"OpenPipeWireRemote refused", failed("OpenPipeWireRemote"),
         "screen capture error: no PipeWire remote: " + denied, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json script = c.script;
        script["fd"] = "socketpair";
        FakePortal portal(script);
        ASSERT_TRUE(portal.ready()) << portal.output();
        PortalRun run("display:portal");
        const std::optional<PortalOutcome> o = run.next();
        EXPECT_EQ(error_text(o), c.text);
        if (c.text == "(stream)") {
            EXPECT_EQ(std::get<PortalStream>(o->value).node_id, c.node);
        }
        // A portal that left the bus cannot log a close, so the vanishing case is left out here
        // and below. Waiting before stop() shows that the error alone led to the close.
        if (c.text != "(stream)" && c.session_made && c.script.value("vanish_after", "").empty()) {
            // An error past CreateSession closes the session at once.
            EXPECT_TRUE(portal.wait_record("Session.Close"));
        }
        // After an error the thread stays until the share is stopped.
        EXPECT_FALSE(run.done.load());
        run.stop();
        EXPECT_TRUE(run.ends());
        // For rows with a stream the close comes only now, from the stop. For error rows the
        // record is already in the log.
        if (c.session_made && c.script.value("vanish_after", "").empty()) {
            EXPECT_TRUE(portal.wait_record("Session.Close"));
        }
        if (!c.session_made) {
            EXPECT_FALSE(portal.has("Session.Close"));
        }
    }
}

// No fake portal is started, so the name has no owner and the bus itself answers. Only the
// beginning of the text is compared, since the words after it are the bus's own.
TEST(SharePortal, NoPortalOnTheBus) {
    PortalRun run("display:portal");
    const std::string text = error_text(run.next());
    EXPECT_TRUE(
        text.starts_with("screen capture error: no screen-cast portal: D-Bus error "
                         "org.freedesktop.DBus.Error.ServiceUnknown: "))
        << text;
    run.stop();
    EXPECT_TRUE(run.ends());
}

TEST(SharePortal, AStopDuringARequestClosesRequestAndSession) {
    // Held requests: the portal has not answered (the chooser is open at Start).
    for (const char* held : {"CreateSession", "SelectSources", "Start"}) {
        SCOPED_TRACE(held);
        FakePortal portal(Json{{"fd", "socketpair"}, {held, {{"hold", true}}}});
        ASSERT_TRUE(portal.ready()) << portal.output();
        PortalRun run("window:portal");
        // The stop must find the call under way. Without this wait it could come before the call
        // was made, and there would be no request to close.
        const auto call = portal.wait_record(held);
        ASSERT_TRUE(call);
        run.stop();
        EXPECT_TRUE(run.ends());
        const auto request = portal.wait_record("Request.Close");
        const auto session = portal.wait_record("Session.Close");
        ASSERT_TRUE(request && session);
        const auto create = portal.wait_record("CreateSession");
        std::string sender = (*create)["sender"].get<std::string>().substr(1);
        std::replace(sender.begin(), sender.end(), '.', '_');
        // Both paths are rebuilt from the tokens the share sent. When CreateSession is the held
        // call, no answer ever named a session, so the share must close it by the path it worked
        // out in advance.
        EXPECT_EQ((*request)["path"], "/org/freedesktop/portal/desktop/request/" + sender + "/" +
                                          option(*call, "handle_token").get<std::string>());
        EXPECT_EQ((*session)["path"],
                  "/org/freedesktop/portal/desktop/session/" + sender + "/" +
                      option(*create, "session_handle_token").get<std::string>());
        // Nothing was sent: the queue just ends.
        EXPECT_EQ(error_text(run.next()), "(no outcome)");
        EXPECT_FALSE(portal.has("OpenPipeWireRemote"));
    }
}

TEST(SharePortal, AnUndeliveredDescriptorIsClosed) {
    // The PipeWire thread is gone (its start failed, or the share stopped): the stream
    // cannot be handed over, its descriptor is closed, and the session once the cancel
    // comes.
    FakePortal portal(Json{{"fd", "socketpair"}});
    ASSERT_TRUE(portal.ready()) << portal.output();
    PortalRun run("display:portal", false);
    // The fake portal keeps the other end of the socket pair and reads end-of-file once the last
    // copy of the handed-out descriptor is closed, so a forgotten duplicate would keep this record
    // from appearing.
    EXPECT_TRUE(portal.wait_record("fd-eof"));
    // Failing to deliver the stream does not end the share: the session stays open until the
    // cancel below.
    EXPECT_FALSE(portal.has("Session.Close"));
    run.stop();
    EXPECT_TRUE(run.ends());
    EXPECT_TRUE(portal.wait_record("Session.Close"));
}

// The delivered outcome owns the descriptor. Destroying it at the end of the inner scope must
// close the connection while the share still runs, so the portal thread may not hold a copy.
TEST(SharePortal, ADescriptorDroppedByTheReceiverIsClosed) {
    FakePortal portal(Json{{"fd", "socketpair"}});
    ASSERT_TRUE(portal.ready()) << portal.output();
    PortalRun run("display:portal");
    {
        std::optional<PortalOutcome> o = run.next();
        ASSERT_EQ(error_text(o), "(stream)");
        EXPECT_FALSE(portal.has("fd-eof"));
    }
    EXPECT_TRUE(portal.wait_record("fd-eof"));
}

// The match is on the exact lower-case prefix "window:" at position 0. What follows the colon does
// not matter, while a leading space, another case, a missing colon or an empty id give 3.
TEST(SharePortal, SourceTypes) {
    struct Case {
        const char* id;
        std::uint32_t types;
    };
    for (const Case& c : std::vector<Case>{{"window:portal", 2},
                                           {"window:", 2},
                                           {"display:portal", 3},
                                           {"window", 3},
                                           {"Window:portal", 3},
                                           {"WINDOW:x", 3},
                                           {"", 3},
                                           {" window:portal", 3}})
        EXPECT_EQ(portal_source_types(c.id), c.types) << c.id;
}

// The portal's stream straight into the PipeWire thread: the whole capture side but
// the GPU, with the fake portal handing out a connection to the test's PipeWire.
TEST(SharePortal, ThePortalsRemoteCarriesFrames) {
    VideoSource source({"--format", "BGRx", "--width", "64", "--height", "48"});
    ASSERT_TRUE(source.node_id()) << source.child().text();
    FakePortal portal(
        Json{{"fd", "pipewire"},
             {"Start", {{"results", {{"streams", {{*source.node_id(), Json::object()}}}}}}}});
    ASSERT_TRUE(portal.ready()) << portal.output();
    auto [outcome_tx, outcome_rx] = tavro::channel<PortalOutcome>();
    auto [cancel_tx, cancel_rx] = tavro::oneshot<std::monostate>();
    auto [events_tx, events_rx] = tavro::channel<ShareEvent>();
    auto gpu = std::make_shared<GpuLog>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Chained as in a real share: the portal thread's outcome channel feeds the PipeWire thread,
    // whose events come back to the test. Each channel end is moved into the thread that uses it.
    std::thread portal_thread([tx = std::move(outcome_tx), rx = std::move(cancel_rx)]() mutable {
        run_portal_thread(std::move(tx), "display:portal", std::move(rx));
    });
    std::thread pw_thread(
        [rx = std::move(outcome_rx), tx = std::move(events_tx), gpu, stop]() mutable {
            run_pipewire_stream(std::move(rx), std::move(tx), std::make_unique<PixelDevices>(gpu),
                                ShareEncoderConfig{30, 8'000'000, 60}, stop);
        });
    // Each picture carries its number, so three strictly rising numbers show that new pictures
    // arrive and not one buffer again and again.
    std::vector<std::uint64_t> numbers;
    while (numbers.size() < 3) {
        auto e = events_rx.recv_for(kLimit);
        ASSERT_TRUE(e && std::holds_alternative<ShareEvent::Frame>(e->event));
        numbers.push_back(drawn_number(std::get<ShareEvent::Frame>(e->event).frame.data, 64));
    }
    EXPECT_LT(numbers[0], numbers[1]);
    EXPECT_LT(numbers[1], numbers[2]);
    // The share's teardown: stop flag, then the cancel.
    stop->store(true);
    // The capture thread is joined before the cancel, so the portal session outlives the stream
    // that uses its remote. Moving the sender into the short scope below destroys it there, which
    // is the cancel.
    pw_thread.join();
    { ShareCancelSender released = std::move(cancel_tx); }
    portal_thread.join();
    EXPECT_TRUE(portal.wait_record("Session.Close"));
    // Polled, because PipeWire drops the node from its listing some time after the client has
    // gone.
    EXPECT_TRUE(wait_until([] { return find_node(pw_dump(), "tavro-share").is_null(); }));
}

}  // namespace
