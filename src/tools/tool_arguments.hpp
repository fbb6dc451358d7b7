#pragma once
// The arguments of one tool call: the JSON text the model produced, parsed once by the one
// reader that both judging and running a call use. Whatever judges a call (its intention) and
// whatever runs it read the same `ToolArguments`, so the two see the same values.
//
// The reader is strict: one JSON value with nothing but whitespace around it, UTF-8 strings, and
// no object (at any depth) naming a member twice (ToolArguments.ParsesOneStrictValue). A model
// that writes a key twice gets the call refused when it runs and empty fields when it is
// judged, not one value judged and the other run (IntentionBuilders.MapCallsToIntentions).
//
// Reading members is tolerant: a member of the wrong type counts as missing, and arguments that
// are not a JSON object have no members at all.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "jsonio/json_reader.hpp"

namespace velk::tools {

class ToolArguments {
 public:
  // Parses `text`; a text that is not one JSON value gives arguments that keep the reader's
  // error, not a failure.
  static ToolArguments parse(std::string_view text);

  // The text as the model wrote it.
  const std::string& text() const noexcept { return text_; }
  // The parse error ("expected value at line 1 column 1"), or null when the text parsed.
  const jsonio::JsonError* error() const noexcept { return error_ ? &*error_ : nullptr; }
  bool is_object() const noexcept { return !error_ && value_.is_object(); }
  // The parsed value (null when the text did not parse).
  const nlohmann::json& value() const noexcept { return value_; }

  // The member `name` when the arguments are an object and the member is a JSON string.
  std::optional<std::string_view> string_member(std::string_view name) const;
  // The member `name` when it is a JSON integer written without sign, fraction or exponent
  // (so within 0 .. 2^64-1); -1, 2.5, 30.0, 3e1 and "30" are not.
  std::optional<std::uint64_t> unsigned_member(std::string_view name) const;

 private:
  std::string text_;
  nlohmann::json value_;
  std::optional<jsonio::JsonError> error_;
};

// The members of the arguments as texts for template placeholders: string members as they
// are, any other member as its compact JSON text (objects with their keys in byte order).
// Arguments that did not parse or are not an object give an empty map.
std::map<std::string, std::string> args_text_map(const ToolArguments& arguments);

// Replaces each placeholder "${args.NAME}" of `template_text` whose NAME is in `values` by its
// text, in one pass from left to right: an inserted text is not scanned again, so a value
// holding "${args.other}" is kept as written (ToolArguments.SubstitutesKnownPlaceholdersInOnePass).
// Placeholders of other names stay unchanged.
std::string substitute_args(std::string_view template_text,
                            const std::map<std::string, std::string>& values);

}  // namespace velk::tools
