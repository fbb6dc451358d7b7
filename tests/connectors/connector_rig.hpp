#pragma once
// The shared rig of the connector suites: a scratch project directory, a real SQLite event store
// in it with its bus, a manual clock, and waits with generous limits for what should happen.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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

  ConnectorContext context() const { return {dir.path(), bus, cursors, clock}; }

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

// The text of a UserMessageReceived event's message.
inline std::string message_text(const events::Event& e) {
  const auto* m = e.kind.get_if<events::UserMessageReceived>();
  if (!m) return "<not a message>";
  const auto* user = m->content.get_if<llm::Message::User>();
  return user ? user->content : "<not a user message>";
}

}  // namespace velk::connectors::test
