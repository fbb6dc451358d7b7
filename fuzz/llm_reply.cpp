// Fuzz target for the model-service clients: reply decoding of both services must never crash,
// and what decodes must hold sound values; request bodies built from the same bytes (as texts
// and as tool-call arguments) must always be valid JSON.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "net/http_client.hpp"
#include "jsonio/json_convert.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velk::llm;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto reply = OpenAiProvider::decode_reply(text)) {
    check(reply->message.is<Message::Assistant>());
  }
  if (auto reply = AnthropicProvider::decode_reply(text)) {
    const auto* message = reply->message.get_if<Message::Assistant>();
    check(message != nullptr);
    // Tool-call arguments are written by our writer from a value we read: they read back.
    for (const auto& call : message->tool_calls)
      check(velk::jsonio::parse_json_value(call.arguments).has_value());
  }

  static const auto client = std::make_shared<velk::net::HttpClient>();
  std::string piece(text);
  ChatRequest request{{Message::system(piece), Message::user(piece),
                       Message::assistant(piece, {ToolCallInfo{piece, piece, piece}}),
                       Message::tool_result(piece, piece)},
                      {},
                      0.5f,
                      std::nullopt};
  check(velk::jsonio::parse_json_value(
            OpenAiProvider(client, "http://127.0.0.1", piece, "m").request_body(request))
            .has_value());
  check(velk::jsonio::parse_json_value(
            AnthropicProvider(client, "http://127.0.0.1", piece, "m").request_body(request))
            .has_value());
  return 0;
}
