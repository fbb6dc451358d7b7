// `.env` files: the line syntax, where reading stops, which files are read and which value wins.
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/cli_test_util.hpp"
#include "cli/dotenv.hpp"

namespace velk::cli {
namespace {

using testing::ScratchDir;

// Each row gives the file text, the entries read before the first unreadable line, and that line's
// 1-based number and reason. Reading stops there, so good lines after it yield nothing.
TEST(Dotenv, LineSyntax) {
  struct Case {
    std::string text;
    std::vector<DotenvEntry> entries;
    std::size_t bad_line = 0;  // 0: the whole file was read
    std::string_view reason = {};
  };
  constexpr std::string_view kNoEntry = "it is no `NAME=value` entry";
  constexpr std::string_view kOpen = "its quoted value has no closing quote";
  const Case cases[] = {
      {"A=1\nB = two words \n", {{"A", "1"}, {"B", "two words"}}},
      {"export A=1\n  export\tB=2\n", {{"A", "1"}, {"B", "2"}}},
      {"# comment\n\n   \nA=1 # trailing\nB=x#y\n", {{"A", "1"}, {"B", "x#y"}}},
      {"A='literal \\n $X # no comment'\n", {{"A", "literal \\n $X # no comment"}}},
      {"A=\"x\\ny\\tz\\\\w\\\"q\\$\"\n", {{"A", "x\ny\tz\\w\"q\\$"}}},
      {"A=\"quoted\" # comment\n", {{"A", "quoted"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=\n", {{"A", ""}}},
      {"A=a=b\n", {{"A", "a=b"}}},
      {"\xEF\xBB\xBF"
       "A=1",
       {{"A", "1"}}},
      {"_A9=1\nexport=2\n", {{"_A9", "1"}, {"export", "2"}}},
      {"A=1\nB=2\nC=3\nD=4\nnot an entry\nE=5\n",
       {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}},
       5,
       kNoEntry},
      {"A=1\n9X=2\n", {{"A", "1"}}, 2, kNoEntry},
      {"A=1\nB='open\nC=3\n", {{"A", "1"}}, 2, kOpen},
      {"# a comment\n\nA=\"open\n", {}, 3, kOpen},
      {"A='x' y\n", {}, 1, "text follows the closing quote of its value"},
      {"A=1\nB=\xff\n", {{"A", "1"}}, 2, "it is not valid UTF-8"},
      {std::string("A=1\nB=x\0y\n", 10), {{"A", "1"}}, 2, "it holds a NUL byte"},
      {"A B=1\n", {}, 1, kNoEntry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DotenvFile file = parse_dotenv(c.text);
    EXPECT_EQ(file.entries, c.entries);
    EXPECT_EQ(file.bad_line.has_value(), c.bad_line != 0);
    if (file.bad_line) {
      EXPECT_EQ(file.bad_line->number, c.bad_line);
      EXPECT_EQ(file.bad_line->reason, c.reason);
    }
  }
}

// The --dir file comes first and the working directory's file second, and a dir equal to the
// working directory is listed once. "." is not resolved against the working directory, so both
// files appear. Without a known working directory only the dir file is listed.
TEST(Dotenv, Candidates) {
  using P = std::filesystem::path;
  struct Case {
    std::optional<P> dir;
    std::optional<P> cwd;
    std::vector<P> expected;
  };
  const Case cases[] = {
      {std::nullopt, P("/work"), {P("/work/.env")}},
      {P("proj"), P("/work"), {P("proj/.env"), P("/work/.env")}},
      {P("/work"), P("/work"), {P("/work/.env")}},
      {P("."), P("/work"), {P("./.env"), P("/work/.env")}},
      {P("proj"), std::nullopt, {P("proj/.env")}},
      {std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(dotenv_candidates(c.dir, c.cwd), c.expected);
}

// Runs load_dotenv from inside `cwd`, then restores the working directory; what it warns.
std::string load_from(const std::filesystem::path& cwd,
                      const std::optional<std::filesystem::path>& dir) {
  testing::Capture capture;
  auto before = std::filesystem::current_path();
  // The working directory is process-wide, so it is set back before returning and later tests see
  // the original.
  std::filesystem::current_path(cwd);
  // Warnings go to the captured error stream, which is what this helper returns.
  load_dotenv(dir, capture.console().err);
  std::filesystem::current_path(before);
  return capture.err();
}

// Reports an unset variable as "<unset>", which tells it apart from one set to an empty value.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "<unset>" : value;
}

TEST(Dotenv, TheFirstValueWins) {
  ScratchDir here;
  ScratchDir project;
  testing::write_file(project.path() / ".env",
                      "VELK_T_BOTH=from-dir\nVELK_T_DIR=dir\nVELK_T_INHERITED=dir\n"
                      "VELK_T_TWICE=first\nVELK_T_TWICE=second\n");
  testing::write_file(here.path() / ".env",
                      "VELK_T_BOTH=from-cwd\nVELK_T_CWD=cwd\nVELK_T_INHERITED=cwd\nbad line\n"
                      "VELK_T_AFTER_BAD=x\n");
  // Unsetting first keeps values left by earlier runs or the parent environment from satisfying
  // the checks.
  for (const char* name :
       {"VELK_T_BOTH", "VELK_T_DIR", "VELK_T_CWD", "VELK_T_TWICE", "VELK_T_AFTER_BAD"}) {
    ::unsetenv(name);
  }
  ::setenv("VELK_T_INHERITED", "parent", 1);
  EXPECT_EQ(load_from(here.path(), project.path()),
            fmt::format("warning: {} line 4 cannot be read (it is no `NAME=value` entry): it and "
                        "the lines after it set no variable\n",
                        (here.path() / ".env").string()));
  EXPECT_EQ(env("VELK_T_INHERITED"), "parent");
  EXPECT_EQ(env("VELK_T_BOTH"), "from-dir");
  EXPECT_EQ(env("VELK_T_DIR"), "dir");
  EXPECT_EQ(env("VELK_T_CWD"), "cwd");
  EXPECT_EQ(env("VELK_T_TWICE"), "first");
  EXPECT_EQ(env("VELK_T_AFTER_BAD"), "<unset>");
}

// A .env that is a directory is skipped. A file whose first line is not valid UTF-8 sets nothing,
// even for the good line after it. A --dir that does not exist still lets the working-directory
// file load, without any warning.
TEST(Dotenv, MissingDirectoryAndMalformedFilesAreSkipped) {
  ScratchDir here;
  ScratchDir project;
  std::filesystem::create_directories(project.path() / ".env");  // a directory, not a file
  testing::write_file(here.path() / ".env", "\xff\nVELK_T_SKIPPED=1\n");
  ::unsetenv("VELK_T_SKIPPED");
  ::unsetenv("VELK_T_ONLY_CWD");
  load_from(here.path(), project.path());
  EXPECT_EQ(env("VELK_T_SKIPPED"), "<unset>");
  testing::write_file(here.path() / ".env", "VELK_T_ONLY_CWD=yes\n");
  EXPECT_EQ(load_from(here.path(), here.path() / "no-such-dir"), "");
  EXPECT_EQ(env("VELK_T_ONLY_CWD"), "yes");
}

}  // namespace
}  // namespace velk::cli
