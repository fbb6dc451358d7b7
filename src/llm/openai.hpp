#pragma once

// The client of OpenAI-compatible chat-completions services (openai, ollama, vllm, together).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/provider.hpp"
#include "jsonio/json_writer.hpp"

namespace velk::llm {

// True when the lower-cased model name starts with "o1", "o3", "gpt-5" or "gpt-4.5": those
// models take "max_completion_tokens" and no temperature.
bool is_reasoning_model(std::string_view model);

// One message as the request's "messages" array holds it. Also the measure of a step's context
// (its size is what the caps count), so the two agree by construction.
void write_chat_message(jsonio::JsonWriter& writer, const Message& message);

class OpenAiProvider final : public LlmProvider {
 public:
  // `client` is shared (by every call of this provider and possibly others) and must not be
  // null. An absent `api_key` sends no credential.
  OpenAiProvider(std::shared_ptr<net::HttpClient> client, std::string base_url,
                 std::optional<std::string> api_key, std::string model);

  // OpenAiProvider { client: ..., base_url: "...", api_key: <set>|<none>, model: "..." }
  std::string debug() const override;

  // POST base_url + "/chat/completions".
  std::expected<ChatResponse, LlmError> chat(const ChatRequest& request,
                                             std::stop_token stop = {}) const override;
  std::expected<ChatResponse, LlmError> chat_within(const ChatRequest& request,
                                                    const ChatDeadline& deadline,
                                                    std::stop_token stop = {}) const override;

  // The compact request body `chat` sends for `request`.
  std::string request_body(const ChatRequest& request) const;

  // Turns a 2xx reply body into the response (LlmError::Serialization when it cannot).
  static std::expected<ChatResponse, LlmError> decode_reply(std::string_view body);

 private:
  std::expected<ChatResponse, LlmError> send(const ChatRequest& request,
                                             const std::optional<ChatDeadline>& deadline,
                                             std::stop_token stop) const;

  std::shared_ptr<net::HttpClient> client_;
  std::string base_url_;
  std::optional<std::string> api_key_;
  std::string model_;
};

}  // namespace velk::llm
