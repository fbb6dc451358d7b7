// Fuzz target for the decoding of MCP replies: a `tools/list` or `tools/call` result read from
// its text and from its captured tree must agree, and decoding never fails in any other way
// than with a Malformed error.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mcp/types.hpp"
#include "jsonio/json_reader.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  velk::jsonio::JsonReader capture(text);
  auto tree = capture.capture_value();
  if (!tree || !capture.finish()) return 0;

  auto tools = velk::mcp::decode_tools_list_result(*tree);
  if (!tools) check(tools.error().is<velk::mcp::McpError::Malformed>());
  auto call = velk::mcp::decode_call_result(*tree);
  if (!call) check(call.error().is<velk::mcp::McpError::Malformed>());

  // The same records read straight from the text.
  velk::jsonio::JsonReader direct(text);
  auto from_text = velk::mcp::read_mcp_call_result(direct);
  check(from_text.has_value() == call.has_value());
  if (from_text && call) check(*from_text == *call);

  velk::jsonio::JsonReader tool_text(text);
  velk::jsonio::JsonReader tool_tree(*tree);
  auto a = velk::mcp::read_mcp_tool(tool_text);
  auto b = velk::mcp::read_mcp_tool(tool_tree);
  check(a.has_value() == b.has_value());
  if (a && b) check(*a == *b);
  return 0;
}
