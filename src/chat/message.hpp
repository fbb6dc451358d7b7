#pragma once

// The chat records: the vocabulary in which the system talks about a conversation with a
// language model. Plain values: each owns its contents, can be copied and compared, and checks
// nothing when it is built. Their JSON forms are in chat/message_json.hpp. Events carry them, so
// they sit below the event model, apart from the model clients and their HTTP code (llm/).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "jsonio/json_value.hpp"

namespace velk::chat {

// The alternatives of `ContentPart` and `Message` are defined here, outside their unions, so the
// unions stay default-constructible; use them by their union names (`Message::Assistant`).
namespace content_part {
struct Text {
  std::string text{};
  friend bool operator==(const Text&, const Text&) = default;
};
// An image as its media type and its bytes in base64; neither is decoded nor checked.
struct ImageBase64 {
  std::string media_type{};
  std::string data{};
  friend bool operator==(const ImageBase64&, const ImageBase64&) = default;
};
}  // namespace content_part

// One part of a multimodal user turn.
struct ContentPart {
  using Text = content_part::Text;
  using ImageBase64 = content_part::ImageBase64;
  // Variant order is the order of the JSON readers and their messages.
  using Value = std::variant<Text, ImageBase64>;

  Value value{};

  static ContentPart text(std::string text) { return {Text{std::move(text)}}; }
  static ContentPart image_base64(std::string media_type, std::string data) {
    return {ImageBase64{std::move(media_type), std::move(data)}};
  }

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

// A tool call the model asks for. `arguments` is the argument object as JSON text, kept verbatim.
struct ToolCallInfo {
  std::string id{};
  std::string name{};
  std::string arguments{};
  friend bool operator==(const ToolCallInfo&, const ToolCallInfo&) = default;
};

namespace message {
struct System {
  std::string content{};
  friend bool operator==(const System&, const System&) = default;
};
struct User {
  std::string content{};
  friend bool operator==(const User&, const User&) = default;
};
struct UserMultimodal {
  std::vector<ContentPart> parts{};
  friend bool operator==(const UserMultimodal&, const UserMultimodal&) = default;
};
// A model turn: its text, if any (an empty text is present), and the calls it asks for.
struct Assistant {
  std::optional<std::string> content{};
  std::vector<ToolCallInfo> tool_calls{};
  friend bool operator==(const Assistant&, const Assistant&) = default;
};
// The result of the call whose `id` equals `tool_call_id`.
struct ToolResult {
  std::string tool_call_id{};
  std::string content{};
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
}  // namespace message

// A chat message.
struct Message {
  using System = message::System;
  using User = message::User;
  using UserMultimodal = message::UserMultimodal;
  using Assistant = message::Assistant;
  using ToolResult = message::ToolResult;
  // Variant order is the order of the JSON readers and their messages.
  using Value = std::variant<System, User, UserMultimodal, Assistant, ToolResult>;

  Value value{};

  static Message system(std::string text) { return {System{std::move(text)}}; }
  static Message user(std::string text) { return {User{std::move(text)}}; }
  static Message user_multimodal(std::vector<ContentPart> parts) {
    return {UserMultimodal{std::move(parts)}};
  }
  static Message assistant(std::optional<std::string> content,
                           std::vector<ToolCallInfo> tool_calls = {}) {
    return {Assistant{std::move(content), std::move(tool_calls)}};
  }
  static Message tool_result(std::string tool_call_id, std::string content) {
    return {ToolResult{std::move(tool_call_id), std::move(content)}};
  }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
  // The variant name as the JSON form spells it ("System", "User", ...).
  const char* variant_name() const;

  friend bool operator==(const Message&, const Message&) = default;
};

// Token counts of one model call.
struct TokenUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// A tool as shown to the model; `parameters` is the JSON Schema object of its arguments.
struct ToolDefinition {
  std::string name{};
  std::string description{};
  jsonio::JsonValue parameters{};
  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

}  // namespace velk::chat
