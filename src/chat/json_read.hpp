#pragma once

// The reading steps shared by the chat-record codec and both model-service reply decoders: a
// text into a string, a sequence element by element, a record given as an object or as an array
// of its field values, and a pair of token counts.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "chat/message.hpp"
#include "jsonio/json_reader.hpp"

namespace velk::chat::json {

inline jsonio::JsonResult<void> read_text(jsonio::JsonReader& reader, std::string& out) {
  auto text = reader.read_string_owned();
  if (!text) return std::unexpected(std::move(text.error()));
  out = std::move(*text);
  return {};
}

// Reads an array, `on_element(reader)` once per element.
template <class F>
jsonio::JsonResult<void> read_sequence(jsonio::JsonReader& reader, F&& on_element) {
  if (auto begun = reader.begin_array("a sequence"); !begun) return begun;
  while (true) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto read = on_element(reader); !read) return read;
  }
}

// Reads a record given either as an object (members matched by `fields`, unknown ones skipped,
// repeats refused, required ones checked) or as an array of its field values in declaration
// order. In the array form the first `array_minimum` values must be there (else "invalid length
// N, expected `array_expected`") and none beyond `fields`. `on_field(index, reader)` reads the
// value of field `index` (an optional field also from a null).
template <class F>
jsonio::JsonResult<void> read_record(jsonio::JsonReader& reader, std::string_view expected,
                                     std::string_view array_expected,
                                     std::span<const jsonio::JsonFieldSpec> fields,
                                     std::size_t array_minimum, F&& on_field) {
  auto kind = reader.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == jsonio::JsonKind::array) {
    if (auto begun = reader.begin_array(expected); !begun) return begun;
    for (std::size_t index = 0; index < fields.size(); ++index) {
      auto more = reader.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        if (index >= array_minimum) return {};
        return std::unexpected(reader.error(jsonio::json_invalid_length(index, array_expected)));
      }
      if (auto read = on_field(index, reader); !read) return read;
    }
    return reader.end_array();
  }
  auto members = jsonio::read_json_object(reader, expected, fields, on_field);
  if (!members) return std::unexpected(std::move(members.error()));
  return {};
}

// Reads all of `text` as one value into a fresh T with `read(reader, value)`; nothing but white
// space may follow the value.
template <class T, class F>
jsonio::JsonResult<T> read_document(std::string_view text, F&& read) {
  T value;
  jsonio::JsonReader reader(text);
  if (auto done = read(reader, value); !done) return std::unexpected(std::move(done.error()));
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

// A record of two required 32-bit counts, the input count first, into `usage`.
inline jsonio::JsonResult<void> read_counts(jsonio::JsonReader& reader, std::string_view expected,
                                            std::string_view array_expected,
                                            std::span<const jsonio::JsonFieldSpec, 2> fields,
                                            TokenUsage& usage) {
  return read_record(reader, expected, array_expected, fields, 2,
                     [&](std::size_t index, jsonio::JsonReader& r) -> jsonio::JsonResult<void> {
                       auto count = r.read_u32();
                       if (!count) return std::unexpected(std::move(count.error()));
                       (index == 0 ? usage.input_tokens : usage.output_tokens) = *count;
                       return {};
                     });
}

}  // namespace velk::chat::json
