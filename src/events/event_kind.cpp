/*
 * Converts `EventKind` to and from its adjacently tagged JSON form `{"type":name,"data":{...}}`,
 * and also reads the array form `[name, data]`. The variant name is resolved to an index through
 * the name table. `with_kind_index` then turns that runtime index into a compile-time `I`, so
 * `read_data_of<I>` can fill the matching payload struct through its descriptor's specs and member
 * pointers. When "data" comes before "type", the object reader captures it as a `JsonTree` and
 * replays it once the type is known. Name and tag lookups are linear scans over the 30 entries.
 */
#include "events/event_kind.hpp"

#include <string>

#include "events/kind_codec.hpp"

namespace velk::events {
namespace {

using jsonio::JsonError;
using jsonio::JsonKind;
using jsonio::JsonReader;
using jsonio::JsonResult;
using jsonio::JsonWriter;

constexpr std::string_view kKindExpected = "adjacently tagged enum EventKind";
// Covers every variant index; it is passed to each `with_kind_index` dispatch.
constexpr auto kIndexes = std::make_index_sequence<EventKind::kCount>{};

// "struct variant EventKind::<name>" for each variant, in declaration order.
const std::string& data_expected(std::size_t index) {
  // Built once, on first use, from `kVariantNames`, so the texts follow the variant order.
  static const auto kTexts = [] {
    std::array<std::string, EventKind::kCount> texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      texts[i] = "struct variant EventKind::" + std::string(detail::kVariantNames[i]);
    }
    return texts;
  }();
  return kTexts[index];
}

template <std::size_t I>
JsonResult<EventKind> read_data_of(JsonReader& r) {
  using S = detail::KindAt<I>;
  constexpr const auto& d = detail::kDescriptor<S>;
  // The payload starts value-initialized, so a field absent from the data keeps its default.
  S payload{};
  auto met = jsonio::read_json_object(
      r, data_expected(I), d.specs, [&](std::size_t field, JsonReader& rr) {
        // Maps the runtime field number from the spec match to the compile-time tuple element,
        // which gives the member pointer and flavor to read into.
        return detail::with_field_at(
            d.fields, field,
            [&](const auto& f) { return detail::read_value(rr, payload.*(f.member), f.flavor); },
            std::make_index_sequence<std::tuple_size_v<decltype(d.fields)>>{});
      });
  if (!met) return std::unexpected(std::move(met.error()));
  return EventKind(std::move(payload));
}

// The value of "type": a string naming one of the 30 variants, looked up at once.
JsonResult<std::size_t> read_variant_name(JsonReader& r) {
  auto name = r.read_string("variant identifier");
  if (!name) return std::unexpected(std::move(name.error()));
  auto index = EventKind::index_of_variant_name(*name);
  if (!index)
    return std::unexpected(r.error(jsonio::json_unknown_variant(*name, detail::kVariantNames)));
  return *index;
}

JsonResult<EventKind> read_array_form(JsonReader& r) {
  if (auto begun = r.begin_array(kKindExpected); !begun)
    return std::unexpected(std::move(begun.error()));
  auto more = r.next_element();
  if (!more) return std::unexpected(std::move(more.error()));
  // `[]` reports length 0; a lone `["WorkflowCompleted"]` reports length 1 further down.
  if (!*more) return std::unexpected(r.error(jsonio::json_invalid_length(0, kKindExpected)));
  auto index = read_variant_name(r);
  if (!index) return std::unexpected(std::move(index.error()));
  more = r.next_element();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::unexpected(r.error(jsonio::json_invalid_length(1, kKindExpected)));
  auto kind = EventKind::read_data(*index, r);
  if (!kind) return kind;
  // The array must close right after the data element.
  if (auto closed = r.end_array(); !closed) return std::unexpected(std::move(closed.error()));
  return kind;
}

JsonResult<EventKind> read_object_form(JsonReader& r) {
  if (auto begun = r.begin_object(kKindExpected); !begun)
    return std::unexpected(std::move(begun.error()));
  std::optional<std::size_t> index;
  std::optional<jsonio::JsonTree> buffered;  // "data" met before "type"
  std::optional<EventKind> kind;
  while (true) {
    auto key = r.next_member();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (**key == "type") {
      // A second "type" is refused at once, even after a valid first one.
      if (index) return std::unexpected(r.error(jsonio::json_duplicate_field("type")));
      auto read = read_variant_name(r);
      if (!read) return std::unexpected(std::move(read.error()));
      index = *read;
      if (buffered) {
        auto built = EventKind::read_data_from_buffer(*index, *buffered);
        buffered.reset();
        if (!built) {
          // Errors from the buffered tree carry no position, so the reader's current position is
          // attached before returning.
          r.fix_position(built.error());
          return built;
        }
        kind = std::move(*built);
      }
    } else if (**key == "data") {
      // A second "data" counts as a duplicate whether the first one was already parsed or is only
      // buffered.
      if (kind || buffered) return std::unexpected(r.error(jsonio::json_duplicate_field("data")));
      if (index) {
        // With the type already known, the data is read straight from the input without buffering.
        auto built = EventKind::read_data(*index, r);
        if (!built) return built;
        kind = std::move(*built);
      } else {
        auto captured = r.capture_value();
        if (!captured) return std::unexpected(std::move(captured.error()));
        buffered = std::move(*captured);
      }
    }
    // Any other member is skipped by the next call to next_member.
  }
  // Checked only after the object closes, and "type" first, so `{}` reports missing "type" and
  // `{"type":"WorkflowCompleted"}` reports missing "data".
  if (!index) return std::unexpected(r.error(jsonio::json_missing_field("type")));
  if (!kind) return std::unexpected(r.error(jsonio::json_missing_field("data")));
  return std::move(*kind);
}

}  // namespace

std::string_view EventKind::variant_name(std::size_t index) {
  // `at` throws `std::out_of_range` for an index of 30 or more.
  return detail::kVariantNames.at(index);
}

std::string_view EventKind::kind_tag(std::size_t index) {
  return detail::kKindTags.at(index);
}

std::optional<std::size_t> EventKind::index_of_variant_name(std::string_view name) {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (detail::kVariantNames[i] == name) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> EventKind::index_of_kind_tag(std::string_view tag) {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (detail::kKindTags[i] == tag) return i;
  }
  return std::nullopt;
}

// Returns -1 for an out-of-range variant index without dispatching at all.
int EventKind::field_index(std::size_t index, std::string_view key) {
  if (index >= kCount) return -1;
  return detail::with_kind_index(
      index,
      [&](auto i) {
        return jsonio::find_json_field(detail::kDescriptor<detail::KindAt<i()>>.specs, key);
      },
      kIndexes);
}

void EventKind::serialize(std::string& out) const {
  JsonWriter w(out);
  w.begin_object();
  w.key("type");
  w.string(variant_name());
  w.key("data");
  // `visit` picks the held alternative, and `write_data` writes its fields.
  visit([&](const auto& payload) { detail::write_data(w, payload); });
  w.end_object();
}

std::string EventKind::to_json() const {
  std::string out;
  serialize(out);
  return out;
}

JsonResult<EventKind> EventKind::read_data(std::size_t index, JsonReader& reader) {
  // This guard keeps an out-of-range index away from `with_kind_index`.
  if (index >= kCount) return std::unexpected(reader.error("no event kind at this index"));
  return detail::with_kind_index(
      index, [&](auto i) { return read_data_of<i()>(reader); }, kIndexes);
}

JsonResult<EventKind> EventKind::read_data_from_buffer(std::size_t index,
                                                       const jsonio::JsonTree& data) {
  JsonReader reader(data);
  return read_data(index, reader);
}

JsonResult<EventKind> EventKind::deserialize(JsonReader& reader) {
  auto kind = reader.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  // The first token decides the form; the chosen reader consumes the whole value.
  if (*kind == JsonKind::array) return read_array_form(reader);
  if (*kind == JsonKind::object) return read_object_form(reader);
  return std::unexpected(reader.invalid_type(kKindExpected));
}

std::expected<EventKind, std::string> EventKind::deserialize(std::string_view text) {
  JsonReader reader(text);
  auto kind = deserialize(reader);
  if (!kind) return std::unexpected(kind.error().text());
  if (auto end = reader.finish(); !end) return std::unexpected(end.error().text());
  return std::move(*kind);
}

}  // namespace velk::events
