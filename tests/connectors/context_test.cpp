/*
 * Checks that an event becomes a flat JSON record and that kind names normalise and select events.
 * It also checks that a full bus subscription counts what it drops. Events are flattened through
 * event_template_context and event_record_json and compared as exact JSON text, so key order, null
 * and empty values and timestamp format are all fixed by the expected strings. Selections are
 * built by KindSelection::from_on and asked per event with the output's own name, which keeps an
 * output from picking its own reports.
 */
#include "connectors/context.hpp"

#include <gtest/gtest.h>

#include "connectors/output.hpp"
#include "events/store/factory.hpp"
#include "events/store/store_test_util.hpp"
#include "jsonio/json_convert.hpp"

namespace velk::connectors {
namespace {

// Pins the time to a whole second so the record shows "2024-05-01T19:22:00+00:00" with no
// fraction; stream defaults to "s" and source is always "src".
events::Event at_whole_second(events::EventKind kind, std::string stream = "s") {
  auto e = events::Event::create(std::move(stream), std::move(kind), "src");
  e.timestamp = util::Timestamp(1'714'591'320, 0);
  return e;
}

// A failed flatten is recorded as a test failure and yields "" so the comparison also fails
// instead of dereferencing an empty result.
std::string record_text(const events::Event& e) {
  auto value = event_record_json(event_template_context(e));
  EXPECT_TRUE(value);
  return value ? jsonio::to_json_text(*value) : "";
}

TEST(EventRecordTest, FlatRecordsOfKinds) {
  using chat::ContentPart;
  using chat::Message;
  const auto id = util::Uuid::parse("7f1c2d3e-4b5a-4c6d-8e9f-0a1b2c3d4e5f").value();
  struct Case {
    std::string label;
    events::Event event;
    std::string json;
  };
  // Adds the fixed correlation id and 250 ms, so the expected timestamp gains ".250" and
  // correlation_id is the id's text instead of null.
  auto corr = [&](events::Event e) {
    e.with_correlation(id);
    e.timestamp = util::Timestamp(1'714'591'320, 250'000'000);
    return e;
  };
  // Keys come out in alphabetical order. A multimodal message keeps only its text parts joined by
  // a space ("one two", the image dropped), an absent content becomes "", and the approval's own
  // stream_id replaces the event's "event-stream".
  const std::vector<Case> cases = {
      {"members in key order, no correlation id",
       at_whole_second(events::McpServerConnected{.server = "fs", .tool_count = 3}),
       R"({"correlation_id":null,"kind":"mcp_server_connected","server":"fs","source":"src",)"
       R"("stream_id":"s","timestamp":"2024-05-01T19:22:00+00:00","tool_count":3})"},
      {"a message's plain text, with a correlation id and milliseconds",
       corr(at_whole_second(events::UserMessageReceived{
           .content = Message::user_multimodal({ContentPart::text("one"),
                                                ContentPart::image_base64("image/png", "AAAA"),
                                                ContentPart::text("two")}),
           .connector = "hook"})),
       R"({"connector":"hook","content":"one two","correlation_id":")" + id.to_string() +
           R"(","kind":"user_message_received","source":"src","stream_id":"s",)"
           R"("timestamp":"2024-05-01T19:22:00.250+00:00"})"},
      {"an assistant message without content",
       at_whole_second(events::UserMessageReceived{.content = Message::assistant(std::nullopt),
                                                   .connector = "c"}),
       R"({"connector":"c","content":"","correlation_id":null,"kind":"user_message_received",)"
       R"("source":"src","stream_id":"s","timestamp":"2024-05-01T19:22:00+00:00"})"},
      {"a kind field wins over the record's stream",
       at_whole_second(events::ApprovalRequested{.approval_id = "a1",
                                                 .stream_id = "approval-stream",
                                                 .description = "d",
                                                 .explanation = std::nullopt,
                                                 .channel = "terminal"},
                       "event-stream"),
       R"({"approval_id":"a1","channel":"terminal","correlation_id":null,"description":"d",)"
       R"("explanation":null,"kind":"approval_requested","source":"src",)"
       R"("stream_id":"approval-stream","timestamp":"2024-05-01T19:22:00+00:00"})"},
      {"response_ready",
       at_whole_second(events::ResponseReady{.conversation_id = "c", .content = "hi"}),
       R"({"content":"hi","conversation_id":"c","correlation_id":null,"kind":"response_ready",)"
       R"("source":"src","stream_id":"s","timestamp":"2024-05-01T19:22:00+00:00"})"},
  };
  // SCOPED_TRACE names the failing case, since all cases share one assertion.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(record_text(c.event), c.json);
  }
}

// Data that is null still flattens, but a string does not, and the error quotes its type and
// value.
TEST(EventRecordTest, OnlyObjectsAndNullFlatten) {
  EventRecord r =
      event_template_context(at_whole_second(events::WorkflowCompleted{.success = true}));
  // Overwrites the flattened data to try non-object values on an otherwise valid record.
  r.data = nullptr;
  EXPECT_TRUE(event_record_json(r));
  r.data = "text";
  auto refused = event_record_json(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(can only flatten structs and maps (got string "text"))");
}

TEST(KindNamesTest, NormalisedAndSelected) {
  struct Case {
    std::string name, tag;
  };
  // CamelCase breaks into lower snake case, and a name that already holds an underscore is kept as
  // written, so "Response_Ready" stays as is. Only ASCII letters are lowered: "Ä" stays upper
  // case, though a break is still put before it in "aÄb".
  const std::vector<Case> cases = {
      {"ResponseReady", "response_ready"},
      {"McpServerConnected", "mcp_server_connected"},
      {"response_ready", "response_ready"},
      {"Response_Ready", "Response_Ready"},
      {"responseready", "responseready"},
      {"ÄpfelBirne", "Äpfel_birne"},
      {"aÄb", "a_Äb"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_kind_name(c.name), c.tag) << c.name;

  auto event = [](events::EventKind kind, std::string source = "engine") {
    return events::Event::create("s", std::move(kind), std::move(source));
  };
  // Three events come from "engine"; the two outbound reports differ only by source, "me" being
  // the output asking in every selects call below.
  const auto ready = event(events::ResponseReady{});
  const auto started = event(events::WorkflowStarted{});
  const auto own = event(events::OutboundDispatched{}, "me");
  const auto other = event(events::OutboundFailed{}, "them");
  struct Sel {
    std::vector<std::string> on;
    std::vector<bool> picks;  // ready, started, own report, another output's report
  };
  // An empty list picks ordinary kinds but no outbound reports. Both spellings of one kind
  // collapse to one entry. "Response_Ready" matches nothing because it normalises to itself.
  // Naming report kinds picks another output's report but never the output's own.
  const std::vector<Sel> selections = {
      {{}, {true, true, false, false}},
      {{"ResponseReady"}, {true, false, false, false}},
      {{"response_ready", "ResponseReady"}, {true, false, false, false}},
      {{"Response_Ready"}, {false, false, false, false}},
      {{"OutboundDispatched", "outbound_failed"}, {false, false, false, true}},
  };
  for (const auto& s : selections) {
    SCOPED_TRACE(::testing::PrintToString(s.on));
    auto selection = KindSelection::from_on(s.on);
    EXPECT_EQ(selection.selects(ready, "me"), s.picks[0]);
    EXPECT_EQ(selection.selects(started, "me"), s.picks[1]);
    EXPECT_EQ(selection.selects(own, "me"), s.picks[2]);
    EXPECT_EQ(selection.selects(other, "me"), s.picks[3]);
  }
}

}  // namespace
}  // namespace velk::connectors

namespace velk::connectors {
namespace {

// Publishes 300 events to a subscription nobody reads, so everything past its capacity is dropped.
TEST(OutputQueueTest, AFullQueueCountsWhatItDropped) {
  store_test::ScratchDir dir;
  auto store = events::open_store(events::SqliteBackend{dir.file("e.db")});
  ASSERT_TRUE(store);
  events::EventBus bus(*store);
  auto subscription = bus.subscribe();
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(bus.publish(events::Event::create("s", events::WorkflowStarted{}, "t")));
  // The count is the excess over subscription_capacity, and reading it resets it, as the second
  // call shows.
  EXPECT_EQ(subscription.take_dropped(), 300u - events::EventBus::subscription_capacity);
  EXPECT_EQ(subscription.take_dropped(), 0u);
}

}  // namespace
}  // namespace velk::connectors
