#pragma once

// What both model-service clients share on the wire: the JSON POST with its error mapping, the
// request-body number form of a temperature, and the object-or-array record reader.

#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.hpp"
#include "util/http_client.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace velk::llm::wire {

// Every occurrence of a non-empty `secret` in `text` replaced by "[redacted]": no error text
// may carry the key, even when a service echoes it back.
std::string redact(std::string text, std::string_view secret);

// POSTs `body` as application/json to `url` with `headers` (no redirects) and returns the body of
// a 2xx answer. A transport failure (also a refused header, before any connection, and a stop)
// is LlmError::Http; another status is LlmError::Api with the body as text (invalid UTF-8
// replaced). Error texts never hold `secret`.
std::expected<std::string, LlmError> post_json(const util::HttpClient& client, std::string url,
                                               std::vector<util::HttpHeader> headers,
                                               std::string body, std::stop_token stop,
                                               std::string_view secret);

// A 32-bit temperature as the shortest text that reads back as the same float, with a fraction
// digit for whole numbers (1.0), an exponent with its sign (1e-7, 1.5e+20), null when not finite.
void write_f32(util::JsonWriter& writer, float value);

// Reads a record given either as an object (members matched by `fields`, unknown ones skipped,
// repeats refused, required ones checked) or as an array of its field values in declaration
// order. In the array form the first `array_minimum` values must be there and none beyond
// `fields`. `on_field(index, reader)` reads the value of field `index` (an optional field also
// from a null).
template <class F>
util::JsonResult<void> read_record(util::JsonReader& reader, std::string_view expected,
                                   std::span<const util::JsonFieldSpec> fields,
                                   std::size_t array_minimum, F&& on_field) {
  auto kind = reader.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == util::JsonKind::array) {
    if (auto begun = reader.begin_array(expected); !begun) return begun;
    for (std::size_t index = 0; index < fields.size(); ++index) {
      auto more = reader.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        if (index >= array_minimum) return {};
        return std::unexpected(reader.error(util::json_invalid_length(index, expected)));
      }
      if (auto read = on_field(index, reader); !read) return read;
    }
    return reader.end_array();
  }
  auto members = util::read_json_object(reader, expected, fields, on_field);
  if (!members) return std::unexpected(std::move(members.error()));
  return {};
}

// The text of a failed reply decoding; the reader's own detail is not kept.
inline constexpr std::string_view kDecodeError = "error decoding response body";

}  // namespace velk::llm::wire
