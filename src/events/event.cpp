/*
 * Converts `Event` records to and from JSON text. `serialize` writes one object with eight members
 * in a fixed order; uuids go through `detail::write_uuid` and the kind through
 * `EventKind::serialize`, all into the same output string. `deserialize` accepts either that
 * object or an eight-element array. Both forms pass each value to `read_field` by its position in
 * `kEventFields`, so the table's order and the switch cases must stay aligned. The text overload
 * also checks for trailing input and turns errors into plain text.
 */
#include "events/event.hpp"

#include "events/kind_codec.hpp"

namespace velk::events {
namespace {

using jsonio::JsonKind;
using jsonio::JsonReader;
using jsonio::JsonResult;
using jsonio::JsonWriter;

constexpr std::string_view kEventExpected = "struct Event";
constexpr std::string_view kEventArrayExpected = "struct Event with 8 elements";

// The record's fields in declaration order: also the element order of the array form.
constexpr jsonio::JsonFieldSpec kEventFields[] = {
    {"id", true},   {"stream_id", true},       {"sequence", true},      {"timestamp", true},
    {"kind", true}, {"correlation_id", false}, {"causation_id", false}, {"source", true},
};

// Reads the value as a string, then parses it as RFC 3339. A parse failure is wrapped by `r.error`
// so that it carries the reader's position.
JsonResult<void> read_timestamp(JsonReader& r, util::Timestamp& out) {
  auto text = r.read_string("an RFC 3339 formatted date and time string");
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = util::Timestamp::parse_rfc3339(*text);
  if (!parsed) return std::unexpected(r.error(std::move(parsed.error())));
  out = *parsed;
  return {};
}

// `index` is a position in `kEventFields`. Every index above 6 falls to `default` and reads
// `source`, so a new field needs its own case before it.
JsonResult<void> read_field(JsonReader& r, std::size_t index, Event& e) {
  using detail::Flavor;
  switch (index) {
    case 0:
      return detail::read_value(r, e.id, Flavor::plain);
    case 1:
      return detail::read_value(r, e.stream_id, Flavor::plain);
    case 2:
      return detail::read_value(r, e.sequence, Flavor::plain);
    case 3:
      return read_timestamp(r, e.timestamp);
    case 4:
      // The kind's own reader accepts both its object form and its array form.
      return detail::assign(EventKind::deserialize(r), e.kind);
    case 5:
      return detail::read_value(r, e.correlation_id, Flavor::plain);
    case 6:
      return detail::read_value(r, e.causation_id, Flavor::plain);
    default:
      return detail::read_value(r, e.source, Flavor::plain);
  }
}

}  // namespace

// `sequence` keeps its default 0 and both optional ids stay empty, as the header promises.
Event Event::create(std::string stream_id, EventKind kind, std::string source) {
  Event event;
  event.id = util::Uuid::new_v4();
  event.stream_id = std::move(stream_id);
  event.timestamp = util::Timestamp::now();
  event.kind = std::move(kind);
  event.source = std::move(source);
  return event;
}

void Event::serialize(std::string& out) const {
  JsonWriter w(out);
  w.begin_object();
  w.key("id");
  detail::write_uuid(w, id);
  w.key("stream_id");
  w.string(stream_id);
  w.key("sequence");
  w.u64(sequence);
  w.key("timestamp");
  // The timestamp text never needs escapes.
  w.raw("\"");
  timestamp.append_rfc3339_z(w.out());
  w.out().push_back('"');
  w.key("kind");
  // The kind is written by its own writer into the same text.
  w.raw("");
  kind.serialize(w.out());
  w.key("correlation_id");
  if (correlation_id) {
    detail::write_uuid(w, *correlation_id);
  } else {
    w.null();
  }
  w.key("causation_id");
  if (causation_id) {
    detail::write_uuid(w, *causation_id);
  } else {
    w.null();
  }
  w.key("source");
  w.string(source);
  w.end_object();
}

std::string Event::to_json() const {
  std::string out;
  // A size hint only; the string grows as needed if the event is longer.
  out.reserve(256);
  serialize(out);
  return out;
}

JsonResult<Event> Event::deserialize(JsonReader& r) {
  // Peeking chooses between the array and object forms without consuming any input.
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  Event event;
  if (*kind == JsonKind::array) {
    if (auto begun = r.begin_array(kEventExpected); !begun)
      return std::unexpected(std::move(begun.error()));
    for (std::size_t i = 0; i < std::size(kEventFields); ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      // The array ran out early. `i` is the number of elements already read, so a 5-element array
      // reports length 5.
      if (!*more)
        return std::unexpected(r.error(jsonio::json_invalid_length(i, kEventArrayExpected)));
      if (auto read = read_field(r, i, event); !read)
        return std::unexpected(std::move(read.error()));
    }
    if (auto closed = r.end_array(); !closed) return std::unexpected(std::move(closed.error()));
    return event;
  }
  // Any other JSON type, such as a string or a number, is refused as the wrong type.
  if (*kind != JsonKind::object) return std::unexpected(r.invalid_type(kEventExpected));
  // Member names are matched against `kEventFields`, and the callback gets the matched field's
  // index. The table's required flags decide which missing members are errors: only
  // `correlation_id` and `causation_id` may be absent and stay empty.
  auto met = jsonio::read_json_object(
      r, kEventExpected, kEventFields,
      [&](std::size_t index, JsonReader& rr) { return read_field(rr, index, event); });
  if (!met) return std::unexpected(std::move(met.error()));
  return event;
}

std::expected<Event, std::string> Event::deserialize(std::string_view text) {
  JsonReader reader(text);
  auto event = deserialize(reader);
  if (!event) return std::unexpected(event.error().text());
  // After the event, only whitespace may remain; anything else is reported from `finish`.
  if (auto end = reader.finish(); !end) return std::unexpected(end.error().text());
  return std::move(*event);
}

}  // namespace velk::events
