/*
 * Parses `.env` text into name and value entries, stopping at the first line it cannot read, and
 * loads the candidate files into the process environment. parse_dotenv splits the text at line
 * feeds and hands each line to read_line. read_line drops an optional `export`, reads the name and
 * the `=`, then passes the rest to read_value for the unquoted, single-quoted or double-quoted
 * form. load_dotenv walks dotenv_candidates, reads each existing non-directory file whole and
 * applies its entries with setenv without overwriting. It warns once for each file that has a bad
 * line.
 */
#include "cli/dotenv.hpp"

#include <cstdlib>
#include <expected>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "cli/console.hpp"
#include "util/utf8.hpp"

namespace velk::cli {
namespace {

// Only space and tab are blanks; a carriage return is removed separately by read_line, and any
// other whitespace is kept in a value or breaks a name.
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
// Only ASCII letters and `_` qualify, so a byte of a multibyte UTF-8 character never starts a
// name: `é=1` is no entry.
bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}

// Shrinks the caller's view in place, which is how the line readers advance through a line.
void skip_blanks(std::string_view& text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
}

// What may follow a closing quote: blanks, then nothing or a comment.
bool only_comment_left(std::string_view rest) {
  skip_blanks(rest);
  return rest.empty() || rest.front() == '#';
}

// The reasons are views of constants because BadLine keeps a string_view that is used after
// parsing returns.
constexpr std::string_view kNoClosingQuote = "its quoted value has no closing quote";
constexpr std::string_view kAfterQuote = "text follows the closing quote of its value";

// The value, or why the line is no entry.
std::expected<std::string, std::string_view> read_value(std::string_view text) {
  // An empty value after `=` is no error: `KEY=` sets KEY to the empty string.
  if (text.empty()) return std::string();
  if (text.front() == '\'') {
    // Single quotes have no escapes, so the first quote after the opening one closes the value:
    // `'a\'b'` closes after `a\`, and the `b'` that follows gives kAfterQuote.
    std::size_t close = text.find('\'', 1);
    if (close == std::string_view::npos) return std::unexpected(kNoClosingQuote);
    if (!only_comment_left(text.substr(close + 1))) return std::unexpected(kAfterQuote);
    return std::string(text.substr(1, close - 1));
  }
  if (text.front() == '"') {
    std::string value;
    // Walks byte by byte, building the value with its escapes resolved, until the first quote that
    // is not escaped.
    for (std::size_t i = 1; i < text.size(); ++i) {
      char c = text[i];
      if (c == '"') {
        if (!only_comment_left(text.substr(i + 1))) return std::unexpected(kAfterQuote);
        return value;
      }
      // A backslash as the last byte has no partner and is kept as an ordinary byte; the loop then
      // ends and reports no closing quote.
      if (c == '\\' && i + 1 < text.size()) {
        char next = text[i + 1];
        switch (next) {
          case 'n':
            value += '\n';
            break;
          case 't':
            value += '\t';
            break;
          case '\\':
            value += '\\';
            break;
          case '"':
            value += '"';
            break;
          // An unknown escape keeps both bytes: `"a\qb"` gives `a\qb`.
          default:
            value += c;
            value += next;
            break;
        }
        // Steps over the escaped byte so that `\"` does not close the value.
        ++i;
        continue;
      }
      value += c;
    }
    return std::unexpected(kNoClosingQuote);
  }
  // The scan starts at 1, so a `#` right at the start stays in the value: `KEY=#x` gives `#x`,
  // `KEY=a#b` gives `a#b` and `KEY=a #b` gives `a`.
  std::size_t end = text.size();
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '#' && is_blank(text[i - 1])) {
      end = i;
      break;
    }
  }
  std::string_view value = text.substr(0, end);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  return std::string(value);
}

// One line without its line feed: an entry, nothing (blank or comment), or why it is neither.
enum class LineKind { Entry, Nothing };
// The name is stored in `entry` before the `=` is checked, so a failed line can leave a name
// there; parse_dotenv discards the entry on any error.
std::expected<LineKind, std::string_view> read_line(std::string_view line, DotenvEntry& entry) {
  // Runs before the checks so that the carriage return of a CRLF line neither fails them nor ends
  // up in a value.
  if (line.ends_with('\r')) line.remove_suffix(1);
  // setenv receives c_str(), where a NUL would silently cut the name or the value, so the line is
  // refused instead.
  if (line.find('\0') != std::string_view::npos) return std::unexpected("it holds a NUL byte");
  if (!util::is_valid_utf8(line)) return std::unexpected("it is not valid UTF-8");
  skip_blanks(line);
  if (line.empty() || line.front() == '#') return LineKind::Nothing;
  // `export` counts only when a blank follows it: `exportFOO=1` sets `exportFOO`, `export=1` sets
  // `export`, and a bare `export` line is no entry.
  if (line.starts_with("export") && line.size() > 6 && is_blank(line[6])) {
    line.remove_prefix(6);
    skip_blanks(line);
  }
  constexpr std::string_view kNoEntry = "it is no `NAME=value` entry";
  std::size_t name_end = 0;
  if (line.empty() || !is_name_start(line.front())) return std::unexpected(kNoEntry);
  while (name_end < line.size() && is_name_char(line[name_end])) ++name_end;
  entry.name = std::string(line.substr(0, name_end));
  line.remove_prefix(name_end);
  skip_blanks(line);
  // Blanks may sit between the name and the `=`, but anything else, as in `FOO-BAR=1`, makes the
  // line no entry.
  if (line.empty() || line.front() != '=') return std::unexpected(kNoEntry);
  line.remove_prefix(1);
  skip_blanks(line);
  auto value = read_value(line);
  if (!value) return std::unexpected(value.error());
  entry.value = std::move(*value);
  return LineKind::Entry;
}

}  // namespace

// Line numbers count blank and comment lines as well, so the number in a warning is the file's own
// line number.
DotenvFile parse_dotenv(std::string_view text) {
  DotenvFile file;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (std::size_t number = 1; !text.empty(); ++number) {
    // A last line without a line feed is still read, and a final line feed adds no empty line
    // because the loop stops once the text is empty.
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    DotenvEntry entry;
    auto kind = read_line(line, entry);
    // Entries before the bad line are kept and nothing after it is read.
    if (!kind) {
      file.bad_line = DotenvFile::BadLine{.number = number, .reason = kind.error()};
      return file;
    }
    if (*kind == LineKind::Entry) file.entries.push_back(std::move(entry));
  }
  return file;
}

// Paths are compared as written, not as files, so `.` and the absolute current directory both
// stay; reading the same file twice sets nothing new because setenv is called without overwrite.
std::vector<std::filesystem::path> dotenv_candidates(
    const std::optional<std::filesystem::path>& dir,
    const std::optional<std::filesystem::path>& cwd) {
  std::vector<std::filesystem::path> candidates;
  if (dir) candidates.push_back(*dir / ".env");
  if (cwd) {
    std::filesystem::path own = *cwd / ".env";
    if (candidates.empty() || candidates.front() != own) candidates.push_back(std::move(own));
  }
  return candidates;
}

std::string bad_line_warning(const std::filesystem::path& file, const DotenvFile::BadLine& bad) {
  return fmt::format("{} line {} cannot be read ({}): it and the lines after it set no variable",
                     file.string(), bad.number, bad.reason);
}

// If the current directory cannot be determined, only the second candidate is dropped; the --dir
// file is still read.
void load_dotenv(const std::optional<std::filesystem::path>& dir, std::FILE* warnings) {
  std::error_code error;
  std::optional<std::filesystem::path> cwd;
  if (auto current = std::filesystem::current_path(error); !error) cwd = std::move(current);
  for (const auto& candidate : dotenv_candidates(dir, cwd)) {
    std::error_code status_error;
    auto status = std::filesystem::status(candidate, status_error);
    // A status error, a missing path or a directory skips the candidate without a message.
    if (status_error || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
      continue;
    }
    // Binary mode leaves carriage returns in place; read_line removes them itself.
    std::ifstream in(candidate, std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read error skips the whole file instead of applying part of it.
    if (in.bad()) continue;
    const DotenvFile file = parse_dotenv(text);
    for (const DotenvEntry& entry : file.entries) {
      ::setenv(entry.name.c_str(), entry.value.c_str(), 0);
    }
    // A run would otherwise say only that a variable is not set, far from the line at fault.
    if (file.bad_line) print_warning(warnings, bad_line_warning(candidate, *file.bad_line));
  }
}

}  // namespace velk::cli
