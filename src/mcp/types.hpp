#pragma once
// The values of the MCP client: one tool as a server lists it, the result of one tool call, and
// the errors of the line transport and of the client, with their fixed message texts.
// Plain values: copied freely, safe to share read-only across threads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "jsonio/json_reader.hpp"
#include "jsonio/json_value.hpp"

namespace velk::mcp {

// The error of every operation of the JSON-RPC line transport.
struct RpcTransportError {
  struct Io {
    std::string cause;  // the operating system's text
  };
  struct Serialize {
    std::string cause;
  };
  struct Closed {
    std::string reason;  // why the transport knows it ended; empty when it does not
  };
  struct Timeout {};
  // An error object in the reply.
  struct Rpc {
    std::int64_t code = 0;
    std::string message;
    std::optional<jsonio::JsonValue> data;  // kept, never part of the message
  };

  std::variant<Io, Serialize, Closed, Timeout, Rpc> value;

  static RpcTransportError io(std::string cause) { return {Io{std::move(cause)}}; }
  static RpcTransportError closed(std::string reason = {}) { return {Closed{std::move(reason)}}; }
  static RpcTransportError timeout() { return {Timeout{}}; }

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  // "io error: {}", "serialize error: {}", "transport closed" (then ": {reason}" when it has
  // one), "request timed out", "rpc error {code}: {message}".
  std::string message() const;
};

// The error of the MCP client.
struct McpError {
  struct Transport {
    RpcTransportError error;
  };
  struct Spawn {
    int code = 0;         // errno
    std::string cause;    // the operating system's text
    std::string program;  // the command's first word, as configured
  };
  struct MissingStdio {};
  struct Config {
    std::string text;
  };
  struct Malformed {
    std::string text;
  };

  std::variant<Transport, Spawn, MissingStdio, Config, Malformed> value;

  static McpError transport(RpcTransportError error) { return {Transport{std::move(error)}}; }
  static McpError config(std::string text) { return {Config{std::move(text)}}; }
  static McpError malformed(std::string text) { return {Malformed{std::move(text)}}; }

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  // The transport error when this is Transport, else null.
  const RpcTransportError* transport_error() const noexcept;
  // "transport: {}", "spawn failed: {}" (spawn_cause), "server missing stdio handles",
  // "server config invalid: {}", "malformed server response: {}".
  std::string message() const;
};

// "cannot start `<program>`: <cause>": a spawn failure names the program, so that a slip in a
// server's `command` is seen in the warning.
std::string spawn_cause(const McpError::Spawn& spawn);

// One tool as a server lists it.
struct McpTool {
  std::string name;
  std::optional<std::string> description;
  jsonio::JsonValue input_schema;  // the `inputSchema` member; null when absent or null

  friend bool operator==(const McpTool&, const McpTool&) = default;
};

// The result of one `tools/call`. A true `is_error` is still a successful call: the server ran
// the tool and reports that it failed.
struct McpCallResult {
  std::vector<jsonio::JsonValue> content;  // the items, unchecked
  bool is_error = false;                   // the `isError` member

  friend bool operator==(const McpCallResult&, const McpCallResult&) = default;
};

// Reading the records from a reply: members in any order, unknown ones skipped, a member given
// twice or of the wrong type refused; each record may also be an array of its members in table
// order (name, description, inputSchema / content, isError), missing trailing ones taking their
// absent values and surplus ones refused.
jsonio::JsonResult<McpTool> read_mcp_tool(jsonio::JsonReader& reader);
jsonio::JsonResult<McpCallResult> read_mcp_call_result(jsonio::JsonReader& reader);

// The tools of a `tools/list` result: it must be an object with a `tools` member (else
// Malformed "response missing `tools` field") holding an array of tools (else Malformed with the
// reader's text). Only this one result is read: a pagination cursor is ignored.
std::expected<std::vector<McpTool>, McpError> decode_tools_list_result(
    const jsonio::JsonTree& result);
// The record of a `tools/call` result, or Malformed with the reader's text.
std::expected<McpCallResult, McpError> decode_call_result(const jsonio::JsonTree& result);

}  // namespace velk::mcp
