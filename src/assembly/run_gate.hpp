#pragma once
// The service's store: every operation passes to the store it wraps, except that once a run has
// been closed, no further event of that run is stored: none carrying its correlation id, and
// none without a correlation id on its stream or the stream's sub-streams (a shell session's
// start and end, which name no run) (shown by
// RunGateStore.AClosedRunRecordsNothingMoreOnItsStreams). A run that overruns the stop is closed,
// and then ended by the router's own PipelineCompleted; what the run still tries to record under
// its correlation id afterwards is refused, so its correlated events on record end with that
// completion (shown by EventRouter.ALeftBehindRunRecordsNothingAfterTheEndTheStopRecorded). Events
// it writes without its correlation id on streams other than its own are not held back.
//
// Threads: as any EventStore, every member may be called from any thread at once.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>

#include "events/store/event_store.hpp"
#include "util/mutex.hpp"
#include "util/uuid.hpp"

namespace velk::assembly {

// The error of an event refused for a closed run.
inline constexpr std::string_view kRunClosedError =
    "the run was closed by the service's stop; nothing more is recorded for it";

class RunGateStore final : public events::EventStore {
 public:
  explicit RunGateStore(std::shared_ptr<events::EventStore> inner);

  // From now on refuses every event carrying `correlation_id`, and every event without a
  // correlation id on `stream_id` or a stream named `stream_id` followed by ":", except a
  // PipelineCompleted of the source "velk-serve" (the router's own closing record). Returns once
  // the appends that were past their check when it was called have ended, so none of them lands
  // after what the caller records next; it does not wait for appends that begin later, however
  // many there are (RunGateStore.CloseRunReturnsPromptlyBesideBusyAppenders).
  void close_run(const util::Uuid& correlation_id, const std::string& stream_id) EXCLUDES(mutex_);

  events::StoreResult<std::uint64_t> append(events::Event& event) EXCLUDES(mutex_) override;
  // Refuses all the events when one of them is refused; none is stored then.
  events::StoreResult<std::vector<std::uint64_t>> append_all(std::span<events::Event> events)
      EXCLUDES(mutex_) override;
  events::StoreResult<std::vector<events::Event>> read_stream(std::string_view stream_id,
                                                              std::uint64_t from_seq) override;
  events::StoreResult<std::vector<events::Event>> read_all(std::uint64_t from_global_seq,
                                                           std::uint64_t limit) override;
  events::StoreResult<std::vector<events::GlobalEvent>> read_all_with_ids(
      std::uint64_t from_global_seq, std::uint64_t limit) override;
  events::StoreResult<std::uint64_t> max_global_id() override;
  events::StoreResult<std::uint64_t> last_sequence(std::string_view stream_id) override;
  events::StoreResult<std::uint64_t> count(std::string_view stream_id,
                                           std::optional<std::string_view> kind_tag) override;
  events::StoreResult<std::uint64_t> verify_chain(std::string_view stream_id) override;
  events::StoreResult<std::vector<events::StreamCount>> list_streams() override;
  events::StoreResult<std::vector<events::Event>> find_unmatched(
      std::string_view kind_tag, std::string_view matching_kind_tag) override;
  events::StoreResult<std::vector<events::Event>> read_kinds(
      std::span<const std::string_view> kind_tags) override;
  events::StoreResult<std::vector<events::GlobalEvent>> find_open(std::string_view kind_tag,
                                                                  std::string_view closing_kind_tag,
                                                                  std::uint64_t after) override;
  events::StoreResult<bool> has_correlated(std::string_view kind_tag,
                                           const util::Uuid& correlation_id) override;
  events::StoreResult<std::vector<events::Event>> find_correlated_before(
      std::string_view kind_tag, const util::Uuid& correlation_id,
      const util::Uuid& before) override;
  events::StoreResult<std::vector<events::Event>> read_stream_of_run(
      std::string_view stream_id, const util::Uuid& correlation_id) override;

 private:
  bool refused(const events::Event& event) const REQUIRES(mutex_);
  // Checks the events and, when none is refused, counts an append in the current generation;
  // the generation, to hand to `end_append`.
  events::StoreResult<std::uint64_t> begin_append(std::span<const events::Event> events)
      EXCLUDES(mutex_);
  void end_append(std::uint64_t generation) EXCLUDES(mutex_);
  // Runs `write` between the two, or refuses it.
  template <class Write>
  auto unless_refused(std::span<const events::Event> events, Write write) -> decltype(write());

  std::shared_ptr<events::EventStore> inner_;
  // Guards the closed runs and the appends under way; held only for the check and the counts,
  // never across a write. Each close begins a new generation and waits until no append of an
  // earlier one is still writing: a write of the closed run that was past its check cannot land
  // after the closing record, and appends that begin after the close do not hold it up.
  util::Mutex mutex_;
  std::condition_variable_any appends_ended_;
  std::unordered_set<util::Uuid> closed_ GUARDED_BY(mutex_);
  std::unordered_set<std::string> closed_streams_ GUARDED_BY(mutex_);
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
  std::map<std::uint64_t, std::size_t> writing_ GUARDED_BY(mutex_);  // appends per generation
};

}  // namespace velk::assembly
