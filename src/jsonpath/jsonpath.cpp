// JSONPath queries: compiling one, selecting with it, and the normalized path of each node
// selected. The parser is jsonpath_parse.cpp, the evaluator jsonpath_evaluate.cpp, and the tree
// between them jsonpath_query.hpp.

#include "jsonpath/jsonpath.hpp"

#include <fmt/format.h>

#include "jsonpath/jsonpath_query.hpp"
#include "util/quote.hpp"

namespace velk::jsonpath {

using nlohmann::json;

// Evaluation errors are built with has_position false, so they print as the bare message; parse
// errors always carry the byte offset.
std::string JsonPathError::text() const {
  if (!has_position) return message;
  return fmt::format("{} at position {}", message, position);
}

void append_normalized_name(std::string& out, std::string_view name) {
  util::append_quoted<util::kJsonPathNameQuote>(out, name);
}

struct JsonPath::Query {
  std::string expression;
  detail::QueryAst ast;
};

// Parse errors pass through unchanged. On success the expression text and its tree go into one
// shared Query, so every copy of the returned JsonPath refers to the same compiled form.
std::expected<JsonPath, JsonPathError> JsonPath::compile(std::string_view expression) {
  auto ast = detail::parse_query(expression);
  if (!ast) return std::unexpected(std::move(ast.error()));
  auto q = std::make_shared<Query>();
  q->expression = std::string(expression);
  q->ast = std::move(*ast);
  return JsonPath(std::move(q));
}

std::expected<std::vector<const json*>, JsonPathError> JsonPath::select(const json& root) const {
  // A null trail vector tells the evaluator to record no parent links, so plain selection pays
  // nothing for paths.
  auto nodes = detail::evaluate(query_->ast, root, nullptr);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  std::vector<const json*> out;
  out.reserve(nodes->size());
  for (const auto& n : *nodes) out.push_back(n.value);
  return out;
}

std::expected<std::vector<JsonPathNode>, JsonPathError> JsonPath::select_nodes(
    const json& root) const {
  using detail::kNoTrail;
  using detail::Trail;
  // Entry 0 stands for the root, and the root node starts at trail 0. Each result's parent chain
  // is walked back to 0 and then reversed, so the path reads from $ outward: an element 0 under
  // member 'a' yields $['a'][0].
  std::vector<Trail> trails{Trail{kNoTrail, nullptr, 0}};
  auto nodes = detail::evaluate(query_->ast, root, &trails);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  std::vector<JsonPathNode> out;
  out.reserve(nodes->size());
  std::vector<const Trail*> chain;
  for (const auto& n : *nodes) {
    chain.clear();
    for (std::size_t t = n.trail; t != 0 && t != kNoTrail; t = trails[t].parent) {
      chain.push_back(&trails[t]);
    }
    std::string path = "$";
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      path += '[';
      if ((*it)->name) {
        append_normalized_name(path, *(*it)->name);
      } else {
        path += std::to_string((*it)->index);
      }
      path += ']';
    }
    out.push_back(JsonPathNode{n.value, std::move(path)});
  }
  return out;
}

// The full selection is run even though only its front is used. A result past kMaxResults is
// reported as null, the same as an empty result.
const json* JsonPath::first(const json& root) const {
  auto nodes = select(root);
  if (!nodes || nodes->empty()) return nullptr;
  return nodes->front();
}

const std::string& JsonPath::expression() const {
  return query_->expression;
}

}  // namespace velk::jsonpath
