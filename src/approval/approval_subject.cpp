/*
 * Builds what a human is shown for an approval request by reading the request's run from the store
 * once. request_view walks that run's events, takes the pipeline name from the first
 * PipelineRequested or "pipeline: " WorkflowStarted, and, at the event the causation id names,
 * turns an IntentionEmitted's JSON into fields through intention_fields. approval_subject keeps
 * only those fields, and run_line formats the run for a terminal.
 */
#include "approval/approval_subject.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/terminal_text.hpp"

namespace velk::approval {

std::vector<SubjectField> intention_fields(std::string_view intention_data) {
  // An intention that could not be written is recorded as empty text.
  if (intention_data.empty()) return {};
  // With exceptions off, bad text yields a discarded value rather than throwing, so it falls
  // through to the single "intention" field.
  const auto parsed = nlohmann::ordered_json::parse(intention_data, nullptr, false);
  const auto* data = parsed.is_object() && parsed.contains("data") ? &parsed["data"] : nullptr;
  if (data == nullptr || !data->is_object())
    return {SubjectField{"intention", std::string(intention_data)}};
  std::vector<SubjectField> fields;
  for (const auto& [key, value] : data->items()) {
    if (value.is_null()) continue;
    // Non-string values are dumped with invalid UTF-8 replaced, so a bad byte cannot make dump
    // throw.
    fields.push_back(
        {key, value.is_string()
                  ? value.get<std::string>()
                  : value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)});
  }
  return fields;
}

std::vector<SubjectField> approval_subject(events::EventStore& store,
                                           const ApprovalRequest& request) {
  if (!request.causation_id) return {};
  return request_view(store, request).subject;
}

RequestView request_view(events::EventStore& store, const ApprovalRequest& request) {
  RequestView view{RequestRun{std::nullopt, request.stream_id, request.requested_at}, {}};
  // A stream may hold many runs: a request of one reads that run's part alone, which names the
  // run's own pipeline and costs the same however many runs went before it on the stream.
  auto stream = request.correlation_id
                    ? store.read_stream_of_run(request.stream_id, *request.correlation_id)
                    : store.read_stream(request.stream_id, 1);
  if (!stream) return view;
  constexpr std::string_view kStartedPrefix = "pipeline: ";
  // A request naming no intention has no subject to search for, so only the pipeline keeps the
  // loop going.
  bool subject_found = !request.causation_id;
  for (const auto& event : *stream) {
    if (!view.run.pipeline) {
      if (const auto* requested = event.kind.get_if<events::PipelineRequested>())
        view.run.pipeline = requested->pipeline;
      else if (const auto* started = event.kind.get_if<events::WorkflowStarted>();
               started != nullptr && started->user_message.starts_with(kStartedPrefix))
        view.run.pipeline = started->user_message.substr(kStartedPrefix.size());
    }
    if (!subject_found && event.id == *request.causation_id) {
      subject_found = true;
      if (const auto* emitted = event.kind.get_if<events::IntentionEmitted>())
        view.subject = intention_fields(emitted->intention_data);
    }
    // Stops reading once both are known; otherwise the whole stream part is walked.
    if (subject_found && view.run.pipeline) break;
  }
  return view;
}

std::string run_line(const RequestRun& run) {
  // "YYYY-MM-DDTHH:MM:SS..." to the second.
  std::string when = run.requested_at.to_rfc3339_z().substr(0, 19);
  // Index 10 is the 'T' between date and time, replaced by a space; a shorter text is left as it
  // is.
  if (when.size() > 10) when[10] = ' ';
  std::string line;
  if (run.pipeline) line = fmt::format("pipeline '{}', ", util::terminal_line(*run.pipeline));
  line += fmt::format("stream {}, requested {} UTC", util::terminal_line(run.stream_id), when);
  return line;
}

}  // namespace velk::approval
