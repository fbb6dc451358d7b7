// What the readers accept beyond the writer's own form, in both reading modes ("type" before
// "data", read straight from the text, and "data" first, read from the buffered value).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "events/event.hpp"
#include "events/event_value.hpp"

namespace velk::events {
namespace {

// Reads `data` as the payload of `type` in both orders; both must agree.
EventKind read_both(const std::string& type, const std::string& data) {
  // Type first: the data text is spliced in unquoted after the type, so the reader knows the
  // variant before it reaches the payload and can decode the payload straight from the text.
  auto direct = EventKind::deserialize(R"({"type":")" + type + R"(","data":)" + data + "}");
  // Data first: the payload arrives before the variant is known, so the reader must hold it as a
  // buffered value and decode it once type is read. Running both orders checks that the two paths
  // accept the same inputs.
  auto buffered = EventKind::deserialize(R"({"data":)" + data + R"(,"type":")" + type + "\"}");
  EXPECT_TRUE(direct.has_value()) << data << ": " << (direct ? "" : direct.error());
  EXPECT_TRUE(buffered.has_value()) << data << ": " << (buffered ? "" : buffered.error());
  // A default kind on failure keeps the comparison below from dereferencing an empty result.
  if (!direct || !buffered) return EventKind{};
  EXPECT_EQ(*direct, *buffered) << data;
  return *direct;
}

template <class T>
T read_as(const std::string& type, const std::string& data) {
  EventKind kind = read_both(type, data);
  // get_if yields nullptr when the type member chose a variant other than T, and the next
  // expectation reports that.
  const T* payload = kind.get_if<T>();
  EXPECT_NE(payload, nullptr) << data;
  return payload != nullptr ? *payload : T{};
}

TEST(PayloadRules, OptionalFieldsAbsentOrNullAreNone) {
  // Only has_tool_calls is given, and the error table shows it is the one required member. The
  // result must therefore equal a default-built payload with every optional empty.
  auto completed = read_as<LlmCallCompleted>("LlmCallCompleted", R"({"has_tool_calls":false})");
  EXPECT_EQ(completed, LlmCallCompleted{});
  completed = read_as<LlmCallCompleted>(
      "LlmCallCompleted",
      R"({"response_message":null,"has_tool_calls":true,"usage":null,"content_preview":null})");
  EXPECT_EQ(completed, LlmCallCompleted{.has_tool_calls = true});
  // An absent reason and a null reason both give nullopt. A repeated reason is still an error,
  // even when the first one is null.
  EXPECT_EQ(read_as<ApprovalGranted>("ApprovalGranted",
                                     R"({"approval_id":"a","stream_id":"s","decided_by":"d"})")
                .reason,
            std::nullopt);
  EXPECT_EQ(read_as<ApprovalGranted>(
                "ApprovalGranted",
                R"({"approval_id":"a","stream_id":"s","decided_by":"d","reason":null})")
                .reason,
            std::nullopt);
  EXPECT_EQ(
      read_as<MemoryWritten>("MemoryWritten", R"({"key":"k","value":"v"})").previous_value_seq,
      std::nullopt);
  auto pipeline =
      read_as<PipelineCompleted>("PipelineCompleted", R"({"pipeline":"p","success":true})");
  EXPECT_EQ(pipeline, (PipelineCompleted{.pipeline = "p", .success = true}));
}

TEST(PayloadRules, ToolCallCompletedResultDefaultsToEmpty) {
  // result is left out and must read as an empty string, whereas the error table rejects an
  // explicit null result. duration_ms holds 2^64 - 1, the largest u64.
  auto completed = read_as<ToolCallCompleted>(
      "ToolCallCompleted",
      R"({"call_id":"c","result_preview":"p","is_error":true,"duration_ms":18446744073709551615})");
  EXPECT_EQ(completed.result, "");
  EXPECT_EQ(completed.duration_ms, 18446744073709551615u);
  EXPECT_TRUE(completed.is_error);
}

// Each value is an extreme of its field's type: u64 max, u32 max, u16 max, and both ends of i64.
// The error table rejects one past the upper end for pid, status and bytes_saved.
TEST(PayloadRules, NumbersAtTheEdgesOfTheirRanges) {
  EXPECT_EQ(read_as<LlmCallStarted>(
                "LlmCallStarted",
                R"({"iteration":18446744073709551615,"message_count":0,"approx_context_chars":1})")
                .iteration,
            18446744073709551615u);
  EXPECT_EQ(read_as<ShellSessionStarted>("ShellSessionStarted",
                                         R"({"stream_id":"s","pid":4294967295,"shell_path":"sh"})")
                .pid,
            4294967295u);
  EXPECT_EQ(
      read_as<OutboundDispatched>(
          "OutboundDispatched", R"({"sink":"a","sink_type":"b","status":65535,"triggered_by":"t"})")
          .status,
      65535);
  auto compacted = read_as<ContextCompacted>(
      "ContextCompacted",
      R"({"replaces_seq_range":[3,9],"summary":"s","bytes_saved":-9223372036854775808})");
  EXPECT_EQ(compacted.replaces_seq_range, (std::pair<std::uint64_t, std::uint64_t>{3, 9}));
  EXPECT_EQ(compacted.bytes_saved, INT64_MIN);
  EXPECT_EQ(read_as<ContextCompacted>(
                "ContextCompacted",
                R"({"replaces_seq_range":[0,0],"summary":"","bytes_saved":9223372036854775807})")
                .bytes_saved,
            INT64_MAX);
}

TEST(PayloadRules, InputsMapKeepsTheLaterOfTwoKeys) {
  // The key task appears twice and the later value b wins. The empty key is kept as an ordinary
  // entry. Struct members, by contrast, fail on any repeat.
  auto requested = read_as<PipelineRequested>(
      "PipelineRequested", R"({"pipeline":"p","inputs":{"task":"a","task":"b","":"e"}})");
  EXPECT_EQ(requested.inputs, (std::map<std::string, std::string>{{"task", "b"}, {"", "e"}}));
  EXPECT_TRUE(read_as<PipelineRequested>("PipelineRequested", R"({"pipeline":"p","inputs":{}})")
                  .inputs.empty());
}

TEST(PayloadRules, UuidFormsReadToOneIdentifier) {
  const auto expected = util::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
  // Upper case, no hyphens, braces and a lowercase urn:uuid: prefix all parse to the same id. The
  // error table rejects the prefix when it is written in upper case.
  for (const char* form :
       {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto forked = read_as<ResumeForked>(
        "ResumeForked", std::string(R"({"parent_stream_id":"p","parent_correlation_id":")") + form +
                            R"(","fork_at_step":"s"})");
    EXPECT_EQ(forked.parent_correlation_id, expected) << form;
    EXPECT_EQ(serialize_to_value(forked)["data"]["parent_correlation_id"], expected.to_string());
  }
}

TEST(PayloadRules, UnknownMembersAreSkippedWhateverTheyHold) {
  // Unknown members that hold nested arrays, objects, null, an exponent number or an escaped
  // character are all skipped. x appears twice without a duplicate-field error, and ID is unknown
  // because names match case-sensitively.
  auto ready = read_as<ResponseReady>(
      "ResponseReady",
      R"({"x":[{"a":[1,2,{"b":null}]},-0.5e3,"\u00e9"],"conversation_id":"c","x":true,"content":"t","ID":{}})");
  EXPECT_EQ(ready, (ResponseReady{.conversation_id = "c", .content = "t"}));
}

TEST(PayloadRules, ChatRecordsInsidePayloads) {
  using chat::Message;
  // Message variants can also be read from arrays: here ToolResult is given as [call id, content].
  auto received = read_as<UserMessageReceived>(
      "UserMessageReceived", R"({"content":{"ToolResult":["call_1","done"]},"connector":"c"})");
  EXPECT_EQ(received.content, Message::tool_result("call_1", "done"));
  // Assistant as an object whose content is left out, which gives nullopt. Each tool call is an
  // object with id, type, name and arguments.
  received = read_as<UserMessageReceived>(
      "UserMessageReceived",
      R"({"content":{"Assistant":{"tool_calls":[{"id":"i","type":"function","name":"n","arguments":"{}"}]}},"connector":"c"})");
  EXPECT_EQ(received.content, Message::assistant(std::nullopt, {{"i", "n", "{}"}}));
  // Assistant as [content, tool calls], with each call as [id, name, arguments]. An empty content
  // string stays an empty string rather than becoming nullopt.
  received = read_as<UserMessageReceived>(
      "UserMessageReceived",
      R"({"content":{"Assistant":[ "", [["i","n","{}"]]]},"connector":"c"})");
  EXPECT_EQ(received.content, Message::assistant("", {{"i", "n", "{}"}}));
  // UserMultimodal as a one-element array wrapping the part list, with ImageBase64 as [media type,
  // data]. An empty connector is accepted.
  received = read_as<UserMessageReceived>(
      "UserMessageReceived",
      R"({"content":{"UserMultimodal":[[{"Text":"a"},{"ImageBase64":["m","d"]}]]},"connector":""})");
  EXPECT_EQ(received.content,
            Message::user_multimodal(
                {chat::ContentPart::text("a"), chat::ContentPart::image_base64("m", "d")}));
  auto completed = read_as<LlmCallCompleted>("LlmCallCompleted",
                                             R"({"has_tool_calls":false,"usage":[4294967295,0]})");
  EXPECT_EQ(completed.usage, (chat::TokenUsage{4294967295u, 0}));
}

// Holds the members before the timestamp. read_event places its middle text right after them, so
// that text must end with a comma.
constexpr const char* kEventPrefix =
    R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","stream_id":"s","sequence":0,)";
constexpr const char* kEventKind =
    R"("kind":{"type":"WorkflowCompleted","data":{"success":true}},"source":"x")";

Event read_event(const std::string& middle) {
  auto e = Event::deserialize(std::string(kEventPrefix) + middle + kEventKind + "}");
  EXPECT_TRUE(e.has_value()) << middle << ": " << (e ? "" : e.error());
  return e ? *e : Event{};
}

TEST(EventRules, TimestampsOfAnyOffsetReadAsUtc) {
  // 1714564800 is 2024-05-01T12:00:00Z: 19844 whole days of 86400 seconds reach the start of that
  // day, and noon adds 43200.
  const util::Timestamp noon(1714564800, 0);
  // Upper- and lower-case T and Z, a space with a UTC suffix, and a +02:00 offset all name one
  // instant. For the offset, 14:00 at +02:00 is 12:00 UTC, and the writer gives back only the Z
  // form.
  for (const char* ts : {"2024-05-01T12:00:00Z", "2024-05-01t12:00:00z", "2024-05-01 12:00:00UTC",
                         "2024-05-01T14:00:00+02:00"}) {
    Event e = read_event(std::string(R"("timestamp":")") + ts + "\",");
    EXPECT_EQ(e.timestamp, noon) << ts;
    EXPECT_NE(e.to_json().find(R"("timestamp":"2024-05-01T12:00:00Z")"), std::string::npos);
  }
  // Ten fraction digits are given, but only nine fit in nanoseconds, which leaves 123456789.
  EXPECT_EQ(read_event(R"("timestamp":"2024-05-01T12:00:00.1234567891Z",)").timestamp.nanos(),
            123456789u);
  // A leap second is kept through a round trip.
  Event leap = read_event(R"("timestamp":"2016-12-31T23:59:60.5Z",)");
  // Second 60 is written back as 60, and the half second is written with three fraction digits as
  // .500.
  EXPECT_NE(leap.to_json().find(R"("timestamp":"2016-12-31T23:59:60.500Z")"), std::string::npos);
}

TEST(EventRules, KeysAreComparedAfterUnescaping) {
  auto e = Event::deserialize(
      R"({"\u0069d":"67e55044-10b1-426f-9247-bb680e5fe0c8","stream_id":"s","sequence":0,"timestamp":"2024-05-01T12:00:00Z",)"
      R"("kind":{"ty\u0070e":"WorkflowCompleted","d\u0061ta":{"succ\u0065ss":true}},"source":"x"})");
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_TRUE(e->kind.get_if<WorkflowCompleted>()->success);
}

TEST(EventRules, IdsAreWrittenBackLowerCaseHyphenated) {
  // A braced upper-case id, a urn:uuid correlation id, the largest u64 sequence, a null causation
  // id and an empty source are all accepted.
  auto e = Event::deserialize(
      R"({"id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","stream_id":"s","sequence":18446744073709551615,"timestamp":"2024-05-01T12:00:00Z",)"
      R"("kind":{"type":"WorkflowCompleted","data":{"success":true}},"correlation_id":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8","causation_id":null,"source":""})");
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(e->sequence, 18446744073709551615u);
  // Both ids come back lowercase and hyphenated, causation_id stays as null, and the members
  // follow the order shown with no whitespace.
  EXPECT_EQ(
      e->to_json(),
      R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","stream_id":"s","sequence":18446744073709551615,"timestamp":"2024-05-01T12:00:00Z",)"
      R"("kind":{"type":"WorkflowCompleted","data":{"success":true}},"correlation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","causation_id":null,"source":""})");
}

// Arrays nested 200 levels deep, wherever they stand, end the reading with the recursion
// limit instead of exhausting the stack.
TEST(EventRules, DeepNestingFailsCleanlyInBothModes) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += R"({"a":)";
    s += "1";
    for (int i = 0; i < 200; ++i) s += "}";
    return s;
  }();
  const std::string kind_ok = R"({"type":"WorkflowCompleted","data":{"success":true}})";
  // Each nesting is placed in seven spots: an unknown event member, and an unknown kind member
  // before type. It also goes in an unknown data member, once with type first and once with data
  // first. The last spots are the whole data with data first, and an unknown member inside an
  // Assistant message in both orders.
  for (const std::string& nested : {deep, deep_objects}) {
    const std::string event_texts[] = {
        std::string(kEventPrefix) + R"("note":)" + nested + "," + kEventKind + "}",
        std::string(kEventPrefix) + R"("kind":{"x":)" + nested +
            R"(,"type":"WorkflowCompleted","data":{"success":true}},"source":"x"})",
        std::string(kEventPrefix) + R"("kind":{"type":"WorkflowCompleted","data":{"x":)" + nested +
            R"(,"success":true}},"source":"x"})",
        std::string(kEventPrefix) + R"("kind":{"data":{"x":)" + nested +
            R"(,"success":true},"type":"WorkflowCompleted"},"source":"x"})",
        std::string(kEventPrefix) + R"("kind":{"data":)" + nested +
            R"(,"type":"WorkflowCompleted"},"source":"x"})",
        std::string(kEventPrefix) +
            R"("kind":{"type":"UserMessageReceived","data":{"content":{"Assistant":{"x":)" +
            nested + R"(,"tool_calls":[]}},"connector":""}},"source":"x"})",
        std::string(kEventPrefix) + R"("kind":{"data":{"content":{"Assistant":{"x":)" + nested +
            R"(,"tool_calls":[]}},"connector":""},"type":"UserMessageReceived"},"source":"x"})",
    };
    for (const std::string& text : event_texts) {
      auto e = Event::deserialize(text);
      ASSERT_FALSE(e.has_value());
      EXPECT_TRUE(e.error().starts_with("recursion limit exceeded at line 1 column ")) << e.error();
    }
    auto kind =
        EventKind::deserialize(R"({"data":{"x":)" + nested + R"(},"type":"WorkflowCompleted"})");
    ASSERT_FALSE(kind.has_value());
    EXPECT_TRUE(kind.error().starts_with("recursion limit exceeded")) << kind.error();
  }
}

TEST(EventRules, InvalidUtf8NeverFailsTheWriters) {
  // The stream id, content and source carry bytes that are not valid UTF-8: a lone 0xff, a lead
  // byte with no continuation, an encoded surrogate, and a stray continuation byte.
  Event e = Event::create(
      "s\xff", ResponseReady{.conversation_id = "c", .content = "bad \xc3\x28 and \xed\xa0\x80"},
      "src\x80");
  const std::string text = e.to_json();
  auto back = Event::deserialize(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  // The lone 0xff comes back as U+FFFD, whose UTF-8 bytes are EF BF BD; the writer replaced it
  // instead of failing.
  EXPECT_EQ(back->stream_id, "s\xef\xbf\xbd");
  EXPECT_EQ(back->source, "src\xef\xbf\xbd");
  EXPECT_EQ(back->kind.get_if<ResponseReady>()->content.find('\xff'), std::string::npos);
  const nlohmann::json value = serialize_to_value(e.kind);
  // nlohmann's dump throws on invalid UTF-8 by default, so no throw shows that the value form
  // already holds repaired strings.
  EXPECT_NO_THROW((void)value.dump());
}

TEST(EventRules, StringsAreEscapedMinimally) {
  // The id holds a slash, DEL and a two-byte é, none of which need escaping. The explicit length
  // 10 keeps the trailing NUL, where the C string would otherwise end.
  EventKind kind = ResponseReady{.conversation_id = "/\x7f\xc3\xa9",
                                 .content = std::string("\"\\\b\t\n\f\r\x01\x1f\0", 10)};
  EXPECT_EQ(kind.to_json(),
            "{\"type\":\"ResponseReady\",\"data\":{\"conversation_id\":\"/\x7f\xc3\xa9\","
            "\"content\":\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\\u0000\"}}");
}

TEST(ValueForm, MembersInByteOrder) {
  // The value form's objects keep keys in byte order. So data comes before type and content before
  // conversation_id, unlike in the text writer; map inputs and empty optionals, written as null,
  // follow the same rule.
  EXPECT_EQ(serialize_to_value(ResponseReady{.conversation_id = "c", .content = "t"}).dump(),
            R"({"data":{"content":"t","conversation_id":"c"},"type":"ResponseReady"})");
  EXPECT_EQ(
      serialize_to_value(LlmCallCompleted{}).dump(),
      R"({"data":{"content_preview":null,"has_tool_calls":false,"response_message":null,"usage":null},"type":"LlmCallCompleted"})");
  EXPECT_EQ(
      serialize_to_value(
          PipelineRequested{.pipeline = "p", .inputs = {{"zeta", "z"}, {"alpha", "a"}}})
          .dump(),
      R"({"data":{"inputs":{"alpha":"a","zeta":"z"},"pipeline":"p"},"type":"PipelineRequested"})");
  EXPECT_EQ(
      serialize_to_value(
          ContextCompacted{.replaces_seq_range = {3, 9}, .summary = "s", .bytes_saved = -512})
          .dump(),
      R"({"data":{"bytes_saved":-512,"replaces_seq_range":[3,9],"summary":"s"},"type":"ContextCompacted"})");
  EXPECT_EQ(serialize_to_value(MemoryDeleted{.key = "k", .previous_value_seq = 0}).dump(),
            R"({"data":{"key":"k","previous_value_seq":0},"type":"MemoryDeleted"})");
  const auto image = serialize_to_value(UserMessageReceived{
      .content =
          chat::Message::user_multimodal({chat::ContentPart::image_base64("image/png", "AAAA")}),
      .connector = "c"});
  // The value form writes the multimodal message as objects with named members parts, data and
  // media_type. It does not use the array forms the reader also accepts. A non-negative
  // bytes_saved is stored as an unsigned number.
  EXPECT_EQ(
      image.dump(),
      R"({"data":{"connector":"c","content":{"UserMultimodal":{"parts":[{"ImageBase64":{"data":"AAAA","media_type":"image/png"}}]}}},"type":"UserMessageReceived"})");
  const auto unsigned_saved = serialize_to_value(ContextCompacted{.bytes_saved = 5});
  EXPECT_TRUE(unsigned_saved["data"]["bytes_saved"].is_number_unsigned());
}

}  // namespace
}  // namespace velk::events
