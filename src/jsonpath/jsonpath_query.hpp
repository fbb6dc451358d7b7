#pragma once
// The compiled form of a JSONPath query, internal to jsonpath's sources: the tree the parser
// builds (segments, selectors, filter expressions with their static types), and the two steps
// over it, parse_query (text to tree) and evaluate (tree and document to nodes).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "jsonpath/jsonpath.hpp"

namespace re2 {
class RE2;
}

namespace velk::jsonpath::detail {

using nlohmann::json;

// The static type of an expression inside a filter.
enum class ExprType { Value, Logical, Nodes };

struct Expr;
struct Segment;

struct QueryAst {
  bool relative = false;  // starts at @ rather than $
  std::vector<Segment> segments;
  bool singular = true;  // only single names and indexes, no descendants
};

struct Selector {
  enum class Kind { Name, Wildcard, Index, Slice, Filter };
  Kind kind = Kind::Name;
  std::string name;
  std::int64_t index = 0;
  std::optional<std::int64_t> start, end;
  std::int64_t step = 1;
  std::unique_ptr<Expr> filter;
};

struct Segment {
  bool descendant = false;
  std::vector<Selector> selectors;
};

enum class Function { Length, Count, Match, Search, Value };

struct FunctionInfo {
  std::string_view name;
  Function id;
  std::vector<ExprType> params;
  ExprType result;
};

enum class CompareOp { Eq, Ne, Lt, Le, Gt, Ge };

struct Expr {
  enum class Kind { Literal, Query, Call, Compare, And, Or, Not };
  Kind kind = Kind::Literal;
  std::size_t position = 0;
  json literal;
  QueryAst query;
  const FunctionInfo* function = nullptr;
  std::vector<std::unique_ptr<Expr>> args;  // call arguments, or the operands
  CompareOp op = CompareOp::Eq;
  // A regular expression given as a literal is compiled once, with the query.
  std::shared_ptr<const re2::RE2> regex;
  bool regex_invalid = false;
};

// The query `text` as a tree, or the first fault in it with its position.
std::expected<QueryAst, JsonPathError> parse_query(std::string_view text);

// Where a node sits, for normalized paths: its parent's entry and its name or index.
struct Trail {
  std::size_t parent;
  const std::string* name;  // null for an array element
  std::size_t index;
};
constexpr std::size_t kNoTrail = static_cast<std::size_t>(-1);

// A selected node and its entry in the trails (kNoTrail without them).
struct Located {
  const json* value;
  std::size_t trail;
};

// The nodes `query` selects in `root`, in the order its selectors produce them. With `trails`,
// whose first entry stands for the root, each node's place is added to them; a selection of
// more than JsonPath::kMaxResults nodes is an error.
std::expected<std::vector<Located>, JsonPathError> evaluate(const QueryAst& query, const json& root,
                                                            std::vector<Trail>* trails);

}  // namespace velk::jsonpath::detail
