/*
 * Default versions of EventStore's query methods, built only on read_all_with_ids and read_stream,
 * so any backend gets them by walking the log. scan pages through the global log and hands each
 * event to a visitor, which can stop the walk early. read_kinds, find_open, has_correlated and
 * find_correlated_before all rest on it. events_of_run filters one stream's events down to one
 * run, following cause links.
 */
#include "events/store/event_store.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace velk::events {

namespace {
// Rows asked for per page. A page shorter than this means the end of the log was reached, so a log
// whose size is an exact multiple costs one extra, empty read.
constexpr std::uint64_t kPage = 1000;

// Hands every event above `after` to `visit` in global order, a page at a time, until `visit`
// returns false. True when the whole store was read.
template <typename Visit>
StoreResult<bool> scan(EventStore& store, std::uint64_t after, Visit visit) {
  for (;;) {
    auto page = store.read_all_with_ids(after, kPage);
    if (!page) return std::unexpected(std::move(page.error()));
    for (auto& [id, event] : *page) {
      // The cursor moves to every row seen, kept or not, so the next page starts after this one.
      after = id;
      if (!visit(id, event)) return false;
    }
    // Returning false means the visitor stopped the walk before the end of the store.
    if (page->size() < kPage) return true;
  }
}
}  // namespace

StoreResult<std::vector<Event>> EventStore::read_kinds(
    std::span<const std::string_view> kind_tags) {
  std::vector<Event> found;
  // Starts at 0, so every event of the log is read. Each event is matched by a linear search
  // through `kind_tags`.
  auto read = scan(*this, 0, [&](std::uint64_t, Event& event) {
    if (std::find(kind_tags.begin(), kind_tags.end(), event.kind_tag()) != kind_tags.end())
      found.push_back(std::move(event));
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return found;
}

StoreResult<std::vector<GlobalEvent>> EventStore::find_open(std::string_view kind_tag,
                                                            std::string_view closing_kind_tag,
                                                            std::uint64_t after) {
  const std::array<std::string_view, 1> closing_tags{closing_kind_tag};
  // The closing events are read over the whole log and ignore `after`, so an event closed below
  // `after` still counts as closed. A closing event with no correlation id closes nothing.
  auto closing = read_kinds(closing_tags);
  if (!closing) return std::unexpected(std::move(closing.error()));
  std::unordered_set<util::Uuid> closed;
  for (const Event& event : *closing)
    if (event.correlation_id) closed.insert(*event.correlation_id);
  std::vector<GlobalEvent> open;
  auto read = scan(*this, after, [&](std::uint64_t id, Event& event) {
    // The key is the correlation id, or the event's own id when it has none. For example, an event
    // with id X and no correlation id is closed by a closing event whose correlation_id is X.
    if (event.kind_tag() == kind_tag && !closed.contains(event.correlation_id.value_or(event.id)))
      open.emplace_back(id, std::move(event));
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return open;
}

StoreResult<bool> EventStore::has_correlated(std::string_view kind_tag,
                                             const util::Uuid& correlation_id) {
  const std::array<std::string_view, 1> tags{kind_tag};
  // Reads every event of the kind, then looks for the id among them.
  auto read = read_kinds(tags);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::ranges::any_of(
      *read, [&](const Event& event) { return event.correlation_id == correlation_id; });
}

StoreResult<std::vector<Event>> EventStore::find_correlated_before(std::string_view kind_tag,
                                                                   const util::Uuid& correlation_id,
                                                                   const util::Uuid& before) {
  std::vector<Event> found;
  auto read = scan(*this, 0, [&](std::uint64_t, Event& event) {
    // Stops the scan at `before`, so neither `before` nor anything after it is looked at.
    if (event.id == before) return false;
    if (event.kind_tag() == kind_tag && event.correlation_id == correlation_id)
      found.push_back(std::move(event));
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  // A `before` that is not in the store has nothing before it.
  if (*read) return std::vector<Event>{};
  // Reached only when the scan stopped at `before`.
  return found;
}

StoreResult<std::vector<Event>> EventStore::read_stream_of_run(std::string_view stream_id,
                                                               const util::Uuid& correlation_id) {
  // Sequence 0 reads the whole stream.
  auto stream = read_stream(stream_id, 0);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return events_of_run(*stream, correlation_id);
}

std::vector<Event> events_of_run(std::span<const Event> events, const util::Uuid& correlation_id) {
  std::vector<Event> out;
  std::unordered_set<util::Uuid> taken;
  for (const auto& event : events) {
    const bool own = event.correlation_id == correlation_id;
    // An event of another run is taken only if its cause was already taken. Because the events
    // come in stream order, the cause must appear earlier. For example, with run R holding a and
    // b, a compaction c caused by b is taken, and so is d caused by c.
    if (!own && !(event.causation_id && taken.contains(*event.causation_id))) continue;
    // Every taken id is recorded, so chains of causes are followed step by step.
    taken.insert(event.id);
    out.push_back(event);
  }
  return out;
}

}  // namespace velk::events
