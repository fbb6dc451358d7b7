/*
 * Holds one describe overload per payload struct, each returning a Descriptor with the variant
 * name, the kind tag, a tuple of typed fields and a parallel array of JsonFieldSpec entries (name,
 * required) for the readers. kDescriptor evaluates each of these once per type at compile time.
 * kVariantNames and kKindTags lay the names and tags out by variant index. with_field_at and
 * with_kind_index turn a runtime index into a call with the matching compile-time field or index,
 * so the codecs can dispatch without per-kind code.
 */
#pragma once

// The one table of the event kinds: for each payload struct its variant name, its kind tag and
// its fields (name, member, flavour) in declaration order. The writer, both payload readers,
// the value builder and the name and tag lookups are all driven from it. Internal to the event
// model's sources; kind_tag.hpp gives the rest of the system the tags.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "events/event_kind.hpp"
#include "jsonio/json_reader.hpp"

namespace velk::events::detail {

// How a field of a given C++ type is read and named in messages, where the type alone does not
// say it: an unsigned machine-word count ("usize"), or a text that reads as empty when absent.
enum class Flavor { plain, usize, default_empty };

// Detects std::optional members so that required() can treat them as omissible.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Binds one JSON field name to a pointer-to-member of payload S whose type is M, which picks the
// codec overloads.
template <class S, class M>
struct Field {
  using Struct = S;
  using Member = M;
  // The key used both when writing and when reading.
  std::string_view name;
  // Used as payload.*member to reach the value in a given payload.
  M S::*member;
  // Extra reading and naming information that M alone does not carry.
  Flavor flavor;

  // A field may be missing when read if it is optional or if it reads as empty when absent.
  // ToolCallCompleted's result is not required because of default_empty; a plain string field is
  // required.
  constexpr bool required() const {
    return !IsOptional<M>::value && flavor != Flavor::default_empty;
  }
};

// S and M are deduced from the member pointer, so each table entry names only the key and the
// member; the flavour defaults to plain.
template <class S, class M>
constexpr Field<S, M> field(std::string_view name, M S::*member, Flavor flavor = Flavor::plain) {
  return {name, member, flavor};
}

// A kind's whole description. specs[i] always describes the i-th element of fields, because both
// come from the same pack.
template <class S, class... Fs>
struct Descriptor {
  std::string_view name;
  std::string_view tag;
  std::tuple<Fs...> fields;
  std::array<jsonio::JsonFieldSpec, sizeof...(Fs)> specs;
};

// S is given explicitly, since it cannot be deduced from the fields, and Fs is deduced. The pack
// expands once into the tuple and once into the specs array, keeping their order identical.
template <class S, class... Fs>
constexpr Descriptor<S, Fs...> describe_kind(std::string_view name, std::string_view tag,
                                             Fs... fields) {
  return {name,
          tag,
          std::tuple<Fs...>(fields...),
          {jsonio::JsonFieldSpec{fields.name, fields.required()}...}};
}

// An empty tag type that selects the describe overload for S without constructing an S.
template <class S>
using Is = std::type_identity<S>;

constexpr auto describe(Is<UserMessageReceived>) {
  using S = UserMessageReceived;
  // The variant name is what output templates see in "type", and the tag is the lower-case key
  // used for look-ups by kind. The field order written here is the order in which fields are
  // written.
  return describe_kind<S>("UserMessageReceived", "user_message_received",
                          field("content", &S::content), field("connector", &S::connector));
}
constexpr auto describe(Is<ScheduledTaskTriggered>) {
  using S = ScheduledTaskTriggered;
  return describe_kind<S>("ScheduledTaskTriggered", "scheduled_task_triggered",
                          field("entry_id", &S::entry_id), field("task", &S::task));
}
constexpr auto describe(Is<AgentProcessingStarted>) {
  using S = AgentProcessingStarted;
  return describe_kind<S>("AgentProcessingStarted", "agent_processing_started",
                          field("conversation_id", &S::conversation_id));
}
constexpr auto describe(Is<AgentProcessingCompleted>) {
  using S = AgentProcessingCompleted;
  return describe_kind<S>("AgentProcessingCompleted", "agent_processing_completed",
                          field("conversation_id", &S::conversation_id),
                          field("success", &S::success));
}
constexpr auto describe(Is<LlmCallStarted>) {
  using S = LlmCallStarted;
  // All three counts take the usize flavour, so their errors name usize rather than u64.
  return describe_kind<S>("LlmCallStarted", "llm_call_started",
                          field("iteration", &S::iteration, Flavor::usize),
                          field("message_count", &S::message_count, Flavor::usize),
                          field("approx_context_chars", &S::approx_context_chars, Flavor::usize));
}
constexpr auto describe(Is<LlmCallCompleted>) {
  using S = LlmCallCompleted;
  return describe_kind<S>("LlmCallCompleted", "llm_call_completed",
                          field("response_message", &S::response_message),
                          field("has_tool_calls", &S::has_tool_calls), field("usage", &S::usage),
                          field("content_preview", &S::content_preview));
}
constexpr auto describe(Is<ToolCallRequested>) {
  using S = ToolCallRequested;
  return describe_kind<S>("ToolCallRequested", "tool_call_requested",
                          field("tool_name", &S::tool_name), field("arguments", &S::arguments),
                          field("call_id", &S::call_id));
}
constexpr auto describe(Is<ApprovalRequested>) {
  using S = ApprovalRequested;
  return describe_kind<S>("ApprovalRequested", "approval_requested",
                          field("approval_id", &S::approval_id), field("stream_id", &S::stream_id),
                          field("description", &S::description),
                          field("explanation", &S::explanation), field("channel", &S::channel));
}
constexpr auto describe(Is<ApprovalGranted>) {
  using S = ApprovalGranted;
  return describe_kind<S>("ApprovalGranted", "approval_granted",
                          field("approval_id", &S::approval_id), field("stream_id", &S::stream_id),
                          field("decided_by", &S::decided_by), field("reason", &S::reason));
}
constexpr auto describe(Is<ApprovalDenied>) {
  using S = ApprovalDenied;
  return describe_kind<S>("ApprovalDenied", "approval_denied",
                          field("approval_id", &S::approval_id), field("stream_id", &S::stream_id),
                          field("decided_by", &S::decided_by), field("reason", &S::reason));
}
constexpr auto describe(Is<ToolCallCompleted>) {
  using S = ToolCallCompleted;
  // result uses default_empty, so it can be absent when read, whereas the other four fields are
  // required unless their member types are optional.
  return describe_kind<S>("ToolCallCompleted", "tool_call_completed", field("call_id", &S::call_id),
                          field("result", &S::result, Flavor::default_empty),
                          field("result_preview", &S::result_preview),
                          field("is_error", &S::is_error), field("duration_ms", &S::duration_ms));
}
constexpr auto describe(Is<IntentionEmitted>) {
  using S = IntentionEmitted;
  return describe_kind<S>("IntentionEmitted", "intention_emitted",
                          field("intention_tag", &S::intention_tag),
                          field("intention_data", &S::intention_data));
}
constexpr auto describe(Is<IntentionEvaluated>) {
  using S = IntentionEvaluated;
  return describe_kind<S>("IntentionEvaluated", "intention_evaluated",
                          field("intention_tag", &S::intention_tag), field("verdict", &S::verdict));
}
constexpr auto describe(Is<ResponseReady>) {
  using S = ResponseReady;
  return describe_kind<S>("ResponseReady", "response_ready",
                          field("conversation_id", &S::conversation_id),
                          field("content", &S::content));
}
constexpr auto describe(Is<WorkflowStarted>) {
  using S = WorkflowStarted;
  return describe_kind<S>("WorkflowStarted", "workflow_started",
                          field("user_message", &S::user_message),
                          field("node_count", &S::node_count, Flavor::usize));
}
constexpr auto describe(Is<WorkflowNodeStarted>) {
  using S = WorkflowNodeStarted;
  return describe_kind<S>("WorkflowNodeStarted", "workflow_node_started",
                          field("node_id", &S::node_id), field("description", &S::description));
}
constexpr auto describe(Is<WorkflowNodeCompleted>) {
  using S = WorkflowNodeCompleted;
  return describe_kind<S>("WorkflowNodeCompleted", "workflow_node_completed",
                          field("node_id", &S::node_id), field("success", &S::success));
}
constexpr auto describe(Is<WorkflowCompleted>) {
  using S = WorkflowCompleted;
  return describe_kind<S>("WorkflowCompleted", "workflow_completed", field("success", &S::success));
}
constexpr auto describe(Is<MemoryWritten>) {
  using S = MemoryWritten;
  return describe_kind<S>("MemoryWritten", "memory_written", field("key", &S::key),
                          field("value", &S::value),
                          field("previous_value_seq", &S::previous_value_seq));
}
constexpr auto describe(Is<MemoryDeleted>) {
  using S = MemoryDeleted;
  return describe_kind<S>("MemoryDeleted", "memory_deleted", field("key", &S::key),
                          field("previous_value_seq", &S::previous_value_seq));
}
constexpr auto describe(Is<ContextCompacted>) {
  using S = ContextCompacted;
  // replaces_seq_range goes through the pair codec, written as a two-element array of unsigned
  // numbers.
  return describe_kind<S>("ContextCompacted", "context_compacted",
                          field("replaces_seq_range", &S::replaces_seq_range),
                          field("summary", &S::summary), field("bytes_saved", &S::bytes_saved));
}
constexpr auto describe(Is<ShellSessionStarted>) {
  using S = ShellSessionStarted;
  return describe_kind<S>("ShellSessionStarted", "shell_session_started",
                          field("stream_id", &S::stream_id), field("pid", &S::pid),
                          field("shell_path", &S::shell_path));
}
constexpr auto describe(Is<ShellSessionClosed>) {
  using S = ShellSessionClosed;
  return describe_kind<S>("ShellSessionClosed", "shell_session_closed",
                          field("stream_id", &S::stream_id), field("reason", &S::reason));
}
constexpr auto describe(Is<PipelineRequested>) {
  using S = PipelineRequested;
  return describe_kind<S>("PipelineRequested", "pipeline_requested",
                          field("pipeline", &S::pipeline), field("inputs", &S::inputs));
}
constexpr auto describe(Is<PipelineCompleted>) {
  using S = PipelineCompleted;
  return describe_kind<S>("PipelineCompleted", "pipeline_completed",
                          field("pipeline", &S::pipeline), field("success", &S::success),
                          field("final_output", &S::final_output), field("error", &S::error));
}
constexpr auto describe(Is<McpServerConnected>) {
  using S = McpServerConnected;
  return describe_kind<S>("McpServerConnected", "mcp_server_connected", field("server", &S::server),
                          field("tool_count", &S::tool_count, Flavor::usize));
}
constexpr auto describe(Is<McpServerDisconnected>) {
  using S = McpServerDisconnected;
  return describe_kind<S>("McpServerDisconnected", "mcp_server_disconnected",
                          field("server", &S::server), field("reason", &S::reason));
}
constexpr auto describe(Is<ResumeForked>) {
  using S = ResumeForked;
  return describe_kind<S>("ResumeForked", "resume_forked",
                          field("parent_stream_id", &S::parent_stream_id),
                          field("parent_correlation_id", &S::parent_correlation_id),
                          field("fork_at_step", &S::fork_at_step));
}
constexpr auto describe(Is<OutboundDispatched>) {
  using S = OutboundDispatched;
  return describe_kind<S>("OutboundDispatched", "outbound_dispatched", field("sink", &S::sink),
                          field("sink_type", &S::sink_type), field("status", &S::status),
                          field("triggered_by", &S::triggered_by));
}
constexpr auto describe(Is<OutboundFailed>) {
  using S = OutboundFailed;
  return describe_kind<S>("OutboundFailed", "outbound_failed", field("sink", &S::sink),
                          field("sink_type", &S::sink_type), field("reason", &S::reason),
                          field("triggered_by", &S::triggered_by));
}

// One constant per payload type. A payload without a describe overload fails to compile wherever
// this is used.
template <class S>
inline constexpr auto kDescriptor = describe(Is<S>{});

// The payload type at variant position I, so tables built over indices follow the variant's own
// order.
template <std::size_t I>
using KindAt = std::variant_alternative_t<I, EventKind::Variant>;

// kDescriptor is instantiated for every alternative, so the whole variant must be covered by
// describe overloads.
template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> collect_names(std::index_sequence<I...>) {
  return {kDescriptor<KindAt<I>>.name...};
}
template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> collect_tags(std::index_sequence<I...>) {
  return {kDescriptor<KindAt<I>>.tag...};
}

// kVariantNames[i] is the name of variant alternative i. For example, if alternative 0 is
// UserMessageReceived, entry 0 is "UserMessageReceived".
inline constexpr auto kVariantNames = collect_names(std::make_index_sequence<EventKind::kCount>{});
// Parallel to kVariantNames: the same index gives the same kind's tag.
inline constexpr auto kKindTags = collect_tags(std::make_index_sequence<EventKind::kCount>{});

// Calls f(field) for the field at runtime position `index` of a descriptor's tuple.
template <class Tuple, class F, std::size_t... I>
constexpr auto with_field_at(const Tuple& fields, std::size_t index, F&& f,
                             std::index_sequence<I...>) {
  using R = decltype(f(std::get<0>(fields)));
  // The result is default-constructed and returned unchanged when index matches no field. With
  // three fields, index 5 calls f on none and yields R{}, so R must be default-constructible.
  R result{};
  (void)((index == I ? (result = f(std::get<I>(fields)), true) : false) || ...);
  return result;
}

// Calls f(std::integral_constant<std::size_t, I>) for the variant index `index`.
template <class F, std::size_t... I>
auto with_kind_index(std::size_t index, F&& f, std::index_sequence<I...>) {
  using R = decltype(f(std::integral_constant<std::size_t, 0>{}));
  // An index at or beyond the variant count calls f on nothing and returns the default R.
  R result{};
  (void)((index == I ? (result = f(std::integral_constant<std::size_t, I>{}), true) : false) ||
         ...);
  // As in with_field_at, the short-circuit fold gives at most one call to f.
  return result;
}

}  // namespace velk::events::detail
