/*
 * Maps provider names to kinds, display names and default endpoints through one table, formats
 * errors and timeout text, and builds providers. create_provider parses the name, rejects
 * anthropic without a key, supplies a shared HTTP client and the kind's default URL when none is
 * given, then picks the Anthropic client or the OpenAI-compatible one. with_deadline wraps a
 * provider in DeadlineProvider, which gives each call lacking its own limit a fixed one through
 * chat_within, so the inner client gets the limit without the conversation being copied.
 */
#include "llm/provider.hpp"

#include <array>

#include <fmt/format.h>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "net/http_client.hpp"

namespace velk::llm {
namespace {

struct KindEntry {
  ProviderKind kind;
  std::string_view name;
  std::string_view default_base_url;
};

// One table for parsing, naming and default endpoints.
constexpr std::array<KindEntry, 5> kKinds = {{
    {ProviderKind::OpenAi, "openai", "https://api.openai.com/v1"},
    {ProviderKind::Anthropic, "anthropic", "https://api.anthropic.com/v1"},
    {ProviderKind::Ollama, "ollama", "http://localhost:11434/v1"},
    {ProviderKind::Vllm, "vllm", "http://localhost:8000/v1"},
    {ProviderKind::Together, "together", "https://api.together.xyz/v1"},
}};

// A linear search over the table's entries; a value that matches no entry gets the openai entry
// instead of a failure.
const KindEntry& entry(ProviderKind kind) {
  for (const auto& e : kKinds) {
    if (e.kind == kind) return e;
  }
  return kKinds[0];
}

// Every call of the agent is limited, its context-compaction summaries too. The request is not
// copied to carry the deadline: a conversation grows with every turn.
class DeadlineProvider final : public LlmProvider {
 public:
  DeadlineProvider(std::shared_ptr<LlmProvider> inner, ChatDeadline deadline)
      : inner_(std::move(inner)), deadline_(std::move(deadline)) {}

  std::string debug() const override { return inner_->debug(); }

  std::expected<ChatResponse, LlmError> chat(const ChatRequest& request,
                                             std::stop_token stop) const override {
    // A request with its own limit needs nothing added, so it goes to plain chat; otherwise
    // chat_within hands this wrapper's limit to the inner client, which then copies nothing.
    if (request.deadline) return inner_->chat(request, std::move(stop));
    return inner_->chat_within(request, deadline_, std::move(stop));
  }

  // A limit given from outside stands for the request's own, so it wins over this one.
  std::expected<ChatResponse, LlmError> chat_within(const ChatRequest& request,
                                                    const ChatDeadline& deadline,
                                                    std::stop_token stop) const override {
    // The order of precedence is the request's own limit, then the given one, and this wrapper's
    // deadline_ last. With nested wrappers, the outer wrapper's chat passes its limit in here, so
    // the outermost limit wins.
    return inner_->chat_within(request, request.deadline.value_or(deadline), std::move(stop));
  }

 private:
  std::shared_ptr<LlmProvider> inner_;
  ChatDeadline deadline_;
};

}  // namespace

std::expected<ChatResponse, LlmError> LlmProvider::chat_within(const ChatRequest& request,
                                                               const ChatDeadline& deadline,
                                                               std::stop_token stop) const {
  // The base version keeps a request's own limit and otherwise copies the whole request just to
  // set one, which is the cost the clients avoid by overriding it.
  if (request.deadline) return chat(request, std::move(stop));
  ChatRequest limited = request;
  limited.deadline = deadline;
  return chat(limited, std::move(stop));
}

std::string timed_out_text(const ChatDeadline& deadline) {
  const auto ms = deadline.limit.count();
  // 2000 ms gives "2s" and 1500 ms gives "1500ms"; 0 ms counts as whole and gives "0s".
  const std::string limit =
      ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
  return fmt::format("model request timed out after {} (set by {})", limit, deadline.setting);
}

std::shared_ptr<LlmProvider> with_deadline(std::shared_ptr<LlmProvider> inner,
                                           ChatDeadline deadline) {
  if (!inner) return inner;
  return std::make_shared<DeadlineProvider>(std::move(inner), std::move(deadline));
}

std::string LlmError::to_string() const {
  switch (kind) {
    case Kind::Http:
      if (!request.empty()) return fmt::format("HTTP request failed: {} ({})", message, request);
      return fmt::format("HTTP request failed: {}", message);
    case Kind::Api:
      if (!request.empty())
        return fmt::format("API error (status {}) from {}: {}", status, request, message);
      return fmt::format("API error (status {}): {}", status, message);
    case Kind::Config:
      return fmt::format("invalid LLM config: {}", message);
    case Kind::Serialization:
      return fmt::format("serialization error: {}", message);
  }
  // Reached only for a kind value outside the four enumerators, where the bare message is the
  // whole text.
  return message;
}

std::optional<ProviderKind> parse_provider_kind(std::string_view name) {
  for (const auto& e : kKinds) {
    if (e.name == name) return e.kind;
  }
  return std::nullopt;
}

std::string_view provider_kind_name(ProviderKind kind) {
  return entry(kind).name;
}

std::string_view default_base_url(ProviderKind kind) {
  return entry(kind).default_base_url;
}

std::expected<std::shared_ptr<LlmProvider>, LlmError> create_provider(
    std::string_view provider, std::optional<std::string> base_url, std::string model,
    std::optional<std::string> api_key, std::shared_ptr<net::HttpClient> client) {
  auto kind = parse_provider_kind(provider);
  if (!kind) {
    return std::unexpected(LlmError::config(fmt::format(
        "unknown provider `{}` — expected one of: openai, anthropic, ollama, vllm, together",
        provider)));
  }
  // Checked before any HTTP client is made, so a missing key fails at once.
  if (*kind == ProviderKind::Anthropic && !api_key) {
    return std::unexpected(LlmError::config("Anthropic provider requires an api_key"));
  }
  if (!client) client = std::make_shared<net::HttpClient>();
  // An explicit base_url is used exactly as given, even for a kind that has a hosted default.
  std::string url = base_url ? std::move(*base_url) : std::string(default_base_url(*kind));
  if (*kind == ProviderKind::Anthropic) {
    // Only anthropic unwraps the key, which the check above guarantees is present; every other
    // kind passes the optional on and so may send no credential.
    return std::make_shared<AnthropicProvider>(std::move(client), std::move(url),
                                               std::move(*api_key), std::move(model));
  }
  return std::make_shared<OpenAiProvider>(std::move(client), std::move(url), std::move(api_key),
                                          std::move(model));
}

}  // namespace velk::llm
