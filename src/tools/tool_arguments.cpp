/*
 * Parses a tool call's argument text into a generic JSON value through the strict reader, walking
 * objects and arrays by hand so that a repeated key at any depth fails the parse, and leaving
 * scalars to the library conversion. parse keeps the text and then either the value or the first
 * error, and the member lookups read that value only when it parsed as an object. args_text_map
 * and substitute_args turn those members into texts and splice them into a template in one
 * left-to-right pass.
 */
#include "tools/tool_arguments.hpp"

#include <utility>

#include "jsonio/json_convert.hpp"

namespace velk::tools {

namespace {

// One value of the reader as a generic value, refusing an object that repeats a key.
jsonio::JsonResult<nlohmann::json> read_value(jsonio::JsonReader& reader) {
  auto kind = reader.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case jsonio::JsonKind::object: {
      if (auto begun = reader.begin_object("a map"); !begun)
        return std::unexpected(std::move(begun.error()));
      nlohmann::json object = nlohmann::json::object();
      for (;;) {
        auto key = reader.next_member();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        std::string name(**key);
        // The duplicate is refused at its key, before its value is read, so {"a":1,"a":{...}}
        // never parses the second value.
        if (object.contains(name))
          return std::unexpected(reader.error(jsonio::json_duplicate_field(name)));
        auto member = read_value(reader);
        // An inner failure is passed up unchanged, so the first error anywhere in the tree ends
        // the whole parse.
        if (!member) return member;
        object.emplace(std::move(name), std::move(*member));
      }
      return object;
    }
    case jsonio::JsonKind::array: {
      if (auto begun = reader.begin_array("a sequence"); !begun)
        return std::unexpected(std::move(begun.error()));
      nlohmann::json array = nlohmann::json::array();
      for (;;) {
        auto more = reader.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto element = read_value(reader);
        if (!element) return element;
        array.push_back(std::move(*element));
      }
      return array;
    }
    default:
      // Scalars have nothing to repeat.
      return jsonio::read_json_value(reader);
  }
}

}  // namespace

ToolArguments ToolArguments::parse(std::string_view text) {
  ToolArguments arguments;
  arguments.text_ = std::string(text);
  // The reader runs over the stored copy, so text() and the parsed value come from the same bytes.
  jsonio::JsonReader reader(arguments.text_);
  auto value = read_value(reader);
  if (value) {
    // A whole value followed by anything but whitespace, as in "{} x", is refused here; value_
    // then stays null and error_ holds the reason.
    if (auto finished = reader.finish(); !finished) {
      arguments.error_ = std::move(finished.error());
    } else {
      arguments.value_ = std::move(*value);
    }
  } else {
    arguments.error_ = std::move(value.error());
  }
  return arguments;
}

std::optional<std::string_view> ToolArguments::string_member(std::string_view name) const {
  if (!is_object()) return std::nullopt;
  auto found = value_.find(name);
  // A member of another type counts as missing: for {"path": 5} string_member("path") gives
  // nullopt.
  if (found == value_.end() || !found->is_string()) return std::nullopt;
  // The view points into value_, so it stays valid as long as these arguments exist and are not
  // changed.
  return std::string_view(found->get_ref<const std::string&>());
}

std::optional<std::uint64_t> ToolArguments::unsigned_member(std::string_view name) const {
  if (!is_object()) return std::nullopt;
  auto found = value_.find(name);
  // The reader gives every unsigned integer literal the unsigned class, and nothing else.
  if (found == value_.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

std::map<std::string, std::string> args_text_map(const ToolArguments& arguments) {
  std::map<std::string, std::string> values;
  if (!arguments.is_object()) return values;
  // String members lose their JSON quotes and other values keep their JSON form: {"n": 3, "s":
  // "x"} gives n to "3" and s to "x".
  for (const auto& [name, member] : arguments.value().items())
    values.emplace(name,
                   member.is_string() ? member.get<std::string>() : jsonio::to_json_text(member));
  return values;
}

std::string substitute_args(std::string_view template_text,
                            const std::map<std::string, std::string>& values) {
  static constexpr std::string_view open = "${args.";
  std::string out;
  out.reserve(template_text.size());
  std::size_t pos = 0;
  while (pos < template_text.size()) {
    std::size_t start = template_text.find(open, pos);
    if (start == std::string_view::npos) break;
    std::size_t name_begin = start + open.size();
    // The name runs to the first '}' after the opening. For "a ${args.x} b" with x mapped to "1":
    // start is 2, name_begin 9, close 10, the name is "x", and the result is "a 1 b".
    std::size_t close = template_text.find('}', name_begin);
    // An opening with no closing brace ends the scan; the rest is appended unchanged below.
    if (close == std::string_view::npos) break;
    // With "${args.${args.x}}", the lookup of "${args.x" misses, then the inner placeholder is
    // found and replaced, leaving "${args." plus x's text plus "}".
    auto found = values.find(std::string(template_text.substr(name_begin, close - name_begin)));
    if (found == values.end()) {
      // Not one of ours: keep "${" and look again from the next character, so a placeholder
      // that starts inside this one is still found.
      out.append(template_text.substr(pos, start + 1 - pos));
      pos = start + 1;
      continue;
    }
    out.append(template_text.substr(pos, start - pos));
    out.append(found->second);
    // The scan resumes in the template after the brace, never in `out`, which is why an inserted
    // text is not scanned again.
    pos = close + 1;
  }
  out.append(template_text.substr(pos));
  return out;
}

}  // namespace velk::tools
