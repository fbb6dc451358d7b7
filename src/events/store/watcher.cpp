#include "events/store/watcher.hpp"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "util/terminal_text.hpp"

namespace velk::events {

void StoreWatcherHandle::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

StoreWatcher::StoreWatcher(std::shared_ptr<EventStore> store, std::shared_ptr<EventBus> bus,
                           StoreWatcherOptions options)
    : store_(std::move(store)),
      bus_(std::move(bus)),
      clock_(options.clock ? std::move(options.clock) : util::shared_system_clock()),
      poll_interval_(options.poll_interval),
      batch_limit_(options.batch_limit == 0 ? 1 : options.batch_limit),
      max_catch_up_batches_(options.max_catch_up_batches == 0 ? 1 : options.max_catch_up_batches),
      start_after_(options.start_after) {}

StoreWatcherHandle StoreWatcher::spawn(std::shared_ptr<EventStore> store,
                                       std::shared_ptr<EventBus> bus, StoreWatcherOptions options) {
  auto watcher = std::make_unique<StoreWatcher>(std::move(store), std::move(bus), options);
  return StoreWatcherHandle(std::jthread([w = std::move(watcher)](std::stop_token stop) {
    try {
      w->run(stop);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "store watcher stopped: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "store watcher stopped by an unknown fault\n");
    }
  }));
}

bool StoreWatcher::wait(std::stop_token& stop) {
  clock_->sleep_for(poll_interval_, stop);
  return !stop.stop_requested();
}

void StoreWatcher::hand_on(GlobalEvent& entry) {
  // The cursor moves first, so no event is handed on twice by this watcher.
  cursor_ = entry.first;
  bus_->publish_external(std::make_shared<const Event>(std::move(entry.second)));
}

StoreWatcher::Outcome StoreWatcher::skip_unreadable(std::uint64_t bad, StoreError error) {
  // The rows before the bad one are good: read them one at a time (the ids may have gaps,
  // so a count cannot say where the bad row begins), then step over the bad row.
  for (;;) {
    auto one = store_->read_all_with_ids(cursor_, 1);
    if (!one) {
      auto row = one.error().unreadable_row();
      if (!row) return Outcome::Failed;  // a passing fault: retried after the wait
      bad = *row;
      error = std::move(one.error());
      break;
    }
    if (one->empty()) return Outcome::Read;
    if (one->front().first >= bad) {
      // The row reads after all (its failure was a passing one): hand it on as usual.
      hand_on(one->front());
      return Outcome::Full;
    }
    hand_on(one->front());
  }
  std::fprintf(stderr, "%s\n",
               fmt::format("store watcher: skipping the event at global id {}, which cannot "
                           "be read: {}",
                           bad, util::terminal_line(error.to_string()))
                   .c_str());
  cursor_ = bad;
  return Outcome::Full;  // more rows may follow at once
}

StoreWatcher::Outcome StoreWatcher::read_once() {
  auto batch = store_->read_all_with_ids(cursor_, batch_limit_);
  if (!batch) {
    if (auto bad = batch.error().unreadable_row())
      return skip_unreadable(*bad, std::move(batch.error()));
    return Outcome::Failed;
  }
  for (auto& entry : *batch) hand_on(entry);
  return batch->size() < batch_limit_ ? Outcome::Read : Outcome::Full;
}

void StoreWatcher::run(std::stop_token stop) {
  // The start is the store's current end. Until it can be read the watcher keeps trying at
  // every tick: starting from 0 instead would hand on the whole history again.
  if (start_after_) cursor_ = *start_after_;
  while (!start_after_) {
    if (auto end = store_->max_global_id()) {
      cursor_ = *end;
      break;
    }
    if (!wait(stop)) return;
  }
  for (;;) {
    std::uint64_t full_batches = 0;
    for (;;) {
      if (stop.stop_requested()) return;
      Outcome outcome = read_once();
      if (outcome == Outcome::Full && ++full_batches < max_catch_up_batches_) continue;
      break;
    }
    if (!wait(stop)) return;
  }
}

}  // namespace velk::events
