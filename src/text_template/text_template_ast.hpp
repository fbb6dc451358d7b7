#pragma once
// The compiled form of a text template: statements and expressions as the parser builds them
// and the renderer walks them. Internal to the template engine.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "text_template/text_template.hpp"

namespace velk::text_template::detail {

// Statements and expressions may nest this deep in a source; deeper ones are refused when the
// template compiles, which also bounds the renderer's recursion.
inline constexpr std::size_t kMaxNesting = 96;

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

enum class FilterId {
  Abs,
  Capitalize,
  Default,
  Escape,
  First,
  Float,
  Int,
  Items,
  Join,
  Last,
  Length,
  List,
  Lower,
  Map,
  Max,
  Min,
  Reject,
  RejectAttr,
  Replace,
  Reverse,
  Round,
  Safe,
  Select,
  SelectAttr,
  Sort,
  String,
  Sum,
  Title,
  ToJson,
  Trim,
  Truncate,
  Unique,
  Upper,
  UrlEncode,
};

enum class TestId {
  Boolean,
  Defined,
  DivisibleBy,
  Eq,
  Even,
  False,
  Float,
  Ge,
  Gt,
  In,
  Integer,
  Iterable,
  Le,
  Lt,
  Mapping,
  Ne,
  None,
  Number,
  Odd,
  Sequence,
  String,
  True,
  Undefined,
};

enum class GlobalId { Range, Dict };

enum class BinaryOp { Add, Sub, Mul, Div, FloorDiv, Mod, Pow };
enum class CompareOp { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

struct Argument {
  std::string name;  // empty for a positional argument
  ExprPtr value;
};

struct Expr {
  enum class Kind {
    Literal,    // literal
    Name,       // name
    Attr,       // operand . name
    Item,       // operand [ args[0] ]
    Slice,      // operand [ args[0] : args[1] : args[2] ] (null parts absent)
    Neg,        // - operand
    Pos,        // + operand
    Not,        // not operand
    And,        // operand and args[0]
    Or,         // operand or args[0]
    Binary,     // operand binary args[0]
    Concat,     // args joined with ~
    Compare,    // operand (compare_ops[i] args[i])...
    Cond,       // args[0] if operand else args[1]  (args[1] may be null)
    Filter,     // operand | filter(params)
    Test,       // operand is [not] test(params)
    Call,       // global function call: global(arguments)
    Method,     // operand . name (arguments)
    CallValue,  // operand (arguments): calling a value, which always fails
    List,       // [ args ]
    Dict,       // { keys[i]: args[i] }
  };

  Kind kind = Kind::Literal;
  std::size_t line = 0;
  nlohmann::json literal;
  std::string name;  // Name, Attr, Method; the filter or test name for messages
  ExprPtr operand;
  std::vector<ExprPtr> args;
  std::vector<ExprPtr> keys;
  BinaryOp binary = BinaryOp::Add;
  std::vector<CompareOp> compare_ops;
  FilterId filter = FilterId::Abs;
  TestId test = TestId::Defined;
  GlobalId global = GlobalId::Range;
  bool negated = false;
  // Filter and test parameters in declaration order (absent ones null); for Call, Method and
  // CallValue the arguments as written.
  std::vector<ExprPtr> params;
  std::vector<Argument> arguments;
  // For map/select/reject with a filter or test named by a literal: resolved at compile time.
  std::optional<FilterId> inner_filter;
  std::optional<TestId> inner_test;
};

struct Node;
using Body = std::vector<Node>;

struct Node {
  enum class Kind { Text, Output, If, For, Set, SetBlock };
  Kind kind = Kind::Text;
  std::size_t line = 0;
  std::string text;                  // Text
  ExprPtr expr;                      // Output, Set; For: the iterable
  std::vector<ExprPtr> conditions;   // If: one per branch
  std::vector<Body> bodies;          // If: one per branch; For, SetBlock: the body
  Body else_body;                    // If, For
  std::vector<std::string> targets;  // For: loop variables; Set, SetBlock: the name
  ExprPtr filter;                    // For: the condition after "if"
};

struct Program {
  std::string name;
  Body body;
};

// Compiles a source into a program or a syntax error.
std::expected<std::shared_ptr<const Program>, TemplateError> parse_template(
    std::string name, std::string_view source);

// Renders a compiled program.
std::expected<std::string, TemplateError> render_program(const Program& program,
                                                         const nlohmann::json& context,
                                                         const TemplateLimits& limits);

}  // namespace velk::text_template::detail
