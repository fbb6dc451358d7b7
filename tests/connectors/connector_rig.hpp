#pragma once
// The shared rig of the connector suites: a scratch project directory, a real SQLite event store
// in it with its bus, a manual clock, and waits with generous limits for what should happen.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/yaml.hpp"
#include "connectors/connector.hpp"
#include "connectors/cursor_store.hpp"
#include "events/bus.hpp"
#include "events/store/factory.hpp"
#include "events/store/store_test_util.hpp"
#include "support/forwarding_store.hpp"
#include "util/clock.hpp"

namespace velk::connectors::test {

using namespace std::chrono_literals;

// Waits (real time) until `pred` holds; false after `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline config::yaml::Node yaml(std::string_view text) {
  auto node = config::yaml::parse_document(text);
  if (!node) throw std::runtime_error("bad test yaml: " + node.error().message);
  return std::move(*node);
}

struct Rig {
  store_test::ScratchDir dir;
  std::shared_ptr<events::EventStore> store;
  std::shared_ptr<events::EventBus> bus;
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
  std::shared_ptr<CursorStore> cursors;

  explicit Rig(std::shared_ptr<events::EventStore> custom = nullptr) {
    store = custom ? custom : open();
    bus = std::make_shared<events::EventBus>(store);
    auto c = open_cursor_store(events::SqliteBackend{dir.file("events.db")}, dir.path(), clock);
    if (!c) throw std::runtime_error(c.error().to_string());
    cursors = *c;
  }

  std::shared_ptr<events::EventStore> open() {
    auto s = events::open_store(events::SqliteBackend{dir.file("events.db")});
    if (!s) throw std::runtime_error(s.error().to_string());
    return *s;
  }

  ConnectorContext context() const {
    return {.project_root = dir.path(),
            .bus = bus,
            .cursor_store = cursors,
            .clock = clock,
            .backlog = nullptr,
            .ledger = nullptr};
  }

  std::vector<events::Event> stream(const std::string& id) const {
    auto events = store->read_stream(id, 1);
    return events ? *events : std::vector<events::Event>{};
  }
  std::vector<events::Event> all() const {
    auto events = store->read_all(0, 1'000'000);
    return events ? *events : std::vector<events::Event>{};
  }
  bool wait_count(std::size_t n, std::chrono::milliseconds limit = 20s) const {
    return eventually([&] { return all().size() >= n; }, limit);
  }
  // Waits until a thread sleeps on the manual clock.
  bool wait_sleeper(int n = 1) const {
    return eventually([&] { return clock->sleepers() >= n; });
  }
};

// A store over a real one whose appends can be delayed or refused by a hook.
class HookedStore final : public velk::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // Called before every append with the number of appends so far (from 0); an error refuses it.
  using Hook = std::function<std::optional<events::StoreError>(std::size_t, events::Event&)>;
  void set_hook(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  events::StoreResult<std::uint64_t> append(events::Event& e) override {
    Hook hook;
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
      n = appends_++;
    }
    if (hook)
      if (auto refused = hook(n, e)) return std::unexpected(*refused);
    return inner().append(e);
  }
  // The hook sees each event in turn, counted as one append each; the first it refuses refuses
  // them all, as a failed transaction stores none.
  events::StoreResult<std::vector<std::uint64_t>> append_all(
      std::span<events::Event> events) override {
    Hook hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    for (events::Event& e : events) {
      std::size_t n = 0;
      {
        std::lock_guard lock(mutex_);
        n = appends_++;
      }
      if (hook)
        if (auto refused = hook(n, e)) return std::unexpected(*refused);
    }
    return inner().append_all(events);
  }

 private:
  std::mutex mutex_;
  Hook hook_;
  std::size_t appends_ = 0;
};

// A HookedStore that refuses what `refusing` says: Nothing, Everything, or only requests (so a
// message goes on record and its request does not). Counts the appends offered.
struct RefusingStore {
  enum class Refuse { Nothing, Everything, Requests };
  std::shared_ptr<HookedStore> store;
  std::shared_ptr<std::atomic<Refuse>> refusing = std::make_shared<std::atomic<Refuse>>();
  std::shared_ptr<std::atomic<std::size_t>> offered = std::make_shared<std::atomic<std::size_t>>();

  explicit RefusingStore(const store_test::ScratchDir& dir) {
    auto inner = events::open_store(events::SqliteBackend{dir.file("refusing.db")});
    if (!inner) throw std::runtime_error(inner.error().to_string());
    store = std::make_shared<HookedStore>(*inner);
    store->set_hook([refusing = refusing, offered = offered](
                        std::size_t, events::Event& e) -> std::optional<events::StoreError> {
      ++*offered;
      const Refuse now = *refusing;
      if (now == Refuse::Everything ||
          (now == Refuse::Requests && e.kind.is<events::PipelineRequested>()))
        return events::StoreError::connection("disk is full");
      return std::nullopt;
    });
  }
  void refuse(Refuse what) { *refusing = what; }
};

// A clock whose sleeps end at once, after moving time to their deadline, and are recorded:
// a test sees every wait a connector asked for without waiting itself.
class RecordingClock final : public util::Clock {
 public:
  util::Timestamp now() const override { return inner_.now(); }
  TimePoint steady_now() const override { return inner_.steady_now(); }
  bool sleep_until(TimePoint deadline, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_now()));
    }
    if (deadline > steady_now()) inner_.advance(deadline - steady_now());
    return !stop.stop_requested();
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 protected:
  bool follows_system_time() const override { return false; }

 private:
  util::ManualClock inner_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> waits_;
};

// The text of a UserMessageReceived event's message.
inline std::string message_text(const events::Event& e) {
  const auto* m = e.kind.get_if<events::UserMessageReceived>();
  if (!m) return "<not a message>";
  const auto* user = m->content.get_if<chat::Message::User>();
  return user ? user->content : "<not a user message>";
}

// The report an output named `sink` stores once it has delivered the event `delivered`, as the
// process that delivered it would store it.
inline events::Event delivery_report(const std::string& stream, const std::string& sink,
                                     const std::string& sink_type, const util::Uuid& delivered) {
  auto report = events::Event::create(
      stream,
      events::OutboundDispatched{
          .sink = sink, .sink_type = sink_type, .status = 200, .triggered_by = "x"},
      sink);
  report.with_causation(delivered);
  return report;
}

}  // namespace velk::connectors::test
