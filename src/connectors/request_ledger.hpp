#pragma once
// The correlation ids a service has on record, for the inputs that take a caller's own id (the
// webhook): a call that repeats an id already on record is answered as accepted again and
// records nothing, so a caller's retry does not become a second run
// (HttpInboundTest.AnIdOnRecordInTheStoreOrInFlightAnswers200AndRecordsNothing). An id counts as on
// record when the store holds a request or a completion carrying it (looked up in the store's
// index, so the ledger holds no history in memory), or while an input holds a claim on it: an input
// claims an id before it records the call, settles the claim once the call is on record and
// gives it back when the record failed. A look-up the store cannot answer is an error the caller
// decides on (the webhook refuses the call for now), never an id counted as new
// (HttpInboundTest.ALookUpTheStoreCannotAnswerRefusesTheCallAndRecordsNothing).
//
// Threads: every member may be called from any thread.

#include <expected>
#include <memory>
#include <unordered_set>

#include "events/kind_tag.hpp"
#include "events/store/event_store.hpp"
#include "util/mutex.hpp"
#include "util/uuid.hpp"

namespace velk::connectors {

class RequestLedger {
 public:
  // Without a store only the claims count.
  explicit RequestLedger(std::shared_ptr<events::EventStore> store = nullptr)
      : store_(std::move(store)) {}
  RequestLedger(const RequestLedger&) = delete;
  RequestLedger& operator=(const RequestLedger&) = delete;

  // Puts a claim on `id`: true when claimed, false when it was on record already; the store's
  // error when it cannot tell. Only a true leaves a claim held.
  events::StoreResult<bool> claim(const util::Uuid& id) EXCLUDES(mutex_) {
    {
      util::MutexLock lock(mutex_);
      if (!claims_.insert(id).second) return false;
    }
    // Looked up once the claim is held: a call under the same id that settles meanwhile was
    // recorded before its claim went, so the look-up finds it.
    auto found = recorded(id);
    if (found && !*found) return true;
    release(id);
    if (!found) return std::unexpected(std::move(found.error()));
    return false;
  }
  // The call under `id` is on record now: the store answers for it from here on.
  void settle(const util::Uuid& id) EXCLUDES(mutex_) {
    util::MutexLock lock(mutex_);
    claims_.erase(id);
  }
  // Takes back a claim whose record failed, so the caller may send it again.
  void release(const util::Uuid& id) EXCLUDES(mutex_) {
    util::MutexLock lock(mutex_);
    claims_.erase(id);
  }
  // Whether `id` is claimed or on record; the store's error when it cannot tell.
  events::StoreResult<bool> contains(const util::Uuid& id) const EXCLUDES(mutex_) {
    {
      util::MutexLock lock(mutex_);
      if (claims_.contains(id)) return true;
    }
    return recorded(id);
  }

 private:
  events::StoreResult<bool> recorded(const util::Uuid& id) const EXCLUDES(mutex_) {
    if (!store_) return false;
    for (std::string_view kind : {events::kind_tag_of<events::PipelineRequested>,
                                  events::kind_tag_of<events::PipelineCompleted>}) {
      auto found = store_->has_correlated(kind, id);
      if (!found || *found) return found;
    }
    return false;
  }

  std::shared_ptr<events::EventStore> store_;
  mutable util::Mutex mutex_;  // never held across a store look-up
  std::unordered_set<util::Uuid> claims_ GUARDED_BY(mutex_);
};

}  // namespace velk::connectors
