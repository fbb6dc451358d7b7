/*
 * A pull reader over one of two sources: JSON text, walked by the byte offset pos_, or a JsonTree
 * captured earlier, walked by the node index node_. Every public call checks tree_ first and then
 * takes the tree path or the text path. value_pending_ marks a member key whose value is not yet
 * read. In text mode the next read must first consume the ':', and next_member or end_object skip
 * a value the caller ignored. depth_ and first_ track the container being read, and first_ tells
 * whether a comma is still required. capture_value records a value as a flat node list that a
 * second reader can replay later.
 */
#include "jsonio/json_reader.hpp"

#include <cstring>

#include "jsonio/json_reader_internal.hpp"
#include "util/ascii.hpp"

namespace velk::jsonio {

void locate(std::string_view text, std::size_t index, std::uint32_t& line, std::uint32_t& column) {
  std::size_t line_start = 0;
  std::uint32_t lines = 1;
  const char* base = text.data();
  const char* p = base;
  const char* end = base + index;
  while (p < end) {
    // memchr jumps from newline to newline before index. Each hit adds a line and moves the line
    // start just past it.
    auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (nl == nullptr) break;
    ++lines;
    line_start = static_cast<std::size_t>(nl - base) + 1;
    p = nl + 1;
  }
  line = lines;
  column = static_cast<std::uint32_t>(index - line_start);
}

// ---------------------------------------------------------------------------------------
// Construction and positions

JsonReader::JsonReader(std::string_view text, JsonReaderOptions options) noexcept
    : text_(text), options_(options) {}

// In tree mode the text stays empty and no error ever gets a line or column.
JsonReader::JsonReader(const JsonTree& tree) noexcept : tree_(&tree) {}

JsonError JsonReader::error_here(std::string message) const {
  JsonError e{std::move(message)};
  if (!tree_) locate(text_, pos_, e.line, e.column);
  return e;
}

JsonError JsonReader::error_peek(std::string message) const {
  JsonError e{std::move(message)};
  // Points one byte past the current one, capped at the text's end. A bad byte at offset 0
  // therefore reports column 1, a 1-based column for the offending byte.
  if (!tree_) locate(text_, std::min(text_.size(), pos_ + 1), e.line, e.column);
  return e;
}

JsonError JsonReader::error(std::string message) const {
  return error_here(std::move(message));
}

// Fills in a position only when the error has none, so a position set where the fault was found is
// kept.
void JsonReader::fix_position(JsonError& err) const {
  if (!err.has_position() && !tree_) locate(text_, pos_, err.line, err.column);
}

// Runs before every text value. After a key it requires and consumes ':' and the whitespace around
// it, so {"a" 1} fails with the expected-colon error.
JsonResult<void> JsonReader::start_value() {
  if (tree_) {
    value_pending_ = false;
    return {};
  }
  skip_ws();
  if (value_pending_) {
    value_pending_ = false;
    if (pos_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofObject)));
    if (text_[pos_] != ':') return std::unexpected(error_peek(std::string(kExpectedColon)));
    ++pos_;
    skip_ws();
  }
  return {};
}

JsonResult<void> JsonReader::enter() {
  // Refuses one level before kJsonMaxDepth is reached. Setting first_ lets the first element or
  // member of the new container come without a comma.
  if (depth_ + 1 >= kJsonMaxDepth) return std::unexpected(error_peek(std::string(kRecursionLimit)));
  ++depth_;
  first_ = true;
  return {};
}

// ---------------------------------------------------------------------------------------
// Tree helpers

std::size_t JsonReader::tree_skip(std::size_t index) const noexcept {
  // A container node's b holds the index of its end node, so a container at 3 whose end is at 7
  // skips to 8; any other node skips to the next index.
  const auto& n = tree_->nodes_[index];
  if (n.type == JsonTree::Type::array || n.type == JsonTree::Type::object)
    return static_cast<std::size_t>(n.b) + 1;
  return index + 1;
}

// Describes the node and then skips it, so reading can go on past the mismatch. Key and end nodes
// are not values: they report an expected-value error and leave node_ where it is.
JsonError JsonReader::tree_invalid_type(std::string_view expected) {
  const auto& nodes = tree_->nodes_;
  if (node_ >= nodes.size()) return error_here(std::string(kEofValue));
  const auto& n = nodes[node_];
  std::string found;
  switch (n.type) {
    case JsonTree::Type::null:
      found = kDescribeJsonNull;
      break;
    case JsonTree::Type::false_:
      found = describe_json_bool(false);
      break;
    case JsonTree::Type::true_:
      found = describe_json_bool(true);
      break;
    case JsonTree::Type::u64:
      found = describe_json_number(JsonNumber::of_u64(n.b));
      break;
    case JsonTree::Type::i64:
      found = describe_json_number(JsonNumber::of_i64(static_cast<std::int64_t>(n.b)));
      break;
    case JsonTree::Type::f64: {
      double f;
      // An f64 node keeps the double's bits in b, and memcpy gives the same double back.
      std::memcpy(&f, &n.b, sizeof f);
      found = describe_json_number(JsonNumber::of_f64(f));
      break;
    }
    case JsonTree::Type::string:
      found = describe_json_string(std::string_view(tree_->strings_).substr(n.b, n.a));
      break;
    case JsonTree::Type::array:
      found = kDescribeJsonArray;
      break;
    case JsonTree::Type::object:
      found = kDescribeJsonObject;
      break;
    case JsonTree::Type::key:
    case JsonTree::Type::end:
      return error_here(std::string(kExpectedValue));
  }
  node_ = tree_skip(node_);
  return error_here(json_invalid_type(found, expected));
}

// ---------------------------------------------------------------------------------------
// The public reading interface

JsonResult<JsonKind> JsonReader::peek() {
  // peek never consumes a tree node. value_pending_ is simply cleared there, because a tree has no
  // colon to consume.
  if (tree_) {
    value_pending_ = false;
    const auto& nodes = tree_->nodes_;
    if (node_ >= nodes.size()) return std::unexpected(error_here(std::string(kEofValue)));
    switch (nodes[node_].type) {
      case JsonTree::Type::null:
        return JsonKind::null;
      case JsonTree::Type::false_:
      case JsonTree::Type::true_:
        return JsonKind::boolean;
      case JsonTree::Type::u64:
      case JsonTree::Type::i64:
      case JsonTree::Type::f64:
        return JsonKind::number;
      case JsonTree::Type::string:
        return JsonKind::string;
      case JsonTree::Type::array:
        return JsonKind::array;
      case JsonTree::Type::object:
        return JsonKind::object;
      case JsonTree::Type::key:
      case JsonTree::Type::end:
        break;
    }
    return std::unexpected(error_here(std::string(kExpectedValue)));
  }
  // In text mode, peek consumes the pending colon and the whitespace but not the value itself.
  if (auto s = start_value(); !s) return std::unexpected(std::move(s.error()));
  if (pos_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
  switch (text_[pos_]) {
    case 'n':
      return JsonKind::null;
    case 't':
    case 'f':
      return JsonKind::boolean;
    case '"':
      return JsonKind::string;
    case '[':
      return JsonKind::array;
    case '{':
      return JsonKind::object;
    default:
      // The kind is judged from the first byte only. A broken literal such as "nul" or a bad
      // number is caught only when it is read.
      if (text_[pos_] == '-' || util::ascii::is_digit(text_[pos_])) return JsonKind::number;
      return std::unexpected(error_peek(std::string(kExpectedValue)));
  }
}

// Consumes a string, literal or number so the message can show it, as in "invalid type: string
// \"x\", expected ...". An array or object is described but left unconsumed.
JsonError JsonReader::invalid_type(std::string_view expected) {
  if (tree_) return tree_invalid_type(expected);
  if (auto s = start_value(); !s) return std::move(s.error());
  if (pos_ >= text_.size()) return error_peek(std::string(kEofValue));
  std::string found;
  char c = text_[pos_];
  switch (c) {
    case '"': {
      ++pos_;
      auto s = parse_string();
      if (!s) return std::move(s.error());
      found = describe_json_string(*s);
      break;
    }
    case 't':
    case 'f':
    case 'n': {
      if (auto r = parse_literal(); !r) return std::move(r.error());
      found = c == 'n' ? std::string(kDescribeJsonNull) : describe_json_bool(c == 't');
      break;
    }
    case '[':
      found = kDescribeJsonArray;
      break;
    case '{':
      found = kDescribeJsonObject;
      break;
    default:
      if (c == '-' || util::ascii::is_digit(c)) {
        auto n = parse_number();
        if (!n) return std::move(n.error());
        found = describe_json_number(*n);
        break;
      }
      // A byte that starts no value gives the expected-value error instead of an invalid-type
      // error.
      return error_peek(std::string(kExpectedValue));
  }
  return error_here(json_invalid_type(found, expected));
}

// A tree was captured from text that passed the depth check, so entering one of its containers
// needs no check of its own.
JsonResult<void> JsonReader::begin_container(bool object, std::string_view expected) {
  if (tree_) {
    value_pending_ = false;
    const JsonTree::Type type = object ? JsonTree::Type::object : JsonTree::Type::array;
    // On a mismatch, tree_invalid_type also skips the node that did not match.
    if (node_ < tree_->nodes_.size() && tree_->nodes_[node_].type == type) {
      ++node_;
      ++depth_;
      return {};
    }
    return std::unexpected(tree_invalid_type(expected));
  }
  if (auto s = start_value(); !s) return s;
  if (pos_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
  // The wrong kind goes through invalid_type, which consumes a scalar that was found instead.
  if (text_[pos_] != (object ? '{' : '[')) return std::unexpected(invalid_type(expected));
  // The depth check comes before the bracket is consumed, so the recursion-limit error points at
  // that bracket.
  if (auto e = enter(); !e) return e;
  ++pos_;
  return {};
}

JsonResult<void> JsonReader::begin_object(std::string_view expected) {
  return begin_container(true, expected);
}

JsonResult<std::optional<std::string_view>> JsonReader::next_member() {
  // A value left unread after the previous key is skipped first, so callers may ignore members
  // they do not need.
  if (value_pending_) {
    if (auto s = skip_value(); !s) return std::unexpected(std::move(s.error()));
  }
  if (tree_) {
    const auto& nodes = tree_->nodes_;
    if (node_ >= nodes.size()) return std::unexpected(error_here(std::string(kEofObject)));
    const auto& n = nodes[node_];
    if (n.type == JsonTree::Type::end) {
      ++node_;
      --depth_;
      return std::optional<std::string_view>{};
    }
    if (n.type != JsonTree::Type::key)
      return std::unexpected(error_here(std::string(kKeyMustBeString)));
    ++node_;
    value_pending_ = true;
    // A key node holds its length in a and its offset in the tree's string pool in b; the view
    // points into that pool.
    return std::optional<std::string_view>{std::string_view(tree_->strings_).substr(n.b, n.a)};
  }
  skip_ws();
  const std::size_t size = text_.size();
  if (pos_ >= size) return std::unexpected(error_peek(std::string(kEofObject)));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    // first_ becomes false once a container closes, because the enclosing container then needs a
    // comma before its next member.
    first_ = false;
    return std::optional<std::string_view>{};
  }
  // Only the first member comes without a comma. A later one needs ',' and must not be followed by
  // '}', so {"a":1,} fails with the trailing-comma error.
  if (first_) {
    first_ = false;
  } else if (c == ',') {
    ++pos_;
    skip_ws();
    if (pos_ >= size) return std::unexpected(error_peek(std::string(kEofValue)));
    c = text_[pos_];
    if (c == '}') return std::unexpected(error_peek(std::string(kTrailingComma)));
  } else {
    return std::unexpected(error_peek(std::string(kExpectedObjectCommaOrEnd)));
  }
  if (c != '"') return std::unexpected(error_peek(std::string(kKeyMustBeString)));
  ++pos_;
  auto key = parse_string();
  if (!key) return std::unexpected(std::move(key.error()));
  // The value stays pending, so the next read takes the colon first.
  value_pending_ = true;
  return std::optional<std::string_view>{*key};
}

// Closes the innermost container of a tree, or, where members of it were left unread, says how
// many the container held and how many were read.
JsonResult<void> JsonReader::tree_end_container(bool object) {
  // Unread members are counted so the call can give a length error instead of skipping them
  // silently.
  const auto& nodes = tree_->nodes_;
  std::size_t i = node_;
  std::size_t remaining = 0;
  // An object member is a key node and the value after it.
  while (i < nodes.size() &&
         (object ? nodes[i].type == JsonTree::Type::key : nodes[i].type != JsonTree::Type::end)) {
    // For an object, i + 1 steps over the key node and tree_skip then passes its value. For an
    // array, tree_skip passes one element.
    i = tree_skip(object ? i + 1 : i);
    ++remaining;
  }
  if (remaining == 0) {
    ++node_;
    --depth_;
    return {};
  }
  // The total comes from the end node's count. For a 3-member map with 1 read, the error reads
  // "invalid length 3, expected 1 element in map".
  std::size_t total = i < nodes.size() ? nodes[i].a : remaining;
  return std::unexpected(error_here(json_invalid_length(
      total, elements_text(total - remaining, "element", object ? "map" : "sequence"))));
}

JsonResult<void> JsonReader::end_object() {
  // A pending value is skipped first, so end_object may directly follow a key whose value went
  // unread.
  if (value_pending_) {
    if (auto s = skip_value(); !s) return s;
  }
  if (tree_) return tree_end_container(true);
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofObject)));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    first_ = false;
    return {};
  }
  // Unlike the tree path, remaining text members are not counted: a ',' gives the trailing-comma
  // error and anything else gives trailing characters.
  return std::unexpected(error_peek(std::string(c == ',' ? kTrailingComma : kTrailingCharacters)));
}

JsonResult<void> JsonReader::begin_array(std::string_view expected) {
  return begin_container(false, expected);
}

// In tree mode no comma exists. True consumes nothing, and the element is taken by the next read.
JsonResult<bool> JsonReader::next_element() {
  if (tree_) {
    const auto& nodes = tree_->nodes_;
    if (node_ >= nodes.size()) return std::unexpected(error_here(std::string(kEofList)));
    if (nodes[node_].type == JsonTree::Type::end) {
      ++node_;
      --depth_;
      return false;
    }
    return true;
  }
  skip_ws();
  const std::size_t size = text_.size();
  if (pos_ >= size) return std::unexpected(error_peek(std::string(kEofList)));
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  // Only the first element comes without a comma. Later ones need ',' that is not followed by ']',
  // so [1,] fails with the trailing-comma error.
  if (first_) {
    first_ = false;
    return true;
  }
  if (c != ',') return std::unexpected(error_peek(std::string(kExpectedListCommaOrEnd)));
  ++pos_;
  skip_ws();
  if (pos_ >= size) return std::unexpected(error_peek(std::string(kEofValue)));
  if (text_[pos_] == ']') return std::unexpected(error_peek(std::string(kTrailingComma)));
  return true;
}

JsonResult<void> JsonReader::end_array() {
  // In tree mode, elements left unread give the length error from tree_end_container.
  if (tree_) return tree_end_container(false);
  skip_ws();
  const std::size_t size = text_.size();
  if (pos_ >= size) return std::unexpected(error_peek(std::string(kEofList)));
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    first_ = false;
    return {};
  }
  // A ',' directly before ']' is reported as a trailing comma; any other leftover content is
  // reported as trailing characters.
  if (c == ',') {
    ++pos_;
    skip_ws();
    if (pos_ < size && text_[pos_] == ']')
      return std::unexpected(error_peek(std::string(kTrailingComma)));
  }
  return std::unexpected(error_peek(std::string(kTrailingCharacters)));
}

JsonResult<std::string_view> JsonReader::read_string(std::string_view expected) {
  if (tree_) {
    value_pending_ = false;
    // The node is consumed, and the view points into the tree's string pool at offset b with
    // length a.
    if (node_ < tree_->nodes_.size() && tree_->nodes_[node_].type == JsonTree::Type::string) {
      const auto& n = tree_->nodes_[node_++];
      return std::string_view(tree_->strings_).substr(n.b, n.a);
    }
    return std::unexpected(tree_invalid_type(expected));
  }
  if (auto s = start_value(); !s) return std::unexpected(std::move(s.error()));
  if (pos_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
  if (text_[pos_] != '"') return std::unexpected(invalid_type(expected));
  ++pos_;
  // The opening quote is consumed here, and parse_string reads the rest of the string.
  return parse_string();
}

JsonResult<std::string> JsonReader::read_string_owned(std::string_view expected) {
  auto s = read_string(expected);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::string(*s);
}

JsonResult<JsonNumber> JsonReader::read_number(std::string_view expected) {
  if (tree_) {
    value_pending_ = false;
    if (node_ < tree_->nodes_.size()) {
      const auto& n = tree_->nodes_[node_];
      switch (n.type) {
        case JsonTree::Type::u64:
          ++node_;
          return JsonNumber::of_u64(n.b);
        case JsonTree::Type::i64:
          ++node_;
          return JsonNumber::of_i64(static_cast<std::int64_t>(n.b));
        case JsonTree::Type::f64: {
          ++node_;
          double f;
          std::memcpy(&f, &n.b, sizeof f);
          return JsonNumber::of_f64(f);
        }
        default:
          break;
      }
    }
    return std::unexpected(tree_invalid_type(expected));
  }
  if (auto s = start_value(); !s) return std::unexpected(std::move(s.error()));
  if (pos_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
  char c = text_[pos_];
  if (c != '-' && !util::ascii::is_digit(c)) return std::unexpected(invalid_type(expected));
  return parse_number();
}

// Integers above max, and numbers of the i64 class, give an invalid-value error. Any float, even
// 3.0, gives an invalid-type error. For example, 70000 read as a u16 gives "invalid value: integer
// `70000`, expected ...".
JsonResult<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->cls) {
    case JsonNumber::Class::u64:
      if (n->u <= max) return n->u;
      return std::unexpected(error_here(json_invalid_value(describe_json_number(*n), expected)));
    case JsonNumber::Class::i64:
      return std::unexpected(error_here(json_invalid_value(describe_json_number(*n), expected)));
    case JsonNumber::Class::f64:
      break;
  }
  return std::unexpected(error_here(json_invalid_type(describe_json_number(*n), expected)));
}

JsonResult<std::uint32_t> JsonReader::read_u32(std::string_view expected) {
  auto n = read_unsigned(UINT32_MAX, expected);
  if (!n) return std::unexpected(std::move(n.error()));
  // read_unsigned already enforced the bound, so the narrowing cast loses nothing.
  return static_cast<std::uint32_t>(*n);
}

JsonResult<std::uint16_t> JsonReader::read_u16(std::string_view expected) {
  auto n = read_unsigned(UINT16_MAX, expected);
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint16_t>(*n);
}

JsonResult<std::int64_t> JsonReader::read_i64(std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->cls) {
    case JsonNumber::Class::u64:
      // An unsigned number up to INT64_MAX converts exactly; anything larger is an invalid value.
      if (n->u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n->u);
      return std::unexpected(error_here(json_invalid_value(describe_json_number(*n), expected)));
    case JsonNumber::Class::i64:
      return n->i;
    case JsonNumber::Class::f64:
      break;
  }
  return std::unexpected(error_here(json_invalid_type(describe_json_number(*n), expected)));
}

JsonResult<bool> JsonReader::read_bool(std::string_view expected) {
  if (tree_) {
    value_pending_ = false;
    if (node_ < tree_->nodes_.size()) {
      auto t = tree_->nodes_[node_].type;
      if (t == JsonTree::Type::true_ || t == JsonTree::Type::false_) {
        ++node_;
        return t == JsonTree::Type::true_;
      }
    }
    return std::unexpected(tree_invalid_type(expected));
  }
  if (auto s = start_value(); !s) return std::unexpected(std::move(s.error()));
  if (pos_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
  char c = text_[pos_];
  if (c != 't' && c != 'f') return std::unexpected(invalid_type(expected));
  if (auto r = parse_literal(); !r) return std::unexpected(std::move(r.error()));
  return c == 't';
}

JsonResult<void> JsonReader::read_null(std::string_view expected) {
  if (tree_) {
    value_pending_ = false;
    if (node_ < tree_->nodes_.size() && tree_->nodes_[node_].type == JsonTree::Type::null) {
      ++node_;
      return {};
    }
    return std::unexpected(tree_invalid_type(expected));
  }
  if (auto s = start_value(); !s) return s;
  if (pos_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
  if (text_[pos_] != 'n') return std::unexpected(invalid_type(expected));
  return parse_literal();
}

// Tests for an optional null. A non-null value is left unread and false comes back, though in text
// mode a pending colon and whitespace are still consumed.
JsonResult<bool> JsonReader::skip_null() {
  if (tree_) {
    value_pending_ = false;
    if (node_ < tree_->nodes_.size() && tree_->nodes_[node_].type == JsonTree::Type::null) {
      ++node_;
      return true;
    }
    return false;
  }
  if (auto s = start_value(); !s) return std::unexpected(std::move(s.error()));
  // Only the first byte decides, so a broken literal such as "nx" gives parse_literal's error
  // rather than false.
  if (pos_ >= text_.size() || text_[pos_] != 'n') return false;
  if (auto r = parse_literal(); !r) return std::unexpected(std::move(r.error()));
  return true;
}

JsonResult<void> JsonReader::skip_value() {
  if (tree_) {
    value_pending_ = false;
    if (node_ >= tree_->nodes_.size()) return std::unexpected(error_here(std::string(kEofValue)));
    node_ = tree_skip(node_);
    return {};
  }
  if (auto s = start_value(); !s) return s;
  return skip_text_value();
}

// Appends nodes in document order: a container's open node, then its children (each object member
// as a key node plus its value), then an end node. For example, [1,"x"] becomes array{a=2,b=3},
// u64, string{a=1,b=0}, end{a=2}.
JsonResult<void> JsonReader::capture_into(JsonTree& t) {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  using Type = JsonTree::Type;
  switch (*kind) {
    case JsonKind::null: {
      if (auto r = read_null(); !r) return r;
      t.nodes_.push_back({Type::null, 0, 0});
      return {};
    }
    case JsonKind::boolean: {
      auto b = read_bool();
      if (!b) return std::unexpected(std::move(b.error()));
      t.nodes_.push_back({*b ? Type::true_ : Type::false_, 0, 0});
      return {};
    }
    case JsonKind::number: {
      auto n = read_number();
      if (!n) return std::unexpected(std::move(n.error()));
      Type type = n->cls == JsonNumber::Class::u64   ? Type::u64
                  : n->cls == JsonNumber::Class::i64 ? Type::i64
                                                     : Type::f64;
      std::uint64_t bits;
      std::memcpy(&bits, &n->u, sizeof bits);
      t.nodes_.push_back({type, 0, bits});
      return {};
    }
    case JsonKind::string: {
      auto s = read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      // A string node records its length in a and its offset into the shared pool in b before the
      // bytes are appended.
      t.nodes_.push_back({Type::string, static_cast<std::uint32_t>(s->size()), t.strings_.size()});
      t.strings_.append(*s);
      return {};
    }
    case JsonKind::array:
    case JsonKind::object: {
      const bool object = *kind == JsonKind::object;
      // Capturing from text goes through begin_container's depth check, which is why replaying a
      // tree needs no depth check of its own.
      if (auto r = begin_container(object, ""); !r) return r;
      std::size_t open = t.nodes_.size();
      t.nodes_.push_back({object ? Type::object : Type::array, 0, 0});
      std::uint32_t count = 0;
      for (;;) {
        if (object) {
          auto key = next_member();
          if (!key) return std::unexpected(std::move(key.error()));
          if (!*key) break;
          t.nodes_.push_back(
              {Type::key, static_cast<std::uint32_t>((*key)->size()), t.strings_.size()});
          t.strings_.append(**key);
        } else {
          auto more = next_element();
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) break;
        }
        if (auto r = capture_into(t); !r) return r;
        ++count;
      }
      // The count and the end index are filled in once the children are known. b is what lets
      // tree_skip jump over the whole container.
      t.nodes_[open].a = count;
      t.nodes_[open].b = t.nodes_.size();
      t.nodes_.push_back({Type::end, count, 0});
      return {};
    }
  }
  return {};
}

JsonResult<JsonTree> JsonReader::capture_value() {
  JsonTree tree;
  tree.nodes_.reserve(32);
  if (auto r = capture_into(tree); !r) return std::unexpected(std::move(r.error()));
  return tree;
}

// In tree mode nothing follows a value. In text mode, skip_ws giving true means bytes remain after
// the whitespace, and that is reported as trailing characters.
JsonResult<void> JsonReader::finish() {
  if (tree_) return {};
  if (skip_ws()) return std::unexpected(error_peek(std::string(kTrailingCharacters)));
  return {};
}

// ---------------------------------------------------------------------------------------
// Table-driven members

int find_json_field(std::span<const JsonFieldSpec> fields, std::string_view name) noexcept {
  // A linear search where the first field with the name wins; -1 means the name is not in the
  // table.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

JsonResult<std::uint64_t> read_json_members(JsonReader& reader,
                                            std::span<const JsonFieldSpec> fields,
                                            JsonFieldHandler handler, void* context) {
  // The mask has one bit per field index, so a table read this way has at most 64 fields.
  std::uint64_t seen = 0;
  for (;;) {
    auto key = reader.next_member();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    int index = find_json_field(fields, **key);
    if (index < 0) {
      // Members the table does not name are skipped without error.
      if (auto s = reader.skip_value(); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    std::uint64_t bit = std::uint64_t{1} << index;
    // A field's second appearance gives the duplicate-field error before the handler runs again.
    if (seen & bit)
      return std::unexpected(
          reader.error(json_duplicate_field(fields[static_cast<std::size_t>(index)].name)));
    seen |= bit;
    if (auto r = handler(context, static_cast<std::size_t>(index), reader); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  // Runs after the closing brace. The first required field, in table order, whose bit is unset
  // gives the missing-field error.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !(seen & (std::uint64_t{1} << i))) {
      return std::unexpected(reader.error(json_missing_field(fields[i].name)));
    }
  }
  // The mask is returned, so the caller can tell which optional fields were present.
  return seen;
}

}  // namespace velk::jsonio
