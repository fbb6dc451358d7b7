#pragma once

// The argument and result of one call to a model service. The chat records they hold are in
// chat/message.hpp; the model clients name them as their own.

#include <chrono>
#include <cstdint>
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
  friend bool operator==(const ChatRequest&, const ChatRequest&) = default;
};

// The result of one chat call. The clients return an `Assistant` message.
struct ChatResponse {
  Message message{};
  std::string model{};
  TokenUsage usage{};
  friend bool operator==(const ChatResponse&, const ChatResponse&) = default;
};

}  // namespace velk::llm
