#pragma once

// The JSON Schema (draft 7) generator behind the `schema` command: a fresh Generator per document
// collects the definitions of the named types the document refers to; the helpers render field
// types, records and enumerations; finish_document assembles and post-processes the document.
// Generic JSON values keep object members in ascending byte order, which is the printed order.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velk::config::schema {

using Json = nlohmann::json;

inline constexpr std::string_view meta_schema_id = "http://json-schema.org/draft-07/schema#";
inline constexpr std::string_view definitions_path = "#/definitions/";

// Owns the definitions of one document until it is complete. Not shared between documents.
class Generator {
 public:
  using Builder = std::function<Json(Generator&)>;

  // {"$ref": "#/definitions/<name>"} for the named type at `type_path`. The first reference to a
  // type chooses its definition name (`short_name`, or short_name2, 3, ... when another type path
  // already holds it) and stores what `build` returns under it; a type that refers to itself
  // finds a placeholder and terminates.
  Json reference(std::string_view type_path, std::string_view short_name, const Builder& build);

  const std::map<std::string, Json>& definitions() const { return definitions_; }

 private:
  std::map<std::string, Json> definitions_;
  std::map<std::string, std::string, std::less<>> names_;  // type path -> definition name
  std::set<std::string, std::less<>> used_;
};

// Field types.
Json string_schema();
Json boolean_schema();
Json uint64_schema();
Json uint32_schema();
Json uint_schema();  // unsigned count of machine-word size
Json array_schema(Json items);
Json map_schema(Json values);
Json any_schema();  // the boolean schema true
// An optional value: a schema with "type" gets "null" appended to its type list; any other
// (a reference) becomes {"anyOf": [schema, {"type": "null"}]}.
Json optional_schema(Json schema);
// {"type": "string", "enum": [words in order]}.
Json string_enum_schema(std::initializer_list<std::string_view> words);

// Renders one record: properties keyed by YAML key; "required" (sorted) holds the keys of fields
// without a default; empty "properties"/"required" are left out; no "additionalProperties".
class RecordSchema {
 public:
  // A field the reader requires.
  RecordSchema& required(std::string_view key, Json schema, std::string_view description = {});
  // A field with a default (an absent optional value's default is null).
  RecordSchema& defaulted(std::string_view key, Json schema, Json default_value,
                          std::string_view description = {});
  // Adds the properties and required keys of `other` (tagged-enum variants).
  RecordSchema& merge(const RecordSchema& other);

  Json finish(std::string_view description = {}) const;

 private:
  Json field(Json schema, std::string_view description) const;

  Json properties_ = Json::object();
  std::set<std::string> required_;
};

// Completes a document: "$schema", the root's keywords with "title" set when missing,
// "definitions" when there are any, and the ref-sibling rule over the root and each definition.
Json finish_document(Json root, std::string_view title, const Generator& generator);

// Depth-first: an object holding "$ref" beside other keywords moves it into "allOf".
void apply_ref_sibling_rule(Json& schema);

// Two-space indentation, keys in ascending byte order, one member per line. Throws
// nlohmann::json::exception when a string is not valid UTF-8.
std::string pretty_text(const Json& value);

}  // namespace velk::config::schema
