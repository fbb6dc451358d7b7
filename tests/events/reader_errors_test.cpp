// Reader failures with their exact texts and positions, for a whole event and for a kind alone.

#include <gtest/gtest.h>

#include "events/event.hpp"

namespace velk::events {
namespace {

// Selects the deserializer for a row: kEvent goes to Event::deserialize and kKind to
// EventKind::deserialize. Some texts only make sense for one of them, because each reader also
// takes a sequence form with its own length rule. An event is an eight-element array: seven
// elements fail with invalid length, and a ninth element or a trailing comma fails at that extra
// token, column 137. A kind is a [type, data] pair, and a third element fails at column 56, where
// that element starts.
enum Reader { kEvent, kKind };

struct Case {
  // With type first, a kind's payload is decoded straight from the text, so its errors point
  // inside data. For example, [3,9,12] fails at the 12, column 62, with trailing characters. With
  // data first, the payload is buffered and decoded only after type is read. The same range then
  // fails as invalid length 3, expected 2 elements in sequence, and each such payload error lands
  // at the end of the type value, column 65 there. Syntax errors met while buffering, such as
  // [1,2,,], are still reported where they occur.
  Reader reader;
  const char* text;
  // Expected texts are compared whole, so both wording and column count. Number rows show how the
  // reader types numbers: 1.0, 1e3 and -0 are floats, reported as 1.0, 1000.0 and -0.0. 2^64 no
  // longer fits an integer and is reported as the float 18446744073709552000.0. A negative integer
  // is an invalid value rather than an invalid type, and a quoted number is a string. Ranges
  // follow each field: u64 for sequence, usize for iteration, u32 for pid and token counts, u16
  // for status and i64 for bytes_saved.
  const char* error;
};

// clang-format off
const Case kCases[] = {
    {kEvent, R"~()~", R"~(EOF while parsing a value at line 1 column 0)~"},
    {kEvent, R"~(   )~", R"~(EOF while parsing a value at line 1 column 3)~"},
    {kEvent, R"~("x")~", R"~(invalid type: string "x", expected struct Event at line 1 column 3)~"},
    {kEvent, R"~(5)~", R"~(invalid type: integer `5`, expected struct Event at line 1 column 1)~"},
    {kEvent, R"~(null)~", R"~(invalid type: unit value, expected struct Event at line 1 column 4)~"},
    {kEvent, R"~([])~", R"~(invalid length 0, expected struct Event with 8 elements at line 1 column 2)~"},
    {kEvent, R"~(["67e55044-10b1-426f-9247-bb680e5fe0c8","s",0,"2024-05-01T12:00:00Z",{"type":"WorkflowCompleted","data":{"success":true}},null,null])~", R"~(invalid length 7, expected struct Event with 8 elements at line 1 column 132)~"},
    {kEvent, R"~(["67e55044-10b1-426f-9247-bb680e5fe0c8","s",0,"2024-05-01T12:00:00Z",{"type":"WorkflowCompleted","data":{"success":true}},null,null,"x","y"])~", R"~(trailing characters at line 1 column 137)~"},
    {kEvent, R"~(["67e55044-10b1-426f-9247-bb680e5fe0c8","s",0,"2024-05-01T12:00:00Z",{"type":"WorkflowCompleted","data":{"success":true}},null,null,"x",])~", R"~(trailing comma at line 1 column 137)~"},
    {kEvent, R"~({"ID":"67e55044-10b1-426f-9247-bb680e5fe0c8","stream_id":"s","sequence":0,"timestamp":"2024-05-01T12:00:00Z","kind":{"type":"WorkflowCompleted","data":{"success":true}},"source":"x"})~", R"~(missing field `id` at line 1 column 182)~"},
    {kEvent, R"~({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})~", R"~(duplicate field `id` at line 1 column 49)~"},
    {kEvent, R"~({"correlation_id":null,"correlation_id":null})~", R"~(duplicate field `correlation_id` at line 1 column 39)~"},
    {kEvent, R"~({"stream_id":"s","sequence":0,"timestamp":"2024-05-01T12:00:00Z","kind":{"type":"WorkflowCompleted","data":{"success":true}}})~", R"~(missing field `id` at line 1 column 125)~"},
    {kEvent, R"~({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","stream_id":"s","timestamp":"2024-05-01T12:00:00Z","source":"x"})~", R"~(missing field `sequence` at line 1 column 109)~"},
    {kEvent, R"~({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","stream_id":"s","sequence":18446744073709551616})~", R"~(invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 92)~"},
    {kEvent, R"~({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","stream_id":"s","sequence":1.0})~", R"~(invalid type: floating point `1.0`, expected u64 at line 1 column 75)~"},
    {kEvent, R"~({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","stream_id":"s","sequence":1e3})~", R"~(invalid type: floating point `1000.0`, expected u64 at line 1 column 75)~"},
    {kEvent, R"~({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","stream_id":"s","sequence":-0})~", R"~(invalid type: floating point `-0.0`, expected u64 at line 1 column 74)~"},
    {kEvent, R"~({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","stream_id":"s","sequence":-1})~", R"~(invalid value: integer `-1`, expected u64 at line 1 column 74)~"},
    {kEvent, R"~({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","stream_id":"s","sequence":"5"})~", R"~(invalid type: string "5", expected u64 at line 1 column 75)~"},
    {kEvent, R"~({"timestamp":"2024-05-01T12:00:00"})~", R"~(input is not enough for a unique date and time at line 1 column 34)~"},
    {kEvent, R"~({"timestamp":5})~", R"~(invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 14)~"},
    {kEvent, R"~({"timestamp":"2024-02-30T12:00:00Z"})~", R"~(no possible date and time matching input at line 1 column 35)~"},
    {kEvent, R"~({"id":"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8"})~", R"~(UUID parsing failed: invalid character: found `U` at 1 at line 1 column 53)~"},
    {kEvent, R"~({"id":5})~", R"~(invalid type: integer `5`, expected a formatted UUID string at line 1 column 7)~"},
    {kEvent, R"~({"id":null})~", R"~(invalid type: unit value, expected a formatted UUID string at line 1 column 10)~"},
    {kEvent, R"~({"correlation_id":7})~", R"~(invalid type: integer `7`, expected a formatted UUID string at line 1 column 19)~"},
    {kEvent, R"~({"correlation_id":"67e55044-10b1-426f-9247-bb680e5fe0c"})~", R"~(UUID parsing failed: invalid group length in group 4: expected 12, found 11 at line 1 column 55)~"},
    {kEvent, R"~({"stream_id":7})~", R"~(invalid type: integer `7`, expected a string at line 1 column 14)~"},
    {kEvent, R"~({"source":"a\u0000b","source":"x"})~", R"~(duplicate field `source` at line 1 column 29)~"},
    {kEvent, R"~({"source":"a)~", R"~(EOF while parsing a string at line 1 column 12)~"},
    {kEvent, R"~({"source":"a\qb"})~", R"~(invalid escape at line 1 column 14)~"},
    {kEvent, R"~({"source":"\ud800"})~", R"~(unexpected end of hex escape at line 1 column 18)~"},
    {kEvent, R"~({"source":"x",})~", R"~(trailing comma at line 1 column 15)~"},
    {kEvent, R"~({"source":"x" "id":1})~", R"~(expected `,` or `}` at line 1 column 15)~"},
    {kEvent, R"~({source:"x"})~", R"~(key must be a string at line 1 column 2)~"},
    {kEvent, R"~({"source" "x"})~", R"~(expected `:` at line 1 column 11)~"},
    {kEvent, R"~({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","stream_id":"s","sequence":0,"timestamp":"2024-05-01T12:00:00Z","kind":{"type":"WorkflowCompleted","data":{"success":true}},"source":"x"} {"a":1})~", R"~(trailing characters at line 1 column 184)~"},
    {kEvent, R"~({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","stream_id":"s","sequence":0,"timestamp":"2024-05-01T12:00:00Z","kind":{"type":"WorkflowCompleted","data":{"success":true}},"source":"x"}x)~", R"~(trailing characters at line 1 column 183)~"},
    {kKind, R"~({})~", R"~(missing field `type` at line 1 column 2)~"},
    {kKind, R"~({"type":"ResponseReady"})~", R"~(missing field `data` at line 1 column 24)~"},
    {kKind, R"~({"data":{"conversation_id":"c","content":"x"}})~", R"~(missing field `type` at line 1 column 46)~"},
    {kKind, R"~({"type":"ResponseReady","type":"ResponseReady"})~", R"~(duplicate field `type` at line 1 column 30)~"},
    {kKind, R"~({"data":{},"data":{}})~", R"~(duplicate field `data` at line 1 column 17)~"},
    {kKind, R"~({"type":"ResponseReady","data":{"conversation_id":"c","content":"x"},"data":1})~", R"~(duplicate field `data` at line 1 column 75)~"},
    {kKind, R"~({"data":{"conversation_id":"c","content":"x"},"type":"ResponseReady","type":"x"})~", R"~(duplicate field `type` at line 1 column 75)~"},
    {kKind, R"~({"type":"responseReady","data":{}})~", R"~(unknown variant `responseReady`, expected one of `UserMessageReceived`, `ScheduledTaskTriggered`, `AgentProcessingStarted`, `AgentProcessingCompleted`, `LlmCallStarted`, `LlmCallCompleted`, `ToolCallRequested`, `ApprovalRequested`, `ApprovalGranted`, `ApprovalDenied`, `ToolCallCompleted`, `IntentionEmitted`, `IntentionEvaluated`, `ResponseReady`, `WorkflowStarted`, `WorkflowNodeStarted`, `WorkflowNodeCompleted`, `WorkflowCompleted`, `MemoryWritten`, `MemoryDeleted`, `ContextCompacted`, `ShellSessionStarted`, `ShellSessionClosed`, `PipelineRequested`, `PipelineCompleted`, `McpServerConnected`, `McpServerDisconnected`, `ResumeForked`, `OutboundDispatched`, `OutboundFailed` at line 1 column 23)~"},
    {kKind, R"~({"type":"workflow_completed","data":{"success":true}})~", R"~(unknown variant `workflow_completed`, expected one of `UserMessageReceived`, `ScheduledTaskTriggered`, `AgentProcessingStarted`, `AgentProcessingCompleted`, `LlmCallStarted`, `LlmCallCompleted`, `ToolCallRequested`, `ApprovalRequested`, `ApprovalGranted`, `ApprovalDenied`, `ToolCallCompleted`, `IntentionEmitted`, `IntentionEvaluated`, `ResponseReady`, `WorkflowStarted`, `WorkflowNodeStarted`, `WorkflowNodeCompleted`, `WorkflowCompleted`, `MemoryWritten`, `MemoryDeleted`, `ContextCompacted`, `ShellSessionStarted`, `ShellSessionClosed`, `PipelineRequested`, `PipelineCompleted`, `McpServerConnected`, `McpServerDisconnected`, `ResumeForked`, `OutboundDispatched`, `OutboundFailed` at line 1 column 28)~"},
    {kKind, R"~({"type":13,"data":{}})~", R"~(invalid type: integer `13`, expected variant identifier at line 1 column 10)~"},
    {kKind, R"~({"type":"ResponseReady","data":["c","x"]})~", R"~(invalid type: sequence, expected struct variant EventKind::ResponseReady at line 1 column 31)~"},
    {kKind, R"~({"type":"ResponseReady","data":null})~", R"~(invalid type: unit value, expected struct variant EventKind::ResponseReady at line 1 column 35)~"},
    {kKind, R"~({"data":null,"type":"ResponseReady"})~", R"~(invalid type: unit value, expected struct variant EventKind::ResponseReady at line 1 column 35)~"},
    {kKind, R"~({"data":[1,2,,],"type":"Nope"})~", R"~(expected value at line 1 column 14)~"},
    {kKind, R"~({"data":{},"type":"Nope"})~", R"~(unknown variant `Nope`, expected one of `UserMessageReceived`, `ScheduledTaskTriggered`, `AgentProcessingStarted`, `AgentProcessingCompleted`, `LlmCallStarted`, `LlmCallCompleted`, `ToolCallRequested`, `ApprovalRequested`, `ApprovalGranted`, `ApprovalDenied`, `ToolCallCompleted`, `IntentionEmitted`, `IntentionEvaluated`, `ResponseReady`, `WorkflowStarted`, `WorkflowNodeStarted`, `WorkflowNodeCompleted`, `WorkflowCompleted`, `MemoryWritten`, `MemoryDeleted`, `ContextCompacted`, `ShellSessionStarted`, `ShellSessionClosed`, `PipelineRequested`, `PipelineCompleted`, `McpServerConnected`, `McpServerDisconnected`, `ResumeForked`, `OutboundDispatched`, `OutboundFailed` at line 1 column 24)~"},
    {kKind, R"~([])~", R"~(invalid length 0, expected adjacently tagged enum EventKind at line 1 column 2)~"},
    {kKind, R"~(["ResponseReady"])~", R"~(invalid length 1, expected adjacently tagged enum EventKind at line 1 column 17)~"},
    {kKind, R"~(["ResponseReady",{"conversation_id":"c","content":"x"},1])~", R"~(trailing characters at line 1 column 56)~"},
    {kKind, R"~(["ResponseReady",{"conversation_id":"c","content":"x"},])~", R"~(trailing comma at line 1 column 56)~"},
    {kKind, R"~("ResponseReady")~", R"~(invalid type: string "ResponseReady", expected adjacently tagged enum EventKind at line 1 column 15)~"},
    {kKind, R"~({"type":"ResponseReady","data":{"conversation_id":"c","content":{"a":1}}})~", R"~(invalid type: map, expected a string at line 1 column 64)~"},
    {kKind, R"~({"type":"ToolCallRequested","data":["shell","{}","c"]})~", R"~(invalid type: sequence, expected struct variant EventKind::ToolCallRequested at line 1 column 35)~"},
    {kKind, R"~({"type":"ToolCallRequested","data":[]})~", R"~(invalid type: sequence, expected struct variant EventKind::ToolCallRequested at line 1 column 35)~"},
    {kKind, R"~({"type":"ToolCallRequested","data":{"tool_name":"t","arguments":{},"call_id":"c"}})~", R"~(invalid type: map, expected a string at line 1 column 64)~"},
    {kKind, R"~({"type":"LlmCallCompleted","data":{}})~", R"~(missing field `has_tool_calls` at line 1 column 36)~"},
    {kKind, R"~({"type":"LlmCallCompleted","data":{"usage":null,"usage":null}})~", R"~(duplicate field `usage` at line 1 column 55)~"},
    {kKind, R"~({"type":"AgentProcessingCompleted","data":{"success":true}})~", R"~(missing field `conversation_id` at line 1 column 58)~"},
    {kKind, R"~({"type":"AgentProcessingCompleted","data":{"success":"true"}})~", R"~(invalid type: string "true", expected a boolean at line 1 column 59)~"},
    {kKind, R"~({"type":"LlmCallStarted","data":{"iteration":-1}})~", R"~(invalid value: integer `-1`, expected usize at line 1 column 47)~"},
    {kKind, R"~({"type":"LlmCallStarted","data":{"iteration":1.0}})~", R"~(invalid type: floating point `1.0`, expected usize at line 1 column 48)~"},
    {kKind, R"~({"type":"LlmCallStarted","data":{"iteration":1e3}})~", R"~(invalid type: floating point `1000.0`, expected usize at line 1 column 48)~"},
    {kKind, R"~({"type":"LlmCallStarted","data":{"iteration":-0}})~", R"~(invalid type: floating point `-0.0`, expected usize at line 1 column 47)~"},
    {kKind, R"~({"type":"ToolCallCompleted","data":{"call_id":"c","result":null,"result_preview":"p","is_error":false,"duration_ms":1}})~", R"~(invalid type: unit value, expected a string at line 1 column 63)~"},
    {kKind, R"~({"type":"ToolCallCompleted","data":{"call_id":"c","is_error":false,"duration_ms":1}})~", R"~(missing field `result_preview` at line 1 column 83)~"},
    {kKind, R"~({"type":"ToolCallCompleted","data":{"call_id":"c","result":"a","result":"b"}})~", R"~(duplicate field `result` at line 1 column 71)~"},
    {kKind, R"~({"type":"ApprovalGranted","data":{"reason":null,"reason":"x"}})~", R"~(duplicate field `reason` at line 1 column 56)~"},
    {kKind, R"~({"type":"MemoryDeleted","data":{"key":"k"}})~", R"~(missing field `previous_value_seq` at line 1 column 42)~"},
    {kKind, R"~({"type":"MemoryDeleted","data":{}})~", R"~(missing field `key` at line 1 column 33)~"},
    {kKind, R"~({"type":"MemoryDeleted","data":{"key":"k","previous_value_seq":null}})~", R"~(invalid type: unit value, expected u64 at line 1 column 67)~"},
    {kKind, R"~({"type":"ContextCompacted","data":{"replaces_seq_range":[]}})~", R"~(invalid length 0, expected a tuple of size 2 at line 1 column 58)~"},
    {kKind, R"~({"type":"ContextCompacted","data":{"replaces_seq_range":[3]}})~", R"~(invalid length 1, expected a tuple of size 2 at line 1 column 59)~"},
    {kKind, R"~({"type":"ContextCompacted","data":{"replaces_seq_range":[3,9,12]}})~", R"~(trailing characters at line 1 column 62)~"},
    {kKind, R"~({"type":"ContextCompacted","data":{"replaces_seq_range":[3,9,]}})~", R"~(trailing comma at line 1 column 62)~"},
    {kKind, R"~({"data":{"replaces_seq_range":[3,9,12]},"type":"ContextCompacted"})~", R"~(invalid length 3, expected 2 elements in sequence at line 1 column 65)~"},
    {kKind, R"~({"data":{"replaces_seq_range":[3]},"type":"ContextCompacted"})~", R"~(invalid length 1, expected a tuple of size 2 at line 1 column 60)~"},
    {kKind, R"~({"type":"ContextCompacted","data":{"replaces_seq_range":{"a":1}}})~", R"~(invalid type: map, expected a tuple of size 2 at line 1 column 56)~"},
    {kKind, R"~({"type":"ContextCompacted","data":{"bytes_saved":9223372036854775808}})~", R"~(invalid value: integer `9223372036854775808`, expected i64 at line 1 column 68)~"},
    {kKind, R"~({"type":"ShellSessionStarted","data":{"pid":4294967296}})~", R"~(invalid value: integer `4294967296`, expected u32 at line 1 column 54)~"},
    {kKind, R"~({"type":"ShellSessionStarted","data":{"pid":-1}})~", R"~(invalid value: integer `-1`, expected u32 at line 1 column 46)~"},
    {kKind, R"~({"type":"OutboundDispatched","data":{"status":65536}})~", R"~(invalid value: integer `65536`, expected u16 at line 1 column 51)~"},
    {kKind, R"~({"type":"OutboundDispatched","data":{"status":200.0}})~", R"~(invalid type: floating point `200.0`, expected u16 at line 1 column 51)~"},
    {kKind, R"~({"type":"OutboundDispatched","data":{"status":"200"}})~", R"~(invalid type: string "200", expected u16 at line 1 column 51)~"},
    {kKind, R"~({"type":"OutboundDispatched","data":{"sink":"s","sink_type":"t"}})~", R"~(missing field `status` at line 1 column 64)~"},
    {kKind, R"~({"type":"PipelineRequested","data":{"inputs":{"n":1}}})~", R"~(invalid type: integer `1`, expected a string at line 1 column 51)~"},
    {kKind, R"~({"type":"PipelineRequested","data":{"inputs":[]}})~", R"~(invalid type: sequence, expected a map at line 1 column 45)~"},
    {kKind, R"~({"type":"ResumeForked","data":{"parent_correlation_id":null}})~", R"~(invalid type: unit value, expected a formatted UUID string at line 1 column 59)~"},
    {kKind, R"~({"type":"ResumeForked","data":{"parent_correlation_id":5}})~", R"~(invalid type: integer `5`, expected a formatted UUID string at line 1 column 56)~"},
    {kKind, R"~({"type":"ResumeForked","data":{"parent_correlation_id":"67e55044-10b1-426f-9247-bb680e5fe0c"}})~", R"~(UUID parsing failed: invalid group length in group 4: expected 12, found 11 at line 1 column 92)~"},
    {kKind, R"~({"data":{"parent_correlation_id":"67e55044-10b1-426f-9247-bb680e5fe0c"},"type":"ResumeForked"})~", R"~(UUID parsing failed: invalid group length in group 4: expected 12, found 11 at line 1 column 93)~"},
    {kKind, R"~({"type":"UserMessageReceived","data":{"content":{"system":"x"}}})~", R"~(unknown variant `system`, expected one of `System`, `User`, `UserMultimodal`, `Assistant`, `ToolResult` at line 1 column 57)~"},
    {kKind, R"~({"type":"UserMessageReceived","data":{"content":"System"}})~", R"~(invalid type: unit variant, expected newtype variant at line 1 column 56)~"},
    {kKind, R"~({"type":"UserMessageReceived","data":{"content":"Assistant"}})~", R"~(invalid type: unit variant, expected struct variant at line 1 column 59)~"},
    {kKind, R"~({"type":"UserMessageReceived","data":{"content":{"System":"a","User":"b"}}})~", R"~(invalid type: map with more than one key, expected enum Message at line 1 column 68)~"},
    {kKind, R"~({"type":"UserMessageReceived","data":{"content":{}}})~", R"~(invalid type: empty map, expected enum Message at line 1 column 50)~"},
    {kKind, R"~({"type":"UserMessageReceived","data":{"content":null}})~", R"~(invalid type: unit value, expected enum Message at line 1 column 52)~"},
    {kKind, R"~({"type":"UserMessageReceived","data":{"content":{"ToolResult":["a"]}}})~", R"~(invalid length 1, expected struct variant Message::ToolResult with 2 elements at line 1 column 67)~"},
    {kKind, R"~({"type":"UserMessageReceived","data":{"content":{"ToolResult":["a","b","c"]}}})~", R"~(trailing characters at line 1 column 72)~"},
    {kKind, R"~({"type":"UserMessageReceived","data":{"content":{"Assistant":{"content":"x"}}}})~", R"~(missing field `tool_calls` at line 1 column 76)~"},
    {kKind, R"~({"type":"UserMessageReceived","data":{"content":{"Assistant":5}}})~", R"~(invalid type: integer `5`, expected struct variant Message::Assistant at line 1 column 62)~"},
    {kKind, R"~({"type":"UserMessageReceived","data":{"content":{"Assistant":{"tool_calls":[{"id":"a","id":"b"}]}}}})~", R"~(duplicate field `id` at line 1 column 90)~"},
    {kKind, R"~({"type":"UserMessageReceived","data":{"content":{"UserMultimodal":{"parts":[{"Image":1}]}}}})~", R"~(unknown variant `Image`, expected `Text` or `ImageBase64` at line 1 column 84)~"},
    {kKind, R"~({"type":"UserMessageReceived","data":{"content":{"UserMultimodal":{"parts":[{"ImageBase64":["image/png"]}]}}}})~", R"~(invalid length 1, expected struct variant ContentPart::ImageBase64 with 2 elements at line 1 column 104)~"},
    {kKind, R"~({"type":"UserMessageReceived","data":{"content":{"UserMultimodal":[]}}})~", R"~(invalid length 0, expected struct variant Message::UserMultimodal with 1 element at line 1 column 68)~"},
    {kKind, R"~({"type":"UserMessageReceived","data":{"content":{"User":5}}})~", R"~(invalid type: integer `5`, expected a string at line 1 column 57)~"},
    {kKind, R"~({"type":"LlmCallCompleted","data":{"usage":{"input_tokens":4294967296,"output_tokens":1}}})~", R"~(invalid value: integer `4294967296`, expected u32 at line 1 column 69)~"},
    {kKind, R"~({"type":"LlmCallCompleted","data":{"usage":{"input_tokens":-1,"output_tokens":1}}})~", R"~(invalid value: integer `-1`, expected u32 at line 1 column 61)~"},
    {kKind, R"~({"type":"LlmCallCompleted","data":{"usage":[1]}})~", R"~(invalid length 1, expected struct TokenUsage with 2 elements at line 1 column 46)~"},
    {kKind, R"~({"type":"LlmCallCompleted","data":{"usage":"x"}})~", R"~(invalid type: string "x", expected struct TokenUsage at line 1 column 46)~"},
    {kKind, R"~({"data":{"usage":[1]},"type":"LlmCallCompleted"})~", R"~(invalid length 1, expected struct TokenUsage with 2 elements at line 1 column 47)~"},
    {kKind, R"~({"data":{"content":{"ToolResult":["a"]}},"type":"UserMessageReceived"})~", R"~(invalid length 1, expected struct variant Message::ToolResult with 2 elements at line 1 column 69)~"},
    {kKind, R"~({"data":{"content":{"ToolResult":["a","b","c"]}},"type":"UserMessageReceived"})~", R"~(invalid length 3, expected 2 elements in sequence at line 1 column 77)~"},
    {kKind, R"~({"type":"WorkflowCompleted","data":{"success":true}} x)~", R"~(trailing characters at line 1 column 54)~"},
    {kEvent, R"~(["67e55044-10b1-426f-9247-bb680e5fe0c8","s",0,"2024-05-01T12:00:00Z",{"type":"WorkflowCompleted","data":{"success":true}},null,null,"x" 5])~", R"~(trailing characters at line 1 column 137)~"},
    {kEvent, R"~(["67e55044-10b1-426f-9247-bb680e5fe0c8","s",0,"2024-05-01T12:00:00Z",{"type":"WorkflowCompleted","data":{"success":true}},null,null,"x")~", R"~(EOF while parsing a list at line 1 column 135)~"},
    {kKind, R"~(["ResponseReady",{"conversation_id":"c","content":"x"} 1])~", R"~(trailing characters at line 1 column 56)~"},
    {kKind, R"~({"type":"WorkflowCompleted","data":{"success":true},})~", R"~(trailing comma at line 1 column 53)~"},
    {kKind, R"~({"type":"WorkflowCompleted" "data":{"success":true}})~", R"~(expected `,` or `}` at line 1 column 29)~"},
};
// clang-format on

TEST(EventReaderErrors, ExactTextsAndPositions) {
  // Each row runs even after an earlier one fails, because the check below is EXPECT rather than
  // ASSERT. Variant rows show that type names must match exactly: responseReady and
  // workflow_completed are unknown, and the message lists all thirty names. That error is reported
  // at the end of the type value, before data is examined. A numeric type fails as expected
  // variant identifier. A repeated type or data is a duplicate even when the second value would
  // itself be invalid.
  for (const Case& c : kCases) {
    // Message rows show that chat messages are maps with exactly one key naming the variant. An
    // empty map, a map with two keys, null, a lower-case name, and a bare string such as System or
    // Assistant are all rejected. The bare strings fail because those variants carry a value
    // (newtype) or members (struct) rather than being unit variants.
    std::string error;
    // Field rows show what null or absence means for each member. ToolCallCompleted may leave
    // result out, yet a null result is rejected as not a string. MemoryDeleted needs
    // previous_value_seq and rejects null for it as not a u64, and LlmCallCompleted needs
    // has_tool_calls. ResponseReady and ToolCallRequested reject the array form, and tool
    // arguments must be a string, not an object.
    if (c.reader == kEvent) {
      // An event is read whole. Value errors are raised when their member is read, so rows holding
      // only id, timestamp or correlation_id fail on that value before any missing-field check.
      // When fields are missing, the one named is the earliest in the writer's member order. With
      // id absent that is id; with id and stream_id present it is sequence, although kind is
      // missing too. ID is not id, so that row reports id missing at the closing brace.
      auto read = Event::deserialize(c.text);
      // A text that parses becomes the word accepted, which matches no expected message, so a row
      // that should fail but does not shows up as a mismatch. Timestamp and id rows fail in their
      // own terms. A time with no offset is not a unique instant, and 30 February matches no date.
      // An upper-case URN prefix is rejected, although the lowercase one is accepted elsewhere. A
      // short last group reports its length, 11 of 12.
      error = read ? "accepted" : read.error();
    } else {
      // The kind reader takes a kind on its own, outside any event, and holds it to the same
      // position and trailing-input rules. After a complete kind, or a complete event, anything
      // but whitespace fails as trailing characters at the first extra character. A bare string,
      // an empty array or a one-element array fails as not an adjacently tagged enum.
      auto read = EventKind::deserialize(c.text);
      error = read ? "accepted" : read.error();
    }
    // Streaming the input text with a failure identifies the row, since the loop reports no index.
    // Because the comparison is exact, a change to a reader's wording, its column counting or its
    // list of variant names shows up here as one mismatch per affected row.
    EXPECT_EQ(error, c.error) << c.text;
  }
}

}  // namespace
}  // namespace velk::events
