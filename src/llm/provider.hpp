#pragma once

// The one seam between the engine and a chat-model service, its error, and the provider kinds
// with their default endpoints.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "llm/chat.hpp"

namespace velk::net {
class HttpClient;
}

namespace velk::llm {

// The error of both clients and of provider creation. `message` is the HTTP client's
// description (Http), the answer's body text (Api), or the detail (Config, Serialization).
struct LlmError {
  enum class Kind { Http, Api, Config, Serialization };

  Kind kind = Kind::Http;
  std::uint16_t status = 0;  // Api only
  std::string message;
  // The request that failed, for an error of an exchange with the service: "POST <url>
  // (`llm.base_url`: <base>)", the password of the URL's user information and the key masked.
  // Empty otherwise.
  std::string request = {};

  static LlmError http(std::string message) { return {Kind::Http, 0, std::move(message)}; }
  static LlmError api(std::uint16_t status, std::string message) {
    return {Kind::Api, status, std::move(message)};
  }
  static LlmError config(std::string message) { return {Kind::Config, 0, std::move(message)}; }
  static LlmError serialization(std::string message) {
    return {Kind::Serialization, 0, std::move(message)};
  }

  // "HTTP request failed: {}", "API error (status {}): {}", "invalid LLM config: {}",
  // "serialization error: {}"; with a request, "API error (status {}) from {request}: {}" and
  // "HTTP request failed: {} ({request})".
  std::string to_string() const;

  friend bool operator==(const LlmError&, const LlmError&) = default;
};

// A chat-model service. Implementations hold values fixed at creation and a shared HTTP client,
// nothing that a call changes, so one provider serves concurrent `chat` calls from any threads
// (OpenAiTest.TwoCallsInFlightAtOnceOnOneProvider,
// AnthropicTest.ConcurrentCallsStopsAndConnectionReuse).
class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  // One line for diagnostics: the type name and its fields; a key only as present or absent.
  virtual std::string debug() const = 0;

  // Sends one request (one HTTP exchange, no retry) and returns the reply. Blocks the caller; a
  // triggered `stop` ends a call in flight at once with LlmError::Http. A request with a
  // deadline fails with LlmError::Http (`timed_out_text`) once its limit passes, however the
  // service dribbles its answer; a reply body over kMaxReplyBytes fails with LlmError::Http
  // (`kReplyTooLargeText`) without being kept
  // (OpenAiTest.ADeadlineEndsTheWholeCallAndAHugeReplyIsRefused,
  // AnthropicTest.ADeadlineEndsTheCallAndAHugeReplyIsRefused). `request` is read, not changed.
  virtual std::expected<ChatResponse, LlmError> chat(const ChatRequest& request,
                                                     std::stop_token stop = {}) const = 0;

  // As `chat` for `request` with `deadline` as its limit when it sets none of its own: how a
  // wrapper gives a call its limit without copying the conversation. The default copies the
  // request; the clients override it and copy nothing.
  virtual std::expected<ChatResponse, LlmError> chat_within(const ChatRequest& request,
                                                            const ChatDeadline& deadline,
                                                            std::stop_token stop = {}) const;
};

// The largest reply body a call takes: past it the call fails and the bytes are dropped, so a
// runaway service can neither exhaust memory nor put a giant event in the store.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{32} << 20;
inline constexpr std::string_view kReplyTooLargeText = "model reply exceeds the 32 MiB limit";

// "model request timed out after {limit} (set by {setting})", the limit in whole seconds ("2s")
// or, when it is not a whole number of seconds, in milliseconds.
std::string timed_out_text(const ChatDeadline& deadline);

// `inner` as one agent sees it: a call without a deadline of its own gets `deadline`. The
// debug form is the inner provider's; a null `inner` stays null.
std::shared_ptr<LlmProvider> with_deadline(std::shared_ptr<LlmProvider> inner,
                                           ChatDeadline deadline);

// The kinds a project's llm section may name, in the order its messages list them.
enum class ProviderKind { OpenAi, Anthropic, Ollama, Vllm, Together };

// Exact, case-sensitive: "openai", "anthropic", "ollama", "vllm", "together".
std::optional<ProviderKind> parse_provider_kind(std::string_view name);
std::string_view provider_kind_name(ProviderKind kind);
// The endpoint used when the configuration sets no base_url.
std::string_view default_base_url(ProviderKind kind);

// Creates the provider of a kind: an AnthropicProvider for anthropic (which needs a key), an
// OpenAiProvider for the others. `base_url` absent means the kind's default endpoint. Fails
// with LlmError::Config for an unknown kind and for anthropic without a key.
std::expected<std::shared_ptr<LlmProvider>, LlmError> create_provider(
    std::string_view provider, std::optional<std::string> base_url, std::string model,
    std::optional<std::string> api_key, std::shared_ptr<net::HttpClient> client = nullptr);

}  // namespace velk::llm
