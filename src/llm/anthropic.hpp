#pragma once

// The client of the Anthropic messages service.

#include <memory>
#include <string>
#include <string_view>

#include "llm/provider.hpp"

namespace velk::llm {

class AnthropicProvider final : public LlmProvider {
 public:
  // `client` is shared (by every call of this provider and possibly others) and must not be
  // null. The key is sent on each call, even when empty.
  AnthropicProvider(std::shared_ptr<net::HttpClient> client, std::string base_url,
                    std::string api_key, std::string model);

  // AnthropicProvider { client: ..., base_url: "...", api_key: <set>, model: "..." }
  std::string debug() const override;

  // POST base_url + "/messages" with "anthropic-version: 2023-06-01".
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
  std::string api_key_;
  std::string model_;
};

}  // namespace velk::llm
