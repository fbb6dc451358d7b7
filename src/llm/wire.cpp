/*
 * Implements what both clients share on the wire. post_json builds the POST, sends it through the
 * shared HTTP client with the reply cap and any deadline, and maps each failure to an LlmError,
 * passing through redact every text that could echo the key. body_capacity, write_tools,
 * write_temperature and write_f32 help assemble a request body, joined_text flattens a multimodal
 * turn, and describe forms the debug line.
 */
#include "llm/wire.hpp"

#include <fmt/format.h>

#include "jsonio/json_convert.hpp"
#include "jsonio/json_writer.hpp"
#include "util/url_mask.hpp"
#include "util/utf8.hpp"

namespace velk::llm::wire {

std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  // The search resumes 10 bytes past each hit, the length of "[redacted]", so the inserted text is
  // never searched again; a secret found inside it would otherwise loop forever. Example: secret
  // "ab" in "xabyab" gives "x[redacted]y[redacted]".
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + 10)) {
    text.replace(at, secret.size(), "[redacted]");
  }
  return text;
}

namespace {

// An error answer's body as one line of at most kErrorBodyShown bytes: a service may answer with
// a whole HTML page.
std::string shown_body(std::string body) {
  // Line breaks and tabs become spaces before the cut, so the shown text is a single line.
  for (char& c : body)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  std::string_view kept = util::cut_at_boundary(body, kErrorBodyShown);
  if (kept.size() == body.size()) return body;
  // With a 1000-byte body and 300 bytes kept, the result is those 300 bytes followed by " … [700
  // more bytes not shown]".
  return fmt::format("{} \u2026 [{} more bytes not shown]", kept, body.size() - kept.size());
}

}  // namespace

std::expected<std::string, LlmError> post_json(const net::HttpClient& client,
                                               std::string_view base_url, std::string_view path,
                                               std::vector<net::HttpHeader> headers,
                                               std::string body,
                                               const std::optional<ChatDeadline>& deadline,
                                               std::stop_token stop, std::string_view secret) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}{}", base_url, path);
  // The request's name is built before sending and masked twice: mask_url_password removes the
  // URL's password, then redact replaces any copy of the key.
  const std::string named =
      redact(fmt::format("POST {} (`llm.base_url`: {})", util::mask_url_password(request.url),
                         util::mask_url_password(base_url)),
             secret);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.content_type = "application/json";
  // A redirect would carry the key to another host.
  request.follow_redirects = false;
  // Without a deadline, no timeout is set here, so the HTTP client's own behaviour applies.
  if (deadline) request.timeout = deadline->limit;
  request.max_response_bytes = kMaxReplyBytes;
  auto response = client.send(request, std::move(stop));
  if (!response) {
    // A timeout is reported as timed_out_text only when this call carried a deadline; any other
    // timeout falls through to the generic error below. The timeout and too-large texts are fixed
    // strings and carry no request name.
    if (response.error().kind == net::HttpErrorKind::Timeout && deadline)
      return std::unexpected(LlmError::http(timed_out_text(*deadline)));
    if (response.error().kind == net::HttpErrorKind::TooLarge)
      return std::unexpected(LlmError::http(std::string(kReplyTooLargeText)));
    LlmError failed = LlmError::http(redact(response.error().message, secret));
    failed.request = named;
    return std::unexpected(std::move(failed));
  }
  // Any status outside 200–299 is an Api error, and that includes a 3xx answer, since redirects
  // are not followed.
  if (response->status < 200 || response->status > 299) {
    LlmError failed = LlmError::api(
        response->status, shown_body(redact(util::to_utf8_lossy(response->body), secret)));
    failed.request = named;
    return std::unexpected(std::move(failed));
  }
  return std::move(response->body);
}

std::string joined_text(const Message::UserMultimodal& turn) {
  std::string text;
  // `first` records whether any text has been appended yet, so image parts before the first text
  // add no leading line feed; a turn with no text part gives an empty string.
  bool first = true;
  for (const auto& part : turn.parts) {
    if (const auto* piece = part.get_if<ContentPart::Text>()) {
      if (!first) text.push_back('\n');
      text += piece->text;
      first = false;
    }
  }
  return text;
}

std::size_t body_capacity(const ChatRequest& request) {
  // Bytes of framing per message, tool call and tool besides their texts: keys, quotes, roles.
  constexpr std::size_t kPerMessage = 48;
  constexpr std::size_t kPerCall = 80;
  constexpr std::size_t kPerTool = 512;
  std::size_t size = 256;
  // Messages already in their wire form are counted as they stand (no escapes to allow for), a
  // size each instead of a walk through every text of the conversation.
  std::size_t written = 0;
  // The written forms are used only when there is exactly one per message; otherwise each message
  // is estimated from its fields. The +1 per text allows for the separating comma.
  if (!request.messages.empty() && request.written.size() == request.messages.size()) {
    for (const auto& text : request.written) written += text->size() + 1;
  } else {
    for (const auto& message : request.messages) {
      size += kPerMessage;
      std::visit(
          [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Message::UserMultimodal>) {
              for (const auto& part : m.parts) {
                if (const auto* text = std::get_if<ContentPart::Text>(&part.value))
                  size += text->text.size() + 1;
              }
            } else if constexpr (std::is_same_v<T, Message::Assistant>) {
              if (m.content) size += m.content->size();
              for (const auto& call : m.tool_calls)
                size += kPerCall + call.id.size() + call.name.size() + call.arguments.size();
            } else if constexpr (std::is_same_v<T, Message::ToolResult>) {
              size += m.tool_call_id.size() + m.content.size();
            } else {
              size += m.content.size();
            }
          },
          message.value);
    }
  }
  for (const auto& tool : request.tools)
    size += kPerTool + tool.name.size() + tool.description.size();
  // The extra eighth for escapes applies only to the estimated part. Example: two written messages
  // of 100 and 200 bytes with no tools give 302 + 256 + 32 = 590.
  return written + size + size / 8;  // escapes
}

void write_tools(jsonio::JsonWriter& w, std::span<const ToolDefinition> tools,
                 std::string_view schema_key, bool as_function) {
  if (tools.empty()) return;
  w.key("tools");
  w.begin_array();
  for (const auto& tool : tools) {
    w.begin_object();
    if (as_function) {
      w.key("type");
      w.string("function");
      w.key("function");
      w.begin_object();
    }
    w.key("name");
    w.string(tool.name);
    w.key("description");
    w.string(tool.description);
    w.key(schema_key);
    jsonio::write_json_value(w, tool.parameters.get());
    // Closes the inner "function" object only when it was opened, which keeps the nesting
    // balanced.
    if (as_function) w.end_object();
    w.end_object();
  }
  w.end_array();
}

void write_temperature(jsonio::JsonWriter& writer, std::optional<float> temperature) {
  if (!temperature) return;
  writer.key("temperature");
  write_f32(writer, *temperature);
}

std::string describe(std::string_view type, const net::HttpClient& client,
                     std::string_view base_url, std::string_view key_state,
                     std::string_view model) {
  std::string quoted_url;
  std::string quoted_model;
  // The base URL and model are written as JSON strings, quoted and escaped, while key_state goes
  // in unchanged, so the caller decides how a key is shown.
  jsonio::append_json_string(quoted_url, base_url);
  jsonio::append_json_string(quoted_model, model);
  return fmt::format("{} {{ client: {}, base_url: {}, api_key: {}, model: {} }}", type,
                     client.debug(), quoted_url, key_state, quoted_model);
}

void write_f32(jsonio::JsonWriter& writer, float value) {
  std::string text;
  jsonio::append_json_f32(text, value);
  // The exponent carries its sign on the wire of the model services (1.5e+20).
  if (auto e = text.find('e');
      e != std::string::npos && e + 1 < text.size() && text[e + 1] != '-') {
    text.insert(e + 1, 1, '+');
  }
  writer.raw(text);
}

}  // namespace velk::llm::wire
