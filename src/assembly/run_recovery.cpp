#include "assembly/run_recovery.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "events/kind_tag.hpp"

namespace velk::assembly {

namespace {

struct OpenRequest {
  const events::Event* event = nullptr;
  RouterRequest request;
};

// What one stream of open requests holds, read once for all of them.
struct StreamView {
  std::vector<events::Event> events;
  // The own ids of the requests without a correlation id on the stream: the keys their runs use.
  std::unordered_set<util::Uuid> anonymous_keys;
  // Ids on the stream that name no request anywhere (a legacy run's drawn id), looked up once.
  std::unordered_map<util::Uuid, bool> names_no_request;
};

bool input_event(const events::Event& event) {
  return event.kind.is<events::PipelineRequested>() || event.kind.is<events::UserMessageReceived>();
}

class Recovery {
 public:
  explicit Recovery(events::EventStore& store) : store_(store) {}

  std::expected<StreamView*, std::string> stream(const std::string& id) {
    auto found = streams_.find(id);
    if (found != streams_.end()) return &found->second;
    auto events = store_.read_stream(id, 1);
    if (!events) return std::unexpected(failure(events.error()));
    StreamView view{.events = std::move(*events), .anonymous_keys = {}, .names_no_request = {}};
    for (const events::Event& event : view.events)
      if (event.kind.is<events::PipelineRequested>() && !event.correlation_id)
        view.anonymous_keys.insert(event.id);
    return &streams_.emplace(id, std::move(view)).first->second;
  }

  // The events of the run `correlation_id` names on stream `id`, read from its own rows.
  std::expected<std::vector<events::Event>, std::string> run(const std::string& id,
                                                             const util::Uuid& correlation_id) {
    auto events = store_.read_stream_of_run(id, correlation_id);
    if (!events) return std::unexpected(failure(events.error()));
    return std::move(*events);
  }

  // Whether `id` on this stream is a legacy run's drawn id: neither a request's correlation id
  // nor the key of a request without one.
  std::expected<bool, std::string> legacy_id(StreamView& view, const util::Uuid& id) {
    if (view.anonymous_keys.contains(id)) return false;
    if (auto known = view.names_no_request.find(id); known != view.names_no_request.end())
      return known->second;
    auto requested = store_.has_correlated(events::kind_tag_of<events::PipelineRequested>, id);
    if (!requested) return std::unexpected(failure(requested.error()));
    view.names_no_request.emplace(id, !*requested);
    return !*requested;
  }

  static std::string failure(const events::StoreError& error) {
    return "failed to read open runs: " + error.to_string();
  }

 private:
  events::EventStore& store_;
  std::unordered_map<std::string, StreamView> streams_;
};

}  // namespace

std::expected<OpenRuns, std::string> find_open_runs(events::EventStore& store,
                                                    const std::optional<std::string>& target,
                                                    std::uint64_t after) {
  // Read before the requests: whatever is appended from here on lies above it.
  auto end = store.max_global_id();
  if (!end) return std::unexpected(Recovery::failure(end.error()));
  auto read = store.find_open(events::kind_tag_of<events::PipelineRequested>,
                              events::kind_tag_of<events::PipelineCompleted>, after);
  if (!read) return std::unexpected(Recovery::failure(read.error()));
  const std::vector<events::GlobalEvent>& requests = *read;

  Recovery recovery(store);
  std::vector<OpenRequest> open;
  std::unordered_set<util::Uuid> keys;
  OpenRuns found;
  found.settled = std::max(*end, after);
  for (const auto& [global_id, event] : requests) {
    auto request = accept_pipeline_request(event, target);
    if (!request) continue;
    // Every request found open holds the mark below it, even one a legacy completion closes
    // below: that completion is matched against the stream's requests again at the next start.
    found.settled = std::min(found.settled, global_id - 1);
    if (!keys.insert(request->correlation_id).second) continue;
    open.push_back(OpenRequest{.event = &event, .request = std::move(*request)});
  }

  // Legacy completions (under a drawn id) left on each stream, per pipeline, not yet matched.
  std::map<std::pair<std::string, std::string>, std::size_t> legacy_ends;
  std::unordered_set<std::string> counted;

  for (OpenRequest& request : open) {
    const events::Event& asked = *request.event;
    if (asked.correlation_id) {
      // A request with a correlation id started when an event of its run follows it: its run's
      // own rows say so, whatever else the stream holds.
      auto own = recovery.run(asked.stream_id, *asked.correlation_id);
      if (!own) return std::unexpected(std::move(own.error()));
      const bool started = std::ranges::any_of(*own, [&](const events::Event& event) {
        return event.sequence > asked.sequence && event.correlation_id == asked.correlation_id &&
               !input_event(event);
      });
      (started ? found.cut_off : found.to_run).push_back(std::move(request.request));
      continue;
    }
    // One without (an older service's) is matched against the stream's legacy runs, whose ids
    // name no request: the stream is read whole, once for all its requests.
    auto view = recovery.stream(asked.stream_id);
    if (!view) return std::unexpected(std::move(view.error()));
    if (counted.insert(asked.stream_id).second) {
      for (const events::Event& event : (*view)->events) {
        const auto* done = event.kind.get_if<events::PipelineCompleted>();
        if (done == nullptr || !event.correlation_id) continue;
        auto legacy = recovery.legacy_id(**view, *event.correlation_id);
        if (!legacy) return std::unexpected(std::move(legacy.error()));
        if (*legacy) ++legacy_ends[{asked.stream_id, done->pipeline}];
      }
    }
    if (auto ends = legacy_ends.find({asked.stream_id, request.request.pipeline});
        ends != legacy_ends.end() && ends->second > 0) {
      --ends->second;
      continue;
    }
    bool started = false;
    for (const events::Event& event : (*view)->events) {
      if (event.sequence <= asked.sequence || !event.correlation_id || input_event(event)) continue;
      if (*event.correlation_id == request.request.correlation_id) {
        started = true;
        break;
      }
      auto legacy = recovery.legacy_id(**view, *event.correlation_id);
      if (!legacy) return std::unexpected(std::move(legacy.error()));
      if (*legacy) {
        started = true;
        break;
      }
    }
    (started ? found.cut_off : found.to_run).push_back(std::move(request.request));
  }
  return found;
}

std::string open_mark_row(std::string_view pipeline) {
  return "serve:open-mark:" + std::string(pipeline);
}

namespace {

// The event at exactly `global_id`, when one is stored there.
std::expected<std::optional<events::Event>, std::string> event_at(events::EventStore& store,
                                                                  std::uint64_t global_id) {
  auto read = store.read_all_with_ids(global_id - 1, 1);
  if (!read) return std::unexpected(Recovery::failure(read.error()));
  if (read->empty() || read->front().first != global_id) return std::nullopt;
  return std::move(read->front().second);
}

}  // namespace

namespace {

// The mark's text: "<settled> <last row's global id> <last row's event id>".
struct OpenMark {
  std::uint64_t settled = 0;
  std::uint64_t last = 0;
  util::Uuid last_id;
};

std::optional<std::uint64_t> parse_global_id(std::string_view text) {
  std::uint64_t value = 0;
  const char* last = text.data() + text.size();
  if (auto [ptr, ec] = std::from_chars(text.data(), last, value);
      ec != std::errc() || ptr != last || value == 0)
    return std::nullopt;
  return value;
}

std::optional<OpenMark> parse_open_mark(std::string_view text) {
  const auto first = text.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto settled = parse_global_id(text.substr(0, first));
  auto last = parse_global_id(text.substr(first + 1, second - first - 1));
  auto id = util::Uuid::parse(text.substr(second + 1));
  if (!settled || !last || !id || *settled > *last) return std::nullopt;
  return OpenMark{.settled = *settled, .last = *last, .last_id = *id};
}

}  // namespace

std::expected<std::uint64_t, std::string> open_mark_bound(connectors::CursorStore& cursors,
                                                          events::EventStore& store,
                                                          std::string_view pipeline) {
  auto saved = cursors.load(open_mark_row(pipeline));
  if (!saved || !*saved) return 0;
  const std::optional<OpenMark> mark = parse_open_mark(**saved);
  if (!mark) return 0;
  auto event = event_at(store, mark->last);
  if (!event) return std::unexpected(std::move(event.error()));
  if (!*event || (*event)->id != mark->last_id) return 0;
  return mark->settled;
}

std::expected<void, std::string> save_open_mark(connectors::CursorStore& cursors,
                                                events::EventStore& store,
                                                std::string_view pipeline, std::uint64_t settled) {
  if (settled == 0) return {};
  auto end = store.max_global_id();
  if (!end) return std::unexpected(Recovery::failure(end.error()));
  auto event = event_at(store, *end);
  if (!event) return std::unexpected(std::move(event.error()));
  if (!*event || *end < settled) return {};
  auto saved = cursors.save(open_mark_row(pipeline),
                            fmt::format("{} {} {}", settled, *end, (*event)->id.to_string()));
  if (!saved) return std::unexpected("failed to keep the open mark: " + saved.error().to_string());
  return {};
}

}  // namespace velk::assembly
