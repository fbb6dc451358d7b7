#pragma once
// How full a service's queue of waiting runs is, for the inputs that can refuse a request
// before recording it (the webhook answers 503 instead). The router keeps the count; inputs
// only read it (HttpInboundTest.AFullRunQueueRefusesWith503AndRecordsNothing). A request that is
// recorded is queued whatever the count, so the count can pass the limit by the requests
// recorded at the same moment and by inputs that cannot refuse.

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

namespace velk::connectors {

class RunBacklog {
 public:
  RunBacklog(std::string pipeline, std::size_t limit)
      : pipeline_(std::move(pipeline)), limit_(limit) {}

  // True when a request for `pipeline` would find the queue full now. A request for another
  // pipeline, or for none, is not refused: this service does not run it.
  bool full_for(const std::optional<std::string>& pipeline) const {
    return pipeline && *pipeline == pipeline_ && waiting_.load() >= limit_;
  }
  // Counts requests that began or stopped waiting. Changes are atomic additions, so they add up
  // in any order when the router's threads report at once.
  void add_waiting(std::ptrdiff_t change) { waiting_.fetch_add(static_cast<std::size_t>(change)); }
  std::size_t limit() const { return limit_; }

 private:
  const std::string pipeline_;
  const std::size_t limit_;
  std::atomic<std::size_t> waiting_{0};
};

}  // namespace velk::connectors
