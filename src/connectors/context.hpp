#pragma once
// What an output's template sees of one event: the flat `EventRecord`, its template value (the
// record's members with the kind's own fields merged in, objects keyed in ascending order), and
// the rule by which the `on` lists of outputs name kinds.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "events/event.hpp"
#include "text_template/text_template.hpp"

namespace velk::connectors {

struct EventRecord {
  std::string kind;  // the kind tag
  std::string stream_id;
  std::optional<std::string> correlation_id;  // hyphenated lower case
  std::string source;
  std::string timestamp;  // RFC 3339 with 0, 3, 6 or 9 fraction digits and "+00:00"
  // The kind's fields: a message's plain text and connector for user_message_received, the two
  // fields of response_ready, and the `data` of the kind's JSON value for every other kind.
  nlohmann::json data;
};

// The record of an event. Never fails.
EventRecord event_template_context(const events::Event& event);

// The template value: kind, stream_id, correlation_id (null when absent), source, timestamp,
// then the members of `data` (a kind field wins over a record field of the same name). Fails
// only when `data` is neither an object nor null: "can only flatten structs and maps (got {})".
std::expected<nlohmann::json, std::string> event_record_json(const EventRecord& record);

// The plain text of a message: the text of a system, user or tool-result message, the text
// parts of a multimodal one joined by single blanks, an assistant's content or empty text.
std::string message_plain_text(const chat::Message& message);

// The kind tag an `on` entry stands for: a name with an underscore is taken as it is; any other
// gets an underscore before every upper-case letter but the first and its ASCII letters lowered
// ("ResponseReady" -> "response_ready").
std::string normalize_kind_name(std::string_view name);

// The templates of one output, compiled into a fresh environment with the engine's defaults.
// Outputs build one per event (and one at build time, as a check).
class TemplateSet {
 public:
  // Compiles `source` under `name`; the error is the engine's text.
  std::expected<void, std::string> add(std::string name, std::string_view source);
  // Renders template `name` with the context {"event": the record's template value}; the error
  // is the engine's text (or the record's conversion message).
  std::expected<std::string, std::string> render(std::string_view name,
                                                 const EventRecord& record) const;

 private:
  text_template::TemplateEnvironment env_;
};

}  // namespace velk::connectors
