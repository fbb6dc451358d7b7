/*
 * Tests expand_template and expand_placeholders, which replace ${name} placeholders in config
 * text. Values come from a variable map or, for names starting with "env.", from the process
 * environment. The fixture sets and clears its own VELK_T_ variables around each test, so no case
 * depends on the outer environment. Expansions pins the accepted syntax, Failures pins the error
 * messages, and the last two tests check the partial result that reports what stayed unresolved or
 * empty.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/template.hpp"

namespace velk::config {
namespace {

class TemplateTest : public ::testing::Test {
 protected:
  // VELK_T_BAD holds bytes that are not UTF-8, and VELK_T_EMPTY is set but empty, which is not the
  // same as unset. VELK_T_MISSING is removed in case the outer environment defines it.
  void SetUp() override {
    setenv("VELK_T_X", "xval", 1);
    setenv("VELK_T_NESTED", "has ${VELK_T_X} inside", 1);
    setenv("VELK_T_BAD", "\xff\xfe", 1);
    setenv("VELK_T_EMPTY", "", 1);
    unsetenv("VELK_T_MISSING");
  }
  void TearDown() override {
    unsetenv("VELK_T_X");
    unsetenv("VELK_T_NESTED");
    unsetenv("VELK_T_BAD");
    unsetenv("VELK_T_EMPTY");
  }
};

TEST_F(TemplateTest, Expansions) {
  // "inputs.task" is in the map to show that later-stage names stay untouched even when mapped.
  // "v" maps to placeholder text to show that inserted values are not expanded again.
  const TemplateVariables vars = {{"default_model", "gpt-4o"},
                                  {"project.name", "demo"},
                                  {"inputs.task", "NO"},
                                  {"v", "${default_model}"}};
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"key: ${env.VELK_T_X}", "key: xval"},
      {"key: ${ env.VELK_T_X }", "key: xval"},        // blanks vanish with the placeholder
      {"key: ${\tenv.VELK_T_X\u3000}", "key: xval"},  // Unicode white space too
      {"model: ${default_model}", "model: gpt-4o"},
      {"n: ${project.name}", "n: demo"},
      // Later stages are left exactly as written, even when the map has such a key.
      {"t: ${inputs.task} ${args.query} ${steps.respond.output} ${ inputs.task }",
       "t: ${inputs.task} ${args.query} ${steps.respond.output} ${ inputs.task }"},
      // Comment lines keep their placeholders and never fail.
      {"  # api_key: ${env.VELK_T_MISSING}\nk: ${env.VELK_T_X}",
       "  # api_key: ${env.VELK_T_MISSING}\nk: xval"},
      {"\t\r# ${nothing}", "\t\r# ${nothing}"},
      {"#${env.VELK_T_X}", "#${env.VELK_T_X}"},
      {"prompt: |\n  line\n  # ${no_such}\n", "prompt: |\n  line\n  # ${no_such}\n"},
      {"${}", "${}"},                      // not a placeholder
      {"${abc", "${abc"},                  // unterminated
      {"$${env.VELK_T_X}", "$xval"},       // the first dollar stays
      {"a: ${v}", "a: ${default_model}"},  // values are never rescanned
      {"e: ${env.VELK_T_NESTED}", "e: has ${VELK_T_X} inside"},
      {"x ${env.VELK_T_X} y ${env.VELK_T_X}", "x xval y xval"},
      {"", ""},
  };
  // The third argument is the file name that error messages report.
  for (const Case& c : cases) {
    auto got = expand_template(c.in, vars, "f.yml");
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST_F(TemplateTest, Failures) {
  // The key "a${b" exists only for the nested case at the end of this test.
  const TemplateVariables vars = {{"b", "B"}, {"a${b", "AB"}};
  struct Case {
    std::string in;
    std::string message;
  };
  // Messages quote the name trimmed of blanks, so "${ }" becomes "${}", and they report only the
  // first failure. A # after a value does not turn the line into a comment. The file name is
  // repeated exactly as passed.
  const Case cases[] = {
      {"k: ${project.name}", "unresolved template variable `${project.name}` in /p/f.yml"},
      {"k: ${env.VELK_T_MISSING}",
       "unresolved template variable `${env.VELK_T_MISSING}` in /p/f.yml"},
      {"k: ${env.VELK_T_BAD}",
       "unresolved template variable `${env.VELK_T_BAD}` in /p/f.yml"},  // not UTF-8
      {"k: ${env.A=B}", "unresolved template variable `${env.A=B}` in /p/f.yml"},
      {"k: ${ }", "unresolved template variable `${}` in /p/f.yml"},
      {"key: value # ${env.VELK_T_MISSING}",
       "unresolved template variable `${env.VELK_T_MISSING}` in /p/f.yml"},
      {"k: ${a\nb}", "unresolved template variable `${a\nb}` in /p/f.yml"},
      {"k: ${first} ${second}", "unresolved template variable `${first}` in /p/f.yml"},
      {"k: ${ spaced } ${env.VELK_T_X}", "unresolved template variable `${spaced}` in /p/f.yml"},
  };
  for (const Case& c : cases) {
    // With an empty map, only env. placeholders whose variable exists can resolve.
    auto got = expand_template(c.in, {}, "/p/f.yml");
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.message) << c.in;
  }
  // '${a${b}}' is one placeholder named 'a${b'; the last brace stays.
  auto nested = expand_template("${a${b}}", vars, "f.yml");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(*nested, "AB}");
}

TEST_F(TemplateTest, PartialExpansionKeepsOnlyTheUnresolved) {
  // expand_placeholders never fails. Resolved placeholders are replaced and unresolved ones kept
  // as written. first_unresolved names the first unresolved one without its braces, and
  // later-stage names such as inputs.t do not count.
  Expansion e = expand_placeholders(
      "a: ${env.VELK_T_X}\nb: ${nope}\nc: ${env.VELK_T_MISSING}\nd: ${inputs.t}", {});
  EXPECT_EQ(e.text, "a: xval\nb: ${nope}\nc: ${env.VELK_T_MISSING}\nd: ${inputs.t}");
  EXPECT_EQ(e.first_unresolved, "nope");
  // When everything resolves, first_unresolved stays empty.
  EXPECT_FALSE(expand_placeholders("a: ${env.VELK_T_X}", {}).first_unresolved.has_value());
}

TEST_F(TemplateTest, KeysLeftWithoutValueByAnEmptyVariableAreNamed) {
  // Only keys whose whole value was a placeholder that expanded to empty are reported, quoted or
  // not, and even with trailing blanks or a comment. Text before the placeholder, a non-empty or
  // missing variable, a sequence item with no key, and an unclosed quote are not reported. The
  // order follows the text.
  Expansion e = expand_placeholders(
      "a: ${env.VELK_T_EMPTY}\n"
      "  - chat_id: \"${env.VELK_T_EMPTY}\"  \n"
      "b: ${env.VELK_T_EMPTY}  # set in .env\n"
      "c: x${env.VELK_T_EMPTY}\n"
      "d: ${env.VELK_T_X}\n"
      "e: ${env.VELK_T_MISSING}\n"
      "- ${env.VELK_T_EMPTY}\n"
      "f: \"${env.VELK_T_EMPTY}",
      {});
  EXPECT_EQ(e.empty_settings,
            (std::vector<EmptySetting>{
                {"a", "VELK_T_EMPTY"}, {"chat_id", "VELK_T_EMPTY"}, {"b", "VELK_T_EMPTY"}}));
}

}  // namespace
}  // namespace velk::config
