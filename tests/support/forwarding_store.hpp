#pragma once

// A store wrapper that passes every operation to the store it wraps. Test stores that inject
// faults, delays or hooks derive from it and override only what they change. The two appends
// are separate paths: a wrapper that refuses or delays `append` does the same in `append_all`
// when the code under test may use it (an atomic append cannot be built from single ones).
//
// The look-ups a store may answer from its own index (find_open, has_correlated,
// find_correlated_before, read_stream_of_run) are passed on too: a test through a wrapper then
// takes the path the wrapped store takes in production, not the base class's scan of the whole
// log.
// read_kinds alone is left to the base class, which pages through read_all_with_ids: a fault a
// wrapper puts there reaches a paged read of kinds
// (ReplayFixture.AReadThatFailsAfterEarlierBatchesPublishesNothing).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "events/store/event_store.hpp"

namespace velk::testing {

class ForwardingStore : public events::EventStore {
 public:
  explicit ForwardingStore(std::shared_ptr<events::EventStore> inner) : inner_(std::move(inner)) {}

  events::StoreResult<std::uint64_t> append(events::Event& event) override {
    return inner_->append(event);
  }
  events::StoreResult<std::vector<std::uint64_t>> append_all(
      std::span<events::Event> events) override {
    return inner_->append_all(events);
  }
  events::StoreResult<std::vector<events::Event>> read_stream(std::string_view stream_id,
                                                              std::uint64_t from_seq) override {
    return inner_->read_stream(stream_id, from_seq);
  }
  events::StoreResult<std::vector<events::Event>> read_all(std::uint64_t from,
                                                           std::uint64_t limit) override {
    return inner_->read_all(from, limit);
  }
  events::StoreResult<std::vector<events::GlobalEvent>> read_all_with_ids(
      std::uint64_t from, std::uint64_t limit) override {
    return inner_->read_all_with_ids(from, limit);
  }
  events::StoreResult<std::uint64_t> max_global_id() override { return inner_->max_global_id(); }
  events::StoreResult<std::uint64_t> last_sequence(std::string_view stream_id) override {
    return inner_->last_sequence(stream_id);
  }
  events::StoreResult<std::uint64_t> count(std::string_view stream_id,
                                           std::optional<std::string_view> kind_tag) override {
    return inner_->count(stream_id, kind_tag);
  }
  events::StoreResult<std::uint64_t> verify_chain(std::string_view stream_id) override {
    return inner_->verify_chain(stream_id);
  }
  events::StoreResult<std::vector<events::StreamCount>> list_streams() override {
    return inner_->list_streams();
  }
  events::StoreResult<std::vector<events::Event>> find_unmatched(
      std::string_view kind_tag, std::string_view matching_kind_tag) override {
    return inner_->find_unmatched(kind_tag, matching_kind_tag);
  }
  events::StoreResult<std::vector<events::GlobalEvent>> find_open(std::string_view kind_tag,
                                                                  std::string_view closing_kind_tag,
                                                                  std::uint64_t after) override {
    return inner_->find_open(kind_tag, closing_kind_tag, after);
  }
  events::StoreResult<bool> has_correlated(std::string_view kind_tag,
                                           const util::Uuid& correlation_id) override {
    return inner_->has_correlated(kind_tag, correlation_id);
  }
  events::StoreResult<std::vector<events::Event>> find_correlated_before(
      std::string_view kind_tag, const util::Uuid& correlation_id,
      const util::Uuid& before) override {
    return inner_->find_correlated_before(kind_tag, correlation_id, before);
  }
  events::StoreResult<std::vector<events::Event>> read_stream_of_run(
      std::string_view stream_id, const util::Uuid& correlation_id) override {
    return inner_->read_stream_of_run(stream_id, correlation_id);
  }

 protected:
  events::EventStore& inner() { return *inner_; }

 private:
  std::shared_ptr<events::EventStore> inner_;
};

}  // namespace velk::testing
