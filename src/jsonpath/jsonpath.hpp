#pragma once
// JSONPath queries over JSON values: names (dot and bracket forms), indexes, wildcards, slices,
// descendants, and filters with comparisons, logical operators, existence tests and the
// functions length, count, match, search and value.
//
// A query is compiled once and then evaluated any number of times, from any number of threads
// at once: a compiled JsonPath is immutable, and copies share the compiled form. Evaluation
// returns pointers into the document it was given, in the order the selectors produce them;
// object members are visited in the document's own order (ascending key order for
// nlohmann::json). The pointers stay valid as long as the document is neither changed nor
// destroyed.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velk::jsonpath {

// A query that does not compile, or an evaluation that outgrows its bound.
struct JsonPathError {
  std::string message;       // what is wrong, e.g. "unexpected character ']'"
  std::size_t position = 0;  // byte offset in the expression the message refers to
  bool has_position = true;  // false for evaluation errors

  // "{message} at position {position}", or the message alone without a position.
  std::string text() const;
};

// One result of an evaluation with its location: the normalized path ($['a'][0]) names the
// node uniquely in the document.
struct JsonPathNode {
  const nlohmann::json* value = nullptr;
  std::string path;
};

class JsonPath {
 public:
  // Filters, parentheses and function calls may nest this deep; deeper queries are refused.
  static constexpr std::size_t kMaxNesting = 64;
  // The longest result list one evaluation may produce; a query that would select more fails
  // rather than answer with part of its result.
  static constexpr std::size_t kMaxResults = std::size_t{1} << 20;

  // Parses and type-checks `expression`. Errors name the first offending position.
  static std::expected<JsonPath, JsonPathError> compile(std::string_view expression);

  // The nodes `root` yields, as pointers into `root`. Its one failure is a result past
  // kMaxResults (JsonPath.BoundsNestingAndResultSize).
  std::expected<std::vector<const nlohmann::json*>, JsonPathError> select(
      const nlohmann::json& root) const;

  // As select, with the normalized path of every node.
  std::expected<std::vector<JsonPathNode>, JsonPathError> select_nodes(
      const nlohmann::json& root) const;

  // The first node of select, or null when there is none (or the result outgrows its bound).
  const nlohmann::json* first(const nlohmann::json& root) const;

  // The expression as given to compile.
  const std::string& expression() const;

  struct Query;  // the compiled form; defined in the source

 private:
  explicit JsonPath(std::shared_ptr<const Query> query) : query_(std::move(query)) {}
  std::shared_ptr<const Query> query_;
};

// The normalized path form of a member name: the name in single quotes with \\ and \' escaped,
// \b \f \n \r \t for those controls and \u00xx (lower-case hex) for the other controls.
void append_normalized_name(std::string& out, std::string_view name);

}  // namespace velk::jsonpath
