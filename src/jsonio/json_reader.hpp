#pragma once

// The strict JSON pull reader. One reader type walks either a JSON text or a buffered
// tree captured from one (a value met before the member that says how to read it), so a
// record reader is written once and reads both.
//
// Rules: whitespace is space, tab, line feed and carriage return; strings must be UTF-8
// (or are decoded lossily when asked), raw control characters and bad escapes are
// refused; numbers keep their class: an integer literal without sign is u64, a negative
// one within 64 bits is i64, everything else (a fraction, an exponent, "-0", an integer
// beyond 64 bits) is f64 (JsonReader.NumberClasses). Arrays and objects may nest up to 127
// levels: entering the 128th fails with "recursion limit exceeded", when reading, skipping or
// capturing alike (JsonReader.NestingLimitHoldsInEveryMode).
//
// Positions: errors carry the line and column (from 1, in bytes) the reader had reached.
// An error raised while reading a tree has no position; the text reader that holds the
// tree gives it its own with fix_position.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velk::jsonio {

// Levels of nesting at which reading gives up (the outermost array or object is level 1).
inline constexpr int kJsonMaxDepth = 128;

// A reading error: a message and the position reached (line 0 when it has none yet).
struct JsonError {
  std::string message;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  bool has_position() const noexcept { return line != 0; }
  // The message followed by " at line L column C" when the error has a position.
  std::string text() const;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

// What the next value is.
enum class JsonKind : std::uint8_t { null, boolean, number, string, array, object };

// A number with its exact class.
struct JsonNumber {
  enum class Class : std::uint8_t { u64, i64, f64 };
  Class cls = Class::u64;
  union {
    std::uint64_t u = 0;
    std::int64_t i;
    double f;
  };

  static JsonNumber of_u64(std::uint64_t v) noexcept {
    JsonNumber n;
    n.cls = Class::u64;
    n.u = v;
    return n;
  }
  static JsonNumber of_i64(std::int64_t v) noexcept {
    JsonNumber n;
    n.cls = Class::i64;
    n.i = v;
    return n;
  }
  static JsonNumber of_f64(double v) noexcept {
    JsonNumber n;
    n.cls = Class::f64;
    n.f = v;
    return n;
  }
};

// Descriptions of a found value, as the "invalid type" and "invalid value" messages
// show them: string "abc" (escaped as a debug string literal), integer `5`,
// floating point `1.5` (always with a decimal point, never an exponent), boolean `true`,
// unit value (null), sequence, map.
std::string describe_json_string(std::string_view text);
std::string describe_json_number(const JsonNumber& number);
std::string describe_json_bool(bool value);
inline constexpr std::string_view kDescribeJsonNull = "unit value";
inline constexpr std::string_view kDescribeJsonArray = "sequence";
inline constexpr std::string_view kDescribeJsonObject = "map";

// Message texts of the structure checks.
std::string json_invalid_type(std::string_view found, std::string_view expected);
std::string json_invalid_value(std::string_view found, std::string_view expected);
std::string json_invalid_length(std::size_t length, std::string_view expected);
std::string json_missing_field(std::string_view name);
std::string json_duplicate_field(std::string_view name);
// "unknown variant `x`, expected one of `A`, `B`, `C`" (two names: "`A` or `B`").
std::string json_unknown_variant(std::string_view name, std::span<const std::string_view> variants);

// A JSON value captured from a reader: its tokens in document order, strings decoded.
// Object members stay in document order, duplicates included. Read it back with a
// JsonReader constructed over it. Copyable and movable; immutable once built.
class JsonTree {
 public:
  JsonTree() = default;

  bool empty() const noexcept { return nodes_.empty(); }

 private:
  friend class JsonReader;
  enum class Type : std::uint8_t {
    null,
    false_,
    true_,
    u64,
    i64,
    f64,
    string,
    key,
    array,
    object,
    end
  };
  struct Node {
    Type type;
    // string, key: byte length; array, object, end: number of elements or members.
    std::uint32_t a;
    // string, key: offset into strings_; number: its bits; array, object: index of its end node.
    std::uint64_t b;
  };
  std::vector<Node> nodes_;
  std::string strings_;
};

struct JsonReaderOptions {
  // Replace each ill-formed UTF-8 sequence inside a string by U+FFFD instead of failing
  // (for text that came from outside).
  bool lossy_utf8 = false;
};

// Pulls values from a JSON text or a JsonTree. The caller drives the structure:
//
//   begin_object(exp); while (auto key = next_member(), *key) { read the value or skip_value() }
//   begin_array(exp);  while (next_element() is true) { read one value }
//
// next_member and next_element consume the closing bracket when they report the end.
// String views returned by read_string and next_member stay valid until the next call on
// the reader (they point into the text, the tree or the reader's scratch buffer).
// The text or tree must outlive the reader. Not copyable; one thread at a time.
// On any error the reading is over: the reader's state afterwards is unspecified.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text, JsonReaderOptions options = {}) noexcept;
  explicit JsonReader(const JsonTree& tree) noexcept;
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  bool reads_tree() const noexcept { return tree_ != nullptr; }

  // Kind of the next value, without consuming it.
  JsonResult<JsonKind> peek();

  // Enters an object; any other value fails with an invalid-type error against `expected`.
  JsonResult<void> begin_object(std::string_view expected);
  // The next member's key, or nullopt when the object ends (its "}" is then consumed).
  // A member whose value was not read is skipped first.
  JsonResult<std::optional<std::string_view>> next_member();
  // Leaves the object after the caller has read what it wants: "}" must follow (a tree
  // with members left fails with an invalid length).
  JsonResult<void> end_object();

  // Enters an array; any other value fails with an invalid-type error against `expected`.
  JsonResult<void> begin_array(std::string_view expected);
  // True when another element follows; false when the array ends (its "]" is consumed).
  JsonResult<bool> next_element();
  // Leaves the array after the caller has read what it wants: "]" must follow. From a
  // text, further elements fail as trailing characters ("trailing comma" for ",]"); from a
  // tree, as "invalid length N, expected K elements in sequence".
  JsonResult<void> end_array();

  // Scalars. A value of another JSON type fails with "invalid type: {found}, expected
  // {expected}".
  JsonResult<std::string_view> read_string(std::string_view expected = "a string");
  JsonResult<std::string> read_string_owned(std::string_view expected = "a string");
  JsonResult<JsonNumber> read_number(std::string_view expected = "a number");
  JsonResult<bool> read_bool(std::string_view expected = "a boolean");
  JsonResult<void> read_null(std::string_view expected = "unit");
  // Integers within [0, max] / the i64 range. Out of range (a negative one for an unsigned
  // read): "invalid value: integer `N`, expected {expected}"; a float: invalid type.
  JsonResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  JsonResult<std::uint64_t> read_u64(std::string_view expected = "u64") {
    return read_unsigned(UINT64_MAX, expected);
  }
  JsonResult<std::uint32_t> read_u32(std::string_view expected = "u32");
  JsonResult<std::uint16_t> read_u16(std::string_view expected = "u16");
  JsonResult<std::int64_t> read_i64(std::string_view expected = "i64");

  // Consumes a null and returns true, or returns false leaving any other value unread
  // (how an optional field is read).
  JsonResult<bool> skip_null();
  // Consumes one value of any type (well-formed, within the nesting limit).
  JsonResult<void> skip_value();
  // Consumes one value of any type into a tree.
  JsonResult<JsonTree> capture_value();

  // After the top-level value: only whitespace may follow ("trailing characters").
  JsonResult<void> finish();

  // Consumes the next value (a scalar; an array or object is left in place) and returns
  // the invalid-type error that describes it against `expected`, or the syntax error met
  // while consuming it.
  JsonError invalid_type(std::string_view expected);
  // An error with `message` at the current position (none when reading a tree).
  JsonError error(std::string message) const;
  // Gives `err` the current position when it has none (an error from a tree reader).
  void fix_position(JsonError& err) const;

  // Byte offset reached in the text (0 for a tree).
  std::size_t offset() const noexcept { return pos_; }
  // Current nesting level.
  int depth() const noexcept { return depth_; }

 private:
  // Text side.
  JsonResult<void> start_value();
  bool skip_ws() noexcept;
  JsonError error_here(std::string message) const;
  JsonError error_peek(std::string message) const;
  JsonResult<void> enter();
  JsonResult<void> begin_container(bool object, std::string_view expected);
  // What ends a plain run of a string; from end_of_text on, a fault.
  enum class StringStop : std::uint8_t {
    closed,
    escape,
    character,
    replaced,
    end_of_text,
    control,
    ill_formed,
  };
  StringStop string_stop(std::size_t p, std::size_t& len) noexcept;
  JsonError string_fault(StringStop fault, std::size_t p);
  JsonResult<std::string_view> parse_string();
  JsonResult<void> skip_string();
  template <bool Build>
  JsonResult<void> scan_string_rest(std::size_t p);
  JsonResult<JsonNumber> parse_number();
  // true, false or null, with pos_ at its first letter.
  JsonResult<void> parse_literal();
  JsonResult<void> skip_key();
  JsonResult<void> skip_text_value();
  JsonResult<void> capture_into(JsonTree& tree);
  // Tree side.
  JsonError tree_invalid_type(std::string_view expected);
  std::size_t tree_skip(std::size_t index) const noexcept;
  JsonResult<void> tree_end_container(bool object);

  std::string_view text_;
  std::size_t pos_ = 0;
  const JsonTree* tree_ = nullptr;
  std::size_t node_ = 0;
  int depth_ = 0;
  bool first_ = false;          // no member or element read yet in the innermost container
  bool value_pending_ = false;  // next_member returned a key whose value is not read yet
  JsonReaderOptions options_;
  std::string scratch_;
};

// Table-driven reading of an object's members. A member named by an entry of `fields`
// calls `on_field(index, reader)`, which must read the value; other members are skipped;
// a second member of the same name fails at once with "duplicate field `x`"; after the
// object closes, the first required field not met, in table order, fails with
// "missing field `x`". Returns the set of fields met (bit i for fields[i]; at most 64).
struct JsonFieldSpec {
  std::string_view name;
  bool required = true;
};

// Index of `name` in `fields`, or -1.
int find_json_field(std::span<const JsonFieldSpec> fields, std::string_view name) noexcept;

using JsonFieldHandler = JsonResult<void> (*)(void* context, std::size_t index, JsonReader& reader);

// Reads the members of an object already entered with begin_object.
JsonResult<std::uint64_t> read_json_members(JsonReader& reader,
                                            std::span<const JsonFieldSpec> fields,
                                            JsonFieldHandler handler, void* context);

// begin_object(expected) and then read_json_members with a callable
// `JsonResult<void>(std::size_t index, JsonReader&)`.
template <class F>
JsonResult<std::uint64_t> read_json_object(JsonReader& reader, std::string_view expected,
                                           std::span<const JsonFieldSpec> fields, F&& on_field) {
  if (auto begun = reader.begin_object(expected); !begun)
    return std::unexpected(std::move(begun.error()));
  using Fn = std::remove_reference_t<F>;
  return read_json_members(
      reader, fields,
      [](void* context, std::size_t index, JsonReader& r) -> JsonResult<void> {
        return (*static_cast<Fn*>(context))(index, r);
      },
      const_cast<void*>(static_cast<const void*>(&on_field)));
}

}  // namespace velk::jsonio
