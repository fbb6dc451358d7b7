#include "events/store/event_store.hpp"

#include <algorithm>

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

}  // namespace velk::events
