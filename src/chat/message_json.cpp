/*
 * Turns the chat records into compact JSON text through a streaming writer, or into nlohmann
 * values, and reads them back through a pull reader. Messages and content parts are externally
 * tagged unions: the writers emit an object with one member named after the active alternative.
 * read_tagged checks that shape, maps the key to a variant index and hands the payload to a
 * per-type lambda. Records with named fields go through read_fields, whose callback gets the
 * field's position in its spec table, so each table's order must match the index tests in its
 * lambda.
 */
#include "chat/message_json.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "chat/json_read.hpp"
#include "util/utf8.hpp"

namespace velk::chat {
namespace {

using jsonio::JsonError;
using jsonio::JsonFieldSpec;
using jsonio::JsonKind;
using jsonio::JsonReader;
using jsonio::JsonResult;
using jsonio::JsonWriter;

// ---- writing ----

void write_parts(JsonWriter& w, const std::vector<ContentPart>& parts) {
  w.begin_array();
  for (const ContentPart& part : parts) write_json(w, part);
  w.end_array();
}

// Visitor for write_json(Message): each overload writes only the tag key and its payload, while
// the caller opens and closes the enclosing object.
struct MessageWriter {
  JsonWriter& w;
  void operator()(const Message::System& m) const {
    w.key("System");
    w.string(m.content);
  }
  void operator()(const Message::User& m) const {
    w.key("User");
    w.string(m.content);
  }
  void operator()(const Message::UserMultimodal& m) const {
    w.key("UserMultimodal");
    w.begin_object();
    w.key("parts");
    write_parts(w, m.parts);
    w.end_object();
  }
  void operator()(const Message::Assistant& m) const {
    w.key("Assistant");
    w.begin_object();
    w.key("content");
    // No content is written as null and an empty text as "", so the two stay apart when read back.
    if (m.content) {
      w.string(*m.content);
    } else {
      w.null();
    }
    // Written even when empty, because the reader's spec table marks tool_calls with true, as it
    // does every field but content.
    w.key("tool_calls");
    w.begin_array();
    for (const ToolCallInfo& call : m.tool_calls) write_json(w, call);
    w.end_array();
    w.end_object();
  }
  void operator()(const Message::ToolResult& m) const {
    w.key("ToolResult");
    w.begin_object();
    w.key("tool_call_id");
    w.string(m.tool_call_id);
    w.key("content");
    w.string(m.content);
    w.end_object();
  }
};

// ---- value form ----

// Texts go into the value as valid UTF-8, so a later dump of the value cannot fail.
nlohmann::json text_value(std::string_view text) {
  // Valid text is copied unchanged; otherwise util::to_utf8_lossy rebuilds it.
  // nlohmann::json::dump throws on invalid UTF-8 by default, which this avoids.
  if (util::is_valid_utf8(text)) return nlohmann::json(std::string(text));
  return nlohmann::json(util::to_utf8_lossy(text));
}

// The value-form counterpart of a tagged union: an object whose only member is key.
nlohmann::json single(std::string_view key, nlohmann::json value) {
  nlohmann::json out = nlohmann::json::object();
  out[std::string(key)] = std::move(value);
  return out;
}

// ---- reading ----

// Names in variant order: the order of the unknown-variant message.
constexpr std::array<std::string_view, 5> kMessageVariants = {"System", "User", "UserMultimodal",
                                                              "Assistant", "ToolResult"};
// Index 0 is Text and 1 is ImageBase64, matching the index tests in read_content_part's lambda.
constexpr std::array<std::string_view, 2> kPartVariants = {"Text", "ImageBase64"};

// Each table lists a record's fields in declaration order, and an entry's position is the index
// read_fields hands its callback.
constexpr JsonFieldSpec kUserMultimodalFields[] = {{"parts", true}};
// content is the only entry flagged false, and it is also the only field whose value may be JSON
// null.
constexpr JsonFieldSpec kAssistantFields[] = {{"content", false}, {"tool_calls", true}};
constexpr JsonFieldSpec kToolResultFields[] = {{"tool_call_id", true}, {"content", true}};
constexpr JsonFieldSpec kImageFields[] = {{"media_type", true}, {"data", true}};
constexpr JsonFieldSpec kToolCallFields[] = {{"id", true}, {"name", true}, {"arguments", true}};
// Consumed by json::read_counts rather than by a per-field callback.
constexpr JsonFieldSpec kTokenUsageFields[] = {{"input_tokens", true}, {"output_tokens", true}};

// Carries a void-result error over into the typed result that the public readers return.
template <class T>
JsonResult<T> fail(JsonError error) {
  return std::unexpected(std::move(error));
}

// A record with named fields, as an object (members by key) or as an array of exactly its
// field values in declaration order.
template <class F>
JsonResult<void> read_fields(JsonReader& r, std::string_view expected,
                             std::string_view expected_seq, std::span<const JsonFieldSpec> fields,
                             F&& on_field) {
  // The table's size is passed as the array form's length, so adding a field to a table also
  // changes how many elements an array must have.
  return json::read_record(r, expected, expected_seq, fields, fields.size(), on_field);
}

using json::read_text;

// Appends each converted element to out in array order. The first failing element ends the read
// with its error, and earlier items stay in out.
template <class T, class F>
JsonResult<void> read_list(JsonReader& r, std::vector<T>& out, F&& read_one) {
  return json::read_sequence(r, [&](JsonReader& rr) -> JsonResult<void> {
    auto item = read_one(rr);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
    return {};
  });
}

// The payload of a variant that is a bare text (System, User).
template <class T>
JsonResult<void> read_text_variant(JsonReader& r, Message& message) {
  // The payload goes into a fresh record, which is moved into message only on success, so a failed
  // read leaves message's value unchanged.
  T m;
  if (auto t = read_text(r, m.content); !t) return t;
  message.value = std::move(m);
  return {};
}

// An externally tagged union: an object with exactly one member named after the variant.
// `single_value[i]` tells a variant whose payload is a bare value from one with named fields.
template <class F>
JsonResult<void> read_tagged(JsonReader& r, std::string_view enum_name,
                             std::span<const std::string_view> names,
                             std::span<const bool> single_value, F&& read_payload) {
  // Peeks first because a bare string gets its own errors rather than the generic wrong-type one.
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == JsonKind::string) {
    // Every variant carries data, so a bare name is never a value.
    auto name = r.read_string();
    if (!name) return std::unexpected(std::move(name.error()));
    // A known name is a tag without its payload. For example, "Assistant" is index 3, whose flag
    // is false, so the error reports a unit variant where a struct variant was expected. An
    // unknown name falls through to the unknown-variant error.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (*name == names[i]) {
        return std::unexpected(r.error(jsonio::json_invalid_type(
            "unit variant", single_value[i] ? "newtype variant" : "struct variant")));
      }
    }
    return std::unexpected(r.error(jsonio::json_unknown_variant(*name, names)));
  }
  // Numbers, arrays, booleans and null fail here as the wrong type for enum_name.
  if (*kind != JsonKind::object) return std::unexpected(r.invalid_type(enum_name));
  if (auto begun = r.begin_object(enum_name); !begun) return begun;
  auto key = r.next_member();
  if (!key) return std::unexpected(std::move(key.error()));
  // An empty object {} carries no tag, so it is refused as an empty map.
  if (!*key) return std::unexpected(r.error(jsonio::json_invalid_type("empty map", enum_name)));
  std::size_t index = names.size();
  // Keys are compared byte for byte. When no name matches, index stays at names.size(), which
  // serves as the not-found mark.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (**key == names[i]) index = i;
  }
  if (index == names.size())
    return std::unexpected(r.error(jsonio::json_unknown_variant(**key, names)));
  // The payload lambda reads the member's value, which leaves the reader at the following member.
  if (auto read = read_payload(index, r); !read) return read;
  // A second member fails even after a good payload, so {"User":"a","System":"b"} is refused and
  // the caller discards what was read.
  auto next = r.next_member();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next) {
    return std::unexpected(
        r.error(jsonio::json_invalid_type("map with more than one key", enum_name)));
  }
  return {};
}

}  // namespace

// Opens the wrapping object, lets MessageWriter add the one tag member, then closes it.
void write_json(JsonWriter& w, const Message& message) {
  w.begin_object();
  std::visit(MessageWriter{w}, message.value);
  w.end_object();
}

void write_json(JsonWriter& w, const ContentPart& part) {
  w.begin_object();
  // With two alternatives, anything that is not Text is ImageBase64. A new alternative needs its
  // own branch here, or std::get throws std::bad_variant_access.
  if (const auto* text = part.get_if<ContentPart::Text>()) {
    w.key("Text");
    w.string(text->text);
  } else {
    const auto& image = std::get<ContentPart::ImageBase64>(part.value);
    w.key("ImageBase64");
    w.begin_object();
    w.key("media_type");
    w.string(image.media_type);
    w.key("data");
    w.string(image.data);
    w.end_object();
  }
  w.end_object();
}

void write_json(JsonWriter& w, const ToolCallInfo& call) {
  w.begin_object();
  w.key("id");
  w.string(call.id);
  w.key("name");
  w.string(call.name);
  w.key("arguments");
  w.string(call.arguments);
  w.end_object();
}

// The 32-bit counts are widened for the writer's u64.
void write_json(JsonWriter& w, const TokenUsage& usage) {
  w.begin_object();
  w.key("input_tokens");
  w.u64(usage.input_tokens);
  w.key("output_tokens");
  w.u64(usage.output_tokens);
  w.end_object();
}

// The writer appends into the local string, so the result holds this one message only.
std::string to_json_text(const Message& message) {
  std::string out;
  JsonWriter w(out);
  write_json(w, message);
  return out;
}

// Same shape as write_json(ContentPart), with each text passed through text_value.
nlohmann::json to_json_value(const ContentPart& part) {
  if (const auto* text = part.get_if<ContentPart::Text>())
    return single("Text", text_value(text->text));
  const auto& image = std::get<ContentPart::ImageBase64>(part.value);
  nlohmann::json fields = nlohmann::json::object();
  fields["media_type"] = text_value(image.media_type);
  fields["data"] = text_value(image.data);
  return single("ImageBase64", std::move(fields));
}

nlohmann::json to_json_value(const ToolCallInfo& call) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = text_value(call.id);
  out["name"] = text_value(call.name);
  out["arguments"] = text_value(call.arguments);
  return out;
}

// The counts are numbers, so they need no UTF-8 handling.
nlohmann::json to_json_value(const TokenUsage& usage) {
  nlohmann::json out = nlohmann::json::object();
  out["input_tokens"] = usage.input_tokens;
  out["output_tokens"] = usage.output_tokens;
  return out;
}

// Tests the alternatives in variant order; ToolResult is reached by elimination.
nlohmann::json to_json_value(const Message& message) {
  if (const auto* m = message.get_if<Message::System>())
    return single("System", text_value(m->content));
  if (const auto* m = message.get_if<Message::User>())
    return single("User", text_value(m->content));
  if (const auto* m = message.get_if<Message::UserMultimodal>()) {
    nlohmann::json parts = nlohmann::json::array();
    for (const ContentPart& part : m->parts) parts.push_back(to_json_value(part));
    nlohmann::json fields = nlohmann::json::object();
    fields["parts"] = std::move(parts);
    return single("UserMultimodal", std::move(fields));
  }
  if (const auto* m = message.get_if<Message::Assistant>()) {
    nlohmann::json calls = nlohmann::json::array();
    for (const ToolCallInfo& call : m->tool_calls) calls.push_back(to_json_value(call));
    nlohmann::json fields = nlohmann::json::object();
    // No content becomes JSON null, as in the text writer.
    fields["content"] = m->content ? text_value(*m->content) : nlohmann::json(nullptr);
    fields["tool_calls"] = std::move(calls);
    return single("Assistant", std::move(fields));
  }
  const auto& m = std::get<Message::ToolResult>(message.value);
  nlohmann::json fields = nlohmann::json::object();
  fields["tool_call_id"] = text_value(m.tool_call_id);
  fields["content"] = text_value(m.content);
  return single("ToolResult", std::move(fields));
}

// Field indices 0, 1 and 2 fill id, name and arguments, following kToolCallFields. arguments is
// read as a string and is not parsed.
JsonResult<ToolCallInfo> read_tool_call_info(JsonReader& r) {
  ToolCallInfo call;
  auto read =
      read_fields(r, "struct ToolCallInfo", "struct ToolCallInfo with 3 elements", kToolCallFields,
                  [&](std::size_t i, JsonReader& rr) {
                    return read_text(rr, i == 0 ? call.id : i == 1 ? call.name : call.arguments);
                  });
  if (!read) return fail<ToolCallInfo>(std::move(read.error()));
  return call;
}

// usage is filled by reference and returned only when the whole record reads.
JsonResult<TokenUsage> read_token_usage(JsonReader& r) {
  TokenUsage usage;
  auto read = json::read_counts(r, "struct TokenUsage", "struct TokenUsage with 2 elements",
                                kTokenUsageFields, usage);
  if (!read) return fail<TokenUsage>(std::move(read.error()));
  return usage;
}

JsonResult<ContentPart> read_content_part(JsonReader& r) {
  // kSingle[i] is true when variant i's payload is a bare value: Text is a string, while
  // ImageBase64 has named fields.
  static constexpr bool kSingle[] = {true, false};
  ContentPart part;
  auto read = read_tagged(r, "enum ContentPart", kPartVariants, kSingle,
                          [&](std::size_t index, JsonReader& rr) -> JsonResult<void> {
                            if (index == 0) {
                              ContentPart::Text text;
                              if (auto t = read_text(rr, text.text); !t) return t;
                              part.value = std::move(text);
                              return {};
                            }
                            ContentPart::ImageBase64 image;
                            auto f = read_fields(
                                rr, "struct variant ContentPart::ImageBase64",
                                "struct variant ContentPart::ImageBase64 with 2 elements",
                                kImageFields, [&](std::size_t i, JsonReader& rf) {
                                  return read_text(rf, i == 0 ? image.media_type : image.data);
                                });
                            if (!f) return f;
                            part.value = std::move(image);
                            return {};
                          });
  if (!read) return fail<ContentPart>(std::move(read.error()));
  return part;
}

JsonResult<Message> read_message(JsonReader& r) {
  // System and User carry bare strings; UserMultimodal, Assistant and ToolResult carry named
  // fields.
  static constexpr bool kSingle[] = {true, true, false, false, false};
  Message message;
  auto read = read_tagged(
      r, "enum Message", kMessageVariants, kSingle,
      [&](std::size_t index, JsonReader& rr) -> JsonResult<void> {
        switch (index) {
          case 0:
            return read_text_variant<Message::System>(rr, message);
          case 1:
            return read_text_variant<Message::User>(rr, message);
          case 2: {
            Message::UserMultimodal m;
            // There is only one field, so the callback ignores its index and reads the parts list.
            auto f = read_fields(rr, "struct variant Message::UserMultimodal",
                                 "struct variant Message::UserMultimodal with 1 element",
                                 kUserMultimodalFields, [&](std::size_t, JsonReader& rf) {
                                   return read_list(rf, m.parts, read_content_part);
                                 });
            if (!f) return f;
            message.value = std::move(m);
            return {};
          }
          case 3: {
            Message::Assistant m;
            auto f =
                read_fields(rr, "struct variant Message::Assistant",
                            "struct variant Message::Assistant with 2 elements", kAssistantFields,
                            [&](std::size_t i, JsonReader& rf) -> JsonResult<void> {
                              // Index 1 is tool_calls. Index 0 is content, where null gives no
                              // content and any string, even an empty one, gives content.
                              if (i == 1) return read_list(rf, m.tool_calls, read_tool_call_info);
                              // skip_null tells whether the value is null; when it is, nothing
                              // more is read for this field.
                              auto is_null = rf.skip_null();
                              if (!is_null) return std::unexpected(std::move(is_null.error()));
                              if (*is_null) {
                                m.content.reset();
                                return {};
                              }
                              // Emplaced first so read_text has a string to fill. If the read
                              // fails, the whole Assistant is discarded.
                              m.content.emplace();
                              return read_text(rf, *m.content);
                            });
            if (!f) return f;
            message.value = std::move(m);
            return {};
          }
          // Index 4 is ToolResult; read_tagged calls the lambda only with an index below
          // names.size().
          default: {
            Message::ToolResult m;
            auto f = read_fields(rr, "struct variant Message::ToolResult",
                                 "struct variant Message::ToolResult with 2 elements",
                                 kToolResultFields, [&](std::size_t i, JsonReader& rf) {
                                   return read_text(rf, i == 0 ? m.tool_call_id : m.content);
                                 });
            if (!f) return f;
            message.value = std::move(m);
            return {};
          }
        }
      });
  if (!read) return fail<Message>(std::move(read.error()));
  return message;
}

}  // namespace velk::chat
