/*
 * Turns the transport and client error variants into their fixed message texts, and reads
 * tool-list and tool-call records out of a reply's JSON tree. The record readers hand each member
 * to a callback by its position in a field table, so each table's order and the matching switch
 * must change together. The decode functions wrap a reader around the result tree and turn any
 * reader failure into Malformed with the reader's own text.
 */
#include "mcp/types.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "chat/json_read.hpp"
#include "jsonio/json_convert.hpp"

namespace velk::mcp {

namespace {

// Merges the lambdas into one visitor, so std::visit calls the one whose parameter matches the
// held alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// clang 16 does not deduce an aggregate's arguments by itself.
template <class... F>
Overload(F...) -> Overload<F...>;

// Positions here are the indices read_mcp_tool switches on: 0 name, 1 description, 2 inputSchema.
constexpr std::array<jsonio::JsonFieldSpec, 3> kToolFields = {{
    {"name", true},
    {"description", false},
    {"inputSchema", false},
}};

constexpr std::array<jsonio::JsonFieldSpec, 2> kCallResultFields = {{
    {"content", false},
    {"isError", false},
}};

// The lone entry is bit 0 of the value read_json_object returns, which decode_tools_list_result
// tests to learn whether `tools` appeared.
constexpr std::array<jsonio::JsonFieldSpec, 1> kToolsListFields = {{{"tools", false}}};

constexpr std::string_view kMissingTools = "response missing `tools` field";

// Any JSON kind is accepted; the reader's error is passed on unchanged.
jsonio::JsonResult<jsonio::JsonValue> read_generic(jsonio::JsonReader& reader) {
  auto value = jsonio::read_json_value(reader);
  if (!value) return std::unexpected(std::move(value.error()));
  return jsonio::JsonValue(std::move(*value));
}

}  // namespace

std::string RpcTransportError::message() const {
  return std::visit(
      Overload{
          [](const Io& e) { return "io error: " + e.cause; },
          [](const Serialize& e) { return "serialize error: " + e.cause; },
          [](const Closed& e) {
            // An empty reason yields bare "transport closed", with no trailing colon.
            return e.reason.empty() ? std::string("transport closed")
                                    : "transport closed: " + e.reason;
          },
          [](const Timeout&) { return std::string("request timed out"); },
          [](const Rpc& e) { return fmt::format("rpc error {}: {}", e.code, e.message); },
      },
      value);
}

// The pointer aims into this error's own variant, so it is valid only while this McpError lives
// unchanged.
const RpcTransportError* McpError::transport_error() const noexcept {
  const auto* transport = std::get_if<Transport>(&value);
  return transport ? &transport->error : nullptr;
}

std::string spawn_cause(const McpError::Spawn& spawn) {
  return fmt::format("cannot start `{}`: {}", spawn.program, spawn.cause);
}

std::string McpError::message() const {
  return std::visit(
      Overload{
          [](const Transport& e) { return "transport: " + e.error.message(); },
          [](const Spawn& e) { return "spawn failed: " + spawn_cause(e); },
          [](const MissingStdio&) { return std::string("server missing stdio handles"); },
          [](const Config& e) { return "server config invalid: " + e.text; },
          [](const Malformed& e) { return "malformed server response: " + e.text; },
      },
      value);
}

jsonio::JsonResult<McpTool> read_mcp_tool(jsonio::JsonReader& reader) {
  McpTool tool;
  auto read = chat::json::read_record(
      reader, "struct McpTool", "struct McpTool with 3 elements", kToolFields, 1,
      [&](std::size_t index, jsonio::JsonReader& r) -> jsonio::JsonResult<void> {
        switch (index) {
          case 0:
            return chat::json::read_text(r, tool.name);
          case 1: {
            // An explicit null is consumed and leaves description unset, the same as an absent
            // member.
            auto null = r.skip_null();
            if (!null) return std::unexpected(std::move(null.error()));
            if (*null) return {};
            auto text = r.read_string_owned();
            if (!text) return std::unexpected(std::move(text.error()));
            tool.description = std::move(*text);
            return {};
          }
          // Index 2, inputSchema: read as any JSON value, so a schema of any kind is kept; when
          // absent it stays default-constructed.
          default: {
            auto schema = read_generic(r);
            if (!schema) return std::unexpected(std::move(schema.error()));
            tool.input_schema = std::move(*schema);
            return {};
          }
        }
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return tool;
}

jsonio::JsonResult<McpCallResult> read_mcp_call_result(jsonio::JsonReader& reader) {
  McpCallResult result;
  auto read = chat::json::read_record(
      reader, "struct McpCallResult", "struct McpCallResult with 2 elements", kCallResultFields, 0,
      [&](std::size_t index, jsonio::JsonReader& r) -> jsonio::JsonResult<void> {
        // Index 0 is `content`; every other index is `isError`, read as a bool.
        if (index == 0) {
          return chat::json::read_sequence(
              r, [&](jsonio::JsonReader& item) -> jsonio::JsonResult<void> {
                auto value = read_generic(item);
                if (!value) return std::unexpected(std::move(value.error()));
                // Items keep their order; if a later item fails, the partly filled result is
                // dropped with the error.
                result.content.push_back(std::move(*value));
                return {};
              });
        }
        auto flag = r.read_bool();
        if (!flag) return std::unexpected(std::move(flag.error()));
        result.is_error = *flag;
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return result;
}

std::expected<std::vector<McpTool>, McpError> decode_tools_list_result(
    const jsonio::JsonTree& result) {
  jsonio::JsonReader reader(result);
  auto kind = reader.peek();
  // Checked first so that a non-object result, such as an array, gets kMissingTools instead of the
  // reader's text.
  if (!kind || *kind != jsonio::JsonKind::object)
    return std::unexpected(McpError::malformed(std::string(kMissingTools)));
  std::vector<McpTool> tools;
  auto members =
      jsonio::read_json_object(reader, "a map", kToolsListFields,
                               [&](std::size_t, jsonio::JsonReader& r) -> jsonio::JsonResult<void> {
                                 return chat::json::read_sequence(
                                     r, [&](jsonio::JsonReader& item) -> jsonio::JsonResult<void> {
                                       auto tool = read_mcp_tool(item);
                                       if (!tool) return std::unexpected(std::move(tool.error()));
                                       tools.push_back(std::move(*tool));
                                       return {};
                                     });
                               });
  if (!members) return std::unexpected(McpError::malformed(members.error().text()));
  // Bit 0 clear means `tools` never appeared: `{}` or `{"nextCursor":"x"}` both give
  // kMissingTools.
  if ((*members & 1u) == 0) return std::unexpected(McpError::malformed(std::string(kMissingTools)));
  return tools;
}

std::expected<McpCallResult, McpError> decode_call_result(const jsonio::JsonTree& result) {
  jsonio::JsonReader reader(result);
  // No object check here, as read_record also takes the array form: `[[], true]` reads as a call
  // result with no content and is_error true.
  auto read = read_mcp_call_result(reader);
  if (!read) return std::unexpected(McpError::malformed(read.error().text()));
  return std::move(*read);
}

}  // namespace velk::mcp
