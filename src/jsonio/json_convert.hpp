#pragma once

// Conversions between the generic JSON value (nlohmann::json, whose objects keep their
// keys in ascending byte order) and our reader and writer. Only code that works with
// generic values includes this header; it brings in nlohmann's forward declarations only.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "jsonio/json_reader.hpp"
#include "jsonio/json_writer.hpp"

namespace velk::jsonio {

// Reads the next value of `reader` (text or tree) as a generic value. Numbers keep their
// class (unsigned, signed, float); a key given twice keeps its last value.
JsonResult<nlohmann::json> read_json_value(JsonReader& reader);

// Parses a whole text as one generic value: only whitespace may follow it.
JsonResult<nlohmann::json> parse_json_value(std::string_view text, JsonReaderOptions options = {});

// Writes a generic value: objects in the value's own member order (byte order of the keys
// for nlohmann::json, insertion order for ordered_json), non-finite numbers as null,
// ill-formed UTF-8 as U+FFFD.
void write_json_value(JsonWriter& writer, const nlohmann::json& value);
void write_json_value(JsonWriter& writer, const nlohmann::ordered_json& value);

// Copies the next value of `reader` to `writer` as compact JSON, members in document order
// (duplicates included), numbers in their class. Useful to re-emit a captured value.
JsonResult<void> copy_json_value(JsonReader& reader, JsonWriter& writer);

// The compact text of a generic value.
std::string to_json_text(const nlohmann::json& value);
std::string to_json_text(const nlohmann::ordered_json& value);

}  // namespace velk::jsonio
