/*
 * Expands ${name} placeholders in configuration text. find_placeholders lists their spans, and
 * expand_placeholders walks those spans from last to first, skipping any on a '#' line. It
 * resolves each span as an environment read, a name left for a later stage, or a template
 * variable. Resolved spans are replaced in a copy of the input, while positions are always read
 * from the unchanged input. Unresolved names, inserted environment values and keys emptied by an
 * empty variable are collected alongside, and expand_template turns the first unresolved name into
 * an error.
 */
#include "config/template.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "config/text.hpp"
#include "util/utf8.hpp"

namespace velk::config {

namespace {

// A half-open span of one whole placeholder; the name is the bytes from begin + 2 to end - 1.
struct Match {
  std::size_t begin;  // the '$'
  std::size_t end;    // one past the '}'
};

// Leftmost-first, non-overlapping matches of \$\{([^}]+)\}.
std::vector<Match> find_placeholders(std::string_view text) {
  std::vector<Match> matches;
  std::size_t pos = 0;
  while ((pos = text.find("${", pos)) != std::string_view::npos) {
    // The name ends at the first '}', so a name never holds '}'.
    std::size_t close = text.find('}', pos + 2);
    if (close == std::string_view::npos) break;  // no '}' anywhere further: no more matches
    if (close == pos + 2) {                      // "${}" holds no name
      // Stepping one byte lets the search go on past the empty placeholder: in "${}${x}" the next
      // find lands at 3 and matches [3, 7).
      ++pos;
      continue;
    }
    matches.push_back({pos, close + 1});
    pos = close + 1;
  }
  return matches;
}

// Only text between the line start and the placeholder counts, so "  # ${x}" is a comment line but
// "a: 1 # ${x}" is not.
bool on_comment_line(std::string_view text, std::size_t match_begin) {
  std::size_t newline =
      match_begin == 0 ? std::string_view::npos : text.rfind('\n', match_begin - 1);
  std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  std::string_view prefix =
      trim_white_space_start(text.substr(line_start, match_begin - line_start));
  return !prefix.empty() && prefix.front() == '#';
}

std::optional<std::string> environment_value(std::string_view name) {
  // A name the environment cannot hold (with '=' or NUL) is unset rather than a different lookup.
  if (name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  // A value that is not valid UTF-8 counts as unset, so its placeholder ends up unresolved.
  if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Later keeps the placeholder as written without counting it as unresolved.
enum class Lookup { Value, Later, Missing };

// The key of `key: ${...}` (a list item's `- key: ${...}` too) when the placeholder between
// `begin` and `end` is the line's whole value, quoted or not; empty otherwise.
std::string key_of_whole_value(std::string_view text, std::size_t begin, std::size_t end) {
  const std::size_t line_start =
      text.rfind('\n', begin) == std::string_view::npos ? 0 : text.rfind('\n', begin) + 1;
  std::size_t line_end = text.find('\n', end);
  if (line_end == std::string_view::npos) line_end = text.size();
  std::string_view before = trim_white_space(text.substr(line_start, begin - line_start));
  std::string_view after = trim_white_space(text.substr(end, line_end - end));
  if (!before.empty() && (before.back() == '"' || before.back() == '\'')) {
    // With a quote before the placeholder, the only thing after it must be the same quote: `k:
    // "${x}" # c` gives no key.
    if (after.size() != 1 || after.front() != before.back()) return {};
    before.remove_suffix(1);
    before = trim_white_space(before);
  } else if (!after.empty() && !after.starts_with('#')) {
    return {};
  }
  // For `  - token: "${env.T}"` the quote is stripped, then "- ", leaving "token:" and the key
  // "token".
  if (before.starts_with("- ")) before = trim_white_space(before.substr(2));
  // At least one character must precede the ':', so a bare ":" gives no key.
  if (before.size() < 2 || before.back() != ':') return {};
  return std::string(trim_white_space(before.substr(0, before.size() - 1)));
}

}  // namespace

Expansion expand_placeholders(std::string_view text, const TemplateVariables& variables) {
  std::vector<Match> matches = find_placeholders(text);
  Expansion result;
  result.text = std::string(text);
  // Backwards, so that replacing a match never moves the positions of the earlier ones, and the
  // last unresolved name remembered is the first in the text.
  for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
    if (on_comment_line(text, it->begin)) continue;
    // The span length minus three drops "${" and "}".
    std::string_view raw = text.substr(it->begin + 2, it->end - it->begin - 3);
    // Trimming makes "${ env.X }" the same lookup as "${env.X}".
    std::string_view name = trim_white_space(raw);
    Lookup lookup = Lookup::Missing;
    std::string value;
    if (name.starts_with("env.")) {
      if (auto env = environment_value(name.substr(4)))
        lookup = Lookup::Value, value = std::move(*env);
    } else if (name.starts_with("inputs.") || name.starts_with("args.") ||
               name.starts_with("steps.")) {
      lookup = Lookup::Later;
    } else if (auto found = variables.find(std::string(name)); found != variables.end()) {
      lookup = Lookup::Value, value = found->second;
    }
    if (lookup == Lookup::Value) {
      // Only environment values are recorded for hiding; values from `variables` are not.
      if (name.starts_with("env.")) {
        result.environment_values.push_back(value);
        // key_of_whole_value is given the original text, whose positions still match because
        // replacements go into result.text only.
        if (value.empty())
          if (std::string key = key_of_whole_value(text, it->begin, it->end); !key.empty())
            result.empty_settings.push_back({std::move(key), std::string(name.substr(4))});
      }
      result.text.replace(it->begin, it->end - it->begin, value);
    } else if (lookup == Lookup::Missing) {
      result.first_unresolved = std::string(name);
      result.unresolved.emplace_back(name);
    }
  }
  // Collected back to front, so reversing restores text order.
  std::reverse(result.unresolved.begin(), result.unresolved.end());
  std::reverse(result.empty_settings.begin(), result.empty_settings.end());
  return result;
}

std::expected<std::string, ConfigError> expand_template(std::string_view text,
                                                        const TemplateVariables& variables,
                                                        const std::filesystem::path& file) {
  Expansion expansion = expand_placeholders(text, variables);
  // Only the first unresolved name is reported, even when several are left.
  if (expansion.first_unresolved)
    return std::unexpected(
        ConfigError{ConfigError::UnresolvedVariable{std::move(*expansion.first_unresolved), file}});
  return std::move(expansion.text);
}

}  // namespace velk::config
