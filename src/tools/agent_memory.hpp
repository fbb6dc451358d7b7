#pragma once
// The key-value memory that the steps of one pipeline run share. `write_memory` stores into it
// and `read_memory` reads it back; the agent step shows its entries to the model. Every store is
// also recorded as a `MemoryWritten` event (source "agent") in the stream the caller names (the
// run stream), but the memory itself lives in the process alone: each run starts with a new,
// empty memory, and nothing fills it from the store (AgentMemory.RunsDoNotShareTheirMemory).
//
// Shared (std::shared_ptr) by the run and its steps; any operation may be called from any
// thread. Reads share a reader-writer lock that no writer holds across its store append. Writes
// are serialised among themselves for the whole look-up, publish and update, so each event names
// the store sequence of the key's previous event, and the value held afterwards is the value of
// the key's last event in the log (AgentMemory.ConcurrentWritersOfOneKeyLeaveAConsistentLog). The
// memory holds its bus.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "events/bus.hpp"
#include "util/mutex.hpp"
#include "util/uuid.hpp"

namespace velk::tools {

struct MemoryEntry {
  std::string value;
  std::uint64_t sequence = 0;  // the store sequence of the MemoryWritten event that stored it
};

class AgentMemory {
 public:
  explicit AgentMemory(std::shared_ptr<events::EventBus> bus);
  AgentMemory(const AgentMemory&) = delete;
  AgentMemory& operator=(const AgentMemory&) = delete;

  // A new, empty memory publishing on `bus`.
  static std::shared_ptr<AgentMemory> create(std::shared_ptr<events::EventBus> bus);

  // Publishes MemoryWritten {key, value, previous_value_seq} on `stream_id` with
  // `correlation_id`, then stores the value. `previous_value_seq` is the sequence of the key's
  // previous MemoryWritten event in this memory, absent for the key's first store. When the
  // publish fails nothing changes and the error is "failed to publish MemoryWritten: <text>".
  std::expected<void, std::string> write(const std::string& key, std::string value,
                                         std::string_view stream_id,
                                         const util::Uuid& correlation_id);

  // A copy of the key's value; nullopt when the key was never written. Keys compare exactly.
  std::optional<std::string> read(std::string_view key) const;
  bool is_empty() const;
  // A copy of every key and value, ordered by key.
  std::map<std::string, std::string> snapshot() const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };

  std::shared_ptr<events::EventBus> bus_;
  util::Mutex write_mutex_;
  mutable util::SharedMutex entries_mutex_ ACQUIRED_AFTER(write_mutex_);
  std::unordered_map<std::string, MemoryEntry, KeyHash, std::equal_to<>> entries_
      GUARDED_BY(entries_mutex_);
};

// The name the run's code knows it by.
using MemoryStore = AgentMemory;

}  // namespace velk::tools
