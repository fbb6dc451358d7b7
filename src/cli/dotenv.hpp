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

#include <cstdio>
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
  // The line that ended the reading: its number (from 1) and why it is no entry.
  struct BadLine {
    std::size_t number = 0;
    std::string_view reason;  // a constant text
    bool operator==(const BadLine&) const = default;
  };
  std::vector<DotenvEntry> entries;  // in file order, up to the first bad line
  std::optional<BadLine> bad_line;   // none when the whole file was read
};

DotenvFile parse_dotenv(std::string_view text);

// The files to read: `.env` in `dir` (as written) when given, then `.env` of `cwd` when known
// and not an equal path.
std::vector<std::filesystem::path> dotenv_candidates(
    const std::optional<std::filesystem::path>& dir,
    const std::optional<std::filesystem::path>& cwd);

// Reads the candidates in order and sets each entry's name in the process environment unless
// it already has a value, so the first value wins: the inherited environment, then the --dir
// file, then the current directory's file, and the first occurrence within a file. A missing or
// unreadable file is skipped without a message; a file with a bad line is applied up to it, and
// `warnings` gets one warning naming the file, the line and why it cannot be read
// (Dotenv.TheFirstValueWins, test_cli_broken_projects.py). Changes the process environment: call it
// before any thread that reads the environment starts.
void load_dotenv(const std::optional<std::filesystem::path>& dir, std::FILE* warnings = stderr);

// "<file> line <n> cannot be read (<why>): it and the lines after it set no variable".
std::string bad_line_warning(const std::filesystem::path& file, const DotenvFile::BadLine& bad);

}  // namespace velk::cli
