#pragma once
// Shared by the runtime suites: a real store in a scratch directory with faults on demand, a
// scripted model provider, and builders for the events a step stream holds.

#include <atomic>
#include <deque>
#include <expected>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "events/bus.hpp"
#include "events/store/factory.hpp"
#include "events/store/store_test_util.hpp"
#include "support/forwarding_store.hpp"
#include "llm/provider.hpp"

namespace velk::runtime::test {

// True while the process exists and has not ended (a zombie waiting for its parent has ended).
inline bool process_alive(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

// A real SQLite store whose stream reads or appends fail on demand: `reads_before_failure`
// successful reads of a stream (whole or of one run) are let through (negative: never fail),
// then every one fails.
class FaultyStore final : public velk::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;

  std::atomic<int> reads_before_failure{-1};
  std::atomic<bool> fail_appends{false};

  events::StoreResult<std::uint64_t> append(events::Event& e) override {
    if (fail_appends) return std::unexpected(events::StoreError::connection("disk I/O error"));
    return inner().append(e);
  }
  events::StoreResult<std::vector<events::Event>> read_stream(std::string_view s,
                                                              std::uint64_t f) override {
    if (!read_allowed())
      return std::unexpected(events::StoreError::connection("database is locked"));
    return inner().read_stream(s, f);
  }
  events::StoreResult<std::vector<events::Event>> read_stream_of_run(
      std::string_view s, const util::Uuid& correlation_id) override {
    if (!read_allowed())
      return std::unexpected(events::StoreError::connection("database is locked"));
    return inner().read_stream_of_run(s, correlation_id);
  }

 private:
  bool read_allowed() {
    int left = reads_before_failure.load();
    if (left == 0) return false;
    if (left > 0) reads_before_failure = left - 1;
    return true;
  }
};

// A store file in a fresh directory, its faulty wrapper and a bus over the wrapper.
struct StoreHarness {
  store_test::ScratchDir dir;
  std::shared_ptr<events::EventStore> real =
      events::open_store(events::SqliteBackend{dir.file("events.db")}).value();
  std::shared_ptr<FaultyStore> store = std::make_shared<FaultyStore>(real);
  std::shared_ptr<events::EventBus> bus = std::make_shared<events::EventBus>(store);

  std::vector<events::Event> stream(const std::string& id) {
    return real->read_stream(id, 0).value();
  }
};

// A provider that answers from a script, one reply per call, and records every request. An
// exhausted script answers with an HTTP error.
class ScriptedProvider final : public llm::LlmProvider {
 public:
  using Reply = std::expected<llm::ChatResponse, llm::LlmError>;

  void push(Reply reply) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(reply));
  }
  // An assistant reply holding `text`.
  void push_text(std::string text, llm::TokenUsage usage = {12, 34}) {
    push(llm::ChatResponse{llm::Message::assistant(std::move(text)), "scripted", usage});
  }
  std::vector<llm::ChatRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::string debug() const override { return "ScriptedProvider"; }
  std::expected<llm::ChatResponse, llm::LlmError> chat(const llm::ChatRequest& request,
                                                       std::stop_token) const override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (script_.empty()) return std::unexpected(llm::LlmError::http("script exhausted"));
    auto reply = std::move(script_.front());
    script_.pop_front();
    return reply;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::deque<Reply> script_;
  mutable std::vector<llm::ChatRequest> requests_;
};

}  // namespace velk::runtime::test
