/*
 * Writes and reads each payload field by overloading on its C++ type. write_data opens an object
 * and, for every descriptor field in order, writes the key and then the value. The write_value
 * overloads come down to the writer's scalar, array and object calls. The read_value overloads
 * read one value into an existing member and report failures as JsonResult errors. They take a
 * Flavor, which only the 64-bit unsigned overload uses, and only to name the expected type in
 * messages.
 */
#pragma once

// Field codecs of the event kinds, one overload per field type: written as compact JSON, read
// from a text or a buffered tree. Internal to the event model's sources.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "events/kind_descriptors.hpp"
#include "chat/message_json.hpp"
#include "jsonio/json_reader.hpp"
#include "jsonio/json_writer.hpp"
#include "util/uuid.hpp"

namespace velk::events::detail {

// A UUID as its quoted 36-character text; it never needs escapes.
inline void write_uuid(jsonio::JsonWriter& w, const util::Uuid& id) {
  // The opening quote goes through raw, and the UUID text and closing quote are appended straight
  // to the output buffer, so no escaping pass runs.
  w.raw("\"");
  id.append_to(w.out());
  w.out().push_back('"');
}

inline void write_value(jsonio::JsonWriter& w, const std::string& v) {
  w.string(v);
}
inline void write_value(jsonio::JsonWriter& w, bool v) {
  w.boolean(v);
}
inline void write_value(jsonio::JsonWriter& w, std::uint64_t v) {
  w.u64(v);
}
inline void write_value(jsonio::JsonWriter& w, std::uint32_t v) {
  // Narrower unsigned values widen losslessly to the 64-bit writer call.
  w.u64(v);
}
inline void write_value(jsonio::JsonWriter& w, std::uint16_t v) {
  w.u64(v);
}
inline void write_value(jsonio::JsonWriter& w, std::int64_t v) {
  w.i64(v);
}
inline void write_value(jsonio::JsonWriter& w, const util::Uuid& v) {
  write_uuid(w, v);
}
inline void write_value(jsonio::JsonWriter& w, const chat::Message& v) {
  chat::write_json(w, v);
}
inline void write_value(jsonio::JsonWriter& w, const chat::TokenUsage& v) {
  chat::write_json(w, v);
}
inline void write_value(jsonio::JsonWriter& w, const std::pair<std::uint64_t, std::uint64_t>& v) {
  w.begin_array();
  w.u64(v.first);
  w.u64(v.second);
  w.end_array();
}
// std::map iterates in key order, so the object's members come out sorted by key.
inline void write_value(jsonio::JsonWriter& w, const std::map<std::string, std::string>& v) {
  w.begin_object();
  for (const auto& [key, value] : v) {
    w.key(key);
    w.string(value);
  }
  w.end_object();
}
template <class T>
void write_value(jsonio::JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    write_value(w, *v);
  } else {
    w.null();
  }
}

template <class S>
void write_data(jsonio::JsonWriter& w, const S& payload) {
  w.begin_object();
  // The comma inside each fold step keeps every key immediately before its own value, in
  // descriptor order.
  std::apply([&](const auto&... f) { ((w.key(f.name), write_value(w, payload.*(f.member))), ...); },
             kDescriptor<S>.fields);
  w.end_object();
}

using jsonio::JsonReader;
using jsonio::JsonResult;

// On an error the error is forwarded and out is left untouched; only a successful read moves the
// value into out.
template <class T>
JsonResult<void> assign(JsonResult<T> read, T& out) {
  if (!read) return std::unexpected(std::move(read.error()));
  out = std::move(*read);
  return {};
}

inline JsonResult<void> read_value(JsonReader& r, std::string& out, Flavor) {
  return assign(r.read_string_owned("a string"), out);
}
inline JsonResult<void> read_value(JsonReader& r, bool& out, Flavor) {
  return assign(r.read_bool("a boolean"), out);
}
inline JsonResult<void> read_value(JsonReader& r, std::uint64_t& out, Flavor flavor) {
  // The flavour changes only the type named in an error message, usize or u64; the accepted range
  // is the same.
  return assign(r.read_u64(flavor == Flavor::usize ? "usize" : "u64"), out);
}
inline JsonResult<void> read_value(JsonReader& r, std::uint32_t& out, Flavor) {
  return assign(r.read_u32("u32"), out);
}
inline JsonResult<void> read_value(JsonReader& r, std::uint16_t& out, Flavor) {
  return assign(r.read_u16("u16"), out);
}
inline JsonResult<void> read_value(JsonReader& r, std::int64_t& out, Flavor) {
  return assign(r.read_i64("i64"), out);
}
inline JsonResult<void> read_value(JsonReader& r, chat::Message& out, Flavor) {
  return assign(chat::read_message(r), out);
}
inline JsonResult<void> read_value(JsonReader& r, chat::TokenUsage& out, Flavor) {
  return assign(chat::read_token_usage(r), out);
}

inline JsonResult<void> read_value(JsonReader& r, util::Uuid& out, Flavor) {
  auto text = r.read_string("a formatted UUID string");
  if (!text) return std::unexpected(std::move(text.error()));
  auto id = util::Uuid::parse(*text);
  // A well-formed string that is not a valid UUID is reported through the reader's error, carrying
  // the parser's own message.
  if (!id) return std::unexpected(r.error("UUID parsing failed: " + id.error()));
  out = *id;
  return {};
}

inline JsonResult<void> read_value(JsonReader& r, std::pair<std::uint64_t, std::uint64_t>& out,
                                   Flavor) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  // begin_array already returns JsonResult<void>, so its failure is passed back as it is.
  if (auto begun = r.begin_array(kExpected); !begun) return begun;
  std::uint64_t* slots[2] = {&out.first, &out.second};
  for (std::size_t i = 0; i < 2; ++i) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    // An array that ends early reports how many elements were read. For [5], the loop reads one
    // element, then finds no second one at i = 1 and reports length 1.
    if (!*more) return std::unexpected(r.error(jsonio::json_invalid_length(i, kExpected)));
    if (auto read = assign(r.read_u64("u64"), *slots[i]); !read) return read;
  }
  return r.end_array();
}

inline JsonResult<void> read_value(JsonReader& r, std::map<std::string, std::string>& out, Flavor) {
  if (auto begun = r.begin_object("a map"); !begun) return begun;
  // Cleared only after the object has opened, so a value that is not an object leaves the previous
  // contents.
  out.clear();
  while (true) {
    auto key = r.next_member();
    if (!key) return std::unexpected(std::move(key.error()));
    // No further member ends the map successfully.
    if (!*key) return {};
    std::string name(**key);
    auto value = r.read_string_owned("a string");
    if (!value) return std::unexpected(std::move(value.error()));
    // A key given twice keeps its later value.
    out.insert_or_assign(std::move(name), std::move(*value));
  }
}

template <class T>
JsonResult<void> read_value(JsonReader& r, std::optional<T>& out, Flavor flavor) {
  // skip_null consumes a null and reports whether it found one; any other value is left for the
  // inner read.
  auto is_null = r.skip_null();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  if (*is_null) {
    out.reset();
    return {};
  }
  // emplace default-constructs the contained value, which the inner overload then fills in with
  // the same flavour.
  return read_value(r, out.emplace(), flavor);
}

}  // namespace velk::events::detail
