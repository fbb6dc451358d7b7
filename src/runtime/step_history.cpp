#include "runtime/step_history.hpp"

#include <algorithm>

#include "runtime/context_window.hpp"

namespace velk::runtime {
namespace {

// Only these kinds shape a conversation (history_message and the compacted ranges); keeping the
// others would only cost memory.
bool shapes_the_conversation(const events::Event& event) {
  const auto& kind = event.kind;
  return kind.is<events::UserMessageReceived>() || kind.is<events::LlmCallCompleted>() ||
         kind.is<events::ToolCallCompleted>() || kind.is<events::ContextCompacted>();
}

}  // namespace

StepHistory::StepHistory(std::string stream_id, util::Uuid correlation_id)
    : stream_id_(std::move(stream_id)), correlation_id_(correlation_id) {}

events::StoreResult<void> StepHistory::load(events::EventStore& store) {
  auto own = store.read_stream_of_run(stream_id_, correlation_id_);
  if (!own) return std::unexpected(std::move(own.error()));
  events_.clear();
  for (auto& event : *own) {
    if (shapes_the_conversation(event)) events_.push_back(std::move(event));
  }
  rebuild();
  return {};
}

void StepHistory::record(events::Event event) {
  if (const auto* compacted = event.kind.get_if<events::ContextCompacted>()) {
    covered_through_ = std::max(covered_through_, compacted->replaces_seq_range.second);
    events_.push_back(std::move(event));
    rebuild();
    return;
  }
  if (!shapes_the_conversation(event)) return;
  auto message = history_message(event);
  const auto sequence = event.sequence;
  events_.push_back(std::move(event));
  // A new event lies after every compacted range, so it only extends the conversation; one
  // that does not (never recorded so) takes the whole rebuild.
  if (sequence <= covered_through_) {
    rebuild();
    return;
  }
  messages_.push_back(std::move(*message));
  sequences_.push_back(sequence);
  track(messages_.back());
}

std::optional<util::Uuid> StepHistory::newest_event_id() const {
  if (events_.empty()) return std::nullopt;
  return events_.back().id;
}

void StepHistory::rebuild() {
  messages_.clear();
  sequences_.clear();
  wire_.clear();
  total_chars_ = 0;
  head_ = 0;
  tool_turns_.clear();
  forget_masking();
  covered_through_ = 0;
  for (const auto& event : events_) {
    if (const auto* compacted = event.kind.get_if<events::ContextCompacted>())
      covered_through_ = std::max(covered_through_, compacted->replaces_seq_range.second);
  }
  for (auto& [message, sequence] : history_entries_from_events(events_)) {
    messages_.push_back(std::move(message));
    sequences_.push_back(sequence);
    track(messages_.back());
  }
}

// The grouping of mask_observations, kept one message at a time: the leading run of system and
// user messages, then tool turns (an assistant message and the tool results right after it)
// among single messages.
void StepHistory::track(const llm::Message& message) {
  const std::size_t index = messages_.size() - 1;
  wire_.push_back(wire_text(message));
  total_chars_ += wire_.back()->size();
  if (head_ == index && is_head_message(message)) {
    ++head_;
    return;
  }
  if (message.is<llm::Message::Assistant>()) {
    tool_turns_.push_back({index, index + 1});
    return;
  }
  if (message.is<llm::Message::ToolResult>() && !tool_turns_.empty() &&
      tool_turns_.back().end == index) {
    ++tool_turns_.back().end;
    // A turn already masked takes its new result masked as well: masked again from the start
    // (a step masks a turn only once all its results are in, so this is never the common case).
    if (masked_turns_ == tool_turns_.size()) forget_masking();
  }
}

void StepHistory::forget_masking() {
  ++generation_;
  masked_window_.reset();
  masked_.clear();
  masked_wire_.clear();
  masked_end_ = 0;
  masked_turns_ = 0;
  masked_chars_ = 0;
  chars_before_end_ = 0;
}

StepHistory::MaskedView StepHistory::masked(std::uint64_t window) {
  if (masked_window_ != window) {
    forget_masking();
    masked_window_ = window;
  }
  // Every tool turn but the newest `window` is masked; a turn that has left the window never
  // comes back into it, so the masked part only grows.
  const std::size_t to_mask =
      tool_turns_.size() > window ? tool_turns_.size() - static_cast<std::size_t>(window) : 0;
  const std::span<const llm::Message> all(messages_);
  for (; masked_turns_ < to_mask; ++masked_turns_) {
    const ToolTurn turn = tool_turns_[masked_turns_];
    for (std::size_t i = masked_end_; i < turn.start; ++i) {  // the head and single messages
      masked_.push_back(messages_[i]);
      masked_wire_.push_back(wire_[i]);
      masked_chars_ += wire_[i]->size();
      chars_before_end_ += wire_[i]->size();
    }
    const std::size_t first = masked_.size();
    mask_tool_turn(all.subspan(turn.start, turn.end - turn.start), masked_);
    for (std::size_t i = first; i < masked_.size(); ++i) {
      masked_wire_.push_back(wire_text(masked_[i]));
      masked_chars_ += masked_wire_.back()->size();
    }
    for (std::size_t i = turn.start; i < turn.end; ++i) chars_before_end_ += wire_[i]->size();
    masked_end_ = turn.end;
  }
  return {.masked = masked_,
          .rest = all.subspan(masked_end_),
          .chars = masked_chars_ + (total_chars_ - chars_before_end_)};
}

std::uint64_t StepHistory::write_call_messages(std::span<const llm::Message> prefix,
                                               std::span<const WireText> prefix_wire,
                                               std::uint64_t window, llm::ChatRequest& out) {
  const auto view = masked(window);
  auto& messages = out.messages;
  auto& wire = out.written;
  // masked_ and messages_ stand for the same messages one to one, and within a generation
  // both only grow: what `out` held stays right except where a message was masked since.
  const bool current =
      written_ && written_->generation == generation_ && written_->prefix == prefix.size() &&
      messages.size() == prefix.size() + written_->count && wire.size() == messages.size() &&
      messages.data() == written_->data && wire.data() == written_->wire_data;
  if (!current) {
    messages.clear();
    messages.reserve(prefix.size() + view.size());
    messages.insert(messages.end(), prefix.begin(), prefix.end());
    messages.insert(messages.end(), view.masked.begin(), view.masked.end());
    messages.insert(messages.end(), view.rest.begin(), view.rest.end());
    wire.clear();
    wire.reserve(messages.size());
    wire.insert(wire.end(), prefix_wire.begin(), prefix_wire.end());
    wire.insert(wire.end(), masked_wire_.begin(), masked_wire_.end());
    wire.insert(wire.end(), wire_.begin() + static_cast<std::ptrdiff_t>(masked_end_), wire_.end());
  } else {
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (messages[i] != prefix[i]) {
        messages[i] = prefix[i];
        wire[i] = prefix_wire[i];
      }
    }
    const std::size_t at = prefix.size();
    for (std::size_t i = written_->masked_end; i < std::min(masked_end_, written_->count); ++i) {
      messages[at + i] = masked_[i];
      wire[at + i] = masked_wire_[i];
    }
    for (std::size_t i = written_->count; i < messages_.size(); ++i) {
      const bool is_masked = i < masked_end_;
      messages.push_back(is_masked ? masked_[i] : messages_[i]);
      wire.push_back(is_masked ? masked_wire_[i] : wire_[i]);
    }
  }
  written_ = Written{.generation = generation_,
                     .prefix = prefix.size(),
                     .masked_end = masked_end_,
                     .count = messages_.size(),
                     .data = messages.data(),
                     .wire_data = wire.data()};
  return view.chars;
}

}  // namespace velk::runtime
