#pragma once
// The correlation ids a service has on record, for the inputs that take a caller's own id (the
// webhook): a call that repeats an id already on record is answered as accepted again and
// records nothing, so a caller's retry never becomes a second run. The service seeds the
// ledger from its store at start and adds every request it receives; an input claims an id
// before it records the call and gives it back when the record failed.
//
// Threads: every member may be called from any thread.

#include <mutex>
#include <unordered_set>

#include "util/uuid.hpp"

namespace velk::connectors {

class RequestLedger {
 public:
  RequestLedger() = default;
  RequestLedger(const RequestLedger&) = delete;
  RequestLedger& operator=(const RequestLedger&) = delete;

  // Puts `id` on record; false when it was on record already (nothing changes then).
  bool claim(const util::Uuid& id) {
    std::lock_guard lock(mutex_);
    return ids_.insert(id).second;
  }
  // Takes back a claim whose record failed, so the caller may send it again.
  void release(const util::Uuid& id) {
    std::lock_guard lock(mutex_);
    ids_.erase(id);
  }
  bool contains(const util::Uuid& id) const {
    std::lock_guard lock(mutex_);
    return ids_.contains(id);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<util::Uuid> ids_;
};

}  // namespace velk::connectors
