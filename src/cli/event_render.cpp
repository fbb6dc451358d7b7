/*
 * Turns each event payload into an EventRender: a label, an icon, a style, a nesting depth, a
 * one-line summary and a multi-line detail. render_event visits the event's kind and calls the
 * render overload for that payload type, reaching overloads without a tool parameter through a
 * template that drops the name. ToolCallNames follows events in order and remembers tool names by
 * call id and by run. Completions, intentions and approvals, which do not carry the tool name
 * themselves, can then be rendered with the tool they concern. tool_names_of applies it to a whole
 * slice of events.
 */
#include "cli/event_render.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/utf8.hpp"

namespace velk::cli {
namespace {

using namespace events;
using S = EventStyle;

constexpr std::string_view kCheck = "\u2713";
constexpr std::string_view kCross = "\u2717";

// A value shortened for a one-line summary says so: it ends in "…".
std::string cut(std::string_view text, std::size_t limit) {
  // Compares sizes to tell whether cut_at_boundary dropped anything; the ellipsis is added only
  // then, so the result can be longer than `limit` by the ellipsis.
  std::string_view kept = util::cut_at_boundary(text, limit);
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "\u2026";
}

// "greet (execute_shell_command)" where the tool runs as another one, else the tool's own name.
std::string tool_and_tag(std::string_view tool, std::string_view tag) {
  // An empty tool or one equal to the tag gives just the tag, so a name is never repeated inside
  // the parentheses.
  if (tool.empty() || tool == tag) return std::string(tag);
  return fmt::format("{} ({})", tool, tag);
}
std::string_view mark(bool ok) {
  return ok ? kCheck : kCross;
}
S outcome(bool ok) {
  return ok ? S::Success : S::Failure;
}
const char* boolean(bool value) {
  return value ? "true" : "false";
}

// The text a user message shows: a user turn's text, the first text part of a multimodal turn.
std::string_view message_text(const chat::Message& message) {
  // A user turn shows its content and a multimodal turn its first text part; anything else,
  // including a multimodal turn with no text part, shows the placeholder.
  if (const auto* user = message.get_if<chat::Message::User>()) return user->content;
  if (const auto* multimodal = message.get_if<chat::Message::UserMultimodal>()) {
    for (const chat::ContentPart& part : multimodal->parts) {
      if (const auto* text = part.get_if<chat::ContentPart::Text>()) return text->text;
    }
  }
  return "<multimodal>";
}

EventRender make(std::string label, std::string_view icon, S style, std::uint8_t depth,
                 std::string summary, std::string detail) {
  return {.label = std::move(label),
          .summary = std::move(summary),
          .detail = std::move(detail),
          .icon = icon,
          .style = style,
          .depth = depth};
}

EventRender render(const UserMessageReceived& e) {
  std::string_view text = message_text(e.content);
  // The summary cuts the text to 80 for a single line, while the detail keeps the whole text.
  return make("User", "@", S::Info, 0, fmt::format("{}: {}", e.connector, cut(text, 80)),
              fmt::format("connector: {}\n{}", e.connector, text));
}
EventRender render(const ScheduledTaskTriggered& e) {
  return make("Scheduled", "*", S::Info, 0, fmt::format("{}: {}", e.entry_id, cut(e.task, 60)),
              fmt::format("entry: {}\ntask: {}", e.entry_id, e.task));
}
EventRender render(const AgentProcessingStarted& e) {
  return make("Processing", "\u25B8", S::Plain, 1,
              fmt::format("conversation={}", e.conversation_id),
              fmt::format("conversation: {}", e.conversation_id));
}
EventRender render(const AgentProcessingCompleted& e) {
  return make("Completed", mark(e.success), outcome(e.success), 1,
              fmt::format("{}conversation={}", e.success ? "" : "FAIL ", e.conversation_id),
              fmt::format("conversation: {}\nsuccess: {}", e.conversation_id, boolean(e.success)));
}
EventRender render(const LlmCallStarted& e) {
  // Shifting by 10 divides by 1024 and rounds down: 5000 characters show as ~4k.
  std::size_t kilo = e.approx_context_chars >> 10;
  return make("LLM call", "\u00B7", S::Plain, 2,
              fmt::format("iter={} msgs={} ~{}k", e.iteration, e.message_count, kilo),
              fmt::format("iteration: {}\nmessages: {}\ncontext: {} chars (~{}k)", e.iteration,
                          e.message_count, e.approx_context_chars, kilo));
}
EventRender render(const LlmCallCompleted& e) {
  // Without usage, both the summary and the detail say n/a for the tokens.
  std::string tokens =
      e.usage ? fmt::format("{}in/{}out", e.usage->input_tokens, e.usage->output_tokens) : "n/a";
  std::string_view preview = e.content_preview ? std::string_view(*e.content_preview) : "";
  std::string detail =
      fmt::format("tokens: {}\ntool_calls: {}\n", tokens, boolean(e.has_tool_calls));
  // Without a preview the detail ends in the line feed of the tool_calls line; event_line_text
  // skips the empty line that leaves.
  if (!preview.empty()) detail += fmt::format("response: {}", preview);
  return make(
      "LLM done", kCheck, S::Success, 2,
      fmt::format("tokens={}{} {}", tokens, e.has_tool_calls ? " +tools" : "", cut(preview, 60)),
      std::move(detail));
}
// The tool name from ToolCallNames is ignored because the request carries its own.
EventRender render(const ToolCallRequested& e, std::string_view) {
  return make(fmt::format("Tool: {}", e.tool_name), "\u2699", S::Action, 2,
              fmt::format("{} {}", e.tool_name, cut(e.arguments, 80)),
              fmt::format("call_id: {}\ntool: {}\nargs: {}", e.call_id, e.tool_name, e.arguments));
}
EventRender render(const ApprovalRequested& e, std::string_view tool) {
  std::string detail = fmt::format("id: {}\nchannel: {}\n", e.approval_id, e.channel);
  if (!tool.empty()) detail += fmt::format("tool: {}\n", tool);
  detail += e.description;
  if (e.explanation) detail += fmt::format("\nexplanation: {}", *e.explanation);
  // The summary is one line: the description's first, marked when more follows.
  std::string_view description = e.description;
  // When the description has no line feed, find returns npos and substr takes the whole text.
  std::string first(description.substr(0, description.find('\n')));
  std::string summary = cut(first, 70);
  // When more lines follow and cut added no ellipsis, a spaced ellipsis marks them, so "rm
  // build\nthen rebuild" gives "rm build …"; a first line that was already cut keeps its single
  // ellipsis.
  if (first.size() < description.size() && !summary.ends_with("\u2026")) summary += " \u2026";
  return make("Approval", "?", S::Attention, 2,
              tool.empty() ? fmt::format("{}: {}", e.channel, summary)
                           : fmt::format("{}: tool {}: {}", e.channel, tool, summary),
              std::move(detail));
}
std::string decision_detail(const std::string& id, const std::string& decided_by,
                            const std::optional<std::string>& reason) {
  std::string detail = fmt::format("id: {}\ndecided_by: {}", id, decided_by);
  if (reason) detail += fmt::format("\nreason: {}", *reason);
  return detail;
}
EventRender render(const ApprovalGranted& e) {
  return make("Approved", kCheck, S::Success, 2, fmt::format("by {}", e.decided_by),
              decision_detail(e.approval_id, e.decided_by, e.reason));
}
EventRender render(const ApprovalDenied& e) {
  // Only a denial with a reason shows it in the summary, cut to 60; the detail always carries the
  // full reason when there is one.
  std::string summary = e.reason ? fmt::format("by {}: {}", e.decided_by, cut(*e.reason, 60))
                                 : fmt::format("by {}", e.decided_by);
  return make("Denied", kCross, S::Failure, 2, std::move(summary),
              decision_detail(e.approval_id, e.decided_by, e.reason));
}
EventRender render(const ToolCallCompleted& e, std::string_view tool) {
  std::string summary = fmt::format("{}ms {}", e.duration_ms, cut(e.result_preview, 60));
  std::string detail = fmt::format("call_id: {}\n", e.call_id);
  // With a known tool, both the summary and the detail name it first, as in `greet 12ms ok`.
  if (!tool.empty()) {
    summary = fmt::format("{} {}", tool, summary);
    detail += fmt::format("tool: {}\n", tool);
  }
  detail += fmt::format("duration: {}ms\nerror: {}\nresult: {}", e.duration_ms, boolean(e.is_error),
                        e.result);
  return make(tool.empty() ? std::string("Tool done") : fmt::format("Tool done: {}", tool),
              mark(!e.is_error), e.is_error ? S::Failure : S::Success, 2, std::move(summary),
              std::move(detail));
}
EventRender render(const IntentionEmitted& e, std::string_view tool) {
  std::string detail = fmt::format("tag: {}\n", e.intention_tag);
  if (!tool.empty()) detail += fmt::format("tool: {}\n", tool);
  detail += fmt::format("data: {}", e.intention_data);
  // The summary names only the tool and the tag; the intention data appears only in the detail.
  return make("Intention", "!", S::Attention, 2, tool_and_tag(tool, e.intention_tag),
              std::move(detail));
}
EventRender render(const IntentionEvaluated& e, std::string_view tool) {
  std::string detail = fmt::format("tag: {}\n", e.intention_tag);
  if (!tool.empty()) detail += fmt::format("tool: {}\n", tool);
  detail += fmt::format("verdict: {}", e.verdict);
  return make("Contract", "=", S::Attention, 2,
              fmt::format("{}: {}", tool_and_tag(tool, e.intention_tag), e.verdict),
              std::move(detail));
}
EventRender render(const ResponseReady& e) {
  return make("Response", "\u00BB", S::Success, 0, std::string(cut(e.content, 80)),
              fmt::format("conversation: {}\n{}", e.conversation_id, e.content));
}
EventRender render(const WorkflowStarted& e) {
  return make("Workflow", "\u25C6", S::Info, 0,
              fmt::format("{} node(s) \u2014 {}", e.node_count, cut(e.user_message, 60)),
              fmt::format("nodes: {}\nmessage: {}", e.node_count, e.user_message));
}
EventRender render(const WorkflowNodeStarted& e) {
  return make(fmt::format("WF:{}", e.node_id), "\u25B8", S::Info, 1,
              std::string(cut(e.description, 80)),
              fmt::format("node: {}\n{}", e.node_id, e.description));
}
EventRender render(const WorkflowNodeCompleted& e) {
  return make(fmt::format("WF:{}", e.node_id), mark(e.success), outcome(e.success), 1,
              e.success ? "ok" : "FAIL",
              fmt::format("node: {}\nsuccess: {}", e.node_id, boolean(e.success)));
}
EventRender render(const WorkflowCompleted& e) {
  return make("WF done", mark(e.success), outcome(e.success), 0, e.success ? "ok" : "FAIL",
              fmt::format("success: {}", boolean(e.success)));
}
EventRender render(const MemoryWritten& e) {
  // Any previous value sequence marks the write as an overwrite in both the summary and the
  // detail.
  std::string_view overwrite = e.previous_value_seq ? " (overwrite)" : "";
  return make("Memory", "+", S::Info, 1,
              fmt::format("{}{} = {}", e.key, overwrite, cut(e.value, 60)),
              fmt::format("key: {}{}\nvalue: {}", e.key, overwrite, e.value));
}
EventRender render(const MemoryDeleted& e) {
  return make("Memory del", kCross, S::Attention, 1, e.key, fmt::format("key: {}", e.key));
}
EventRender render(const ContextCompacted& e) {
  auto [first, last] = e.replaces_seq_range;
  // A negative bytes_saved switches to Attention and prints without the plus sign: `seq=3..=9 -120
  // bytes`, whereas 400 saved prints `+400 bytes`.
  return make("Compact", "~", e.bytes_saved >= 0 ? S::Info : S::Attention, 1,
              fmt::format("seq={}..={} {}{} bytes", first, last, e.bytes_saved >= 0 ? "+" : "",
                          e.bytes_saved),
              fmt::format("replaces: {}..={}\nbytes_saved: {}\nsummary: {}", first, last,
                          e.bytes_saved, e.summary));
}
EventRender render(const ShellSessionStarted& e) {
  return make("Shell", "$", S::Info, 1, fmt::format("{} pid={}", e.shell_path, e.pid),
              fmt::format("stream: {}\nshell: {}\npid: {}", e.stream_id, e.shell_path, e.pid));
}
EventRender render(const ShellSessionClosed& e) {
  return make("Shell closed", "$", S::Muted, 1, fmt::format("reason={}", e.reason),
              fmt::format("stream: {}\nreason: {}", e.stream_id, e.reason));
}
EventRender render(const PipelineRequested& e) {
  std::string names;
  std::string detail = fmt::format("pipeline: {}\n", e.pipeline);
  for (const auto& [name, value] : e.inputs) {
    if (!names.empty()) names += ", ";
    names += name;
    detail += fmt::format("  {}: {}\n", name, value);
  }
  return make("Pipeline", "\u25CF", S::Info, 0,
              fmt::format("pipeline={} inputs=[{}]", e.pipeline, names), std::move(detail));
}
EventRender render(const PipelineCompleted& e) {
  std::string summary =
      e.error ? fmt::format("pipeline={} FAIL error={}", e.pipeline, cut(*e.error, 60))
              : fmt::format("pipeline={} ok", e.pipeline);
  std::string detail = fmt::format("pipeline: {}\nsuccess: {}\n", e.pipeline, boolean(e.success));
  if (e.error) detail += fmt::format("error: {}\n", *e.error);
  if (e.final_output) detail += fmt::format("output: {}\n", *e.final_output);
  return make("Pipeline done", mark(e.success), outcome(e.success), 0, std::move(summary),
              std::move(detail));
}
EventRender render(const McpServerConnected& e) {
  return make("MCP up", "\u25C6", S::Success, 0,
              fmt::format("{} ({} tools)", e.server, e.tool_count),
              fmt::format("server: {}\ntools: {}", e.server, e.tool_count));
}
EventRender render(const McpServerDisconnected& e) {
  // Only the reason "shutdown" is styled Info; any other reason is styled Attention.
  return make("MCP down", "\u25C7", e.reason == "shutdown" ? S::Info : S::Attention, 0,
              fmt::format("{} \u2014 {}", e.server, e.reason),
              fmt::format("server: {}\nreason: {}", e.server, e.reason));
}
EventRender render(const ResumeForked& e) {
  std::string correlation = e.parent_correlation_id.to_string();
  return make("Resume", "\u21A9", S::Action, 0,
              fmt::format("from {} at step '{}'", cut(e.parent_stream_id, 40), e.fork_at_step),
              fmt::format("parent: {}\nparent_corr: {}\nfork_at: {}", e.parent_stream_id,
                          correlation, e.fork_at_step));
}
EventRender render(const OutboundDispatched& e) {
  return make(fmt::format("\u2192{}", e.sink), "\u2197", S::Success, 0,
              fmt::format("{} HTTP {} (on {})", e.sink_type, e.status, e.triggered_by),
              fmt::format("sink: {}\ntype: {}\nstatus: {}\ntriggered_by: {}", e.sink, e.sink_type,
                          e.status, e.triggered_by));
}
EventRender render(const OutboundFailed& e) {
  return make(fmt::format("\u2192{} FAIL", e.sink), "\u26A0", S::Failure, 0,
              fmt::format("{}: {}", e.sink_type, cut(e.reason, 60)),
              fmt::format("sink: {}\ntype: {}\ntriggered_by: {}\nreason: {}", e.sink, e.sink_type,
                          e.triggered_by, e.reason));
}

// The overloads that take a tool are non-templates and win overload resolution, so only payloads
// rendered without a tool reach this template.
template <class Payload>
EventRender render(const Payload& payload, std::string_view) {
  return render(payload);
}

// The tool a custom tool's intention names: the intention is recorded as
// {"type": "CallCustomTool", "data": {"tool_name": ..., "arguments": ...}}.
std::string custom_tool_of(const IntentionEmitted& e) {
  // Only the call_custom_tool tag is examined; parsing with exceptions off gives a value that is
  // no object on bad JSON, so every malformed shape yields an empty name.
  if (e.intention_tag != "call_custom_tool") return {};
  auto intention = nlohmann::json::parse(e.intention_data, nullptr, false);
  if (!intention.is_object()) return {};
  auto data = intention.find("data");
  if (data == intention.end() || !data->is_object()) return {};
  auto name = data->find("tool_name");
  if (name == data->end() || !name->is_string()) return {};
  return name->get<std::string>();
}

}  // namespace

EventRender render_event(const events::Event& event, std::string_view tool) {
  // The visitor must find a render for every alternative of the event kind or this does not
  // compile; each one receives the same tool.
  return event.kind.visit([&](const auto& payload) { return render(payload, tool); });
}

std::string ToolCallNames::follow(const events::Event& event) {
  // The run key is the correlation id when there is one, else the stream id, so the events of one
  // run share a single name slot.
  const std::string run =
      event.correlation_id ? event.correlation_id->to_string() : event.stream_id;
  if (const auto* requested = event.kind.get_if<ToolCallRequested>()) {
    // The call-id entry serves the matching completion, and the run entry serves later intentions,
    // evaluations and approvals; a later request in the same run replaces the run's name.
    by_call_[requested->call_id] = requested->tool_name;
    by_run_[run] = requested->tool_name;
    return requested->tool_name;
  }
  if (const auto* completed = event.kind.get_if<ToolCallCompleted>()) {
    auto found = by_call_.find(completed->call_id);
    // A completion is looked up by call id only, and one whose request was never followed gets an
    // empty name.
    return found == by_call_.end() ? std::string() : found->second;
  }
  if (const auto* emitted = event.kind.get_if<IntentionEmitted>()) {
    // A custom tool's intention replaces the run's entry, so later events of that run name the
    // custom tool rather than the tool of the earlier request.
    if (std::string named = custom_tool_of(*emitted); !named.empty()) {
      by_run_[run] = named;
      return named;
    }
  }
  // Other intentions, evaluations and approvals take the run's latest name, or an empty one if
  // none was seen; this depends on events being followed in order.
  if (event.kind.get_if<IntentionEmitted>() || event.kind.get_if<IntentionEvaluated>() ||
      event.kind.get_if<ApprovalRequested>()) {
    auto found = by_run_.find(run);
    return found == by_run_.end() ? std::string() : found->second;
  }
  return {};
}

std::vector<std::string> tool_names_of(std::span<const events::Event> events) {
  ToolCallNames names;
  std::vector<std::string> out;
  // One name per event, empty where none applies, so out[i] belongs to events[i].
  out.reserve(events.size());
  for (const events::Event& event : events) out.push_back(names.follow(event));
  return out;
}

}  // namespace velk::cli
