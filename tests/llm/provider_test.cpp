/*
 * Checks the display text of each LlmError kind and create_provider: which provider type and
 * default base URL each name gives, that the key never shows in debug text, and the two ways
 * creation fails.
 */
#include "llm/provider.hpp"

#include <gtest/gtest.h>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"

namespace velk::llm {
namespace {

// Each kind has its own prefix; an Api error puts the status in parentheses, and an empty body
// leaves the text ending in ": ".
TEST(LlmError, DisplayTexts) {
  const std::vector<std::pair<LlmError, std::string>> cases = {
      {LlmError::http("connection refused"), "HTTP request failed: connection refused"},
      {LlmError::api(404, "not found"), "API error (status 404): not found"},
      {LlmError::api(500, ""), "API error (status 500): "},
      {LlmError::config("bad"), "invalid LLM config: bad"},
      {LlmError::serialization("empty choices array"), "serialization error: empty choices array"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

// ollama, vllm and together reuse OpenAiProvider with their own default base URLs, used when no
// base URL is given; provider_kind_name turns each parsed kind back into the same name.
TEST(ProviderKinds, CreateByKindWithDefaultEndpoints) {
  struct Case {
    const char* provider;
    const char* type;
    const char* url;
  };
  const Case cases[] = {
      {"openai", "OpenAiProvider", "https://api.openai.com/v1"},
      {"anthropic", "AnthropicProvider", "https://api.anthropic.com/v1"},
      {"ollama", "OpenAiProvider", "http://localhost:11434/v1"},
      {"vllm", "OpenAiProvider", "http://localhost:8000/v1"},
      {"together", "OpenAiProvider", "https://api.together.xyz/v1"},
  };
  for (const auto& c : cases) {
    auto provider = create_provider(c.provider, std::nullopt, "m", "key-text");
    ASSERT_TRUE(provider) << c.provider;
    std::string debug = (*provider)->debug();
    EXPECT_TRUE(debug.starts_with(c.type)) << debug;
    EXPECT_NE(debug.find(std::string("base_url: \"") + c.url + "\""), std::string::npos) << debug;
    EXPECT_EQ(debug.find("key-text"), std::string::npos) << debug;
    EXPECT_EQ(provider_kind_name(*parse_provider_kind(c.provider)), c.provider);
  }
  // A given base URL is used as written, and no key is required for this kind.
  auto set = create_provider("ollama", "http://gpu-box:11434/v1", "m", std::nullopt);
  ASSERT_TRUE(set);
  EXPECT_NE((*set)->debug().find("base_url: \"http://gpu-box:11434/v1\", api_key: <none>"),
            std::string::npos);
}

// Names are case-sensitive, so "OpenAI" is unknown and the message lists the accepted names;
// anthropic needs a key even when a base URL is given.
TEST(ProviderKinds, CreationFailures) {
  auto unknown = create_provider("OpenAI", std::nullopt, "m", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(),
            "invalid LLM config: unknown provider `OpenAI` — expected one of: openai, anthropic, "
            "ollama, vllm, together");
  auto keyless = create_provider("anthropic", "http://127.0.0.1:1/v1", "m", std::nullopt);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().to_string(),
            "invalid LLM config: Anthropic provider requires an api_key");
}

}  // namespace
}  // namespace velk::llm
