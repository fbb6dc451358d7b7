// Golden texts of one event of each kind, and write -> read -> write identity through every
// accepted form: "type" before and after "data", extra members, the array forms, whitespace.

#include <gtest/gtest.h>
#include "support/source_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "events/event.hpp"
#include "events/event_value.hpp"
#include "events/sample_events.hpp"

namespace velk::events {
namespace {

using nlohmann::ordered_json;

// One line per event kind, as written by to_json; golden_lines reads it and can regenerate it.
const std::string kGoldenPath =
    velk::testing::source_dir().string() + "/tests/fixtures/events/golden_events.jsonl";

std::vector<std::string> golden_lines() {
  std::vector<Event> events = testing::sample_events();
  // With VELK_UPDATE_GOLDEN set, the file is rewritten from the current samples before being read,
  // so the comparison then passes. A missing file yields no lines, and the size assertion fails
  // with the regenerate hint.
  if (std::getenv("VELK_UPDATE_GOLDEN") != nullptr) {
    std::ofstream out(kGoldenPath, std::ios::binary);
    for (const Event& e : events) out << e.to_json() << '\n';
  }
  std::ifstream in(kGoldenPath, std::ios::binary);
  std::vector<std::string> lines;
  // getline drops the '\n', so each line compares directly with to_json(); binary mode on both
  // sides keeps newline translation out.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string dump(const ordered_json& v) {
  return v.dump(-1, ' ', false);
}

// Texts that must all read to the same event as `golden`.
std::vector<std::pair<std::string, std::string>> other_forms(const std::string& golden) {
  // ordered_json keeps the golden member order, so each form below changes only the one thing it
  // names.
  const ordered_json e = ordered_json::parse(golden);
  const ordered_json& kind = e["kind"];
  std::vector<std::pair<std::string, std::string>> forms;

  // Inserting "data" into an empty object first makes it precede "type" in the dump.
  ordered_json data_first = e;
  data_first["kind"] = ordered_json::object();
  data_first["kind"]["data"] = kind["data"];
  data_first["kind"]["type"] = kind["type"];
  forms.emplace_back("data before type", dump(data_first));

  ordered_json extras = ordered_json::object();
  // "note" goes in first, so an unknown member also comes before every known one.
  extras["note"] = ordered_json::parse(R"([1,{"a":[null,true]},"x"])");
  for (auto it = e.begin(); it != e.end(); ++it) {
    if (it.key() == "kind") {
      ordered_json k = ordered_json::object();
      k["version"] = 2;
      k["type"] = kind["type"];
      // A nested object holding its own "type" and "data" keys, which the reader must not mistake
      // for the kind's.
      k["between"] = ordered_json::parse(R"({"type":"ignored","data":[]})");
      ordered_json d = kind["data"];
      d["zz_extra"] = ordered_json::parse(R"([[{"deep":[]}]])");
      k["data"] = d;
      k["after"] = nullptr;
      extras["kind"] = k;
    } else {
      extras[it.key()] = it.value();
    }
  }
  // Differs from the id key only in case; the read must still equal the golden event, so this
  // member is treated as unknown.
  extras["ID"] = "not the id";
  forms.emplace_back("extra members everywhere", dump(extras));

  ordered_json kind_array = e;
  // The kind as a two-element array, type first and data second.
  kind_array["kind"] = ordered_json::array({kind["type"], kind["data"]});
  forms.emplace_back("kind as array", dump(kind_array));

  ordered_json event_array = ordered_json::array();
  // Values only, in the golden member order, so the reader must take them by position.
  for (auto it = e.begin(); it != e.end(); ++it) event_array.push_back(it.value());
  forms.emplace_back("event as array", dump(event_array));

  ordered_json event_array_kind_data_first = event_array;
  // Element 4, the fifth positional value, is replaced with the data-first kind object built
  // above.
  event_array_kind_data_first[4] = data_first["kind"];
  forms.emplace_back("event as array, kind data first", dump(event_array_kind_data_first));

  ordered_json reversed = ordered_json::object();
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  // The key list allows a walk from last to first; ordered_json keeps insertion order, so the dump
  // lists members reversed.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) reversed[*it] = e[*it];
  forms.emplace_back("members reversed", dump(reversed));

  // Two-space indentation plus leading and trailing spaces, CR, LF and tabs, which the reader must
  // skip.
  forms.emplace_back("pretty printed", " \r\n\t" + e.dump(2) + "\n \t");

  ordered_json without_nulls = e;
  // If the key were absent, operator[] would add it as null and it would be erased at once,
  // leaving the form unchanged.
  if (without_nulls["correlation_id"].is_null()) without_nulls.erase("correlation_id");
  if (without_nulls["causation_id"].is_null()) without_nulls.erase("causation_id");
  // Iterates the const original kind while erasing from the copy, so no erase invalidates the
  // loop's iterator.
  for (auto it = kind["data"].begin(); it != kind["data"].end(); ++it) {
    if (it.value().is_null()) without_nulls["kind"]["data"].erase(it.key());
  }
  forms.emplace_back("optional members left out", dump(without_nulls));
  return forms;
}

// Checks that each sample's variant index equals its position, which ties line i of the golden
// file to kind i.
TEST(EventGolden, OneTextPerKindInDeclarationOrder) {
  const std::vector<Event> events = testing::sample_events();
  const std::vector<std::string> lines = golden_lines();
  ASSERT_EQ(events.size(), EventKind::kCount);
  ASSERT_EQ(lines.size(), events.size()) << "regenerate with VELK_UPDATE_GOLDEN=1";
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind.index(), i);
    EXPECT_EQ(events[i].to_json(), lines[i]) << "kind " << EventKind::variant_name(i);
  }
}

TEST(EventGolden, WriteReadWriteIsTheIdentityInEveryForm) {
  const std::vector<Event> events = testing::sample_events();
  const std::vector<std::string> lines = golden_lines();
  ASSERT_EQ(lines.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto back = Event::deserialize(lines[i]);
    ASSERT_TRUE(back.has_value()) << lines[i] << "\n" << back.error();
    EXPECT_EQ(*back, events[i]);
    EXPECT_EQ(back->to_json(), lines[i]);
    for (const auto& [form, text] : other_forms(lines[i])) {
      auto read = Event::deserialize(text);
      ASSERT_TRUE(read.has_value()) << form << ": " << text << "\n" << read.error();
      EXPECT_EQ(*read, events[i]) << form << ": " << text;
      EXPECT_EQ(read->to_json(), lines[i]) << form;
    }
    // The kind alone, as the Python constructor reads it.
    const std::string kind_text = events[i].kind.to_json();
    // Trailing whitespace is appended to show that the kind reader accepts it.
    auto kind = EventKind::deserialize(kind_text + " \n");
    ASSERT_TRUE(kind.has_value()) << kind.error();
    EXPECT_EQ(*kind, events[i].kind);
  }
}

TEST(EventGolden, ValueFormHasEveryFieldSortedAndAgreesWithTheText) {
  for (const Event& e : testing::sample_events()) {
    // Plain nlohmann::json stores objects sorted by key, so this equality ignores member order.
    const nlohmann::json value = serialize_to_value(e.kind);
    const nlohmann::json text = nlohmann::json::parse(e.kind.to_json());
    // Same members and values; only the order differs (nlohmann::json sorts both).
    EXPECT_EQ(value, text) << e.kind.variant_name();
    const std::string dumped = value.dump();
    // rfind at position 0 is a starts-with test: sorted keys put "data" before "type".
    EXPECT_EQ(dumped.rfind("{\"data\":", 0), 0u) << dumped;
  }
}

TEST(EventKindTable, NamesAndTags) {
  const char* expected[][2] = {
      {"UserMessageReceived", "user_message_received"},
      {"ScheduledTaskTriggered", "scheduled_task_triggered"},
      {"AgentProcessingStarted", "agent_processing_started"},
      {"AgentProcessingCompleted", "agent_processing_completed"},
      {"LlmCallStarted", "llm_call_started"},
      {"LlmCallCompleted", "llm_call_completed"},
      {"ToolCallRequested", "tool_call_requested"},
      {"ApprovalRequested", "approval_requested"},
      {"ApprovalGranted", "approval_granted"},
      {"ApprovalDenied", "approval_denied"},
      {"ToolCallCompleted", "tool_call_completed"},
      {"IntentionEmitted", "intention_emitted"},
      {"IntentionEvaluated", "intention_evaluated"},
      {"ResponseReady", "response_ready"},
      {"WorkflowStarted", "workflow_started"},
      {"WorkflowNodeStarted", "workflow_node_started"},
      {"WorkflowNodeCompleted", "workflow_node_completed"},
      {"WorkflowCompleted", "workflow_completed"},
      {"MemoryWritten", "memory_written"},
      {"MemoryDeleted", "memory_deleted"},
      {"ContextCompacted", "context_compacted"},
      {"ShellSessionStarted", "shell_session_started"},
      {"ShellSessionClosed", "shell_session_closed"},
      {"PipelineRequested", "pipeline_requested"},
      {"PipelineCompleted", "pipeline_completed"},
      {"McpServerConnected", "mcp_server_connected"},
      {"McpServerDisconnected", "mcp_server_disconnected"},
      {"ResumeForked", "resume_forked"},
      {"OutboundDispatched", "outbound_dispatched"},
      {"OutboundFailed", "outbound_failed"},
  };
  // Equal sizes make the table cover every kind exactly once.
  ASSERT_EQ(std::size(expected), EventKind::kCount);
  const std::vector<Event> events = testing::sample_events();
  for (std::size_t i = 0; i < EventKind::kCount; ++i) {
    EXPECT_EQ(EventKind::variant_name(i), expected[i][0]);
    EXPECT_EQ(EventKind::kind_tag(i), expected[i][1]);
    EXPECT_EQ(events[i].kind_tag(), expected[i][1]);
    EXPECT_EQ(EventKind::index_of_variant_name(expected[i][0]), i);
    EXPECT_EQ(EventKind::index_of_kind_tag(expected[i][1]), i);
    // A tag is not a name, and names match case-sensitively.
    EXPECT_EQ(EventKind::index_of_variant_name(expected[i][1]), std::nullopt);
  }
  // Index 10 is ToolCallCompleted in the table above, whose fields run call_id, result,
  // result_preview, is_error, duration_ms, giving 0 and 4. A wrong-case name gives -1, and 30 is
  // one past the last of the 30 kinds.
  EXPECT_EQ(EventKind::field_index(10, "call_id"), 0);
  EXPECT_EQ(EventKind::field_index(10, "duration_ms"), 4);
  EXPECT_EQ(EventKind::field_index(10, "Call_id"), -1);
  EXPECT_EQ(EventKind::field_index(30, "call_id"), -1);
  // Same fields, different kinds.
  EventKind granted = ApprovalGranted{.approval_id = "a"};
  EventKind denied = ApprovalDenied{.approval_id = "a"};
  EXPECT_NE(granted, denied);
  EXPECT_NE(granted.kind_tag(), denied.kind_tag());
}

}  // namespace
}  // namespace velk::events
