// The bus's own cost per publish: a store that only hands out sequences (no disk), one
// subscriber, and 1, 4 or 8 threads publishing either to one stream (as parallel steps do to
// their run's) or each to a stream of its own. Keeping one stream's deliveries in sequence
// order must not make a turn cost more as publishers are added.

#include <benchmark/benchmark.h>

#include <map>
#include <mutex>
#include <string>

#include "events/bus.hpp"

namespace {

using namespace velk::events;

// Sequences per stream under one lock, as a real store assigns them; nothing is kept.
class SequencingStore final : public EventStore {
 public:
  StoreResult<std::uint64_t> append(Event& event) override {
    std::lock_guard lock(mutex_);
    event.sequence = ++last_[event.stream_id];
    return event.sequence;
  }
  StoreResult<std::vector<std::uint64_t>> append_all(std::span<Event> events) override {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> sequences;
    for (Event& event : events) sequences.push_back(event.sequence = ++last_[event.stream_id]);
    return sequences;
  }
  StoreResult<std::vector<Event>> read_stream(std::string_view, std::uint64_t) override {
    return std::vector<Event>{};
  }
  StoreResult<std::vector<Event>> read_all(std::uint64_t, std::uint64_t) override {
    return std::vector<Event>{};
  }
  StoreResult<std::vector<GlobalEvent>> read_all_with_ids(std::uint64_t, std::uint64_t) override {
    return std::vector<GlobalEvent>{};
  }
  StoreResult<std::uint64_t> max_global_id() override { return 0; }
  StoreResult<std::uint64_t> last_sequence(std::string_view) override { return 0; }
  StoreResult<std::uint64_t> count(std::string_view, std::optional<std::string_view>) override {
    return 0;
  }
  StoreResult<std::uint64_t> verify_chain(std::string_view) override { return 0; }
  StoreResult<std::vector<StreamCount>> list_streams() override {
    return std::vector<StreamCount>{};
  }
  StoreResult<std::vector<Event>> find_unmatched(std::string_view, std::string_view) override {
    return std::vector<Event>{};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> last_;
};

std::shared_ptr<EventBus> shared_bus() {
  static const std::shared_ptr<EventBus> bus =
      std::make_shared<EventBus>(std::make_shared<SequencingStore>());
  return bus;
}

void publish_loop(benchmark::State& state, const std::string& stream) {
  const std::shared_ptr<EventBus> bus = shared_bus();
  auto subscriber = bus->subscribe();  // full after 256: later offers are counted drops
  const Event event =
      Event::create(stream, WorkflowStarted{.user_message = "task", .node_count = 1}, "bench");
  for (auto _ : state) {
    Event copy = event;
    benchmark::DoNotOptimize(bus->publish(std::move(copy)));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PublishOneStream(benchmark::State& state) {
  publish_loop(state, "pipeline-run");
}
BENCHMARK(BM_PublishOneStream)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_PublishOwnStreams(benchmark::State& state) {
  publish_loop(state, "pipeline-run-" + std::to_string(state.thread_index()));
}
BENCHMARK(BM_PublishOwnStreams)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
