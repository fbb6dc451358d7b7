#pragma once

// The argument and result of one call to a model service. The chat records they hold are in
// chat/message.hpp; the model clients name them as their own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/message.hpp"

namespace velk::llm {

using chat::ContentPart;
using chat::Message;
using chat::TokenUsage;
using chat::ToolCallInfo;
using chat::ToolDefinition;

// The time limit of one chat call and where it was set, so that a call that runs out of time
// can tell the person which setting to change.
struct ChatDeadline {
  // The whole exchange: connecting, sending and the last byte of the reply.
  std::chrono::milliseconds limit{};
  // The setting that gave the limit, as a person would look for it ("`defaults.timeout_secs`").
  std::string setting{};
  friend bool operator==(const ChatDeadline&, const ChatDeadline&) = default;
};

// The argument of one chat call: the whole conversation, oldest first, the tools offered
// (empty: none), and the call's time limit (none: no limit).
struct ChatRequest {
  std::vector<Message> messages{};
  std::vector<ToolDefinition> tools{};
  std::optional<float> temperature{};
  std::optional<std::uint32_t> max_tokens{};
  std::optional<ChatDeadline> deadline{};
  // The wire form of each message, as write_chat_message (llm/openai.hpp) writes it, from a
  // caller that sends a growing conversation again and again and keeps each message written
  // (the agent step): element i is the form of messages[i]. The OpenAI-compatible client sends
  // these texts instead of writing the messages again, when there is one per message
  // (ContextChars.CountsWhatTheRequestHolds); every other client writes the messages.
  std::vector<std::shared_ptr<const std::string>> written{};
  // Two requests are equal when they ask the same: the wire forms only stand for the messages.
  friend bool operator==(const ChatRequest& a, const ChatRequest& b) {
    return a.messages == b.messages && a.tools == b.tools && a.temperature == b.temperature &&
           a.max_tokens == b.max_tokens && a.deadline == b.deadline;
  }
};

// The result of one chat call. The clients return an `Assistant` message.
struct ChatResponse {
  Message message{};
  std::string model{};
  TokenUsage usage{};
  friend bool operator==(const ChatResponse&, const ChatResponse&) = default;
};

}  // namespace velk::llm
