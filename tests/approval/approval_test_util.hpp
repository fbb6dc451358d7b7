#pragma once
// Helpers of the approval suites: a real store and bus in a scratch directory, request events,
// waiting for decisions on the bus, and counting the process's threads.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "events/bus.hpp"
#include "events/store/factory.hpp"
#include "events/store/store_test_util.hpp"

namespace velk::approval_test {

using namespace std::chrono_literals;

// Generous, for a loaded machine: the waits end as soon as their condition holds.
inline constexpr auto kPatience = 20s;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct StoreAndBus {
  store_test::ScratchDir dir;
  std::shared_ptr<events::EventStore> real =
      events::open_store(events::SqliteBackend{dir.file("events.db")}).value();
  std::shared_ptr<store_test::FlakyStore> store = std::make_shared<store_test::FlakyStore>(real);
  std::shared_ptr<events::EventBus> bus = std::make_shared<events::EventBus>(store);

  // Publishes `event`; a request is first held open for a decision as its step's wait would
  // hold it (EventBus::open_approval), until the test ends.
  events::StoreResult<void> publish_as_step(events::Event event) {
    if (const auto* request = event.kind.get_if<events::ApprovalRequested>();
        request != nullptr && waiting.insert(request->approval_id).second)
      open.push_back(bus->open_approval(request->approval_id));
    return bus->publish(std::move(event));
  }
  std::set<std::string> waiting;
  std::vector<events::OpenApproval> open;
};

// The stream a request names in its `stream_id` field; requests themselves are stored on
// another stream, so a test sees which of the two a decision lands on.
inline const std::string kRunStream = "pipeline-deploy-run";
inline const std::string kRequestStream = "requests";

inline events::Event request_event(std::string approval_id, std::string channel = "terminal",
                                   std::string description = "Sub-agent spawn requires approval",
                                   std::optional<std::string> explanation = std::nullopt,
                                   std::optional<util::Uuid> correlation = util::Uuid::new_v4()) {
  auto event = events::Event::create(
      kRequestStream,
      events::ApprovalRequested{std::move(approval_id), kRunStream, std::move(description),
                                std::move(explanation), std::move(channel)},
      "orchestrator");
  event.correlation_id = correlation;
  return event;
}

// The decisions (granted or denied) for `approval_id` stored so far, in store order.
inline std::vector<events::Event> decisions_in_store(events::EventStore& store,
                                                     const std::string& approval_id) {
  std::vector<events::Event> out;
  const auto all = store.read_all_with_ids(0, 1'000'000).value();
  for (const auto& [id, event] : all) {
    const std::string* decided = nullptr;
    if (const auto* g = event.kind.get_if<events::ApprovalGranted>()) decided = &g->approval_id;
    if (const auto* d = event.kind.get_if<events::ApprovalDenied>()) decided = &d->approval_id;
    if (decided != nullptr && *decided == approval_id) out.push_back(event);
  }
  return out;
}

inline bool is_granted(const events::Event& e) {
  return e.kind.is<events::ApprovalGranted>();
}

// The number of threads of this process.
inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

}  // namespace velk::approval_test
