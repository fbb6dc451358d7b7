#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/errors.hpp"

namespace velk::config {

// Template variables of the load-time stage: name -> value.
using TemplateVariables = std::map<std::string, std::string>;

// The text with every resolvable ${name} placeholder replaced, and the trimmed name of the first
// placeholder that had no value (the unresolved ones stay as written).
// A mapping key whose whole value was an ${env.X} placeholder that put in empty text (so the key
// reads as no value at all).
struct EmptySetting {
  std::string key;
  std::string variable;
  bool operator==(const EmptySetting&) const = default;
};

struct Expansion {
  std::string text;
  std::optional<std::string> first_unresolved;
  std::vector<std::string> unresolved;          // every name without a value, in text order
  std::vector<std::string> environment_values;  // what ${env.X} placeholders put in, to hide
  std::vector<EmptySetting> empty_settings;     // in text order
};

// Replaces ${env.X} by the environment variable X and any other name by its entry in `variables`;
// ${inputs.*}, ${args.*} and ${steps.*} are left for later stages, and so is every placeholder on
// a line whose first non-blank character is '#'. Values are inserted as they are, not rescanned
// (TemplateTest.Expansions).
Expansion expand_placeholders(std::string_view text, const TemplateVariables& variables);

// expand_placeholders, failing with ConfigError::UnresolvedVariable (the first placeholder without
// a value, and `file`) when any placeholder is left unresolved.
std::expected<std::string, ConfigError> expand_template(std::string_view text,
                                                        const TemplateVariables& variables,
                                                        const std::filesystem::path& file);

}  // namespace velk::config
