#pragma once

// What both model-service clients share on the wire: the JSON POST with its error mapping, the
// request-body number form of a temperature, the text of a multimodal turn and the debug form.

#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.hpp"
#include "net/http_client.hpp"
#include "jsonio/json_writer.hpp"

namespace velk::llm::wire {

// Every occurrence of a non-empty `secret` in `text` replaced by "[redacted]": no error text
// may carry the key, even when a service echoes it back.
std::string redact(std::string text, std::string_view secret);

// POSTs `body` as application/json to `base_url` + `path` with `headers` (no redirects) and
// returns the body of a 2xx answer. A transport failure (also a refused header, before any
// connection, and a stop) is LlmError::Http, and so are a passed `deadline` (timed_out_text) and
// a body over kMaxReplyBytes (kReplyTooLargeText), on whatever status; another status is
// LlmError::Api with the body as text (invalid UTF-8 replaced, line breaks as spaces), cut to
// kErrorBodyShown bytes and then saying how much was left out. A transport failure and an Api
// error name the request (LlmError::request). Each occurrence of `secret` in an error text is
// replaced by "[redacted]" (OpenAiTest.TransportFailuresAreHttpErrorsWithoutTheKey,
// OpenAiTest.AnErrorAnswerNamesTheRequestAndIsCut).
inline constexpr std::size_t kErrorBodyShown = 300;
std::expected<std::string, LlmError> post_json(const net::HttpClient& client,
                                               std::string_view base_url, std::string_view path,
                                               std::vector<net::HttpHeader> headers,
                                               std::string body,
                                               const std::optional<ChatDeadline>& deadline,
                                               std::stop_token stop, std::string_view secret);

// A 32-bit temperature as the shortest text that reads back as the same float, with a fraction
// digit for whole numbers (1.0), an exponent with its sign (1e-7, 1.5e+20), null when not finite.
void write_f32(jsonio::JsonWriter& writer, float value);

// The texts of a multimodal turn's text parts, one line feed between them; images are dropped
// (both services take a user turn as one text).
std::string joined_text(const Message::UserMultimodal& turn);

// Room for the JSON body of `request` in either service's form: its texts and a share for the
// framing, so a long conversation is written into one buffer instead of growing it again and
// again. A guess from the texts' sizes (it reads no text), seldom short.
std::size_t body_capacity(const ChatRequest& request);

// The request's "tools" member, left out when there are none: an object per tool with its name,
// description and argument schema (under `schema_key`), wrapped as
// {"type":"function","function":{...}} when `as_function`.
void write_tools(jsonio::JsonWriter& writer, std::span<const ToolDefinition> tools,
                 std::string_view schema_key, bool as_function);

// The request's "temperature" member, left out when none is set.
void write_temperature(jsonio::JsonWriter& writer, std::optional<float> temperature);

// "{type} { client: ..., base_url: \"...\", api_key: {key_state}, model: \"...\" }"; the key
// itself is not written (OpenAiTest.DebugFormShowsOnlyWhetherAKeyIsSet,
// AnthropicTest.DebugFormHidesTheKey).
std::string describe(std::string_view type, const net::HttpClient& client,
                     std::string_view base_url, std::string_view key_state, std::string_view model);

// The text of a failed reply decoding; the reader's own detail is not kept.
inline constexpr std::string_view kDecodeError = "error decoding response body";

}  // namespace velk::llm::wire
