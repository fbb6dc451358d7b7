#pragma once
// The event store: the append-only log of events, grouped in streams, each stream with gapless
// sequence numbers from 1 and a SHA-256 hash chain.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/event.hpp"
#include "events/store/store_error.hpp"
#include "util/uuid.hpp"

namespace velk::events {

template <class T>
using StoreResult = std::expected<T, StoreError>;

// One entry of the whole log: the row's global id (its position across all streams) and the
// event.
using GlobalEvent = std::pair<std::uint64_t, Event>;
// One stream of the listing: its id and its number of events (at least 1).
using StreamCount = std::pair<std::string, std::uint64_t>;

// The one interface through which the log is written and read. Objects are shared
// (std::shared_ptr) by the bus, the runtime, the commands, the store watcher and the Python
// classes; every operation may be called from any thread at the same time as any other
// (SqliteStoreAppend.EveryOperationFromManyThreadsAtOnce).
//
// Every operation blocks its caller until it is done and yields its value or a StoreError, whose
// cause a caller may decide on; none retries, logs or reports anything itself. A failed operation
// leaves the store usable: a failed read, a refused append or a failed commit
// (SqliteStoreAppend.EveryOperationFromManyThreadsAtOnce,
// SqliteStoreAppend.FailedCommitLeavesTheStoreUsableAndTheEventUnchanged). An empty list or a
// zero is a real answer: a failure is an error
// (SqliteStoreReads.BadRowsFailEveryReadThatReachesThem).
class EventStore {
 public:
  EventStore() = default;
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;
  virtual ~EventStore() = default;

  // Gives `event` the next sequence of its stream, links it into the stream's hash chain and
  // stores it. On success writes the sequence into `event` and returns it; on failure `event`
  // is unchanged and nothing is stored.
  virtual StoreResult<std::uint64_t> append(Event& event) = 0;
  // Appends `events` in one transaction, in their order: each gets the sequence and the chain
  // link it would get appended alone after the ones before it, also where several share a stream
  // (SqliteStoreAppend.AnAtomicAppendChainsAsOneByOne). Either all are stored or none is: on
  // failure nothing is stored and no event is changed
  // (SqliteStoreAppend.AnAtomicAppendWhoseThirdEventFailsStoresNone); on success each event carries
  // its sequence, and the sequences are returned in the same order. No default: an implementation
  // that appended one by one would not be atomic.
  virtual StoreResult<std::vector<std::uint64_t>> append_all(std::span<Event> events) = 0;
  // The events of one stream from sequence `from_seq` on (inclusive), in sequence order.
  virtual StoreResult<std::vector<Event>> read_stream(std::string_view stream_id,
                                                      std::uint64_t from_seq) = 0;
  // At most `limit` events of the whole log whose global id is above `from_global_seq`
  // (exclusive), in global-id order.
  virtual StoreResult<std::vector<Event>> read_all(std::uint64_t from_global_seq,
                                                   std::uint64_t limit) = 0;
  // As read_all, with each event's global id.
  virtual StoreResult<std::vector<GlobalEvent>> read_all_with_ids(std::uint64_t from_global_seq,
                                                                  std::uint64_t limit) = 0;
  // The highest global id, 0 for an empty store.
  virtual StoreResult<std::uint64_t> max_global_id() = 0;
  // The highest sequence of the stream, 0 when it has no events.
  virtual StoreResult<std::uint64_t> last_sequence(std::string_view stream_id) = 0;
  // The number of events of the stream, only those of one kind tag when given.
  virtual StoreResult<std::uint64_t> count(std::string_view stream_id,
                                           std::optional<std::string_view> kind_tag) = 0;
  // Checks the stream's hash chain and returns the number of verified events; a broken chain
  // is a broken-chain error naming the first broken event.
  virtual StoreResult<std::uint64_t> verify_chain(std::string_view stream_id) = 0;
  // Every stream with its event count, ordered by stream id (byte order).
  virtual StoreResult<std::vector<StreamCount>> list_streams() = 0;
  // Events of kind `kind_tag` with a correlation id that no event of kind
  // `matching_kind_tag` carries, in append order, exactly as their stored text holds them.
  virtual StoreResult<std::vector<Event>> find_unmatched(std::string_view kind_tag,
                                                         std::string_view matching_kind_tag) = 0;
  // The events of the whole log whose kind tag is one of `kind_tags`, in global-id order, each
  // with its sequence. A store with an index on the kind reads only those rows, so the cost
  // follows their number rather than the size of the log; this default pages through
  // read_all and serves stores without one.
  virtual StoreResult<std::vector<Event>> read_kinds(std::span<const std::string_view> kind_tags);

  // The events of kind `kind_tag` whose global id is above `after` that no event of kind
  // `closing_kind_tag` closes, in global-id order, each with its global id and sequence. An
  // event's key is its correlation id, or its own id when it has none; an event of the closing
  // kind closes the events whose key is its correlation id, wherever and whenever it was
  // appended (below `after` too). A store with an index on kind and correlation id reads the
  // closed ones as ids only, and above a non-zero `after` looks up only the candidates' keys, so
  // the cost follows the events above `after`, not the history; this default reads both kinds
  // whole and serves stores without one.
  virtual StoreResult<std::vector<GlobalEvent>> find_open(std::string_view kind_tag,
                                                          std::string_view closing_kind_tag,
                                                          std::uint64_t after);
  // Whether an event of kind `kind_tag` carries `correlation_id`. A store with an index answers
  // from it; this default reads the kind whole.
  virtual StoreResult<bool> has_correlated(std::string_view kind_tag,
                                           const util::Uuid& correlation_id);
  // The events of kind `kind_tag` carrying `correlation_id` that were appended before the event
  // whose id is `before` (none when that event is not stored), in global-id order, each with its
  // sequence. A store with an index reads only those; this default reads every event.
  virtual StoreResult<std::vector<Event>> find_correlated_before(std::string_view kind_tag,
                                                                 const util::Uuid& correlation_id,
                                                                 const util::Uuid& before);
  // The events of one run on one stream that several runs may share, in sequence order, each
  // with its sequence: what events_of_run takes of the whole stream. A store with an index on
  // the correlation id and on the cause reads only those rows, so the cost follows the run's
  // own events, not the stream's (StoreRunRead.TakesWhatEventsOfRunTakesOfTheWholeStream); this
  // default reads the stream whole.
  virtual StoreResult<std::vector<Event>> read_stream_of_run(std::string_view stream_id,
                                                             const util::Uuid& correlation_id);
};

// The events of one run among `events`, the events of one stream in stream order: each event
// carrying `correlation_id`, and each event caused by one already taken (a compaction records
// its events under an id of its own, caused by the run's newest event).
std::vector<Event> events_of_run(std::span<const Event> events, const util::Uuid& correlation_id);

}  // namespace velk::events
