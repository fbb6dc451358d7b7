// Text templates over arbitrary source: compiling never crashes, and a compiled template
// renders against a fixed context within small bounds, producing text or an error with a
// message, never a crash, a hang or output past the bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "text_template/text_template.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const nlohmann::json context = nlohmann::json::parse(R"({
    "event": {"kind": "response_ready", "stream_id": "s-1", "correlation_id": null,
              "content": "Hi <b> & 'c'", "list": [1, 2.5, "x", null, true, [3], {"k": "v"}],
              "big": 18446744073709551615, "neg": -9223372036854775808},
    "m": {"a": 1, "b": [2]}, "s": "h\u00e9llo", "n": 7})");
  std::string_view source(reinterpret_cast<const char*>(data), size);
  auto compiled = velk::text_template::CompiledTemplate::compile("fuzz", source);
  if (!compiled) {
    if (compiled.error().message.empty()) std::abort();
    return 0;
  }
  velk::text_template::TemplateLimits limits;
  limits.max_output_bytes = 1 << 16;
  limits.max_iterations = 1 << 14;
  auto out = compiled->render(context, limits);
  if (out && out->size() > limits.max_output_bytes) std::abort();
  if (!out && out.error().message.empty()) std::abort();
  return 0;
}
