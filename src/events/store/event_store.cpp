#include "events/store/event_store.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace velk::events {

StoreResult<std::vector<Event>> EventStore::read_kinds(
    std::span<const std::string_view> kind_tags) {
  constexpr std::uint64_t kPage = 1000;
  std::vector<Event> found;
  std::uint64_t after = 0;
  for (;;) {
    auto page = read_all_with_ids(after, kPage);
    if (!page) return std::unexpected(std::move(page.error()));
    for (auto& [id, event] : *page) {
      after = id;
      if (std::find(kind_tags.begin(), kind_tags.end(), event.kind_tag()) != kind_tags.end())
        found.push_back(std::move(event));
    }
    if (page->size() < kPage) return found;
  }
}

StoreResult<std::vector<Event>> EventStore::find_open(std::string_view kind_tag,
                                                      std::string_view closing_kind_tag) {
  const std::array<std::string_view, 2> tags{kind_tag, closing_kind_tag};
  auto read = read_kinds(tags);
  if (!read) return std::unexpected(std::move(read.error()));
  std::unordered_set<util::Uuid> closed;
  for (const Event& event : *read)
    if (event.kind_tag() == closing_kind_tag && event.correlation_id)
      closed.insert(*event.correlation_id);
  std::vector<Event> open;
  for (Event& event : *read)
    if (event.kind_tag() == kind_tag && !closed.contains(event.correlation_id.value_or(event.id)))
      open.push_back(std::move(event));
  return open;
}

StoreResult<bool> EventStore::has_correlated(std::string_view kind_tag,
                                             const util::Uuid& correlation_id) {
  const std::array<std::string_view, 1> tags{kind_tag};
  auto read = read_kinds(tags);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::ranges::any_of(
      *read, [&](const Event& event) { return event.correlation_id == correlation_id; });
}

StoreResult<std::vector<Event>> EventStore::find_correlated_before(std::string_view kind_tag,
                                                                   const util::Uuid& correlation_id,
                                                                   const util::Uuid& before) {
  constexpr std::uint64_t kPage = 1000;
  std::vector<Event> found;
  std::uint64_t after = 0;
  for (;;) {
    auto page = read_all_with_ids(after, kPage);
    if (!page) return std::unexpected(std::move(page.error()));
    for (auto& [id, event] : *page) {
      after = id;
      if (event.id == before) return found;
      if (event.kind_tag() == kind_tag && event.correlation_id == correlation_id)
        found.push_back(std::move(event));
    }
    if (page->size() < kPage) return std::vector<Event>{};
  }
}

}  // namespace velk::events
