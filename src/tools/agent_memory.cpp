/*
 * Each write is stored in two places, in order: first as a MemoryWritten event published through
 * the bus, then in the in-process map, so a failed publish leaves the map untouched. A write holds
 * write_mutex_ for its whole course and takes entries_mutex_ only briefly: shared to look up the
 * previous sequence, exclusive to store. Readers take only the shared lock, so a read during a
 * publish still sees the value from before that write.
 */
#include "tools/agent_memory.hpp"

#include <utility>

namespace velk::tools {

AgentMemory::AgentMemory(std::shared_ptr<events::EventBus> bus) : bus_(std::move(bus)) {}

std::shared_ptr<AgentMemory> AgentMemory::create(std::shared_ptr<events::EventBus> bus) {
  return std::make_shared<AgentMemory>(std::move(bus));
}

std::expected<void, std::string> AgentMemory::write(const std::string& key, std::string value,
                                                    std::string_view stream_id,
                                                    const util::Uuid& correlation_id) {
  // Held across the publish: two writes of one key cannot both name the same previous event,
  // and the later event's value is the one left in the memory.
  util::MutexLock writing(write_mutex_);
  // Stays empty on the key's first write, so that event carries no previous sequence.
  std::optional<std::uint64_t> previous;
  {
    util::ReaderLock lock(entries_mutex_);
    if (auto found = entries_.find(key); found != entries_.end()) previous = found->second.sequence;
  }
  auto event = events::Event::create(std::string(stream_id),
                                     events::MemoryWritten{key, value, previous}, "agent")
                   .with_correlation(correlation_id);
  // The sequence the store gives this event becomes the entry's sequence, which the key's next
  // write reports as its previous one.
  auto sequence = bus_->publish_sequenced(std::move(event));
  if (!sequence)
    return std::unexpected("failed to publish MemoryWritten: " + sequence.error().to_string());
  util::WriterLock lock(entries_mutex_);
  entries_.insert_or_assign(key, MemoryEntry{std::move(value), *sequence});
  return {};
}

std::optional<std::string> AgentMemory::read(std::string_view key) const {
  util::ReaderLock lock(entries_mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second.value;
}

bool AgentMemory::is_empty() const {
  util::ReaderLock lock(entries_mutex_);
  return entries_.empty();
}

std::map<std::string, std::string> AgentMemory::snapshot() const {
  util::ReaderLock lock(entries_mutex_);
  std::map<std::string, std::string> copy;
  for (const auto& [key, entry] : entries_) copy.emplace(key, entry.value);
  return copy;
}

}  // namespace velk::tools
