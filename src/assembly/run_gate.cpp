/*
 * Wraps another event store so that a closed run records nothing more, while reads pass straight
 * through. Each append is checked under the mutex and counted in the current generation. It then
 * writes outside the lock, and its count is dropped when the write ends. close_run marks the run
 * and its stream closed and starts a new generation. It then waits only until no append of an
 * older generation is still writing. begin_append and end_append must pair; unless_refused does
 * the pairing.
 */
#include "assembly/run_gate.hpp"

#include <utility>

#include "util/invariant.hpp"

namespace velk::assembly {

RunGateStore::RunGateStore(std::shared_ptr<events::EventStore> inner) : inner_(std::move(inner)) {}

void RunGateStore::close_run(const util::Uuid& correlation_id, const std::string& stream_id) {
  util::MutexLock lock(mutex_);
  closed_.insert(correlation_id);
  closed_streams_.insert(stream_id);
  // Post-increment: closed_in is the generation of the appends already past their check, and later
  // appends count in the next one. Example: two appends writing in generation 3; the close takes
  // closed_in = 3 and new appends count in 4. The wait ends once writing_[3] is erased, because
  // begin() is then 4 > 3, however many appends of 4 are still going.
  const std::uint64_t closed_in = generation_++;
  appends_ended_.wait(lock, [&]() REQUIRES(mutex_) {
    return writing_.empty() || writing_.begin()->first > closed_in;
  });
}

bool RunGateStore::refused(const events::Event& event) const {
  // The router's closing record passes even for a closed run; without this the stop could not
  // record the end of a run it left behind.
  if (event.kind.is<events::PipelineCompleted>() && event.source == "velk-serve") return false;
  // An event with a correlation id is judged only by that id, never by its stream, so an unclosed
  // run's events on a closed stream still pass.
  if (event.correlation_id) return closed_.contains(*event.correlation_id);
  // Nothing has been closed yet, so the substring search below is skipped.
  if (closed_streams_.empty()) return false;
  const std::string& stream = event.stream_id;
  if (closed_streams_.contains(stream)) return true;
  // A sub-stream is named after its run's stream and a colon; any prefix ending before a colon
  // may be a closed run's stream.
  for (std::size_t colon = stream.find(':'); colon != std::string::npos;
       colon = stream.find(':', colon + 1))
    if (closed_streams_.contains(stream.substr(0, colon))) return true;
  return false;
}

events::StoreResult<std::uint64_t> RunGateStore::begin_append(
    std::span<const events::Event> events) {
  util::MutexLock lock(mutex_);
  for (const events::Event& event : events) {
    if (refused(event)) {
      return std::unexpected(events::StoreError::connection(std::string(kRunClosedError),
                                                            events::StoreError::Cause::Closed));
    }
  }
  // Counted under the same lock as the check, so a close_run that follows sees this append as one
  // it must wait for.
  ++writing_[generation_];
  return generation_;
}

void RunGateStore::end_append(std::uint64_t generation) {
  bool oldest_done = false;
  {
    util::MutexLock lock(mutex_);
    auto found = writing_.find(generation);
    // Catches an end_append with no matching begin_append, which would otherwise underflow the
    // count or erase the wrong generation.
    VELK_INVARIANT_MSG(found != writing_.end() && found->second > 0,
                       "an append ends in the generation it began in");
    if (--found->second == 0) {
      // Only the oldest generation's last append can end a close's wait, since the wait reads
      // writing_.begin(); notifying for later ones would wake waiters for nothing.
      oldest_done = found == writing_.begin();
      writing_.erase(found);
    }
  }
  // Notified after the lock is released, so woken waiters do not block at once on the mutex.
  if (oldest_done) appends_ended_.notify_all();
}

template <class Write>
auto RunGateStore::unless_refused(std::span<const events::Event> events, Write write)
    -> decltype(write()) {
  auto generation = begin_append(events);
  // A refused batch is never counted and never reaches the inner store.
  if (!generation) return std::unexpected(std::move(generation.error()));
  // Ended however the write ends, a throw included: a close waits for it.
  struct Ending {
    RunGateStore& gate;
    std::uint64_t generation;
    // Destructor-driven, so end_append runs on return and on a throw alike; a missed end would
    // make close_run wait forever.
    ~Ending() { gate.end_append(generation); }
  } ending{*this, *generation};
  return write();
}

events::StoreResult<std::uint64_t> RunGateStore::append(events::Event& event) {
  return unless_refused(std::span(&event, 1), [&] { return inner_->append(event); });
}

events::StoreResult<std::vector<std::uint64_t>> RunGateStore::append_all(
    std::span<events::Event> events) {
  return unless_refused(events, [&] { return inner_->append_all(events); });
}

// Reads are not gated: a closed run's events already on record stay readable.
events::StoreResult<std::vector<events::Event>> RunGateStore::read_stream(
    std::string_view stream_id, std::uint64_t from_seq) {
  return inner_->read_stream(stream_id, from_seq);
}

events::StoreResult<std::vector<events::Event>> RunGateStore::read_all(
    std::uint64_t from_global_seq, std::uint64_t limit) {
  return inner_->read_all(from_global_seq, limit);
}

events::StoreResult<std::vector<events::GlobalEvent>> RunGateStore::read_all_with_ids(
    std::uint64_t from_global_seq, std::uint64_t limit) {
  return inner_->read_all_with_ids(from_global_seq, limit);
}

events::StoreResult<std::uint64_t> RunGateStore::max_global_id() {
  return inner_->max_global_id();
}

events::StoreResult<std::uint64_t> RunGateStore::last_sequence(std::string_view stream_id) {
  return inner_->last_sequence(stream_id);
}

events::StoreResult<std::uint64_t> RunGateStore::count(std::string_view stream_id,
                                                       std::optional<std::string_view> kind_tag) {
  return inner_->count(stream_id, kind_tag);
}

events::StoreResult<std::uint64_t> RunGateStore::verify_chain(std::string_view stream_id) {
  return inner_->verify_chain(stream_id);
}

events::StoreResult<std::vector<events::StreamCount>> RunGateStore::list_streams() {
  return inner_->list_streams();
}

events::StoreResult<std::vector<events::Event>> RunGateStore::find_unmatched(
    std::string_view kind_tag, std::string_view matching_kind_tag) {
  return inner_->find_unmatched(kind_tag, matching_kind_tag);
}

events::StoreResult<std::vector<events::Event>> RunGateStore::read_kinds(
    std::span<const std::string_view> kind_tags) {
  return inner_->read_kinds(kind_tags);
}

events::StoreResult<std::vector<events::GlobalEvent>> RunGateStore::find_open(
    std::string_view kind_tag, std::string_view closing_kind_tag, std::uint64_t after) {
  return inner_->find_open(kind_tag, closing_kind_tag, after);
}

events::StoreResult<bool> RunGateStore::has_correlated(std::string_view kind_tag,
                                                       const util::Uuid& correlation_id) {
  return inner_->has_correlated(kind_tag, correlation_id);
}

events::StoreResult<std::vector<events::Event>> RunGateStore::find_correlated_before(
    std::string_view kind_tag, const util::Uuid& correlation_id, const util::Uuid& before) {
  return inner_->find_correlated_before(kind_tag, correlation_id, before);
}

events::StoreResult<std::vector<events::Event>> RunGateStore::read_stream_of_run(
    std::string_view stream_id, const util::Uuid& correlation_id) {
  return inner_->read_stream_of_run(stream_id, correlation_id);
}

}  // namespace velk::assembly
