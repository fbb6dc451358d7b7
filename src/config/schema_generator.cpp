/*
 * Builds JSON Schema fragments and assembles complete draft-07 documents. A Generator gives each
 * named type one definition name and builds its schema once. The small helpers render field types,
 * and RecordSchema accumulates a record's properties and required keys. finish_document then adds
 * title, $schema and the generator's definitions, and moves $ref siblings into allOf throughout.
 * Every reference must be made before finish_document, which copies the definitions as they stand
 * at that point.
 */
#include "config/schema_generator.hpp"

#include <fmt/format.h>

namespace velk::config::schema {

// The type path stays bound to the name chosen on its first use. If path b::X arrives with short
// name "X" after a::X took "X", it is named "X2", then "X3" for a third path.
Json Generator::reference(std::string_view type_path, std::string_view short_name,
                          const Builder& build) {
  auto known = names_.find(type_path);
  if (known == names_.end()) {
    std::string name(short_name);
    for (int suffix = 2; used_.contains(name); ++suffix)
      name = fmt::format("{}{}", short_name, suffix);
    used_.insert(name);
    known = names_.emplace(std::string(type_path), name).first;
  }
  // This refers into names_, a std::map, so later insertions by a recursive build do not
  // invalidate it.
  const std::string& name = known->second;
  Json ref = {{"$ref", std::string(definitions_path) + name}};
  if (!definitions_.contains(name)) {
    definitions_[name] = Json(true);  // placeholder while the type's own schema is built
    // The build may call reference again, including for this same name, which then finds the
    // placeholder and returns only the $ref. The result is stored through a fresh lookup after the
    // build.
    Json built = build(*this);
    definitions_[name] = std::move(built);
  }
  return ref;
}

Json string_schema() {
  return {{"type", "string"}};
}
Json boolean_schema() {
  return {{"type", "boolean"}};
}
// The minimum is a double and prints as 0.0.
Json uint64_schema() {
  return {{"type", "integer"}, {"format", "uint64"}, {"minimum", 0.0}};
}
Json uint32_schema() {
  return {{"type", "integer"}, {"format", "uint32"}, {"minimum", 0.0}};
}
Json uint_schema() {
  return {{"type", "integer"}, {"format", "uint"}, {"minimum", 0.0}};
}
Json array_schema(Json items) {
  return {{"type", "array"}, {"items", std::move(items)}};
}
Json map_schema(Json values) {
  return {{"type", "object"}, {"additionalProperties", std::move(values)}};
}
Json any_schema() {
  return Json(true);
}

// {"type": "string"} becomes {"type": ["string", "null"]}. A $ref object or the schema true has no
// "type", so it takes the anyOf form instead.
Json optional_schema(Json schema) {
  if (schema.is_object() && schema.contains("type")) {
    Json& type = schema["type"];
    if (!type.is_array()) type = Json::array({type});
    type.push_back("null");
    return schema;
  }
  return {{"anyOf", Json::array({std::move(schema), {{"type", "null"}}})}};
}

Json string_enum_schema(std::initializer_list<std::string_view> words) {
  Json list = Json::array();
  for (std::string_view w : words) list.push_back(std::string(w));
  return {{"type", "string"}, {"enum", std::move(list)}};
}

// An empty description leaves the schema as it is, even the boolean true.
Json RecordSchema::field(Json schema, std::string_view description) const {
  if (!description.empty()) {
    if (!schema.is_object()) schema = Json::object();  // the schema true becomes {}
    schema["description"] = std::string(description);
  }
  return schema;
}

RecordSchema& RecordSchema::required(std::string_view key, Json schema,
                                     std::string_view description) {
  properties_[std::string(key)] = field(std::move(schema), description);
  required_.insert(std::string(key));
  return *this;
}

// The conversion to an object also covers true without a description, so "default" always has an
// object to sit in. The key is not added to required_.
RecordSchema& RecordSchema::defaulted(std::string_view key, Json schema, Json default_value,
                                      std::string_view description) {
  Json s = field(std::move(schema), description);
  if (!s.is_object()) s = Json::object();
  s["default"] = std::move(default_value);
  properties_[std::string(key)] = std::move(s);
  return *this;
}

// Keys in `other` replace same-named keys here; the required keys are united.
RecordSchema& RecordSchema::merge(const RecordSchema& other) {
  for (const auto& [key, value] : other.properties_.items()) properties_[key] = value;
  required_.insert(other.required_.begin(), other.required_.end());
  return *this;
}

// No "additionalProperties" is emitted, so unknown keys still validate.
Json RecordSchema::finish(std::string_view description) const {
  Json schema = {{"type", "object"}};
  if (!description.empty()) schema["description"] = std::string(description);
  if (!properties_.empty()) schema["properties"] = properties_;
  if (!required_.empty()) schema["required"] = Json(required_);  // std::set: ascending byte order
  return schema;
}

// The rule recurses into subschemas first and then rewrites this level. Draft 7 ignores keywords
// beside $ref, so {"$ref": R, "description": D} becomes {"description": D, "allOf": [{"$ref":
// R}]}, with R appended after any existing allOf parts.
void apply_ref_sibling_rule(Json& schema) {
  if (!schema.is_object()) return;
  static constexpr const char* lists[] = {"allOf", "anyOf", "oneOf"};
  static constexpr const char* singles[] = {
      "not",          "if", "then", "else", "additionalItems", "contains", "additionalProperties",
      "propertyNames"};
  static constexpr const char* maps[] = {"properties", "patternProperties"};
  for (const char* key : lists)
    if (auto it = schema.find(key); it != schema.end() && it->is_array())
      for (Json& part : *it) apply_ref_sibling_rule(part);
  for (const char* key : singles)
    if (auto it = schema.find(key); it != schema.end()) apply_ref_sibling_rule(*it);
  if (auto it = schema.find("items"); it != schema.end()) {
    if (it->is_array())
      for (Json& part : *it) apply_ref_sibling_rule(part);
    else
      apply_ref_sibling_rule(*it);
  }
  for (const char* key : maps)
    if (auto it = schema.find(key); it != schema.end() && it->is_object())
      for (auto& [name, part] : it->items()) apply_ref_sibling_rule(part);

  if (schema.contains("$ref") && schema.size() > 1) {
    Json ref = {{"$ref", schema["$ref"]}};
    schema.erase("$ref");
    Json& all_of = schema["allOf"];
    if (!all_of.is_array()) all_of = Json::array();
    all_of.push_back(std::move(ref));
  }
}

// A non-object root, such as true, is replaced by {}. Definitions are copied and rewritten,
// leaving the generator unchanged; "definitions" is omitted when none were referenced.
Json finish_document(Json root, std::string_view title, const Generator& generator) {
  if (!root.is_object()) root = Json::object();
  if (!root.contains("title")) root["title"] = std::string(title);
  apply_ref_sibling_rule(root);
  Json document = std::move(root);
  document["$schema"] = std::string(meta_schema_id);
  if (!generator.definitions().empty()) {
    Json definitions = Json::object();
    for (const auto& [name, definition] : generator.definitions()) {
      Json d = definition;
      apply_ref_sibling_rule(d);
      definitions[name] = std::move(d);
    }
    document["definitions"] = std::move(definitions);
  }
  return document;
}

std::string pretty_text(const Json& value) {
  return value.dump(2);
}

}  // namespace velk::config::schema
