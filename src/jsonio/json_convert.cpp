/*
 * Converts between nlohmann JSON values and the streaming JsonReader and JsonWriter.
 * read_json_value builds a value and copy_json_value re-emits one straight to a writer. Both peek
 * the next kind, take a scalar with the matching reader call, and recurse through
 * begin_array/next_element or begin_object/next_member for containers. write_value is one template
 * shared by nlohmann::json and ordered_json, so both write through the same switch.
 * parse_json_value reads one value and then requires the reader's finish, so only whitespace may
 * follow.
 */
#include "jsonio/json_convert.hpp"

#include <nlohmann/json.hpp>

namespace velk::jsonio {

namespace {

// Recursion follows the value's nesting with no depth limit of its own. The value_t switch is the
// same for json and ordered_json, which is why one template serves both.
template <class Json>
void write_value(JsonWriter& w, const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    // A discarded value has no JSON form, so it is written as null rather than dropped, and an
    // array keeps its length.
    case nlohmann::json::value_t::discarded:
      w.null();
      break;
    case nlohmann::json::value_t::boolean:
      w.boolean(v.template get<bool>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      w.u64(v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.i64(v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      w.f64(v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      w.string(v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array:
      w.begin_array();
      for (const auto& e : v) write_value(w, e);
      w.end_array();
      break;
    case nlohmann::json::value_t::object:
      w.begin_object();
      // Members come out in the value's own iteration order: sorted keys for json, insertion order
      // for ordered_json.
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        write_value(w, it.value());
      }
      w.end_object();
      break;
    case nlohmann::json::value_t::binary: {
      // Bytes have no JSON form of their own: written as an array of numbers.
      w.begin_array();
      // Each byte becomes an unsigned number from 0 to 255, so the bytes {1, 255} are written as
      // [1,255].
      for (auto b : v.get_binary()) w.u64(b);
      w.end_array();
      break;
    }
  }
}

}  // namespace

// Reader errors are returned unchanged, with the position the reader gave them. A nested failure
// ends the whole read at once, and no partial value comes back.
JsonResult<nlohmann::json> read_json_value(JsonReader& reader) {
  auto kind = reader.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case JsonKind::null: {
      if (auto r = reader.read_null(); !r) return std::unexpected(std::move(r.error()));
      return nlohmann::json(nullptr);
    }
    case JsonKind::boolean: {
      auto b = reader.read_bool();
      if (!b) return std::unexpected(std::move(b.error()));
      return nlohmann::json(*b);
    }
    case JsonKind::number: {
      auto n = reader.read_number();
      if (!n) return std::unexpected(std::move(n.error()));
      // The reader's number class is kept, so an unsigned value too big for int64 stays an exact
      // integer instead of turning into a double.
      switch (n->cls) {
        case JsonNumber::Class::u64:
          return nlohmann::json(n->u);
        case JsonNumber::Class::i64:
          return nlohmann::json(n->i);
        case JsonNumber::Class::f64:
          break;
      }
      return nlohmann::json(n->f);
    }
    case JsonKind::string: {
      auto s = reader.read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return nlohmann::json(std::string(*s));
    }
    case JsonKind::array: {
      // An empty expected text is enough here: peek has already said an array follows, so the type
      // check cannot fail.
      if (auto r = reader.begin_array(""); !r) return std::unexpected(std::move(r.error()));
      nlohmann::json out = nlohmann::json::array();
      for (;;) {
        auto more = reader.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        // False means the closing bracket was consumed and the array is complete.
        if (!*more) break;
        auto e = read_json_value(reader);
        if (!e) return e;
        out.push_back(std::move(*e));
      }
      return out;
    }
    case JsonKind::object: {
      if (auto r = reader.begin_object(""); !r) return std::unexpected(std::move(r.error()));
      nlohmann::json out = nlohmann::json::object();
      for (;;) {
        auto key = reader.next_member();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        // The key is copied to an owned string before the value is read, so the name no longer
        // depends on the reader's view once it becomes the member's key.
        std::string name(**key);
        auto e = read_json_value(reader);
        if (!e) return e;
        // Assigning through operator[] overwrites an earlier member, so {"a":1,"a":2} reads as
        // {"a":2}.
        out[std::move(name)] = std::move(*e);
      }
      return out;
    }
  }
  // Reached only if peek gives a kind none of the cases handle; the result is then a null value.
  return nlohmann::json();
}

// Streams without building a value, so member order and duplicate keys survive. For example,
// {"b":1,"a":2,"a":3} is copied exactly as written.
JsonResult<void> copy_json_value(JsonReader& reader, JsonWriter& writer) {
  auto kind = reader.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case JsonKind::null: {
      if (auto r = reader.read_null(); !r) return r;
      writer.null();
      return {};
    }
    case JsonKind::boolean: {
      auto b = reader.read_bool();
      if (!b) return std::unexpected(std::move(b.error()));
      writer.boolean(*b);
      return {};
    }
    case JsonKind::number: {
      auto n = reader.read_number();
      if (!n) return std::unexpected(std::move(n.error()));
      switch (n->cls) {
        case JsonNumber::Class::u64:
          writer.u64(n->u);
          break;
        case JsonNumber::Class::i64:
          writer.i64(n->i);
          break;
        case JsonNumber::Class::f64:
          writer.f64(n->f);
          break;
      }
      return {};
    }
    case JsonKind::string: {
      auto s = reader.read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      writer.string(*s);
      return {};
    }
    case JsonKind::array: {
      if (auto r = reader.begin_array(""); !r) return r;
      writer.begin_array();
      for (;;) {
        auto more = reader.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (auto r = copy_json_value(reader, writer); !r) return r;
      }
      writer.end_array();
      return {};
    }
    case JsonKind::object: {
      if (auto r = reader.begin_object(""); !r) return r;
      writer.begin_object();
      for (;;) {
        auto key = reader.next_member();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        // The key goes to the writer before its value is copied, keeping each key and value
        // together in the output.
        writer.key(**key);
        if (auto r = copy_json_value(reader, writer); !r) return r;
      }
      writer.end_object();
      return {};
    }
  }
  return {};
}

// The whole text must be one value. For "1 2", the 1 reads fine and finish then fails on the 2.
JsonResult<nlohmann::json> parse_json_value(std::string_view text, JsonReaderOptions options) {
  JsonReader reader(text, options);
  auto v = read_json_value(reader);
  // A failed read is returned as it is; trailing text is checked only after a value was read.
  if (!v) return v;
  if (auto f = reader.finish(); !f) return std::unexpected(std::move(f.error()));
  return v;
}

void write_json_value(JsonWriter& writer, const nlohmann::json& value) {
  write_value(writer, value);
}
void write_json_value(JsonWriter& writer, const nlohmann::ordered_json& value) {
  write_value(writer, value);
}

// The writer appends into out, which starts empty and so holds exactly this value's compact text.
std::string to_json_text(const nlohmann::json& value) {
  std::string out;
  JsonWriter w(out);
  write_value(w, value);
  return out;
}

std::string to_json_text(const nlohmann::ordered_json& value) {
  std::string out;
  JsonWriter w(out);
  write_value(w, value);
  return out;
}

}  // namespace velk::jsonio
