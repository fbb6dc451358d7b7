/*
 * Writes chat requests in the chat-completions wire form and reads the reply into a ChatResponse.
 * write_chat_message appends each message's JSON straight into the writer's buffer. request_body
 * either reuses the caller's prewritten forms from ChatRequest::written or calls
 * write_chat_message for each message. is_reasoning_model decides which temperature and
 * token-limit keys the body carries. read_response parses the reply into OaiResponse records, and
 * decode_reply keeps only the first choice as an Assistant message; send adds a bearer
 * authorization header only when a key is set.
 */
#include "llm/openai.hpp"

#include "chat/json_read.hpp"
#include "llm/wire.hpp"
#include "net/http_client.hpp"
#include "jsonio/json_writer.hpp"

namespace velk::llm {

void write_chat_message(jsonio::JsonWriter& w, const Message& message) {
  // This runs for every message of every request, and a long conversation holds thousands: the
  // fixed parts are appended as they stand and only the texts go through the escaping, a few
  // appends per message. The opening brace goes through the writer, which places the comma
  // before it and then takes the message as one value.
  w.raw("{");
  // Text appended to out bypasses the writer, so every separator inside the object is written by
  // hand, as the leading commas in the prefixes show.
  std::string& out = w.out();
  // Appends a fixed prefix and then the text as an escaped JSON string: prefix ,"content": with
  // text hi gives ,"content":"hi".
  auto member = [&](std::string_view prefix, std::string_view text) {
    out += prefix;
    jsonio::append_json_string(out, text);
  };
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Message::System>) {
          member(R"("role":"system","content":)", m.content);
        } else if constexpr (std::is_same_v<T, Message::User>) {
          member(R"("role":"user","content":)", m.content);
        } else if constexpr (std::is_same_v<T, Message::UserMultimodal>) {
          member(R"("role":"user","content":)", wire::joined_text(m));
        } else if constexpr (std::is_same_v<T, Message::Assistant>) {
          // An assistant message without content omits the key instead of writing null, and
          // tool_calls is left out when there are none.
          out += R"("role":"assistant")";
          if (m.content) member(R"(,"content":)", *m.content);
          if (!m.tool_calls.empty()) {
            out += R"(,"tool_calls":[)";
            bool first = true;
            for (const auto& call : m.tool_calls) {
              // The first call has no leading comma and later ones do, so two calls give
              // [{...},{...}].
              member(first ? R"({"id":)" : R"(,{"id":)", call.id);
              member(R"(,"type":"function","function":{"name":)", call.name);
              // Arguments stay an escaped JSON string here, whereas the Anthropic client writes
              // them as a JSON value.
              member(R"(,"arguments":)", call.arguments);
              // Closes the function object, then the call object.
              out += "}}";
              first = false;
            }
            out += ']';
          }
        } else {
          static_assert(std::is_same_v<T, Message::ToolResult>);
          member(R"("role":"tool","content":)", m.content);
          member(R"(,"tool_call_id":)", m.tool_call_id);
        }
      },
      message.value);
  // Closes the object whose brace went through w.raw above.
  out += '}';
}

namespace {

// The reply's records, as far as the conversion needs them.
struct OaiToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};
struct OaiMessage {
  // Stays unset when the reply's content is null or absent.
  std::optional<std::string> content;
  std::vector<OaiToolCall> tool_calls;
};
struct OaiResponse {
  std::string model;
  std::vector<OaiMessage> choices;
  TokenUsage usage;
};

using jsonio::JsonFieldSpec;
using jsonio::JsonReader;
using jsonio::JsonResult;

// Each table's order gives the index i that the readers below switch on.
constexpr JsonFieldSpec kFunctionFields[] = {{"name"}, {"arguments"}};
constexpr JsonFieldSpec kToolCallFields[] = {{"id"}, {"type"}, {"function"}};
constexpr JsonFieldSpec kMessageFields[] = {
    {"role"}, {"content", false}, {"tool_calls", false}, {"tool_call_id", false}};
constexpr JsonFieldSpec kChoiceFields[] = {{"message"}};
constexpr JsonFieldSpec kUsageFields[] = {{"prompt_tokens"}, {"completion_tokens"}};
constexpr JsonFieldSpec kResponseFields[] = {{"model"}, {"choices"}, {"usage", false}};

using chat::json::read_text;

// A JSON null leaves `out` as it was; any other value is read as text into a fresh value.
JsonResult<void> read_optional(JsonReader& r, std::optional<std::string>& out) {
  auto null = r.skip_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) return {};
  out.emplace();
  return read_text(r, *out);
}

// The type member must be a string but its value is dropped; name and arguments come from the
// nested function object, and arguments stay the text the service sent.
JsonResult<void> read_tool_call(JsonReader& r, OaiToolCall& call) {
  return chat::json::read_record(r, "struct OaiToolCall", "struct OaiToolCall", kToolCallFields, 3,
                                 [&](std::size_t i, JsonReader& f) -> JsonResult<void> {
                                   switch (i) {
                                     case 0:
                                       return read_text(f, call.id);
                                     case 1: {
                                       auto type = f.read_string();
                                       if (!type) return std::unexpected(std::move(type.error()));
                                       return {};
                                     }
                                     default:
                                       return chat::json::read_record(
                                           f, "struct OaiFunction", "struct OaiFunction",
                                           kFunctionFields, 2, [&](std::size_t j, JsonReader& g) {
                                             return read_text(g,
                                                              j == 0 ? call.name : call.arguments);
                                           });
                                   }
                                 });
}

// role is read as a string and dropped, a null tool_calls adds no calls, and tool_call_id is read
// and ignored.
JsonResult<void> read_message(JsonReader& r, OaiMessage& message) {
  return chat::json::read_record(r, "struct OaiMessage", "struct OaiMessage", kMessageFields, 4,
                                 [&](std::size_t i, JsonReader& f) -> JsonResult<void> {
                                   switch (i) {
                                     case 0: {
                                       auto role = f.read_string();
                                       if (!role) return std::unexpected(std::move(role.error()));
                                       return {};
                                     }
                                     case 1:
                                       return read_optional(f, message.content);
                                     case 2: {
                                       auto null = f.skip_null();
                                       if (!null) return std::unexpected(std::move(null.error()));
                                       if (*null) return {};
                                       return chat::json::read_sequence(f, [&](JsonReader& g) {
                                         return read_tool_call(g,
                                                               message.tool_calls.emplace_back());
                                       });
                                     }
                                     default: {
                                       std::optional<std::string> ignored;
                                       return read_optional(f, ignored);
                                     }
                                   }
                                 });
}

// Every choice is read through a one-field OaiChoice record into its message; a null usage leaves
// response.usage as constructed.
JsonResult<OaiResponse> read_response(std::string_view body) {
  return chat::json::read_document<OaiResponse>(body, [](JsonReader& r, OaiResponse& response) {
    return chat::json::read_record(
        r, "struct OaiResponse", "struct OaiResponse", kResponseFields, 2,
        [&](std::size_t i, JsonReader& f) -> JsonResult<void> {
          switch (i) {
            case 0:
              return read_text(f, response.model);
            case 1: {
              return chat::json::read_sequence(f, [&](JsonReader& g) {
                OaiMessage& message = response.choices.emplace_back();
                return chat::json::read_record(
                    g, "struct OaiChoice", "struct OaiChoice", kChoiceFields, 1,
                    [&](std::size_t, JsonReader& h) { return read_message(h, message); });
              });
            }
            default: {
              auto null = f.skip_null();
              if (!null) return std::unexpected(std::move(null.error()));
              if (*null) return {};
              return chat::json::read_counts(f, "struct OaiUsage", "struct OaiUsage", kUsageFields,
                                             response.usage);
            }
          }
        });
  });
}

}  // namespace

bool is_reasoning_model(std::string_view model) {
  // Only ASCII letters of the name can take part in these prefixes once lower-cased (no other
  // character lower-cases to one of them), so an ASCII fold decides it.
  std::string lower(model.substr(0, 8));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view name(lower);
  return name.starts_with("o1") || name.starts_with("o3") || name.starts_with("gpt-5") ||
         name.starts_with("gpt-4.5");
}

OpenAiProvider::OpenAiProvider(std::shared_ptr<net::HttpClient> client, std::string base_url,
                               std::optional<std::string> api_key, std::string model)
    : client_(std::move(client)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      model_(std::move(model)) {}

std::string OpenAiProvider::debug() const {
  return wire::describe("OpenAiProvider", *client_, base_url_, api_key_ ? "<set>" : "<none>",
                        model_);
}

std::string OpenAiProvider::request_body(const ChatRequest& request) const {
  std::string body;
  body.reserve(wire::body_capacity(request));
  jsonio::JsonWriter w(body);
  const bool reasoning = is_reasoning_model(model_);
  w.begin_object();
  w.key("model");
  w.string(model_);
  w.key("messages");
  w.begin_array();
  // The prewritten forms are used only when there is exactly one per message, and they are
  // appended as they stand; with 3 messages and 2 forms, all three messages are written afresh.
  if (request.written.size() == request.messages.size()) {
    for (const auto& written : request.written) w.raw(*written);
  } else {
    for (const auto& message : request.messages) write_chat_message(w, message);
  }
  w.end_array();
  // Tool schemas go under parameters, with true where the Anthropic client passes false.
  wire::write_tools(w, request.tools, "parameters", true);
  // Reasoning models get no temperature, and they take the limit under max_completion_tokens
  // instead of max_tokens.
  if (!reasoning) wire::write_temperature(w, request.temperature);
  // Unlike the Anthropic client, no limit is sent when the request sets none.
  if (request.max_tokens) {
    w.key(reasoning ? "max_completion_tokens" : "max_tokens");
    w.u64(*request.max_tokens);
  }
  w.end_object();
  return body;
}

std::expected<ChatResponse, LlmError> OpenAiProvider::decode_reply(std::string_view body) {
  auto response = read_response(body);
  if (!response) return std::unexpected(LlmError::serialization(std::string(wire::kDecodeError)));
  // A reply with no choices is its own serialization error; when there are several, only the first
  // is used.
  if (response->choices.empty()) {
    return std::unexpected(LlmError::serialization("empty choices array"));
  }
  OaiMessage& first = response->choices.front();
  Message::Assistant message;
  // content moves over as it is, so a null stays unset, and the tool calls keep the reply's order.
  message.content = std::move(first.content);
  for (auto& call : first.tool_calls) {
    message.tool_calls.push_back(
        ToolCallInfo{std::move(call.id), std::move(call.name), std::move(call.arguments)});
  }
  return ChatResponse{Message{std::move(message)}, std::move(response->model), response->usage};
}

std::expected<ChatResponse, LlmError> OpenAiProvider::chat(const ChatRequest& request,
                                                           std::stop_token stop) const {
  return send(request, request.deadline, std::move(stop));
}

std::expected<ChatResponse, LlmError> OpenAiProvider::chat_within(const ChatRequest& request,
                                                                  const ChatDeadline& deadline,
                                                                  std::stop_token stop) const {
  // The request's deadline takes precedence; `deadline` applies only when the request has none.
  return send(request, request.deadline.value_or(deadline), std::move(stop));
}

std::expected<ChatResponse, LlmError> OpenAiProvider::send(
    const ChatRequest& request, const std::optional<ChatDeadline>& deadline,
    std::stop_token stop) const {
  std::vector<net::HttpHeader> headers;
  // Without a key no authorization header is sent, and post_json gets an empty string in the key's
  // place.
  if (api_key_) headers.push_back({"authorization", "Bearer " + *api_key_, true});
  auto body =
      wire::post_json(*client_, base_url_, "/chat/completions", std::move(headers),
                      request_body(request), deadline, std::move(stop), api_key_.value_or(""));
  if (!body) return std::unexpected(std::move(body.error()));
  return decode_reply(*body);
}

}  // namespace velk::llm
