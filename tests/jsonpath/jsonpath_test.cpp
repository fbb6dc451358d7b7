// JSONPath queries against small documents. Each row keeps its expected nodes in the table;
// the reference check runs the same rows through an independent evaluator (node and the npm
// package installed by scripts/setup) and is skipped when that is not installed.

#include "jsonpath/jsonpath.hpp"
#include "support/source_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsonpath/iregexp.hpp"
#include "support/oracle.hpp"

namespace velk::jsonpath {
namespace {

using nlohmann::json;

// Keys are written in ascending order so that every evaluator visits them alike.
const char* const kStore = R"({"store": {
  "bicycle": {"color": "red", "price": 399},
  "book": [
    {"author": "Nigel Rees", "category": "reference", "price": 8.95,
     "title": "Sayings of the Century"},
    {"author": "Evelyn Waugh", "category": "fiction", "price": 12.99,
     "title": "Sword of Honour"},
    {"author": "Herman Melville", "category": "fiction", "isbn": "0-553-21311-3",
     "price": 8.99, "title": "Moby Dick"},
    {"author": "J. R. R. Tolkien", "category": "fiction", "isbn": "0-395-19395-8",
     "price": 22.99, "title": "The Lord of the Rings"}]}})";

// Seven elements: index -1 resolves to 6, -7 resolves to 0, and -8 falls outside.
const char* const kArray = R"(["a", "b", "c", "d", "e", "f", "g"])";

// Holds numbers, objects whose b is a string or an object, and nested members, so comparisons meet
// mixed types.
const char* const kMixed = R"({"a": [3, 5, 1, 2, 4, 6, {"b": "j"}, {"b": "k"}, {"b": {}},
  {"b": "kilo"}], "o": {"p": 1, "q": 2, "r": 3, "s": 5, "t": {"u": 6}}, "e": "f"})";

// A null values field means only paths are checked, as for $.store.*.
struct Row {
  const char* query;
  const char* document;
  const char* values;  // JSON array of the expected nodes
  const char* paths;   // JSON array of their normalized paths; null when not checked
  // The nodes the reference evaluator gives where it is known to be wrong; null when it agrees.
  const char* reference_values = nullptr;
};

// Descendant results come depth by depth: $..[0] on [[1,[2]],[3]] gives $[0], $[0][0] and $[1][0],
// and only then $[0][1][0]. Normalized paths quote names with ' and resolve negative indexes, so
// $[-1] on kArray is $[6].
const std::vector<Row>& rows() {
  // In filters, values absent on both sides compare equal. Numbers compare by value, so 1.0, 1e0
  // and -0 match 1 and 0. Arrays and objects compare deeply, with 2 equal to 2.0. Strings order by
  // code point, so "B" < "b". Booleans are only equal or not, so @ < true selects nothing. Slices
  // clamp to the array, step 0 selects nothing, and names or indexes applied to the wrong kind of
  // value select nothing.
  static const std::vector<Row> table = {
      // root, names, wildcards
      {"$", R"({"k": 1})", R"([{"k": 1}])", R"(["$"])"},
      {"$.store.bicycle.color", kStore, R"(["red"])", R"(["$['store']['bicycle']['color']"])"},
      {"$['store']['bicycle']", kStore, R"([{"color": "red", "price": 399}])", nullptr},
      {"$[\"store\"][\"bicycle\"].price", kStore, "[399]", nullptr},
      {"$.store.book[*].author", kStore,
       R"(["Nigel Rees", "Evelyn Waugh", "Herman Melville", "J. R. R. Tolkien"])",
       R"(["$['store']['book'][0]['author']", "$['store']['book'][1]['author']",
           "$['store']['book'][2]['author']", "$['store']['book'][3]['author']"])"},
      {"$.store.*", kStore, nullptr, R"(["$['store']['bicycle']", "$['store']['book']"])"},
      {"$.missing", kStore, "[]", "[]"},
      {"$.store.bicycle.color.x", kStore, "[]", nullptr},
      {"$[*]", R"({"a": 1, "b": [2]})", "[1, [2]]", R"(["$['a']", "$['b']"])"},
      {"$.*", "7", "[]", nullptr},
      {"$.a.b", R"({"a": [{"b": 1}]})", "[]", nullptr},
      // quoted names and escapes
      {R"($['o\'k'])", R"({"o'k": 1})", "[1]", R"(["$['o\\'k']"])"},
      {R"($["q\"t"])", R"({"q\"t": 2})", "[2]", nullptr},
      {R"($['\u00e9\ud83d\ude00'])", R"({"\u00e9\ud83d\ude00": 3})", "[3]", nullptr},
      {R"($['a\nb'])", R"({"a\nb": 4})", "[4]", R"(["$['a\\nb']"])"},
      {R"($['\u001f'])", R"({"\u001f": 5})", "[5]", R"(["$['\\u001f']"])"},
      {"$['']", R"({"": 6})", "[6]", R"(["$['']"])"},
      {"$.é_1", R"({"é_1": 7})", "[7]", nullptr},
      {"$['a','b','a']", R"({"a": 1, "b": 2})", "[1, 2, 1]", nullptr},
      {"$ .a [ 'b' ]", R"({"a": {"b": 8}})", "[8]", nullptr},
      // indexes and slices
      {"$[1]", kArray, R"(["b"])", R"(["$[1]"])"},
      {"$[-1]", kArray, R"(["g"])", R"(["$[6]"])"},
      {"$[-7]", kArray, R"(["a"])", nullptr},
      {"$[7]", kArray, "[]", nullptr},
      {"$[-8]", kArray, "[]", nullptr},
      {"$[0, 0, -1]", kArray, R"(["a", "a", "g"])", nullptr},
      {"$[1:3]", kArray, R"(["b", "c"])", R"(["$[1]", "$[2]"])"},
      {"$[5:]", kArray, R"(["f", "g"])", nullptr},
      {"$[:2]", kArray, R"(["a", "b"])", nullptr},
      {"$[1:5:2]", kArray, R"(["b", "d"])", nullptr},
      {"$[5:1:-2]", kArray, R"(["f", "d"])", nullptr},
      {"$[::-1]", kArray, R"(["g", "f", "e", "d", "c", "b", "a"])", nullptr},
      {"$[::0]", kArray, "[]", nullptr},
      {"$[-2:]", kArray, R"(["f", "g"])", nullptr},
      {"$[-100:100]", R"([1, 2])", "[1, 2]", nullptr},
      {"$[100:-100:-1]", R"([1, 2])", "[2, 1]", nullptr},
      {"$[3:1]", kArray, "[]", nullptr},
      {"$[ 1 : 3 : 1 ]", kArray, R"(["b", "c"])", nullptr},
      {"$[0:1]", R"({"0": 1})", "[]", nullptr},
      {"$[9007199254740991]", "[1]", "[]", nullptr},
      {"$[-9007199254740991:]", "[1]", "[1]", nullptr},
      // descendants
      {"$..author", kStore,
       R"(["Nigel Rees", "Evelyn Waugh", "Herman Melville", "J. R. R. Tolkien"])", nullptr},
      {"$..[0]", R"([[1, [2]], [3]])", "[[1, [2]], 1, 3, 2]",
       R"(["$[0]", "$[0][0]", "$[1][0]", "$[0][1][0]"])"},
      {"$..*", R"({"a": [1, {"b": 2}], "c": 3})", R"([[1, {"b": 2}], 3, 1, {"b": 2}, 2])",
       R"(["$['a']", "$['c']", "$['a'][0]", "$['a'][1]", "$['a'][1]['b']"])"},
      {"$..['b','c']", R"({"a": {"b": 1}, "c": {"b": 2}})", R"([{"b": 2}, 1, 2])", nullptr},
      {"$.store..price", kStore, "[399, 8.95, 12.99, 8.99, 22.99]", nullptr},
      {"$..book[2].title", kStore, R"(["Moby Dick"])", nullptr},
      {"$..book[-1:]..title", kStore, R"(["The Lord of the Rings"])", nullptr},
      // filters: comparisons and logic
      {"$.store.book[?@.price < 10].title", kStore, R"(["Sayings of the Century", "Moby Dick"])",
       nullptr},
      {"$..book[?@.isbn].title", kStore, R"(["Moby Dick", "The Lord of the Rings"])", nullptr},
      {"$..book[?!@.isbn].title", kStore, R"(["Sayings of the Century", "Sword of Honour"])",
       nullptr},
      {"$..book[?@.price<10 && @.category=='fiction'].title", kStore, R"(["Moby Dick"])", nullptr},
      {"$..book[?@.price > 20 || @.author == 'Nigel Rees'].title", kStore,
       R"(["Sayings of the Century", "The Lord of the Rings"])", nullptr},
      {"$..book[?!(@.price < 10 || @.price > 20)].title", kStore, R"(["Sword of Honour"])",
       nullptr},
      {"$..book[?(@.price >= 12.99)].price", kStore, "[12.99, 22.99]", nullptr},
      {"$..book[?@.price <= 8.95].price", kStore, "[8.95]", nullptr},
      {"$..book[?@.price != 8.95].price", kStore, "[12.99, 8.99, 22.99]", nullptr},
      {"$.a[?@ > 3]", kMixed, "[5, 4, 6]", R"(["$['a'][1]", "$['a'][4]", "$['a'][5]"])"},
      {"$.a[?@.b == 'k']", kMixed, R"([{"b": "k"}])", nullptr},
      {"$.a[?@.b > 'j']", kMixed, R"([{"b": "k"}, {"b": "kilo"}])", nullptr},
      {"$.a[?@ == 1.0]", kMixed, "[1]", nullptr},
      {"$.a[?@ == 1e0]", kMixed, "[1]", nullptr},
      {"$.o[?@ > 1 && @ < 5]", kMixed, "[2, 3]", R"(["$['o']['q']", "$['o']['r']"])"},
      {"$.o[?@.u]", kMixed, R"([{"u": 6}])", nullptr},
      {"$.o[?@ == $.o.s]", kMixed, "[5]", nullptr},
      {"$.o[?$.e == 'f']", kMixed, R"([1, 2, 3, 5, {"u": 6}])", nullptr},
      {"$[?@.missing == @.other]", "[1, {}]", R"([1, {}])", nullptr},
      {"$[?@.a == null]", R"([{"a": null}, {}, {"a": 0}])", R"([{"a": null}])", nullptr},
      {"$[?@ == true]", "[true, 1, false]", "[true]", nullptr},
      {"$[?@ < true]", "[true, 1, false]", "[]", nullptr},
      {"$[?@.a == @.b]", R"([{"a": [1, {"x": 2}], "b": [1, {"x": 2.0}]}, {"a": [1], "b": [2]}])",
       R"([{"a": [1, {"x": 2}], "b": [1, {"x": 2.0}]}])", nullptr},
      {"$[?@ == -0]", "[0, 1]", "[0]", nullptr},
      {"$[?@ < 'b']", R"(["a", "b", "B", 1])", R"(["a", "B"])", nullptr},
      {"$[?@ > 'z']", R"(["é", "z", "\ud83d\ude00"])", R"(["é", "\ud83d\ude00"])", nullptr},
      // The reference never matches an index inside a filter's singular query.
      {"$[?@[0] == 1]", "[[1], [2], 1]", "[[1]]", nullptr, "[]"},
      {"$[?@.a[1] == 2]", R"([{"a": [1, 2]}, {"a": [2]}])", R"([{"a": [1, 2]}])", nullptr, "[]"},
      {"$[?@[?@ > 1]]", "[[1, 2], [0, 1], []]", "[[1, 2]]", nullptr},
      {"$[? @.a ]", R"([{"a": false}, {}])", R"([{"a": false}])", nullptr},
      {"$[?@.*]", R"([[], [1], {}, {"a": 1}, 5])", R"([[1], {"a": 1}])", nullptr},
      // functions
      {"$[?length(@) > 2]", R"(["ab", "abc", [1, 2, 3], {"a": 1}, 12345])", R"(["abc", [1, 2, 3]])",
       nullptr},
      // length counts characters; the reference counts UTF-16 code units.
      {"$[?length(@) == 1]", R"(["é", "\ud83d\ude00", "ab"])", R"(["é", "\ud83d\ude00"])", nullptr,
       R"(["é"])"},
      {"$[?length(@.a) == null]", R"([{"a": 1}])", "[]", nullptr},
      {"$[?count(@.*) == 2]", R"([[1, 2], {"a": 1, "b": 2}, [1]])", R"([[1, 2], {"a": 1, "b": 2}])",
       nullptr},
      {"$[?count(@..*) > 2]", R"([[1, [2]], [1]])", "[[1, [2]]]", nullptr},
      {"$[?value(@..x) == 1]", R"([{"x": 1}, {"a": {"x": 1}}, {"x": 1, "a": {"x": 1}}])",
       R"([{"x": 1}, {"a": {"x": 1}}])", nullptr},
      {"$[?match(@, 'a.c')]", R"(["abc", "xabc", "a\nc", "a\rc", "a\u2028c", 5])",
       R"(["abc", "a\u2028c"])", nullptr},
      {"$[?search(@, 'b.')]", R"(["abc", "ab", "b\n", "bb"])", R"(["abc", "bb"])", nullptr},
      {"$[?match(@, '[a-c]+')]", R"(["abc", "abd", ""])", R"(["abc"])", nullptr},
      {"$[?match(@, '[^a]')]", R"(["a", "\n", "b"])", R"(["\n", "b"])", nullptr},
      // Patterns have no anchors, lazy quantifiers or \d; the reference reads them with
      // JavaScript's own syntax.
      {"$[?match(@, '^a$')]", R"(["a", "^a$"])", R"(["^a$"])", nullptr, R"(["a"])"},
      {"$[?search(@, '\\\\.')]", R"(["a.b", "ab"])", R"(["a.b"])", nullptr},
      {"$[?match(@, '\\\\p{Lu}\\\\p{Ll}*')]", R"(["Abc", "abc", "Éa"])", R"(["Abc", "Éa"])",
       nullptr},
      {"$[?match(@, '\\\\P{L}+')]", R"(["12", "a1"])", R"(["12"])", nullptr},
      {"$[?match(@, '(ab|cd){2}')]", R"(["abcd", "ab", "cdcdcd"])", R"(["abcd"])", nullptr},
      {"$[?match(@, 'a{2,}')]", R"(["a", "aa", "aaa"])", R"(["aa", "aaa"])", nullptr},
      {"$[?match(@, '[-a]')]", R"(["-", "a", "b"])", R"(["-", "a"])", nullptr},
      {"$[?match(@, 'a*?')]", R"(["", "a"])", "[]", nullptr, R"(["", "a"])"},
      {"$[?match(@, '\\\\d')]", R"(["1"])", "[]", nullptr, R"(["1"])"},
      {"$[?match(@, '(')]", R"(["("])", "[]", nullptr},
      {"$[?match(@, @)]", R"(["a", "[", "b.*"])", R"(["a", "b.*"])", nullptr},
      {"$[?match(@.a, @.p)]",
       R"([{"a": "xy", "p": "x."}, {"a": "xy", "p": 1}, {"a": 2, "p": "2"}])",
       R"([{"a": "xy", "p": "x."}])", nullptr},
      {"$[?search(@, 'é')]", R"(["café", "cafe"])", R"(["café"])", nullptr},
      {"$[?!match(@, 'a')]", R"(["a", "b"])", R"(["b"])", nullptr},
  };
  // Built once on first call. ReferenceEvaluatorAgrees walks this table in the same order it sent
  // the cases, so the order must stay stable.
  return table;
}

// Queries that do not compile, with a part of the message each must give.
struct BadRow {
  const char* query;
  // Only a part of the message, found by substring search, without the position.
  const char* message;
  // The reference evaluator takes the query (it checks neither the index range nor the types
  // and names of functions) and selects nothing.
  bool reference_accepts = false;
};

// Compiling checks more than syntax. Indexes may go up to 9007199254740991, so $[9007199254740992]
// is out of range. A compared query must select a single node. Function names, argument kinds and
// counts are checked, as is whether a function's result may be compared. Whitespace is refused
// before $ and at the end, and a space before "(" turns a call into an unknown name.
const std::vector<BadRow>& bad_rows() {
  static const std::vector<BadRow> table = {
      {"", "expected '$'"},
      {"a", "expected '$'"},
      {" $", "expected '$'"},
      {"$ ", "unexpected character ' '"},
      {"$.", "expected a member name"},
      {"$.1a", "expected a member name"},
      {"$..", "expected a member name"},
      {"$[", "expected a selector"},
      {"$[1", "missing ']'"},
      {"$[]", "unexpected character ']'"},
      {"$[01]", "leading zeros"},
      {"$[-0]", "'-0' is not an index"},
      {"$[9007199254740992]", "out of range", true},
      {"$[1:2:3:4]", "unexpected character ':'"},
      {"$['a'", "missing ']'"},
      {"$['a]", "unterminated string"},
      {R"($['\"'])", "invalid escape"},
      {R"($['\x'])", "invalid escape"},
      {R"($['\ud800'])", "high surrogate"},
      {R"($['\udc00'])", "lone low surrogate"},
      {"$['\x01']", "control character"},
      {"$.a[?@.b == 1", "missing ']'"},
      {"$[?1]", "literal must be compared"},
      {"$[?'a' && @.b]", "literal must be compared"},
      {"$[?@.* == 1]", "several nodes"},
      {"$[?@..a == 1]", "several nodes"},
      {"$[?@['a','b'] == 1]", "several nodes"},
      {"$[?length(@)]", "must be compared", true},
      {"$[?count(@) == 1 && length(@)]", "must be compared", true},
      {"$[?match(@, 'a') == true]", "cannot be compared", true},
      {"$[?length(@.*) == 1]", "argument must be a value", true},
      {"$[?count(1) == 1]", "argument must be a query", true},
      {"$[?count(@, @) == 1]", "takes 1 argument, given 2", true},
      {"$[?match(@) ]", "takes 2 arguments, given 1", true},
      {"$[?foo(@)]", "unknown function 'foo'", true},
      {"$[?length (@) == 1]", "unknown name 'length'"},
      {"$[?@.a == nul]", "unknown name 'nul'"},
      {"$[?!@.a == 1]", "'!' applies"},
      {"$[?@.a === 1]", "unexpected character"},
      {"$[?@.a == 01]", "leading zeros"},
      {"$[?@.a == 1.]", "expected digits after '.'"},
      {"$[?(@.a]", "unexpected character ']'"},
      {"$[?(@.a", "missing ')'"},
      {"$[?@ == [1]]", "unexpected character '['"},
      {"$[?@ == {}]", "unexpected character '{'"},
      {"$[?@.a == 1e999]", "out of range", true},
      {"$\xff", "not valid UTF-8"},
  };
  // Built once, like rows(), in the order ReferenceEvaluatorAgrees reads the answers.
  return table;
}

// Turns a JSON array text into a vector, so it compares like the collected values.
std::vector<json> parse_array(const char* text) {
  return json::parse(text).get<std::vector<json>>();
}

TEST(JsonPath, SelectsTheTableNodes) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.query);
    auto path = JsonPath::compile(row.query);
    ASSERT_TRUE(path.has_value()) << path.error().text();
    json doc = json::parse(row.document);
    auto nodes = path->select_nodes(doc);
    ASSERT_TRUE(nodes.has_value());
    std::vector<json> values;
    std::vector<std::string> paths;
    for (const auto& n : *nodes) {
      values.push_back(*n.value);
      paths.push_back(n.path);
    }
    // Rows with null values or null paths skip that comparison.
    if (row.values) {
      EXPECT_EQ(json(values), json(parse_array(row.values)));
    }
    if (row.paths) {
      EXPECT_EQ(json(paths), json::parse(row.paths));
    }
    // select gives the same nodes, as pointers into the document.
    auto plain = path->select(doc);
    ASSERT_TRUE(plain.has_value());
    ASSERT_EQ(plain->size(), nodes->size());
    // Pointers are compared, so both calls must reach the very element inside doc.
    for (std::size_t i = 0; i < plain->size(); ++i) EXPECT_EQ((*plain)[i], (*nodes)[i].value);
  }
}

TEST(JsonPath, RefusesMalformedQueries) {
  for (const auto& row : bad_rows()) {
    SCOPED_TRACE(row.query);
    auto path = JsonPath::compile(row.query);
    ASSERT_FALSE(path.has_value());
    // Checks message rather than text(), which would add the position.
    EXPECT_NE(path.error().message.find(row.message), std::string::npos) << path.error().text();
  }
}

TEST(JsonPath, ErrorTextNamesThePosition) {
  auto path = JsonPath::compile("$.a[?@.b = 1]");
  ASSERT_FALSE(path.has_value());
  // The position is the zero-based offset of '=' in the query.
  EXPECT_EQ(path.error().text(), "unexpected character '=' at position 9");
}

// A quoted name's escapes: JSON's own, with the string's own quotation mark, a surrogate pair
// joined into one character; a fault names the position of its backslash.
TEST(JsonPath, QuotedNameEscapesAndTheirFaults) {
  // \/ gives /, and a surrogate pair written with mixed-case hex joins into one character.
  const std::vector<std::pair<std::string, std::string>> decoded = {
      {R"($['\b\f\n\r\t\/\\'])", "\b\f\n\r\t/\\"},
      {R"($['\''])", "'"},
      {R"($["\""])", "\""},
      {R"($['\u00e9\u20AC'])", "\xC3\xA9\xE2\x82\xAC"},
      {R"($['\ud83d\uDE00'])", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [query, name] : decoded) {
    SCOPED_TRACE(query);
    auto path = JsonPath::compile(query);
    ASSERT_TRUE(path.has_value()) << path.error().text();
    // The document's one member is named by the expected text, so one node means the name decoded
    // to exactly that text.
    const json doc = {{name, 1}};
    auto nodes = path->select(doc);
    ASSERT_TRUE(nodes.has_value());
    EXPECT_EQ(nodes->size(), 1U);
  }
  const std::vector<std::pair<std::string, std::string>> faults = {
      {R"($['a\"'])", "invalid escape at position 4"},
      {R"($["a\'"])", "invalid escape at position 4"},
      {R"($['\x41'])", "invalid escape at position 3"},
      {"$['\\", "invalid escape at position 3"},
      {R"($['\u12'])", "invalid \\u escape at position 3"},
      {R"($['\u12g4'])", "invalid \\u escape at position 3"},
      {R"($['\udc00'])", "lone low surrogate in \\u escape at position 3"},
      {R"($['\ud800'])", "high surrogate without its low half at position 3"},
      {R"($['\ud800\n'])", "high surrogate without its low half at position 3"},
      {R"($['\ud800\u00'])", "high surrogate without its low half at position 3"},
      {R"($['\ud800\u0041'])", "high surrogate without its low half at position 3"},
  };
  for (const auto& [query, text] : faults) {
    auto path = JsonPath::compile(query);
    ASSERT_FALSE(path.has_value()) << query;
    EXPECT_EQ(path.error().text(), text) << query;
  }
}

TEST(JsonPath, FirstIsTheFirstNodeOrNull) {
  json doc = json::parse(kStore);
  // $..price meets the bicycle's price before the books', so first gives 399.
  auto path = JsonPath::compile("$..price");
  ASSERT_TRUE(path.has_value());
  ASSERT_NE(path->first(doc), nullptr);
  EXPECT_EQ(*path->first(doc), 399);
  // first yields null, not an error, when nothing matches.
  EXPECT_EQ(JsonPath::compile("$.none")->first(doc), nullptr);
  // expression gives back the query text as compiled.
  EXPECT_EQ(path->expression(), "$..price");
}

TEST(JsonPath, BoundsNestingAndResultSize) {
  std::string deep = "$";
  // Each [?@ opens another filter inside the last one, a hundred deep, which is past the nesting
  // bound.
  for (int i = 0; i < 100; ++i) deep += "[?@";
  for (int i = 0; i < 100; ++i) deep += "]";
  auto nested = JsonPath::compile(deep);
  ASSERT_FALSE(nested.has_value());
  EXPECT_NE(nested.error().message.find("nested too deeply"), std::string::npos);

  std::string parens = "$[?" + std::string(200, '(') + "@" + std::string(200, ')') + "]";
  // 200 parentheses are refused too; only the failure is checked.
  EXPECT_FALSE(JsonPath::compile(parens).has_value());

  // 1100 selectors of one element, twice over: more nodes than one evaluation may give.
  std::string many = "$[0";
  for (int i = 1; i < 1100; ++i) many += ",0";
  many += "]";
  // substr(1) drops the $, making $[0,...,0][0,...,0]. On [[1]], the first segment yields 1100
  // copies of [1] and the second yields 1100 × 1100 = 1,210,000 nodes.
  many += many.substr(1);
  json doc = json::parse("[[1]]");
  auto wide = JsonPath::compile(many);
  ASSERT_TRUE(wide.has_value());
  auto result = wide->select(doc);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().text().find("more than"), std::string::npos);
}

TEST(JsonPath, DeepDocumentsNeedNoDeepStack) {
  // Built in place: copying such a value would itself recurse once per level.
  auto nest = [](int depth, int innermost) {
    // cur always points at the newest, innermost array, so each level is appended in place and the
    // innermost value goes in last.
    json doc = json::array();
    json* cur = &doc;
    for (int i = 0; i < depth; ++i) {
      cur->push_back(json::array());
      cur = &(*cur)[0];
    }
    cur->push_back(innermost);
    return doc;
  };
  json holder = json::object();
  holder["a"] = nest(100000, 1);
  holder["b"] = nest(100000, 1);
  holder["c"] = nest(100000, 2);
  // a's descendants are its 100000 nested arrays and the innermost 1, hence 100001 nodes.
  auto all = JsonPath::compile("$.a..*");
  auto nodes = all->select(holder);
  ASSERT_TRUE(nodes.has_value());
  EXPECT_EQ(nodes->size(), 100001u);
  // Deep equality with $.b: a has the same shape and innermost value, while c differs only in its
  // innermost 2, so only a and b match.
  auto same = JsonPath::compile("$[?@ == $.b]");
  auto eq = same->select_nodes(holder);
  ASSERT_TRUE(eq.has_value());
  ASSERT_EQ(eq->size(), 2u);
  EXPECT_EQ((*eq)[0].path, "$['a']");
  EXPECT_EQ((*eq)[1].path, "$['b']");
}

TEST(JsonPath, CompiledQueriesAreSharedAcrossCopies) {
  auto path = JsonPath::compile("$.a");
  ASSERT_TRUE(path.has_value());
  // A copy evaluates like the original and reports the same expression.
  JsonPath copy = *path;
  json doc = {{"a", 1}};
  EXPECT_EQ(*copy.first(doc), 1);
  EXPECT_EQ(copy.expression(), path->expression());
}

TEST(IRegexp, TranslatesToEquivalentRe2) {
  struct Case {
    const char* pattern;
    const char* re2;  // null: not a valid pattern
  };
  // In translation, '.' excludes \n and \r, ^ and $ become literals, and groups become
  // non-capturing. \p{Cn} becomes the complement of the other general categories, and a class
  // holding \p{C} is split into an alternation, while its negated form is refused. Patterns
  // outside the subset, such as \w, \p{Cs} or a reversed range, give no value.
  const Case cases[] = {
      {"a.c", "a[^\\n\\r]c"},
      {"^a$", "\\^a\\$"},
      {"(a|b)*", "(?:a|b)*"},
      {"[^a-z]", "[^a-z]"},
      {"\\p{Cn}", "[^\\p{L}\\p{M}\\p{N}\\p{P}\\p{S}\\p{Z}\\p{C}]"},
      {"[a\\p{C}]", "(?:[a]|[^\\p{L}\\p{M}\\p{N}\\p{P}\\p{S}\\p{Z}])"},
      {"[^a\\p{C}]", nullptr},
      {"x{2,1}", nullptr},
      {"a**", nullptr},
      {"a{", nullptr},
      {"}", nullptr},
      {"]", nullptr},
      {"[]", nullptr},
      {"[z-a]", nullptr},
      {"[a-b-c]", nullptr},
      {"\\w", nullptr},
      {"\\p{Xx}", nullptr},
      {"\\p{Cs}", nullptr},
      {"(a", nullptr},
      {"a)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto out = iregexp_to_re2(c.pattern);
    if (!c.re2) {
      EXPECT_FALSE(out.has_value()) << *out;
    } else {
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(*out, c.re2);
      // A translated pattern also compiles to a non-null regex.
      EXPECT_NE(compile_iregexp(c.pattern), nullptr);
    }
  }
  EXPECT_EQ(compile_iregexp("a{1001}"), nullptr);  // past RE2's repetition limit
}

TEST(JsonPath, ReferenceEvaluatorAgrees) {
  json cases = json::array();
  for (const auto& row : rows()) {
    // Each row is sent with its parsed document, and the bad rows follow with an empty object, all
    // in one batch.
    cases.push_back({{"query", row.query}, {"document", json::parse(row.document)}});
  }
  for (const auto& row : bad_rows()) {
    cases.push_back({{"query", row.query}, {"document", json::object()}});
  }
  // The script answers each case in order, so i walks rows() and then bad_rows().
  auto run = test_support::run_oracle(
      "node", velk::testing::source_path("tests/fixtures/oracles/jsonpath_oracle.mjs"), cases);
  // A broken run fails the test; a run without answers, as when the evaluator is not installed,
  // skips it.
  if (run.broken) FAIL() << run.why_missing;
  if (!run.answers) GTEST_SKIP() << run.why_missing;
  ASSERT_EQ(run.answers->size(), cases.size());
  std::size_t i = 0;
  for (const auto& row : rows()) {
    const json& answer = (*run.answers)[i++];
    SCOPED_TRACE(row.query);
    ASSERT_FALSE(answer.contains("error")) << answer["error"];
    // The reference's known different answer is pinned, so any change in it is noticed.
    if (row.reference_values) {
      EXPECT_EQ(answer["values"], json::parse(row.reference_values)) << "the reference changed";
      continue;
    }
    auto path = JsonPath::compile(row.query);
    json doc = json::parse(row.document);
    auto nodes = path->select_nodes(doc);
    json values = json::array();
    json paths = json::array();
    for (const auto& n : *nodes) {
      values.push_back(*n.value);
      paths.push_back(n.path);
    }
    // Paths are compared here even for rows whose table leaves them unchecked.
    EXPECT_EQ(values, answer["values"]);
    EXPECT_EQ(paths, answer["paths"]);
  }
  for (const auto& row : bad_rows()) {
    const json& answer = (*run.answers)[i++];
    SCOPED_TRACE(row.query);
    // Bad rows that the reference takes must select nothing there; the rest must make it report an
    // error.
    if (row.reference_accepts) {
      EXPECT_EQ(answer["values"], json::array()) << "the reference changed";
    } else {
      EXPECT_TRUE(answer.contains("error")) << answer.dump();
    }
  }
}

}  // namespace
}  // namespace velk::jsonpath
