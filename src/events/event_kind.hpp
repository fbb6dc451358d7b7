#pragma once

// The 30 kinds of event payload. Each kind is a plain struct with named fields; `EventKind`
// holds exactly one of them. Build a payload with designated initializers and hand it over:
//
//   events::EventKind kind = events::ToolCallCompleted{.call_id = id, .result = text, ...};
//
// and inspect it with `get_if<T>()`, `is<T>()` or `visit`. Every kind has a CamelCase variant
// name (the "type" of its JSON form) and a snake_case kind tag (store column, filters, templates,
// Python). The JSON codecs live in event_kind.cpp and the generic value form in event_value.hpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "chat/message.hpp"
#include "jsonio/json_reader.hpp"
#include "util/uuid.hpp"

namespace velk::events {

// Kinds are listed in declaration order (index 0 to 29); the order is part of the format: the
// reader's unknown-variant message lists the names in it.

struct UserMessageReceived {
  chat::Message content{};
  std::string connector{};
  friend bool operator==(const UserMessageReceived&, const UserMessageReceived&) = default;
};

struct ScheduledTaskTriggered {
  std::string entry_id{};
  std::string task{};
  friend bool operator==(const ScheduledTaskTriggered&, const ScheduledTaskTriggered&) = default;
};

struct AgentProcessingStarted {
  std::string conversation_id{};
  friend bool operator==(const AgentProcessingStarted&, const AgentProcessingStarted&) = default;
};

struct AgentProcessingCompleted {
  std::string conversation_id{};
  bool success{};
  friend bool operator==(const AgentProcessingCompleted&,
                         const AgentProcessingCompleted&) = default;
};

struct LlmCallStarted {
  std::size_t iteration{};
  std::size_t message_count{};
  std::size_t approx_context_chars{};
  friend bool operator==(const LlmCallStarted&, const LlmCallStarted&) = default;
};

struct LlmCallCompleted {
  std::optional<chat::Message> response_message{};
  bool has_tool_calls{};
  std::optional<chat::TokenUsage> usage{};
  std::optional<std::string> content_preview{};
  friend bool operator==(const LlmCallCompleted&, const LlmCallCompleted&) = default;
};

struct ToolCallRequested {
  std::string tool_name{};
  std::string arguments{};  // the argument object as JSON text
  std::string call_id{};
  friend bool operator==(const ToolCallRequested&, const ToolCallRequested&) = default;
};

struct ApprovalRequested {
  std::string approval_id{};
  std::string stream_id{};
  std::string description{};
  std::optional<std::string> explanation{};
  std::string channel{};
  friend bool operator==(const ApprovalRequested&, const ApprovalRequested&) = default;
};

struct ApprovalGranted {
  std::string approval_id{};
  std::string stream_id{};
  std::string decided_by{};
  std::optional<std::string> reason{};
  friend bool operator==(const ApprovalGranted&, const ApprovalGranted&) = default;
};

struct ApprovalDenied {
  std::string approval_id{};
  std::string stream_id{};
  std::string decided_by{};
  std::optional<std::string> reason{};
  friend bool operator==(const ApprovalDenied&, const ApprovalDenied&) = default;
};

struct ToolCallCompleted {
  std::string call_id{};
  std::string result{};  // reads as empty text when absent
  std::string result_preview{};
  bool is_error{};
  std::uint64_t duration_ms{};
  friend bool operator==(const ToolCallCompleted&, const ToolCallCompleted&) = default;
};

struct IntentionEmitted {
  std::string intention_tag{};
  std::string intention_data{};
  friend bool operator==(const IntentionEmitted&, const IntentionEmitted&) = default;
};

struct IntentionEvaluated {
  std::string intention_tag{};
  std::string verdict{};
  friend bool operator==(const IntentionEvaluated&, const IntentionEvaluated&) = default;
};

struct ResponseReady {
  std::string conversation_id{};
  std::string content{};
  friend bool operator==(const ResponseReady&, const ResponseReady&) = default;
};

struct WorkflowStarted {
  std::string user_message{};
  std::size_t node_count{};
  friend bool operator==(const WorkflowStarted&, const WorkflowStarted&) = default;
};

struct WorkflowNodeStarted {
  std::string node_id{};
  std::string description{};
  friend bool operator==(const WorkflowNodeStarted&, const WorkflowNodeStarted&) = default;
};

struct WorkflowNodeCompleted {
  std::string node_id{};
  bool success{};
  friend bool operator==(const WorkflowNodeCompleted&, const WorkflowNodeCompleted&) = default;
};

struct WorkflowCompleted {
  bool success{};
  friend bool operator==(const WorkflowCompleted&, const WorkflowCompleted&) = default;
};

struct MemoryWritten {
  std::string key{};
  std::string value{};
  std::optional<std::uint64_t> previous_value_seq{};
  friend bool operator==(const MemoryWritten&, const MemoryWritten&) = default;
};

struct MemoryDeleted {
  std::string key{};
  std::uint64_t previous_value_seq{};  // always present, unlike MemoryWritten's
  friend bool operator==(const MemoryDeleted&, const MemoryDeleted&) = default;
};

struct ContextCompacted {
  std::pair<std::uint64_t, std::uint64_t> replaces_seq_range{};  // first, second
  std::string summary{};
  std::int64_t bytes_saved{};  // may be negative
  friend bool operator==(const ContextCompacted&, const ContextCompacted&) = default;
};

struct ShellSessionStarted {
  std::string stream_id{};
  std::uint32_t pid{};
  std::string shell_path{};
  friend bool operator==(const ShellSessionStarted&, const ShellSessionStarted&) = default;
};

struct ShellSessionClosed {
  std::string stream_id{};
  std::string reason{};
  friend bool operator==(const ShellSessionClosed&, const ShellSessionClosed&) = default;
};

struct PipelineRequested {
  std::string pipeline{};
  // Keys have no meaningful order; a sorted map makes the written text reproducible.
  std::map<std::string, std::string> inputs{};
  friend bool operator==(const PipelineRequested&, const PipelineRequested&) = default;
};

struct PipelineCompleted {
  std::string pipeline{};
  bool success{};
  std::optional<std::string> final_output{};
  std::optional<std::string> error{};
  friend bool operator==(const PipelineCompleted&, const PipelineCompleted&) = default;
};

struct McpServerConnected {
  std::string server{};
  std::size_t tool_count{};
  friend bool operator==(const McpServerConnected&, const McpServerConnected&) = default;
};

struct McpServerDisconnected {
  std::string server{};
  std::string reason{};
  friend bool operator==(const McpServerDisconnected&, const McpServerDisconnected&) = default;
};

struct ResumeForked {
  std::string parent_stream_id{};
  util::Uuid parent_correlation_id{};
  std::string fork_at_step{};
  friend bool operator==(const ResumeForked&, const ResumeForked&) = default;
};

struct OutboundDispatched {
  std::string sink{};
  std::string sink_type{};
  std::uint16_t status{};
  std::string triggered_by{};
  friend bool operator==(const OutboundDispatched&, const OutboundDispatched&) = default;
};

struct OutboundFailed {
  std::string sink{};
  std::string sink_type{};
  std::string reason{};
  std::string triggered_by{};
  friend bool operator==(const OutboundFailed&, const OutboundFailed&) = default;
};

// The payload of an event: exactly one of the 30 kinds.
class EventKind {
  template <class T, class V>
  struct IsAlternative;
  template <class T, class... A>
  struct IsAlternative<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {
  };

 public:
  using Variant =
      std::variant<UserMessageReceived, ScheduledTaskTriggered, AgentProcessingStarted,
                   AgentProcessingCompleted, LlmCallStarted, LlmCallCompleted, ToolCallRequested,
                   ApprovalRequested, ApprovalGranted, ApprovalDenied, ToolCallCompleted,
                   IntentionEmitted, IntentionEvaluated, ResponseReady, WorkflowStarted,
                   WorkflowNodeStarted, WorkflowNodeCompleted, WorkflowCompleted, MemoryWritten,
                   MemoryDeleted, ContextCompacted, ShellSessionStarted, ShellSessionClosed,
                   PipelineRequested, PipelineCompleted, McpServerConnected, McpServerDisconnected,
                   ResumeForked, OutboundDispatched, OutboundFailed>;
  static constexpr std::size_t kCount = std::variant_size_v<Variant>;
  // True for the 30 payload structs and nothing else.
  template <class T>
  using IsPayload = IsAlternative<T, Variant>;

  // A default kind holds a default UserMessageReceived (index 0); producers always give one.
  EventKind() = default;
  // Any of the 30 payload structs converts implicitly.
  template <class T>
    requires IsPayload<std::remove_cvref_t<T>>::value
  EventKind(T&& payload) : value_(std::forward<T>(payload)) {}  // NOLINT: implicit by design

  // The variant's index in declaration order (0 to 29).
  std::size_t index() const { return value_.index(); }
  // "WorkflowCompleted"; a constant text.
  std::string_view variant_name() const { return variant_name(index()); }
  // "workflow_completed"; a constant text.
  std::string_view kind_tag() const { return kind_tag(index()); }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value_);
  }
  const Variant& value() const { return value_; }
  Variant& value() { return value_; }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), value_);
  }
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), value_);
  }

  // Appends the compact JSON object {"type":...,"data":{...}}, fields in declaration order.
  // Never fails: invalid UTF-8 in a text is written as U+FFFD.
  void serialize(std::string& out) const;
  std::string to_json() const;

  // Reads a kind from the reader's position (object form in either order of "type" and "data",
  // or the array form [name, data]) and leaves the reader after it.
  static jsonio::JsonResult<EventKind> deserialize(jsonio::JsonReader& reader);
  // Reads a kind from a whole text; only whitespace may follow it. The error text is the
  // reader's message followed by " at line L column C".
  static std::expected<EventKind, std::string> deserialize(std::string_view text);

  // The data object of variant `index` (0 to 29) read at the reader's position, from a text
  // or from a buffered tree alike: object form only, exact keys, unknown keys skipped, a
  // repeated key refused at once, the first missing required field reported at the end.
  static jsonio::JsonResult<EventKind> read_data(std::size_t index, jsonio::JsonReader& reader);
  // The same from a buffered "data" value (met before "type"); errors carry no position.
  static jsonio::JsonResult<EventKind> read_data_from_buffer(std::size_t index,
                                                             const jsonio::JsonTree& data);
  // Index of the field of variant `index` named exactly `key`, or -1.
  static int field_index(std::size_t index, std::string_view key);

  // The 30 names and tags in declaration order, and lookups by exact, case-sensitive match.
  static std::string_view variant_name(std::size_t index);
  static std::string_view kind_tag(std::size_t index);
  static std::optional<std::size_t> index_of_variant_name(std::string_view name);
  static std::optional<std::size_t> index_of_kind_tag(std::string_view tag);

  friend bool operator==(const EventKind&, const EventKind&) = default;

 private:
  Variant value_;
};

}  // namespace velk::events
