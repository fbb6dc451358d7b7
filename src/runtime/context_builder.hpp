#pragma once
// The context of one model call of a pipeline step, built before every call from the step's
// history (the run's own part of the step stream, kept as it grows): the prompt, the task, the
// run's memory and the masked history, compacted into a summary when it grows past the soft cap
// and refused when it is still past the hard cap.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/project_config.hpp"
#include "tools/agent_memory.hpp"
#include "events/bus.hpp"
#include "events/store/event_store.hpp"
#include "llm/provider.hpp"
#include "runtime/context_window.hpp"
#include "runtime/step_history.hpp"

namespace velk::runtime {

// The limits of one step's context, all in bytes except the two turn counts.
struct ContextConfig {
  std::uint64_t observation_window = 10;  // newest tool turns left unmasked
  std::uint64_t soft_cap_chars = 400000;  // above this a compaction is attempted
  std::uint64_t hard_cap_chars = 600000;  // above this the build fails
  std::uint64_t min_tail_turns = 4;       // newest tool turns kept out of a compaction

  static ContextConfig from(const config::ContextWindowConfig& c) {
    return {c.observation_window, c.soft_cap_chars, c.hard_cap_chars, c.min_tail_turns};
  }
  friend bool operator==(const ContextConfig&, const ContextConfig&) = default;
};

// The error of a build: "event store error: {}" or
// "context exceeds hard cap: {} chars > {} hard cap".
struct ContextError {
  struct Store {
    events::StoreError error;
  };
  struct HardCapExceeded {
    std::uint64_t chars = 0;
    std::uint64_t hard_cap = 0;
  };
  std::variant<Store, HardCapExceeded> value;

  static ContextError store(events::StoreError e) { return {Store{std::move(e)}}; }
  static ContextError hard_cap_exceeded(std::uint64_t chars, std::uint64_t hard_cap) {
    return {HardCapExceeded{chars, hard_cap}};
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  std::string to_string() const;
};

template <class T>
using ContextResult = std::expected<T, ContextError>;

// The instruction the summariser model gets with the transcript of the turns it replaces.
extern const std::string_view kSummariserPrompt;

// The messages of one model call and their size (context_chars), measured once.
struct BuiltContext {
  std::vector<llm::Message> messages;
  std::uint64_t chars = 0;
};

// What one build works from; the agent loop assembles one per step. The provider and the bus
// are shared with the rest of the runtime and must stay valid for the call. Without `provider`
// or without `bus` no compaction is attempted.
struct ContextBuilder {
  std::string system_prompt;                         // sent even when empty
  std::string user_text;                             // the task; no message when empty
  std::shared_ptr<const tools::AgentMemory> memory;  // the run's; null: no memory note
  ContextConfig config;
  std::shared_ptr<const llm::LlmProvider> provider;
  std::shared_ptr<events::EventBus> bus;

  // The messages of the next model call: System prompt, the user text, the memory note, then
  // the masked `history`, compacted when it is past the soft cap. Reads no store: the history
  // holds the conversation. Blocks, for a compaction, on one model call (which `stop` cancels;
  // a cancelled call counts as a failed one); publishes nothing but a compaction's events, which
  // it also adds to `history` (BuilderFixture.FailedSummaryLeavesOnlyItsStartAndTheListUnchanged).
  // Its one failure is HardCapExceeded (BuilderFixture.HardCapAppliesAfterCompaction).
  ContextResult<BuiltContext> build(StepHistory& history, std::stop_token stop = {}) const;

  // As `build`, into `request`'s messages and their wire forms (`written`), giving back their
  // size. A loop that hands the same request to each build of one history, its lists unchanged
  // in between (as the agent step does), has what changed since the previous build written
  // into it, and ends with the lists a fresh build gives
  // (BuilderFixture.EachBuildIntoTheSameListEqualsAFreshBuild); other lists are replaced whole.
  // On failure the request holds the list that was too large.
  ContextResult<std::uint64_t> build_into(StepHistory& history, llm::ChatRequest& request,
                                          std::stop_token stop = {}) const;

  // Summarises the oldest tool turns of `messages` (all but the newest min_tail_turns), after
  // the first `prefix_len` messages; the rest of `messages` is the masked `history`. Records
  // the summary on the history's stream and in `history`, whose masked view then holds it in
  // place of the turns it replaces. Records nothing when there is nothing to summarise, and no
  // summary when the model call fails.
  void compact(std::span<const llm::Message> messages, std::size_t prefix_len, StepHistory& history,
               std::stop_token stop = {}) const;
};

// Publishes a compaction event on `stream_id` with source "compaction", the compaction's own
// correlation id and `causation_id`: the run's newest event, which ties the compaction to the
// run when several runs share the stream. Gives back the event as stored (with its sequence);
// nothing when the publish failed, which is dropped.
std::optional<events::Event> publish_context_event(events::EventKind kind, events::EventBus& bus,
                                                   const std::string& stream_id,
                                                   const util::Uuid& correlation_id,
                                                   const std::optional<util::Uuid>& causation_id);

}  // namespace velk::runtime
