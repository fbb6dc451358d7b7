/*
 * Builds a fixed list of sample events whose every field follows from its index, so each run
 * produces the same texts. fixed_uuid turns an integer into sixteen bytes and marks them as a
 * version-4 UUID. sample fills the fields every event shares from that integer, and sample_events
 * calls it once per kind with n from 0 to 29. The kind payloads push edge values through the
 * writer: type maxima, a negative count, escapes and control bytes, non-ASCII bytes, absent
 * optionals and an empty map key.
 */
#pragma once

// One event of each of the 30 kinds, in declaration order, with fixed ids and times; their
// written texts are the golden lines of tests/fixtures/events/golden_events.jsonl.

#include <string>
#include <vector>

#include "events/event.hpp"

namespace velk::events::testing {

// Byte i is (n * 17 + i * 29) cut to 8 bits, so distinct n give distinct ids. For n = 0, byte 6
// starts as 174 (0xAE) and becomes 0x4E after its high nibble is set to 4; byte 8 starts as 232
// (0xE8) and becomes 0xA8 after its top two bits are set to 10.
inline util::Uuid fixed_uuid(int n) {
  util::Uuid::Bytes bytes{};
  for (int i = 0; i < 16; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n * 17 + i * 29);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return util::Uuid(bytes);
}

// With the defaults an event carries the shared correlation id and no causation id. Only the calls
// for n = 5 and n = 10 ask for a cause, and n = 0, 25 and 26 drop the correlation.
inline Event sample(int n, std::string stream, EventKind kind, std::string source,
                    std::uint32_t nanos, bool correlated = true, bool caused = false) {
  Event e;
  e.id = fixed_uuid(n);
  e.stream_id = std::move(stream);
  // When n is a multiple of 3 the sequence stays 0, otherwise it is n. So n = 3 gives 0 and n = 4
  // gives 4, and the texts hold both forms.
  e.sequence = n % 3 == 0 ? 0 : static_cast<std::uint64_t>(n);
  // 2024-05-01T12:00:00Z plus n minutes.
  e.timestamp = util::Timestamp(1714564800 + n * 60, nanos);
  e.kind = std::move(kind);
  // Every correlated event shares fixed_uuid(100), the same id that is embedded in the run's
  // stream name below.
  if (correlated) e.correlation_id = fixed_uuid(100);
  // Each caused event gets a cause of its own, 200 + n, which no sample event has as its id.
  if (caused) e.causation_id = fixed_uuid(200 + n);
  e.source = std::move(source);
  return e;
}

inline std::vector<Event> sample_events() {
  using chat::ContentPart;
  using chat::Message;
  // The run stream and the step stream derived from it both carry the correlation uuid's text, so
  // stream names vary in length and content.
  const std::string run = "pipeline-triage-" + fixed_uuid(100).to_string();
  const std::string step = run + ":step:classify";
  std::vector<Event> out;
  out.push_back(
      sample(0, run,
             UserMessageReceived{.content = Message::user_multimodal(
                                     {ContentPart::text("What is in this picture?\nBe brief."),
                                      ContentPart::image_base64("image/png", "iVBORw0KGgo=")}),
                                 .connector = "http_inbound"},
             "engine", 0, false));
  out.push_back(sample(1, "cron",
                       ScheduledTaskTriggered{.entry_id = "nightly", .task = "Summarise the day"},
                       "engine", 5'000'000));
  out.push_back(
      sample(2, step, AgentProcessingStarted{.conversation_id = "conv-1"}, "engine", 250'000'000));
  out.push_back(sample(3, step,
                       AgentProcessingCompleted{.conversation_id = "conv-1", .success = true},
                       "engine", 1'500));
  // approx_context_chars is UINT64_MAX, so the written text must carry the full unsigned range
  // without wrapping to a negative value.
  out.push_back(
      sample(4, step,
             LlmCallStarted{
                 .iteration = 1, .message_count = 3, .approx_context_chars = 18446744073709551615u},
             "engine", 123'456'000));
  // The tool arguments hold escaped quotes and a backslash inside JSON text, the usage's second
  // count is UINT32_MAX, and the preview is absent.
  out.push_back(
      sample(5, step,
             LlmCallCompleted{
                 .response_message = Message::assistant(
                     std::nullopt, {{"call_1", "shell", R"({"command":"ls \"a b\" \\ /tmp"})"}}),
                 .has_tool_calls = true,
                 .usage = chat::TokenUsage{1234, 4294967295u},
                 .content_preview = std::nullopt},
             "engine", 123'456'700, true, true));
  out.push_back(
      sample(6, step,
             ToolCallRequested{
                 .tool_name = "shell", .arguments = R"({"command":"ls"})", .call_id = "call_1"},
             "engine", 0));
  out.push_back(sample(7, step,
                       ApprovalRequested{.approval_id = "ap-7",
                                         .stream_id = step,
                                         .description = "Run `rm -rf build/`",
                                         .explanation = "tab\there, quote \" and backslash \\",
                                         .channel = "console"},
                       "orchestrator", 999'999'999));
  out.push_back(sample(8, step,
                       ApprovalGranted{.approval_id = "ap-7",
                                       .stream_id = step,
                                       .decided_by = "console",
                                       .reason = std::nullopt},
                       "approval_channel", 1'000'000));
  // The reason mixes ASCII with multi-byte sequences, so the writer must pass non-ASCII bytes
  // through as they are.
  out.push_back(sample(9, step,
                       ApprovalDenied{.approval_id = "ap-9",
                                      .stream_id = step,
                                      .decided_by = "telegram:42",
                                      .reason = "not now \xc3\xa9t\xc3\xa9 \xf0\x9f\x9a\xab"},
                       "approval_channel", 0));
  // The result holds a newline, a carriage return with a line feed, and the control bytes 0x01 and
  // 0x1f, each of which the written text must escape.
  out.push_back(sample(10, step,
                       ToolCallCompleted{.call_id = "call_1",
                                         .result = "line 1\nline 2\r\n\x01\x1f end",
                                         .result_preview = "line 1",
                                         .is_error = false,
                                         .duration_ms = 42},
                       "engine", 0, true, true));
  out.push_back(sample(11, step,
                       IntentionEmitted{.intention_tag = "execute_command",
                                        .intention_data = R"({"command":"ls","cwd":"/work"})"},
                       "orchestrator", 0));
  out.push_back(sample(12, step,
                       IntentionEvaluated{.intention_tag = "execute_command", .verdict = "allow"},
                       "orchestrator", 0));
  out.push_back(sample(13, run,
                       ResponseReady{.conversation_id = "conv-1", .content = "The answer is 42."},
                       "engine", 0));
  out.push_back(
      sample(14, run, WorkflowStarted{.user_message = "triage", .node_count = 3}, "engine", 0));
  out.push_back(sample(
      15, step, WorkflowNodeStarted{.node_id = "classify", .description = "Classify the ticket"},
      "engine", 0));
  out.push_back(sample(16, step, WorkflowNodeCompleted{.node_id = "classify", .success = false},
                       "engine", 0));
  out.push_back(sample(17, run, WorkflowCompleted{.success = true}, "engine", 0));
  out.push_back(sample(18, step,
                       MemoryWritten{.key = "k", .value = "v", .previous_value_seq = std::nullopt},
                       "engine", 0));
  out.push_back(sample(19, step, MemoryDeleted{.key = "k", .previous_value_seq = 18}, "engine", 0));
  // bytes_saved is negative, so this field is the one signed value in the list.
  out.push_back(
      sample(20, step,
             ContextCompacted{
                 .replaces_seq_range = {3, 9}, .summary = "Earlier turns.", .bytes_saved = -512},
             "engine", 0));
  // The pid is UINT32_MAX, the top of its unsigned range.
  out.push_back(
      sample(21, step,
             ShellSessionStarted{.stream_id = step, .pid = 4294967295u, .shell_path = "/bin/bash"},
             "shell_pool", 0));
  out.push_back(
      sample(22, step, ShellSessionClosed{.stream_id = step, .reason = "idle"}, "shell_pool", 0));
  // The inputs include an entry whose key is an empty string.
  out.push_back(sample(23, run,
                       PipelineRequested{.pipeline = "triage",
                                         .inputs = {{"task", "Look at #12"}, {"", "empty key"}}},
                       "velk-serve", 0));
  out.push_back(sample(24, run,
                       PipelineCompleted{.pipeline = "triage",
                                         .success = false,
                                         .final_output = std::nullopt,
                                         .error = "pipeline had failing steps"},
                       "engine", 0));
  // Both server events sit on the "system" stream with no correlation id, unlike the run's events.
  out.push_back(sample(25, "system", McpServerConnected{.server = "files", .tool_count = 7}, "mcp",
                       0, false));
  out.push_back(sample(26, "system", McpServerDisconnected{.server = "files", .reason = "shutdown"},
                       "mcp", 0, false));
  // The parent correlation is fixed_uuid(99), so it differs from the run's fixed_uuid(100).
  out.push_back(sample(27, run,
                       ResumeForked{.parent_stream_id = "pipeline-triage-old",
                                    .parent_correlation_id = fixed_uuid(99),
                                    .fork_at_step = "respond"},
                       "engine", 0));
  // triggered_by is the text of fixed_uuid(13), which is the id sample(13, ...) gave the
  // ResponseReady event above.
  out.push_back(sample(28, run,
                       OutboundDispatched{.sink = "audit",
                                          .sink_type = "file_append",
                                          .status = 200,
                                          .triggered_by = fixed_uuid(13).to_string()},
                       "engine", 0));
  out.push_back(sample(29, run,
                       OutboundFailed{.sink = "hook",
                                      .sink_type = "http_post",
                                      .reason = "status 503",
                                      .triggered_by = fixed_uuid(13).to_string()},
                       "engine", 0));
  return out;
}

}  // namespace velk::events::testing
