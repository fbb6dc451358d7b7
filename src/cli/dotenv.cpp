#include "cli/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "util/utf8.hpp"

namespace velk::cli {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}

void skip_blanks(std::string_view& text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
}

// What may follow a closing quote: blanks, then nothing or a comment.
bool only_comment_left(std::string_view rest) {
  skip_blanks(rest);
  return rest.empty() || rest.front() == '#';
}

std::optional<std::string> read_value(std::string_view text) {
  if (text.empty()) return std::string();
  if (text.front() == '\'') {
    std::size_t close = text.find('\'', 1);
    if (close == std::string_view::npos || !only_comment_left(text.substr(close + 1))) {
      return std::nullopt;
    }
    return std::string(text.substr(1, close - 1));
  }
  if (text.front() == '"') {
    std::string value;
    for (std::size_t i = 1; i < text.size(); ++i) {
      char c = text[i];
      if (c == '"') {
        if (!only_comment_left(text.substr(i + 1))) return std::nullopt;
        return value;
      }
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
          default:
            value += c;
            value += next;
            break;
        }
        ++i;
        continue;
      }
      value += c;
    }
    return std::nullopt;  // no closing quote
  }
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

// One line without its line feed: an entry, nothing (blank or comment), or malformed.
enum class LineKind { Entry, Nothing, Malformed };
LineKind read_line(std::string_view line, DotenvEntry& entry) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.find('\0') != std::string_view::npos || !util::is_valid_utf8(line)) {
    return LineKind::Malformed;
  }
  skip_blanks(line);
  if (line.empty() || line.front() == '#') return LineKind::Nothing;
  if (line.starts_with("export") && line.size() > 6 && is_blank(line[6])) {
    line.remove_prefix(6);
    skip_blanks(line);
  }
  std::size_t name_end = 0;
  if (line.empty() || !is_name_start(line.front())) return LineKind::Malformed;
  while (name_end < line.size() && is_name_char(line[name_end])) ++name_end;
  entry.name = std::string(line.substr(0, name_end));
  line.remove_prefix(name_end);
  skip_blanks(line);
  if (line.empty() || line.front() != '=') return LineKind::Malformed;
  line.remove_prefix(1);
  skip_blanks(line);
  auto value = read_value(line);
  if (!value) return LineKind::Malformed;
  entry.value = std::move(*value);
  return LineKind::Entry;
}

}  // namespace

DotenvFile parse_dotenv(std::string_view text) {
  DotenvFile file;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    DotenvEntry entry;
    switch (read_line(line, entry)) {
      case LineKind::Entry:
        file.entries.push_back(std::move(entry));
        break;
      case LineKind::Nothing:
        break;
      case LineKind::Malformed:
        file.complete = false;
        return file;
    }
  }
  return file;
}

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

void load_dotenv(const std::optional<std::filesystem::path>& dir) {
  std::error_code error;
  std::optional<std::filesystem::path> cwd;
  if (auto current = std::filesystem::current_path(error); !error) cwd = std::move(current);
  for (const auto& candidate : dotenv_candidates(dir, cwd)) {
    std::error_code status_error;
    auto status = std::filesystem::status(candidate, status_error);
    if (status_error || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
      continue;
    }
    std::ifstream in(candidate, std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) continue;
    for (const DotenvEntry& entry : parse_dotenv(text).entries) {
      ::setenv(entry.name.c_str(), entry.value.c_str(), 0);
    }
  }
}

}  // namespace velk::cli
