/*
 * Builds what an output's templates render against. An event becomes a flat EventRecord, and user
 * messages are reduced to their plain text on the way. event_record_json turns the record into one
 * JSON object, and TemplateSet::render places that object under "event" before handing it to the
 * engine. Event strings pass through to_utf8_lossy on the way into JSON. normalize_kind_name
 * stands apart and maps `on` entries to kind tags.
 */
#include "connectors/context.hpp"

#include <fmt/format.h>

#include "events/event_value.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace velk::connectors {

namespace {

// Float is tested before the general number test, so 1.5 reads "floating point `1.5`" while 3
// reads "integer `3`". Objects and null fall through to "value".
std::string describe(const nlohmann::json& v) {
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
  if (v.is_number_float()) return fmt::format("floating point `{}`", v.dump());
  if (v.is_number()) return fmt::format("integer `{}`", v.dump());
  if (v.is_string()) return fmt::format("string {}", v.dump());
  if (v.is_array()) return "sequence";
  return "value";
}

// The length of the UTF-8 sequence starting with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  // Continuation bytes (0x80-0xbf) fall to 1, so a stray one is stepped over alone; 0xc3 gives 2,
  // 0xe2 gives 3.
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

}  // namespace

std::string message_plain_text(const chat::Message& message) {
  using M = chat::Message;
  if (const auto* m = message.get_if<M::System>()) return m->content;
  if (const auto* m = message.get_if<M::User>()) return m->content;
  if (const auto* m = message.get_if<M::Assistant>()) return m->content.value_or("");
  if (const auto* m = message.get_if<M::ToolResult>()) return m->content;
  std::string out;
  bool first = true;
  for (const auto& part : message.get_if<M::UserMultimodal>()->parts) {
    const auto* text = part.get_if<chat::ContentPart::Text>();
    // Non-text parts add no blank, so parts "a", an image, "b" give "a b".
    if (!text) continue;
    if (!first) out += ' ';
    out += text->text;
    first = false;
  }
  return out;
}

EventRecord event_template_context(const events::Event& event) {
  EventRecord r;
  r.kind = std::string(event.kind_tag());
  r.stream_id = event.stream_id;
  // Left empty when the event has none; event_record_json then writes null.
  if (event.correlation_id) r.correlation_id = event.correlation_id->to_string();
  r.source = event.source;
  r.timestamp = event.timestamp.to_rfc3339_offset();
  if (const auto* m = event.kind.get_if<events::UserMessageReceived>()) {
    r.data = {{"content", util::to_utf8_lossy(message_plain_text(m->content))},
              {"connector", util::to_utf8_lossy(m->connector)}};
  } else if (const auto* m = event.kind.get_if<events::ResponseReady>()) {
    r.data = {{"conversation_id", util::to_utf8_lossy(m->conversation_id)},
              {"content", util::to_utf8_lossy(m->content)}};
  } else {
    // A non-object is wrapped under "payload". An object with a "data" member keeps only that
    // member, and its other members are dropped. That member need not be an object, in which case
    // event_record_json later fails.
    nlohmann::json value = events::serialize_to_value(event.kind);
    if (!value.is_object())
      r.data = {{"payload", std::move(value)}};
    else if (auto found = value.find("data"); found != value.end())
      r.data = std::move(*found);
    else
      r.data = std::move(value);
  }
  return r;
}

std::expected<nlohmann::json, std::string> event_record_json(const EventRecord& record) {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = record.kind;
  out["stream_id"] = util::to_utf8_lossy(record.stream_id);
  // The key is always present, so a template can test it against null.
  out["correlation_id"] =
      record.correlation_id ? nlohmann::json(*record.correlation_id) : nlohmann::json(nullptr);
  out["source"] = util::to_utf8_lossy(record.source);
  out["timestamp"] = record.timestamp;
  // Kind fields are written last: data {"source": "x"} replaces the event's source.
  if (record.data.is_object()) {
    for (const auto& [key, value] : record.data.items()) out[key] = value;
  } else if (!record.data.is_null()) {
    return std::unexpected(
        fmt::format("can only flatten structs and maps (got {})", describe(record.data)));
  }
  return out;
}

std::string normalize_kind_name(std::string_view name) {
  // Taken unchanged even with capitals: "Response_Ready" stays "Response_Ready".
  if (name.find('_') != std::string_view::npos) return std::string(name);
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // The clamp keeps a sequence cut short at the end from moving `i` past the size.
    std::size_t n = std::min(sequence_length(c), name.size() - i);
    std::string_view ch = name.substr(i, n);
    bool upper;
    // Invalid multi-byte input is never upper and is copied byte for byte.
    if (c < 0x80)
      upper = c >= 'A' && c <= 'Z';
    else  // a letter that lower-casing changes counts as upper case
      upper = util::is_valid_utf8(ch) && util::to_lower_full(ch) != ch;
    // Every upper letter after the first gets one: "HTTPRequest" becomes "h_t_t_p_request".
    if (upper && i > 0) out += '_';
    // Only ASCII is lowered; a non-ASCII capital keeps its case and only gains the underscore.
    if (c >= 'A' && c <= 'Z')
      out += char(c - 'A' + 'a');
    else
      out += ch;
    i += n;
  }
  return out;
}

std::expected<void, std::string> TemplateSet::add(std::string name, std::string_view source) {
  auto added = env_.add_template(std::move(name), source);
  if (!added) return std::unexpected(added.error().text());
  return {};
}

std::expected<std::string, std::string> TemplateSet::render(std::string_view name,
                                                            const EventRecord& record) const {
  // Checked before conversion, so an unknown name reports NotFound even when the record would fail
  // to flatten.
  if (env_.find(name) == nullptr)
    return std::unexpected(
        text_template::TemplateError{.kind = text_template::TemplateError::Kind::NotFound,
                                     .message = "template not found",
                                     .template_name = std::string(name),
                                     .line = 0}
            .text());
  // A flatten failure is returned as its plain message, not as engine text.
  auto value = event_record_json(record);
  if (!value) return std::unexpected(value.error());
  nlohmann::json context = nlohmann::json::object();
  // Templates reach fields as event.kind, event.content and so on.
  context["event"] = std::move(*value);
  auto text = env_.render(name, context);
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

}  // namespace velk::connectors
