// The server's notifications during a call: what each opcode does to the call's tables,
// what reaches the playback thread, in which order, and which events come out.

#include <future>

#include "controller_rig.hpp"

using namespace rig;
using tavro::log::Level;

namespace {

// Warn lines logged since the last call, as "target: message".
std::vector<std::string> warnings() {
    std::vector<std::string> out;
    // Taking the log empties it, so lines below Warn are dropped here too and a second call sees
    // only what was logged in between.
    for (const auto& line : iotest::logger().take())
        if (line.level == Level::Warn) out.push_back(line.target + ": " + line.message);
    return out;
}

// Each test starts with an open call, feeds server messages through signal(), then drains the
// recorded events, playback commands and sent messages. A drained list starts over, so an
// expectation covers only what happened since the previous take.
class Signals : public ControllerRig {
  protected:
    void SetUp() override {
        ControllerRig::SetUp();
        open_call();
        // Clearing comes last so that whatever the setup and the opening of the call logged cannot
        // turn up in a test's warnings().
        iotest::logger().clear();
    }
    // A slot assignment of the slot i (consumer id(501 + i)) to the user, "null" for nobody.
    static std::string assign(int slot, std::optional<int> user) {
        // Doubled braces are literal braces to fmt. assign(1, 12) names consumer text(502) and
        // user text(12) in quotes; without a user the value is a bare null, since a quoted "null"
        // would be a string.
        return fmt::format(R"({{"consumer_id":"{}","user_id":{},"listener":"{}"}})",
                           text(501 + slot), user ? "\"" + text(*user) + "\"" : "null", text(999));
    }
    void assignments(std::vector<std::string> list) {
        std::string joined;
        // The comma goes before every element but the first, so an empty list yields
        // {"assignments":[]}, which is still a well-formed payload.
        for (auto& a : list) joined += (joined.empty() ? "" : ",") + a;
        signal(message("SLOT_ASSIGNMENT", R"({"assignments":[)" + joined + "]}"));
    }
};

}  // namespace

// The rows run in order against one call, so state carries over: the audio producer recorded by
// one row must still be there after the malformed, null and unhandled messages that follow it.
// Each row gives the exact events and the beginnings of the expected warnings.
TEST_F(Signals, PayloadFormsAndTheirEvents) {
    const std::string user = text(2), producer = text(3);
    struct Case {
        const char* name;
        SignalingMessage message;
        std::vector<std::string> events;
        std::vector<std::string> warnings;
    } cases[] = {
        {"error",
         message("ERROR", R"({"code":403,"message":"room full"})"),
         {"error voice.error.server_rejected: room full"},
         {}},
        {"error without d", SignalingMessage::new_("ERROR"), {}, {}},
        {"reception",
         message("RECEPTION", R"({"listeners":[{"user_id":")" + user +
                                  R"(","loss":0.25,"poor":true,"extra":1}]})"),
         {"reception " + user + " 0.25 true"},
         {}},
        {"empty reception", message("RECEPTION", R"({"listeners":[]})"), {"reception"}, {}},
        {"speakers as arrays",
         message("ACTIVE_SPEAKER", R"([[[")" + user + R"(",-40]]])"),
         {"speakers " + user + " -40"},
         {}},
        {"fractional dbov",
         message("ACTIVE_SPEAKER", R"({"speakers":[[")" + user + R"(",-4.5]]})"),
         {},
         {"sylde::signaling: voice signaling: bad ACTIVE_SPEAKER payload: "}},
        {"new audio producer as array",
         message("NEW_PRODUCER", "[\"" + producer + "\",\"" + user + "\",\"audio\"]"),
         {"producer " + user + " " + producer + " audio paused false"},
         {}},
        {"array one too long",
         message("NEW_PRODUCER", "[\"" + producer + "\",\"" + user + "\",\"audio\",1]"),
         {},
         {"sylde::signaling: voice signaling: bad NEW_PRODUCER payload: "}},
        {"array one too short",
         message("NEW_PRODUCER", "[\"" + producer + "\",\"" + user + "\"]"),
         {},
         {"sylde::signaling: voice signaling: bad NEW_PRODUCER payload: "}},
        {"d null", message("NEW_PRODUCER", "null"), {}, {}},
        {"d absent", SignalingMessage::new_("PRODUCER_PAUSED"), {}, {}},
        {"quiet opcodes", SignalingMessage::new_("HEARTBEAT_ACK"), {}, {}},
        {"late reply", message("CONSUMER_CREATED", "{}"), {}, {}},
        {"unhandled",
         SignalingMessage::new_("READY"),
         {},
         {"sylde::controller: voice controller: unhandled opcode READY"}},
        {"case matters",
         SignalingMessage::new_("room_closed"),
         {},
         {"sylde::controller: voice controller: unhandled opcode room_closed"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The message is moved out of its row, so a row can be sent only once.
        signal(std::move(c.message));
        EXPECT_EQ(take_events(), c.events);
        auto logged = warnings();
        // This must stop the test on a mismatch, because the loop below indexes c.warnings with
        // the positions of logged.
        ASSERT_EQ(logged.size(), c.warnings.size());
        // rfind from position 0 can match only at the very start, which makes it a prefix test.
        // The bad payload rows end at "payload: " and leave the parser's own wording after it
        // unchecked.
        for (std::size_t i = 0; i < logged.size(); ++i)
            EXPECT_EQ(logged[i].rfind(c.warnings[i], 0), 0u) << logged[i];
    }
    // Nothing ended the call or went to the server.
    EXPECT_TRUE(controller->call.has_value());
    // An audio producer is recorded without a CONSUME request, unlike the video and screen
    // producers in the tests below.
    EXPECT_TRUE(take_sent().empty());
    // The count is asserted first because at() throws for a missing key.
    ASSERT_EQ(controller->call->producers.count(id(3)), 1u);
    EXPECT_FALSE(controller->call->producers.at(id(3)).consumer.has_value());
}

// A consume spans several calls: signal() sends the request and leaves controller->consuming set,
// on_consume_wait_message() then takes each message that arrives, and the matching
// CONSUMER_CREATED clears consuming and records the producer.
TEST_F(Signals, NewVideoProducerIsConsumedAndWhatArrivesMeanwhileIsHandledAfter) {
    const std::string user = text(2), producer = text(3);
    // The handler asks for the consumer and returns; the loop hands it what arrives next.
    signal(message("NEW_PRODUCER", "{\"producer_id\":\"" + producer + "\",\"user_id\":\"" + user +
                                       "\",\"kind\":\"video\"}"));
    auto consume = next_sent();
    ASSERT_TRUE(consume.has_value());
    EXPECT_EQ(consume->rfind("CONSUME ", 0), 0u) << *consume;
    EXPECT_NE(consume->find(producer), std::string::npos) << *consume;
    ASSERT_TRUE(controller->consuming.has_value());
    EXPECT_TRUE(controller->call->producers.empty()) << "recorded once the consumer exists";
    // Of the two messages that are not the reply, the heartbeat acknowledgement is used up on the
    // spot, while the reception report is kept in pending. That is why pending holds exactly one
    // message further down.
    controller->on_consume_wait_message(message("HEARTBEAT_ACK", "null"));
    controller->on_consume_wait_message(message("RECEPTION", R"({"listeners":[]})"));
    controller->on_consume_wait_message(
        message("CONSUMER_CREATED", R"({"consumer_id":")" + text(4) + R"(","producer_id":")" +
                                        producer + R"(","kind":"video","ssrc":4242,"mid":"3",)" +
                                        R"("payload_type":102})"));
    EXPECT_FALSE(controller->consuming.has_value());

    auto& entry = controller->call->producers.at(id(3));
    ASSERT_TRUE(entry.consumer.has_value());
    EXPECT_EQ(entry.consumer->ssrc, 4242u);
    // The reply carries no user id, so this one has to come from the earlier NEW_PRODUCER message.
    EXPECT_EQ(entry.user_id, id(2));
    // Reassembly state is keyed by the consumer's ssrc, not by the producer id.
    EXPECT_EQ(controller->reassembly.count(4242), 1u);
    ASSERT_EQ(controller->pending.size(), 1u);
    EXPECT_EQ(controller->pending.front().op, "RECEPTION");

    // The set-aside message comes next, after the producer's event.
    auto next = std::move(controller->pending.front());
    // The message is moved out before this, since pop_front destroys the element.
    controller->pending.pop_front();
    signal(std::move(next));
    EXPECT_EQ(take_events(),
              (std::vector<std::string>{"producer " + user + " " + producer + " video paused false",
                                        "reception"}));
}

TEST_F(Signals, AReplySetAsideByACommandsOwnWaitEndsTheConsume) {
    // Both replies carry the same consumer and producer ids, so only the ssrc, 1 or 4242, tells
    // which of them was used.
    const auto created = [](std::uint32_t ssrc) {
        return message("CONSUMER_CREATED",
                       fmt::format(R"({{"consumer_id":"{}","producer_id":"{}","kind":"screen",)"
                                   R"("ssrc":{},"mid":"3","payload_type":102}})",
                                   text(4), text(3), ssrc));
    };
    // It has to be queued before NEW_PRODUCER: what counts is that it was already in pending when
    // the consume began, although its producer id matches.
    controller->pending.push_back(created(1));  // from before: not this consume's reply
    signal(message("NEW_PRODUCER", "[\"" + text(3) + "\",\"" + text(2) + "\",\"screen\"]"));
    ASSERT_TRUE(controller->consuming.has_value());
    controller->take_set_aside_reply();
    EXPECT_TRUE(controller->consuming.has_value());
    // A screen-share start waiting for its PRODUCER_CREATED set this one aside.
    controller->pending.push_back(created(4242));
    // Pending now holds the old reply and the new one. Only the one added after the consume began
    // may be taken, which leaves one entry behind and gives the recorded consumer ssrc 4242.
    controller->take_set_aside_reply();
    EXPECT_FALSE(controller->consuming.has_value());
    ASSERT_EQ(controller->call->producers.count(id(3)), 1u);
    EXPECT_EQ(controller->call->producers.at(id(3)).consumer->ssrc, 4242u);
    EXPECT_EQ(controller->pending.size(), 1u);
}

TEST_F(Signals, AFailedConsumeReportsTheErrorAndRecordsNothing) {
    signal(message("NEW_PRODUCER", "[\"" + text(3) + "\",\"" + text(2) + "\",\"screen\"]"));
    // The request must have gone out before the error is delivered, so that the error is the
    // answer to a consume in progress.
    ASSERT_TRUE(next_sent().has_value());
    controller->on_consume_wait_message(
        message("ERROR", R"({"code":404,"message":"no such producer"})"));
    EXPECT_FALSE(controller->consuming.has_value());
    // The expected text is built with the error type's own to_string(), so this test does not
    // depend on how the code and message are worded.
    EXPECT_EQ(take_events(), std::vector<std::string>{
                                 "error voice.error.server_rejected: " +
                                 VoiceError::server_rejected(404, "no such producer").to_string()});
    EXPECT_TRUE(controller->call->producers.empty());
    EXPECT_TRUE(controller->reassembly.empty());
}

TEST_F(Signals, ACallKeepsABoundedNumberOfProducersAndSetAsideMessages) {
    const auto announce = [&](int producer, const char* kind) {
        signal(message("NEW_PRODUCER",
                       fmt::format(R"(["{}","{}","{}"])", text(producer), text(2), kind)));
    };
    // Ids start at 10'000 to stay clear of producer id(3), which has to be new to the call when it
    // is announced below.
    for (std::size_t i = 0; i < kCallProducerLimit + 10; ++i)
        announce(static_cast<int>(10'000 + i), "audio");
    EXPECT_EQ(controller->call->producers.size(), kCallProducerLimit);
    // One event per recorded producer: the ten past the limit produce none.
    EXPECT_EQ(take_events().size(), kCallProducerLimit);
    // One warning for the ten dropped (the rest of them within its interval).
    EXPECT_EQ(warnings(), std::vector<std::string>{
                              "sylde::controller: voice controller: 1 producers past the call's "
                              "limit dropped"});
    // A producer the call has is still updated; a new screen is not even asked for.
    announce(10'000, "audio");
    // The table is full, but this id is already in it, so the announcement is accepted and
    // reported again.
    EXPECT_EQ(take_events().size(), 1u);
    announce(3, "screen");
    // The limit is checked before the request, so no CONSUME goes out and no wait begins for a
    // producer that could not be recorded.
    EXPECT_TRUE(take_sent().empty());
    EXPECT_FALSE(controller->consuming.has_value());
    EXPECT_EQ(controller->call->producers.count(id(3)), 0u);

    // While a consume waits, what arrives is set aside up to the limit.
    Call::leave(controller->call);
    // A new call starts with an empty producer table, which leaves room for the screen producer to
    // be consumed.
    open_call();
    // Discards the message sent on leaving the old call.
    take_sent();
    announce(3, "screen");
    ASSERT_TRUE(controller->consuming.has_value());
    // Five more than fit: the first limit's worth is kept, the others are dropped, and a single
    // warning counting 1 is logged.
    for (std::size_t i = 0; i < kSetAsideLimit + 5; ++i)
        controller->on_consume_wait_message(message("RECEPTION", R"({"listeners":[]})"));
    EXPECT_EQ(controller->pending.size(), kSetAsideLimit);
    EXPECT_EQ(warnings(), std::vector<std::string>{
                              "sylde::controller: voice controller: 1 signaling messages set "
                              "aside dropped"});
}

TEST_F(Signals, ProducerClosedForgetsTheStreamAndTheWatcher) {
    auto& call = *controller->call;
    // The entry is written straight into the table, as a finished consume would leave it: the
    // consumer's reply with ssrc 4242, then the user, the kind and the paused flag.
    call.producers[id(3)] =
        ProducerEntry{ConsumerCreatedPayload{id(4), id(3), MediaKind::Screen, 4242, "3", 102},
                      id(2), MediaKind::Screen, false};
    // operator[] creates an empty entry under the consumer's ssrc, so that closing the producer
    // has something to erase.
    controller->reassembly[4242];
    auto token = std::make_shared<int>(0);
    // The lambda holds a copy of the shared pointer, so the count returns to 1 only when the
    // stored function itself is destroyed.
    controller->watchers[id(3)] = [token](std::span<const std::uint8_t>) { return true; };

    // Unknown: nothing at all.
    signal(message("PRODUCER_CLOSED", "[\"" + text(9) + "\",\"" + text(2) + "\"]"));
    EXPECT_TRUE(take_events().empty());
    EXPECT_TRUE(take_playback().empty());

    // The payload's user id is not consulted.
    signal(message("PRODUCER_CLOSED", "[\"" + text(3) + "\",\"" + text(8) + "\"]"));
    // The event names user 2 from the table entry, although the message said 8.
    EXPECT_EQ(take_events(), std::vector<std::string>{"closed " + text(2) + " " + text(3)});
    EXPECT_EQ(take_playback(), std::vector<std::string>{"remove 4242"});
    EXPECT_TRUE(call.producers.empty());
    EXPECT_TRUE(controller->reassembly.empty());
    EXPECT_TRUE(controller->watchers.empty());
    EXPECT_EQ(token.use_count(), 1) << "the watcher's sink was dropped";
}

TEST_F(Signals, PausedAndResumedSetTheFlagEveryTime) {
    signal(message("PRODUCER_PAUSED", "{\"id\":\"" + text(3) + "\"}"));  // empty table
    controller->call->producers[id(3)] =
        ProducerEntry{std::nullopt, id(2), MediaKind::Audio, false};
    const std::string paused = "producer " + text(2) + " " + text(3) + " audio paused ";
    // The second pause changes nothing, yet is reported again: the flag is set without comparing
    // it to its old value. Of the five messages in this test, these three give events.
    for (const char* op : {"PRODUCER_PAUSED", "PRODUCER_PAUSED", "PRODUCER_RESUMED"})
        signal(message(op, "{\"id\":\"" + text(3) + "\"}"));
    signal(message("PRODUCER_RESUMED", "{\"id\":\"" + text(9) + "\"}"));  // unknown
    EXPECT_EQ(take_events(),
              (std::vector<std::string>{paused + "true", paused + "true", paused + "false"}));
    EXPECT_FALSE(controller->call->producers.at(id(3)).paused);
}

// A person keeps the seat given at their first placement, whichever slot carries them later. Only
// a new person causes a seat event, whereas a change of slot always causes playback commands.
TEST_F(Signals, SlotAssignmentsSeatPeopleInOrderOfFirstPlacement) {
    // Set before the user is placed, so that the placement itself must look it up: slot 1 gets
    // volume 0.5 and users without an entry get 1.
    controller->call->gains[id(12)] = 0.5f;
    // Three new people: reset, place, volume per slot; seats 0, 1, 2.
    assignments({assign(0, 11), assign(1, 12), assign(2, 13)});
    EXPECT_EQ(take_playback(),
              (std::vector<std::string>{"reset 1001", "place 1001 seat 0", "volume 1001 1",
                                        "reset 1002", "place 1002 seat 1", "volume 1002 0.5",
                                        "reset 1003", "place 1003 seat 2", "volume 1003 1"}));
    EXPECT_EQ(take_events(),
              (std::vector<std::string>{"seat " + text(11) + " -72", "seat " + text(12) + " -31",
                                        "seat " + text(13) + " 8"}));

    // The steps build on each other and on the three placements above, so their order matters.
    // Clearing slot 2 again, for instance, is silent only because the step before already emptied
    // it.
    struct Step {
        const char* name;
        std::vector<std::string> list;
        std::vector<std::string> playback;
        std::vector<std::string> events;
    } steps[] = {
        {"same user again", {assign(1, 12)}, {}, {}},
        {"unknown consumer",
         {R"({"consumer_id":")" + text(599) + R"(","user_id":")" + text(14) + R"(","listener":")" +
          text(999) + R"("})"},
         {},
         {}},
        {"a known person moves",
         {assign(3, 11)},
         {"reset 1004", "place 1004 seat 0", "volume 1004 1"},
         {}},
        {"cleared slot", {assign(1, std::nullopt)}, {"reset 1002"}, {}},
        {"user_id absent",
         {R"({"consumer_id":")" + text(503) + R"(","listener":")" + text(999) + R"("})"},
         {"reset 1003"},
         {}},
        {"empty slot stays empty", {assign(2, std::nullopt)}, {}, {}},
        {"empty list", {}, {}, {}},
    };
    for (auto& s : steps) {
        SCOPED_TRACE(s.name);
        assignments(s.list);
        EXPECT_EQ(take_playback(), s.playback);
        EXPECT_EQ(take_events(), s.events);
    }
    // User 11 is now in two slots: moving to slot 3 did not clear slot 0, which waits for an
    // assignment of its own.
    EXPECT_EQ(controller->call->slots.at(id(501)).user, id(11));
    EXPECT_EQ(controller->call->slots.at(id(502)).user, std::nullopt);
    EXPECT_EQ(controller->call->slots.at(id(504)).user, id(11));

    // People 14 to 19 take seats 3 to 8; the ninth, seat 8, faces where seat 0 does.
    for (int user = 14; user <= 19; ++user) assignments({assign(4, user)});
    auto events = take_events();
    // Six events for six people includes one for user 14, so the earlier assignment to an unknown
    // consumer gave that user no seat.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events.back(), "seat " + text(19) + " -72");
    // Seats go on from the three already given: user 14 gets 3, and five people later user 19 gets
    // 8.
    EXPECT_EQ(controller->call->seats.at(id(19)), 8u);
    EXPECT_EQ(take_playback().back(), "volume 1005 1");
}

TEST_F(Signals, RoomClosedAndDisconnectedLeaveTheCall) {
    struct Case {
        const char* name;
        SignalingMessage message;
        std::vector<std::string> events;
    } cases[] = {
        {"room closed", SignalingMessage::new_("ROOM_CLOSED"), {"state idle room - code -"}},
        {"disconnected with a reason",
         message("DISCONNECTED", R"({"reason":"kicked"})"),
         {"state idle room - code voice.error.disconnected",
          "error voice.error.disconnected: kicked"}},
        {"disconnected without d",
         SignalingMessage::new_("DISCONNECTED"),
         {"state idle room - code voice.error.disconnected",
          "error voice.error.disconnected: unknown"}},
        {"disconnected with a bad d",
         message("DISCONNECTED", R"({"reason":7})"),
         {"state idle room - code voice.error.disconnected",
          "error voice.error.disconnected: unknown"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row ended the call, so it is opened again here; the events of opening it
        // are then discarded so that only those of the leaving are compared.
        if (!controller->call) open_call();
        take_events();
        signal(std::move(c.message));
        EXPECT_FALSE(controller->call.has_value());
        // The idle state is reported before the error. A missing or malformed payload does not
        // keep the call open, it only makes the reason "unknown".
        EXPECT_EQ(take_events(), c.events);
        // The leave message goes out exactly once, even when it was the server that closed the
        // room.
        EXPECT_EQ(take_sent(), std::vector<std::string>{kLeaveRoom});
    }
}

TEST_F(Signals, WithoutACallProducerNotificationsChangeNothing) {
    Call::leave(controller->call);
    // Leaving sends a message of its own, which must be gone before the check that nothing was
    // sent.
    take_sent();
    // A video producer is used because it would trigger a CONSUME if there were a call.
    signal(message("NEW_PRODUCER", "[\"" + text(3) + "\",\"" + text(2) + "\",\"video\"]"));
    signal(message("PRODUCER_CLOSED", "[\"" + text(3) + "\",\"" + text(2) + "\"]"));
    signal(message("PRODUCER_PAUSED", "[\"" + text(3) + "\"]"));
    assignments({assign(0, 11)});
    EXPECT_TRUE(take_events().empty());
    EXPECT_TRUE(take_sent().empty());
}
