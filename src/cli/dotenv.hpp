#pragma once
// `.env` files: the reader of their lines and the loading of the command line's two candidates.
//
// A line is blank, a comment (`#` first after blanks) or an entry `KEY=VALUE`, optionally
// preceded by `export `. KEY is a letter or `_` followed by letters, digits and `_`; blanks may
// surround the `=`. VALUE is one of:
//   - unquoted: up to a `#` that follows a blank, trailing blanks removed;
//   - 'single quoted': taken literally;
//   - "double quoted": with the escapes \n \t \\ \" (any other backslash stays as written).
// A closing quote may be followed by blanks and a comment only. A carriage return at the end of
// a line is dropped, and a leading UTF-8 byte-order mark is skipped. A line that is none of
// these, or is not valid UTF-8, or holds a NUL byte, ends the reading of its file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::cli {

struct DotenvEntry {
  std::string name;
  std::string value;
  bool operator==(const DotenvEntry&) const = default;
};

struct DotenvFile {
  std::vector<DotenvEntry> entries;  // in file order, up to the first bad line
  bool complete = true;              // false when a bad line ended the reading
};

DotenvFile parse_dotenv(std::string_view text);

// The files to read: `.env` in `dir` (as written) when given, then `.env` of `cwd` when known
// and not an equal path.
std::vector<std::filesystem::path> dotenv_candidates(
    const std::optional<std::filesystem::path>& dir,
    const std::optional<std::filesystem::path>& cwd);

// Reads the candidates in order and sets each entry's name in the process environment unless
// it already has a value, so the first value wins: the inherited environment, then the --dir
// file, then the current directory's file, and the first occurrence within a file. A missing,
// unreadable or malformed file is skipped (or applied up to its bad line) without a message.
// Changes the process environment: call it before any thread that reads the environment starts.
void load_dotenv(const std::optional<std::filesystem::path>& dir);

}  // namespace velk::cli
