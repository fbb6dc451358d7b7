/*
 * Checks the schema generator. Generator hands out named definitions and copes with a schema that
 * refers to itself. RecordSchema renders required and defaulted fields, and finish_document wraps
 * them into a document. apply_ref_sibling_rule rewrites a $ref that has sibling keys, and
 * pretty_text formats the output. Each test builds its own Generator, so definition names start
 * fresh in each.
 */
#include <gtest/gtest.h>

#include "config/schema_generator.hpp"

namespace velk::config::schema {
namespace {

TEST(SchemaGeneratorTest, DefinitionNamesAndSelfReference) {
  Generator g;
  int builds = 0;
  // The builder asks the generator for a reference to its own key, and the counter shows that this
  // inner lookup returns without building a second time.
  Generator::Builder node = [&](Generator& gen) {
    ++builds;
    RecordSchema r;
    // Wrapping the reference in optional_schema gives an anyOf of the reference and null, with a
    // null default.
    r.defaulted("next", optional_schema(gen.reference("a::Node", "Node", node)), nullptr);
    return r.finish();
  };
  // The first call builds and stores the definition; the second call with the same key reuses it
  // and returns the same reference.
  EXPECT_EQ(g.reference("a::Node", "Node", node), Json({{"$ref", "#/definitions/Node"}}));
  EXPECT_EQ(g.reference("a::Node", "Node", node), Json({{"$ref", "#/definitions/Node"}}));
  EXPECT_EQ(builds, 1);  // the self-reference found the placeholder
  auto leaf = [](Generator&) { return string_schema(); };
  // A new key whose title is already taken gets a numbered name: the second distinct "Node"
  // becomes Node2 and the third Node3.
  EXPECT_EQ(g.reference("b::Node", "Node", leaf), Json({{"$ref", "#/definitions/Node2"}}));
  EXPECT_EQ(g.reference("c::Node", "Node", leaf), Json({{"$ref", "#/definitions/Node3"}}));
  // Asking again for b::Node returns its first name, Node2, not a new number.
  EXPECT_EQ(g.reference("b::Node", "Node", leaf), Json({{"$ref", "#/definitions/Node2"}}));
  // There is one definition per distinct key, not one per call.
  ASSERT_EQ(g.definitions().size(), 3u);
  // The self-reference lands as the first anyOf branch inside Node's own definition.
  EXPECT_EQ(g.definitions().at("Node")["properties"]["next"]["anyOf"][0],
            Json({{"$ref", "#/definitions/Node"}}));
}

TEST(SchemaGeneratorTest, FieldRendering) {
  Generator g;
  // Leaf is an empty record with a description, so its definition holds only a type and that
  // description.
  auto leaf = [](Generator&) { return RecordSchema().finish("Leaf."); };
  RecordSchema r;
  r.required("name", string_schema());
  r.defaulted("count", optional_schema(uint_schema()), nullptr);
  r.defaulted("any", any_schema(), nullptr);
  r.required("doc_any", any_schema(), "Anything.");
  r.required("bare", g.reference("x::Leaf", "Leaf", leaf));
  r.required("described", g.reference("x::Leaf", "Leaf", leaf), "With a text.");
  r.defaulted("maybe", optional_schema(g.reference("x::Leaf", "Leaf", leaf)), nullptr);
  Json doc = finish_document(r.finish(), "Root", g);

  const Json& p = doc["properties"];
  // An optional uint becomes a type list with null, keeps its format and minimum, and adds the
  // null default.
  EXPECT_EQ(
      p["count"],
      Json::parse(R"({"default":null,"format":"uint","minimum":0.0,"type":["integer","null"]})"));
  // An any-schema renders as an empty object plus whatever was given: only the default here, only
  // the description in the next case.
  EXPECT_EQ(p["any"], Json::parse(R"({"default":null})"));
  EXPECT_EQ(p["doc_any"], Json::parse(R"({"description":"Anything."})"));
  EXPECT_EQ(p["bare"], Json::parse(R"({"$ref":"#/definitions/Leaf"})"));
  // A described reference is wrapped in allOf so the description does not sit beside $ref; a bare
  // reference stays a plain $ref.
  EXPECT_EQ(
      p["described"],
      Json::parse(R"({"allOf":[{"$ref":"#/definitions/Leaf"}],"description":"With a text."})"));
  EXPECT_EQ(
      p["maybe"],
      Json::parse(R"({"anyOf":[{"$ref":"#/definitions/Leaf"},{"type":"null"}],"default":null})"));
  // The required list holds only fields added with required(), sorted by name rather than kept in
  // insertion order.
  EXPECT_EQ(doc["required"], Json::parse(R"(["bare","described","doc_any","name"])"));
  EXPECT_EQ(doc["title"], "Root");
  EXPECT_EQ(doc["$schema"], "http://json-schema.org/draft-07/schema#");
  EXPECT_EQ(doc["definitions"]["Leaf"], Json::parse(R"({"description":"Leaf.","type":"object"})"));

  // With no references and only defaulted fields, the document leaves out the definitions and
  // required keys instead of writing them empty.
  Generator none;
  RecordSchema only_defaults;
  only_defaults.defaulted("flag", boolean_schema(), false);
  Json plain = finish_document(only_defaults.finish(), "Plain", none);
  EXPECT_FALSE(plain.contains("definitions"));
  EXPECT_FALSE(plain.contains("required"));
}

TEST(SchemaGeneratorTest, RefSiblingRuleIsDepthFirstAndAppendsToAllOf) {
  Json s = Json::parse(R"({
    "$ref": "#/definitions/A", "description": "outer",
    "allOf": [{"$ref": "#/definitions/B", "default": 1}],
    "items": {"$ref": "#/definitions/C", "title": "t"},
    "properties": {"p": {"$ref": "#/definitions/D"}},
    "additionalProperties": {"$ref": "#/definitions/E", "default": {}}
  })");
  // Each $ref that has siblings moves into allOf and is appended after any allOf items already
  // there. Schemas under allOf, items and additionalProperties are rewritten first. A lone $ref,
  // as in property p, is left alone.
  apply_ref_sibling_rule(s);
  EXPECT_EQ(s, Json::parse(R"({
    "description": "outer",
    "allOf": [{"allOf": [{"$ref": "#/definitions/B"}], "default": 1}, {"$ref": "#/definitions/A"}],
    "items": {"allOf": [{"$ref": "#/definitions/C"}], "title": "t"},
    "properties": {"p": {"$ref": "#/definitions/D"}},
    "additionalProperties": {"allOf": [{"$ref": "#/definitions/E"}], "default": {}}
  })"));
}

TEST(SchemaGeneratorTest, PrettyText) {
  Json v = Json::parse(
      R"({"b": [], "a": {}, "$ref": "x", "m": 0.0, "s": "q\"\\\n\u0001 § — →", "l": [1, "x"]})");
  // Keys come out sorted, so $ref sorts before letters, and empty containers stay on one line.
  // Floats keep their .0, while quotes, backslashes, newlines and control characters are escaped.
  // The non-ASCII characters pass through unescaped.
  EXPECT_EQ(pretty_text(v),
            "{\n"
            "  \"$ref\": \"x\",\n"
            "  \"a\": {},\n"
            "  \"b\": [],\n"
            "  \"l\": [\n"
            "    1,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"m\": 0.0,\n"
            "  \"s\": \"q\\\"\\\\\\n\\u0001 § — →\"\n"
            "}");
}

}  // namespace
}  // namespace velk::config::schema
