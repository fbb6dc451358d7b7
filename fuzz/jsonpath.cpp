// JSONPath over arbitrary query text: compiling never crashes, and a compiled query evaluates
// against a fixed document without crashing and with paths for exactly the nodes it selects.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "jsonpath/jsonpath.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const nlohmann::json document = nlohmann::json::parse(R"({
    "a": [1, 2.5, -3, "x", "\u00e9t\u00e9", null, true, [4, [5, {"b": "y"}]], {"c": {"d": 6}}],
    "e": {"f": "g", "h": [], "i": {}, "": 0, "o'k": "z"}, "j": "^a.b$"})");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto path = velk::jsonpath::JsonPath::compile(text);
  if (!path) {
    if (path.error().message.empty()) std::abort();
    return 0;
  }
  auto nodes = path->select_nodes(document);
  auto plain = path->select(document);
  if (nodes.has_value() != plain.has_value()) std::abort();
  if (nodes && nodes->size() != plain->size()) std::abort();
  if (nodes) {
    for (std::size_t i = 0; i < nodes->size(); ++i) {
      if ((*nodes)[i].value != (*plain)[i] || (*nodes)[i].path.empty()) std::abort();
    }
  }
  return 0;
}
