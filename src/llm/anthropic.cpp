/*
 * Builds the request body for the messages endpoint from a ChatRequest and turns the reply body
 * back into a ChatResponse. request_body merges every System message into one top-level "system"
 * string, then write_message writes the other messages: assistant text and tool calls become
 * content blocks, and tool results become user messages. On the way back, read_response parses the
 * reply into AnthResponse. Along the way, read_block settles each content block's type tag before
 * reading its fields. decode_reply then folds the blocks into one Assistant message. send posts
 * the body with the key and version headers, and decodes the body only when the post returns one.
 */
#include "llm/anthropic.hpp"

#include <nlohmann/json.hpp>

#include "chat/json_read.hpp"
#include "llm/wire.hpp"
#include "jsonio/json_convert.hpp"
#include "net/http_client.hpp"
#include "jsonio/json_writer.hpp"

namespace velk::llm {
namespace {

// max_tokens goes into every body; this value is used when the request gives none.
constexpr std::uint32_t kDefaultMaxTokens = 4096;

// A tool call's arguments as the block's input: the JSON value the text holds (surrounding
// whitespace allowed), or the empty object when it holds none.
nlohmann::json tool_input(const std::string& arguments) {
  auto value = jsonio::parse_json_value(arguments);
  // Falling back to an empty object keeps "input" an object even when the stored arguments do not
  // parse as JSON.
  return value ? std::move(*value) : nlohmann::json::object();
}

// Writes one element of the "messages" array; a System message writes nothing here, so the array
// holds only user and assistant turns.
void write_message(jsonio::JsonWriter& w, const Message& message) {
  // Opens the message object and stops at the "content" key; each branch writes the content value
  // and closes the object itself.
  auto open = [&](std::string_view role) {
    w.begin_object();
    w.key("role");
    w.string(role);
    w.key("content");
  };
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Message::System>) {
          // Gathered into "system" by the caller.
        } else if constexpr (std::is_same_v<T, Message::User>) {
          open("user");
          w.string(m.content);
          w.end_object();
        } else if constexpr (std::is_same_v<T, Message::UserMultimodal>) {
          open("user");
          // Only the joined text of the parts is sent, as plain string content.
          w.string(wire::joined_text(m));
          w.end_object();
        } else if constexpr (std::is_same_v<T, Message::Assistant>) {
          // Assistant content is always an array of blocks: an optional text block first, then one
          // tool_use block per call in order; with neither, the array is empty.
          open("assistant");
          w.begin_array();
          if (m.content) {
            w.begin_object();
            w.key("type");
            w.string("text");
            w.key("text");
            w.string(*m.content);
            w.end_object();
          }
          for (const auto& call : m.tool_calls) {
            w.begin_object();
            w.key("type");
            w.string("tool_use");
            w.key("id");
            w.string(call.id);
            w.key("name");
            w.string(call.name);
            w.key("input");
            // The input is written as a JSON value, not as the argument string, so arguments
            // {"a":1} send "input":{"a":1}.
            jsonio::write_json_value(w, tool_input(call.arguments));
            w.end_object();
          }
          w.end_array();
          w.end_object();
        } else {
          // A tool result travels as a user message holding a single tool_result block that names
          // the call by its id.
          static_assert(std::is_same_v<T, Message::ToolResult>);
          open("user");
          w.begin_array();
          w.begin_object();
          w.key("type");
          w.string("tool_result");
          w.key("tool_use_id");
          w.string(m.tool_call_id);
          w.key("content");
          w.string(m.content);
          w.end_object();
          w.end_array();
          w.end_object();
        }
      },
      message.value);
}

using jsonio::JsonFieldSpec;
using jsonio::JsonKind;
using jsonio::JsonReader;
using jsonio::JsonResult;

// The reply's blocks, as far as the conversion needs them.
struct AnthBlock {
  // The enumerators must stay in the order of kBlockTags, because read_tag casts a tag's index to
  // Type.
  enum class Type { Text, ToolUse, ToolResult } type = Type::Text;
  std::string text;       // Text
  std::string id;         // ToolUse
  std::string name;       // ToolUse
  // Filled by writing the parsed input back out, so input { "q" : 1 } becomes {"q":1}.
  std::string arguments;  // ToolUse: the input as compact JSON
};
struct AnthResponse {
  std::string model;
  std::vector<AnthBlock> content;
  TokenUsage usage;
};

// Entry i is the tag of Type value i; reordering one without the other mistags blocks.
constexpr std::string_view kBlockTags[] = {"text", "tool_use", "tool_result"};
// Each table's order gives the index i that the field handlers switch on.
constexpr JsonFieldSpec kTextFields[] = {{"text"}};
constexpr JsonFieldSpec kToolUseFields[] = {{"id"}, {"name"}, {"input"}};
constexpr JsonFieldSpec kToolResultFields[] = {{"tool_use_id"}, {"content"}};
constexpr JsonFieldSpec kUsageFields[] = {{"input_tokens"}, {"output_tokens"}};
constexpr JsonFieldSpec kResponseFields[] = {{"model"}, {"content"}, {"usage"}};

using chat::json::read_text;

// Matches the string against kBlockTags by position; an unknown tag gives an error built from the
// tag and the known tags.
JsonResult<AnthBlock::Type> read_tag(JsonReader& r) {
  auto tag = r.read_string();
  if (!tag) return std::unexpected(std::move(tag.error()));
  for (std::size_t i = 0; i < std::size(kBlockTags); ++i) {
    if (*tag == kBlockTags[i]) return static_cast<AnthBlock::Type>(i);
  }
  return std::unexpected(r.error(jsonio::json_unknown_variant(*tag, kBlockTags)));
}

// Reads the fields of a block of a known type, from an object (the "type" member skipped with
// the other unknown keys) or from the rest of an array after its tag.
JsonResult<void> read_block_fields(JsonReader& r, AnthBlock& block, bool from_array) {
  // For ToolUse, field 0 is the id, 1 the name and 2 the input, which is re-serialized into
  // arguments; a ToolResult's content is read as text and dropped.
  auto on_field = [&](std::size_t i, JsonReader& f) -> JsonResult<void> {
    switch (block.type) {
      case AnthBlock::Type::Text:
        return read_text(f, block.text);
      case AnthBlock::Type::ToolUse: {
        if (i == 0) return read_text(f, block.id);
        if (i == 1) return read_text(f, block.name);
        auto input = jsonio::read_json_value(f);
        if (!input) return std::unexpected(std::move(input.error()));
        jsonio::JsonWriter w(block.arguments);
        jsonio::write_json_value(w, *input);
        return {};
      }
      case AnthBlock::Type::ToolResult: {
        std::string ignored;
        return read_text(f, ignored);
      }
    }
    // Not reached for the three known types; it gives the lambda a return on every path.
    return {};
  };
  // The table depends on block.type, so the tag must already be read when this runs.
  std::span<const JsonFieldSpec> fields;
  switch (block.type) {
    case AnthBlock::Type::Text:
      fields = kTextFields;
      break;
    case AnthBlock::Type::ToolUse:
      fields = kToolUseFields;
      break;
    case AnthBlock::Type::ToolResult:
      fields = kToolResultFields;
      break;
  }
  // In array form the fields follow the tag by position and each must be present: a tool_use array
  // holding only a tag, an id and a name fails at i = 2 with length 3.
  if (from_array) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more)
        return std::unexpected(r.error(jsonio::json_invalid_length(i + 1, "a content block")));
      if (auto read = on_field(i, r); !read) return read;
    }
    return r.end_array();
  }
  // In object form the members are matched to the table by key; the capture-less lambda reaches
  // on_field through the context pointer.
  auto members = jsonio::read_json_members(
      r, fields,
      [](void* context, std::size_t index, JsonReader& f) -> JsonResult<void> {
        return (*static_cast<decltype(on_field)*>(context))(index, f);
      },
      &on_field);
  if (!members) return std::unexpected(std::move(members.error()));
  return {};
}

// A block is tagged by its "type" member wherever it stands, so the block is captured first and
// read twice: once for the tag, once for the fields.
JsonResult<void> read_block(JsonReader& r, AnthBlock& block) {
  // An array carries its tag as its first element and is read in one pass; only objects need the
  // capture below.
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == JsonKind::array) {
    if (auto begun = r.begin_array("internally tagged enum ContentBlock"); !begun) return begun;
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    // An empty array has no tag and is reported as a missing type.
    if (!*more) return std::unexpected(r.error(jsonio::json_missing_field("type")));
    auto tag = read_tag(r);
    if (!tag) return std::unexpected(std::move(tag.error()));
    block.type = *tag;
    return read_block_fields(r, block, true);
  }
  // Any other JSON kind cannot be a block.
  if (*kind != JsonKind::object)
    return std::unexpected(r.invalid_type("internally tagged enum ContentBlock"));
  // Capturing the object lets two readers each walk it from its start.
  auto tree = r.capture_value();
  if (!tree) return std::unexpected(std::move(tree.error()));
  {
    JsonReader first(*tree);
    if (auto begun = first.begin_object("internally tagged enum ContentBlock"); !begun)
      return begun;
    std::optional<AnthBlock::Type> tag;
    while (true) {
      auto key = first.next_member();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (**key != "type") continue;
      // A second type member is an error rather than letting the later one win.
      if (tag) return std::unexpected(r.error(jsonio::json_duplicate_field("type")));
      auto read = read_tag(first);
      if (!read) return std::unexpected(std::move(read.error()));
      tag = *read;
    }
    if (!tag) return std::unexpected(r.error(jsonio::json_missing_field("type")));
    block.type = *tag;
  }
  JsonReader second(*tree);
  if (auto begun = second.begin_object("internally tagged enum ContentBlock"); !begun) return begun;
  return read_block_fields(second, block, false);
}

// Reads the body as one document: model as text, each content block appended in reply order, and
// usage into the input and output token counts.
JsonResult<AnthResponse> read_response(std::string_view body) {
  return chat::json::read_document<AnthResponse>(body, [](JsonReader& r, AnthResponse& response) {
    return chat::json::read_record(
        r, "struct AnthResponse", "struct AnthResponse", kResponseFields, 3,
        [&](std::size_t i, JsonReader& f) -> JsonResult<void> {
          switch (i) {
            case 0:
              return read_text(f, response.model);
            case 1:
              return chat::json::read_sequence(
                  f, [&](JsonReader& g) { return read_block(g, response.content.emplace_back()); });
            default:
              return chat::json::read_counts(f, "struct AnthUsage", "struct AnthUsage",
                                             kUsageFields, response.usage);
          }
        });
  });
}

}  // namespace

AnthropicProvider::AnthropicProvider(std::shared_ptr<net::HttpClient> client, std::string base_url,
                                     std::string api_key, std::string model)
    : client_(std::move(client)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      model_(std::move(model)) {}

// The key itself is never shown; it always appears as <set>, even when empty.
std::string AnthropicProvider::debug() const {
  return wire::describe("AnthropicProvider", *client_, base_url_, "<set>", model_);
}

std::string AnthropicProvider::request_body(const ChatRequest& request) const {
  // Every System message counts, in order, a blank line between them: the agent's prompt comes
  // first and the context window adds its own system notes after it.
  std::optional<std::string> system;
  for (const auto& message : request.messages) {
    if (const auto* m = message.get_if<Message::System>()) {
      if (system) {
        *system += "\n\n";
        *system += m->content;
      } else {
        system = m->content;
      }
    }
  }
  std::string body;
  body.reserve(wire::body_capacity(request));
  jsonio::JsonWriter w(body);
  w.begin_object();
  w.key("model");
  w.string(model_);
  w.key("max_tokens");
  w.u64(request.max_tokens.value_or(kDefaultMaxTokens));
  // With no System message, the system key is left out entirely.
  if (system) {
    w.key("system");
    w.string(*system);
  }
  w.key("messages");
  w.begin_array();
  for (const auto& message : request.messages) write_message(w, message);
  w.end_array();
  // Tool schemas go under input_schema; the last argument is false here and true in the OpenAI
  // client.
  wire::write_tools(w, request.tools, "input_schema", false);
  wire::write_temperature(w, request.temperature);
  w.end_object();
  return body;
}

// Any parse fault becomes the same fixed serialization error, and the reader's own message is
// dropped.
std::expected<ChatResponse, LlmError> AnthropicProvider::decode_reply(std::string_view body) {
  auto response = read_response(body);
  if (!response) return std::unexpected(LlmError::serialization(std::string(wire::kDecodeError)));
  Message::Assistant message;
  for (auto& block : response->content) {
    switch (block.type) {
      // Text blocks are joined with no separator, so "Hel" then "lo" gives "Hello"; with no text
      // block, content stays unset.
      case AnthBlock::Type::Text:
        if (!message.content) message.content.emplace();
        *message.content += block.text;
        break;
      case AnthBlock::Type::ToolUse:
        // Tool calls keep the order of their blocks in the reply.
        message.tool_calls.push_back(
            ToolCallInfo{std::move(block.id), std::move(block.name), std::move(block.arguments)});
        break;
      // tool_result blocks in a reply are parsed but contribute nothing.
      case AnthBlock::Type::ToolResult:
        break;
    }
  }
  // The model is the one the reply names, not the configured model_.
  return ChatResponse{Message{std::move(message)}, std::move(response->model), response->usage};
}

// Only the request's own deadline applies; without one, the call has no limit.
std::expected<ChatResponse, LlmError> AnthropicProvider::chat(const ChatRequest& request,
                                                              std::stop_token stop) const {
  return send(request, request.deadline, std::move(stop));
}

// The request's deadline takes precedence; `deadline` applies only when the request has none.
std::expected<ChatResponse, LlmError> AnthropicProvider::chat_within(const ChatRequest& request,
                                                                     const ChatDeadline& deadline,
                                                                     std::stop_token stop) const {
  return send(request, request.deadline.value_or(deadline), std::move(stop));
}

// Posts to base_url + "/messages" and decodes only a body the post returned; its errors pass
// through as they are.
std::expected<ChatResponse, LlmError> AnthropicProvider::send(
    const ChatRequest& request, const std::optional<ChatDeadline>& deadline,
    std::stop_token stop) const {
  std::vector<net::HttpHeader> headers = {
      {"x-api-key", api_key_, true},
      {"anthropic-version", "2023-06-01", false},
  };
  auto body = wire::post_json(*client_, base_url_, "/messages", std::move(headers),
                              request_body(request), deadline, std::move(stop), api_key_);
  if (!body) return std::unexpected(std::move(body.error()));
  return decode_reply(*body);
}

}  // namespace velk::llm
