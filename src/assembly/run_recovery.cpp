#include "assembly/run_recovery.hpp"

#include <array>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace velk::assembly {

namespace {

constexpr std::array<std::string_view, 2> kRecoveryKinds{"pipeline_requested",
                                                         "pipeline_completed"};

struct OpenRequest {
  const events::Event* event = nullptr;
  RouterRequest request;
};

// Whether the run of `open` left a trace on its stream: an event of its correlation id other
// than the request and its message, or, for a request without an id, an event after it whose id
// names no request of the store (a run under the id the router drew for it).
bool run_started(const OpenRequest& open, const std::vector<events::Event>& stream,
                 const std::unordered_set<util::Uuid>& request_ids) {
  const bool anonymous = !open.event->correlation_id.has_value();
  for (const events::Event& event : stream) {
    if (event.sequence <= open.event->sequence || !event.correlation_id) continue;
    if (event.kind.is<events::PipelineRequested>() || event.kind.is<events::UserMessageReceived>())
      continue;
    if (anonymous ? !request_ids.contains(*event.correlation_id)
                  : *event.correlation_id == *open.event->correlation_id)
      return true;
  }
  return false;
}

}  // namespace

std::expected<OpenRuns, std::string> find_open_runs(events::EventStore& store,
                                                    const std::optional<std::string>& target) {
  auto read = store.read_kinds(kRecoveryKinds);
  if (!read) return std::unexpected("failed to read open runs: " + read.error().to_string());
  const std::vector<events::Event>& events = *read;

  OpenRuns found;
  std::unordered_set<util::Uuid> request_ids;
  std::unordered_set<util::Uuid> completed;
  for (const events::Event& event : events) {
    if (!event.correlation_id) continue;
    if (event.kind.is<events::PipelineRequested>()) request_ids.insert(*event.correlation_id);
    if (event.kind.is<events::PipelineCompleted>()) completed.insert(*event.correlation_id);
  }
  found.recorded.reserve(request_ids.size() + completed.size());
  for (const util::Uuid& id : request_ids) found.recorded.push_back(id);
  for (const util::Uuid& id : completed)
    if (!request_ids.contains(id)) found.recorded.push_back(id);

  // Completions that name no request, per stream and pipeline: they close requests without an id.
  std::map<std::pair<std::string, std::string>, std::size_t> anonymous_ends;
  for (const events::Event& event : events)
    if (const auto* done = event.kind.get_if<events::PipelineCompleted>())
      if (!event.correlation_id || !request_ids.contains(*event.correlation_id))
        ++anonymous_ends[{event.stream_id, done->pipeline}];

  std::vector<OpenRequest> open;
  std::unordered_set<util::Uuid> taken;
  for (const events::Event& event : events) {
    auto request = accept_pipeline_request(event, target);
    if (!request) continue;
    if (event.correlation_id) {
      if (!taken.insert(*event.correlation_id).second || completed.contains(*event.correlation_id))
        continue;
    } else if (auto ends = anonymous_ends.find({event.stream_id, request->pipeline});
               ends != anonymous_ends.end() && ends->second > 0) {
      --ends->second;
      continue;
    }
    open.push_back(OpenRequest{.event = &event, .request = std::move(*request)});
  }

  std::unordered_map<std::string, std::vector<events::Event>> streams;
  for (OpenRequest& request : open) {
    auto stream = streams.find(request.event->stream_id);
    if (stream == streams.end()) {
      auto events_of = store.read_stream(request.event->stream_id, 1);
      if (!events_of)
        return std::unexpected("failed to read open runs: " + events_of.error().to_string());
      stream = streams.emplace(request.event->stream_id, std::move(*events_of)).first;
    }
    auto& into = run_started(request, stream->second, request_ids) ? found.cut_off : found.to_run;
    into.push_back(std::move(request.request));
  }
  return found;
}

}  // namespace velk::assembly
