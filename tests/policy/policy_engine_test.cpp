#include "policy/policy_engine.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "policy/command_reading.hpp"
#include "policy/segment_collection.hpp"
#include "policy/shell_segments.hpp"
#include "policy/shell_word.hpp"
#include "policy/policy_test_support.hpp"
#include "policy/real_shell.hpp"

namespace velk::policy {
namespace {

using DecisionKind = PolicyDecision::Kind;
using test_support::kind_name;

config::PolicyConfig listed_policy() {
  config::PolicyConfig config;
  config.enabled = true;
  config.allow = {"ls *", "cat *", "echo *"};
  config.deny = {"rm -rf *"};
  return config;
}

const PolicyDecision kAllow = PolicyDecision::allow();
const PolicyDecision kApproval = PolicyDecision::requires_approval();
const PolicyDecision kDenyRmRf = PolicyDecision::deny("Command matches deny rule: rm -rf *");
const PolicyDecision kTooDeep =
    PolicyDecision::deny("Blocked: Command nested too deeply to be judged");

struct DecisionCase {
  std::string command;
  PolicyDecision decision;
};

void expect_decisions(const PolicyEngine& engine, const std::vector<DecisionCase>& cases) {
  for (const DecisionCase& c : cases) {
    const PolicyDecision got = engine.evaluate(c.command);
    EXPECT_STREQ(kind_name(got.kind), kind_name(c.decision.kind)) << c.command;
    EXPECT_EQ(got.message, c.decision.message) << c.command;
  }
}

TEST(PolicyEngine, CaseTable) {
  const PolicyEngine engine(listed_policy());
  expect_decisions(engine, {
                               {"ls -la", kAllow},
                               {"ls", kApproval},
                               {"LS -la", kAllow},
                               {"ls -la && cat notes.txt", kAllow},
                               {"cd /tmp && rm -rf build", kDenyRmRf},
                               {"ls; whoami", kApproval},
                               {"echo $(rm -rf x)", kDenyRmRf},
                               {"echo `whoami`", kApproval},
                               {"echo '$(rm -rf x)'", kAllow},
                               {"echo \"$(whoami)\"", kApproval},
                               {"echo $HOME", kApproval},
                               {"echo ${HOME}", kApproval},
                               {"echo '$HOME'", kAllow},
                               {"echo $?", kAllow},
                               {"bash -c 'rm -rf build'", kDenyRmRf},
                               {"sh -c \"ls\"", kApproval},
                               {"bash -c '", kApproval},
                               // A nested shell is read with the redirections out of the way.
                               {"x.sh -c rm -rf build", kDenyRmRf},
                               {"x.sh>/dev/null -c rm -rf build", kDenyRmRf},
                               {"x.sh 2>&1 -c rm -rf build", kDenyRmRf},
                               {"echo a\nrm -rf b", kApproval},
                               // A redirection's "&" separates nothing.
                               {"ls 2>&1", kAllow},
                               {"ls -la >&2 <&0", kAllow},
                               {"ls &>/dev/null", kAllow},
                               {"(ls; cat x)", kApproval},
                               {"ls; ls", kApproval},
                               {"", kApproval},
                               {"   ", kApproval},
                               {";;", kApproval},
                               {" \u3000\n", kApproval},
                               {"\u3000ls -la\u00A0", kAllow},
                           });
}

// Backslash escapes, double quotes and $'...' quotes end or hide a single quote the way the shell
// reads them, so the substitution after them is still found; process substitutions count too.
TEST(PolicyEngine, QuotingDoesNotHideSubstitutions) {
  const PolicyEngine engine(listed_policy());
  expect_decisions(engine, {
                               {"echo \\' $(rm -rf ~)", kDenyRmRf},
                               {"echo \"'\" $(rm -rf ~)", kDenyRmRf},
                               {"echo $'\\'' $(rm -rf ~)", kDenyRmRf},
                               {"echo \\' `rm -rf ~`", kDenyRmRf},
                               {"echo \"'\" `rm -rf ~`", kDenyRmRf},
                               {"echo $'\\'' `rm -rf ~`", kDenyRmRf},
                               {"echo \"a\\\"'\" $(rm -rf ~)", kDenyRmRf},
                               {"echo $'a\\\\' $(rm -rf ~)", kDenyRmRf},
                               {"cat <(rm -rf x)", kDenyRmRf},
                               {"echo hi >(rm -rf x)", kDenyRmRf},
                               {"cat <(whoami)", kApproval},
                               {"cat <(ls -la) >(cat -n)", kAllow},
                               // Quoted or escaped, nothing is substituted.
                               {"echo '<(rm -rf x)'", kAllow},
                               {"echo $'$(rm -rf x)'", kAllow},
                               {"echo \\$(rm -rf x)", kAllow},
                               {"echo \"\\$(rm -rf x)\"", kAllow},
                               {"echo \\`rm -rf x\\`", kAllow},
                           });
}

TEST(PolicyEngine, VariableRuleFollowsTheSameQuoting) {
  const PolicyEngine engine(listed_policy());
  expect_decisions(
      engine,
      {
          {"echo \\' $HOME", kApproval},
          {"echo \"'\" $HOME", kApproval},
          {"echo $'\\'' $HOME", kApproval},
          {"echo \"$HOME\"", kApproval},
          {"echo \"'$1'\"", kApproval},
          {"echo $_", kApproval},
          {"echo \\$HOME", kAllow},
          {"echo $'$HOME'", kAllow},
          {"echo '\\' \\$HOME", kAllow},
          {"echo $$ $? $ $", kAllow},
          {"echo $$HOME", kApproval},  // the second "$" is read again
          {"echo $(ls -la)", kAllow},
          {"echo \"$(echo '$HOME')\"", kAllow},  // quoting starts afresh inside the substitution
          {"echo `echo '$HOME'`", kApproval},  // quotes inside backquotes are not read until later
      });
}

TEST(PolicyEngine, EscapedBackquotesInsideBackquotesAreNotJudgedAsWritten) {
  const PolicyEngine engine(listed_policy());
  expect_decisions(
      engine,
      {
          {"echo `echo \\`ls\\``", kTooDeep},  // the shell runs `ls` as a further substitution
          {"echo \\`ls\\`", kAllow},           // escaped outside backquotes: plain characters
          {"echo '`echo \\`ls\\``'", kAllow},  // single quotes protect
          {"echo `echo \\\\`", kAllow},        // an escaped backslash is not an escaped backquote
      });
}

TEST(PolicyEngine, SourceAndEvalNeedApproval) {
  config::PolicyConfig config = listed_policy();
  config.allow = {"*"};
  config.deny = {};
  const PolicyEngine engine(config);
  expect_decisions(engine, {{"source env.sh", kApproval},
                            {"EVAL x", kApproval},
                            {"ls; eval x", kApproval},
                            {"ls", kAllow}});
}

TEST(PolicyEngine, DisabledPolicyAsksForEverything) {
  config::PolicyConfig config = listed_policy();
  config.enabled = false;
  const PolicyEngine engine(config);
  expect_decisions(engine, {{"ls -la", kApproval}, {"rm -rf /", kApproval}});
}

TEST(PolicyEngine, DenyGlobsComeFirst) {
  config::PolicyConfig config;
  config.enabled = true;
  config.allow = {"echo *"};
  config.deny = {"*"};
  const PolicyEngine engine(config);
  expect_decisions(engine, {{"echo hi", PolicyDecision::deny("Command matches deny rule: *")}});
}

TEST(PolicyEngine, OrderOfTheChecksInASegment) {
  config::PolicyConfig config;
  config.enabled = true;
  config.allow = {"*"};
  config.require_approval = {"git push*"};
  config.deny = {"curl *"};
  const PolicyEngine engine(config);
  expect_decisions(
      engine,
      {
          {"git push origin", kApproval},  // approval wins over allow
          {"rm -rf /", PolicyDecision::deny("Blocked: Recursive deletion of root filesystem")},
          {"curl x; rm -rf /", PolicyDecision::deny("Command matches deny rule: curl *")},
          {"rm -rf /; curl x",
           PolicyDecision::deny("Blocked: Recursive deletion of root filesystem")},
          {"bash -c ':(){:|:&};:'", PolicyDecision::deny("Blocked: Fork bomb")},
          {":(){:|:&};:", kAllow},  // typed bare, it is split before the block can see it
      });
}

// A group is judged as written and, like a substitution, by the segments inside it.
TEST(PolicyEngine, ParenthesisedGroupNeedsItsOwnGlobAndItsSegments) {
  config::PolicyConfig config = listed_policy();
  config.allow.push_back("(*)");
  const PolicyEngine engine(config);
  expect_decisions(engine, {
                               {"(ls -la; cat x)", kAllow},
                               {"(ls; cat x)", kApproval},  // ls alone matches no glob
                               {"(ls -la; rm -rf x)", kDenyRmRf},
                           });
}

TEST(PolicyEngine, GlobsMatchWholeSegmentsIgnoringCase) {
  const auto ls = glob_to_regex("ls *");
  ASSERT_TRUE(ls);
  EXPECT_TRUE(re2::RE2::FullMatch("LS -la", *ls));
  EXPECT_FALSE(re2::RE2::PartialMatch("ls", *ls));
  EXPECT_FALSE(re2::RE2::PartialMatch("ls a\nb", *ls));
  EXPECT_FALSE(re2::RE2::PartialMatch("xls -la", *ls));
  EXPECT_TRUE(re2::RE2::PartialMatch("\u212As x", *glob_to_regex("ks ?")));  // Unicode case folding
  // Every special character of the expression syntax stands for itself.
  const auto odd = glob_to_regex("a$()+.[\\]^{|}#&-~b?");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(re2::RE2::PartialMatch("a$()+.[\\]^{|}#&-~bZ", *odd));
  EXPECT_FALSE(re2::RE2::PartialMatch("a$()+x[\\]^{|}#&-~bZ", *odd));
}

TEST(PolicyEngine, InvalidUtf8IsJudgedAsOrdinaryCharacters) {
  const PolicyEngine engine(listed_policy());
  expect_decisions(
      engine,
      {{"rm -rf \xff", kDenyRmRf}, {"ls \xff\xfe", kAllow}, {"ls \xc3; whoami", kApproval}});
}

// The shell drops NUL bytes from what it reads, so a text holding one is not what would run: it
// is refused whatever it spells, also under a policy that allows everything.
TEST(PolicyEngine, CommandsHoldingANulByteAreRefused) {
  const PolicyDecision nul = PolicyDecision::deny("Blocked: Command holds a NUL byte");
  config::PolicyConfig open = listed_policy();
  open.allow = {"*"};
  open.deny = {"touch *"};
  const PolicyEngine engine(listed_policy());
  const PolicyEngine open_engine(open);
  using namespace std::string_literals;
  const std::vector<DecisionCase> cases = {
      {"to\0uch MARK"s, nul}, {"rm -\0rf ~"s, nul},
      {"ls\0"s, nul},         {"\0"s, nul},
      {"echo '\0'"s, nul},    {"rm --rsiercu\nm -\0\0\0\0\0\0\0\0\0rf ~' \x04\x04R u /"s, nul},
  };
  expect_decisions(engine, cases);
  expect_decisions(open_engine, cases);
}

// One shared engine judged from several threads at once, from its first use on (the nested-shell
// pattern is compiled on first use).
TEST(PolicyEngine, SharedAcrossThreads) {
  const auto engine = std::make_shared<const PolicyEngine>(listed_policy());
  const std::vector<DecisionCase> cases = {{"bash -c 'rm -rf build'", kDenyRmRf},
                                           {"ls -la && cat x", kAllow},
                                           {"echo $HOME", kApproval}};
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        const DecisionCase& c = cases[(round + t) % cases.size()];
        if (!(engine->evaluate(c.command) == c.decision)) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

// Copies, since some segments live in the collection's own texts.
std::vector<std::string> segments_of(std::string_view command) {
  const CollectedSegments collected = collect_segments(command);
  return {collected.segments.begin(), collected.segments.end()};
}

TEST(CollectSegments, OrderAndDeDuplication) {
  EXPECT_EQ(segments_of("ls; ls"), (std::vector<std::string>{"ls"}));
  // Segments of one text first; then the pushed items, last pushed first.
  EXPECT_EQ(segments_of("echo $(a) $(b); bash -c 'c; d'"),
            (std::vector<std::string>{"echo $(a) $(b)", "bash -c 'c; d'", "c", "d", "b", "a"}));
  // An "&" of a redirection belongs to its operator; "|&" is a pipe.
  EXPECT_EQ(segments_of("ls 2>&1 >&2 <&0 &>f &>>g"),
            (std::vector<std::string>{"ls 2>&1 >&2 <&0 &>f &>>g"}));
  EXPECT_EQ(segments_of("a 2>&1 & b |& c"), (std::vector<std::string>{"a 2>&1", "b", "c"}));
  EXPECT_EQ(segments_of("a && b || c | d & e"),
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(segments_of("echo \"a;b\" 'c|d' e\\;f (g; h)"),
            (std::vector<std::string>{"echo \"a;b\" 'c|d' e\\;f (g; h)"}));
  EXPECT_EQ(segments_of("bash -c ''"), (std::vector<std::string>{"bash -c ''"}));
  EXPECT_EQ(segments_of("/bin/bash -C \"x\""),
            (std::vector<std::string>{"/bin/bash -C \"x\"", "x"}));
  EXPECT_EQ(segments_of("xbash -c y"), (std::vector<std::string>{"xbash -c y"}));
  EXPECT_EQ(segments_of("\u00E9sh -c y"), (std::vector<std::string>{"\u00E9sh -c y"}));
  EXPECT_EQ(segments_of("sh\u3000-c\u00A0y"), (std::vector<std::string>{"sh\u3000-c\u00A0y", "y"}));
}

// Separators inside substitutions, backquotes and groups do not split the outer text; quoting
// inside each of them starts afresh, and the substitution ends where the shell ends it.
TEST(CollectSegments, SplittingFollowsTheShellsNesting) {
  EXPECT_EQ(segments_of("echo $(a; b) ; c"),
            (std::vector<std::string>{"echo $(a; b)", "c", "a", "b"}));
  EXPECT_EQ(segments_of("echo \"$(x \")\")\" | y"),
            (std::vector<std::string>{"echo \"$(x \")\")\"", "y", "x \")\""}));
  EXPECT_EQ(segments_of("echo `x '`; y"), (std::vector<std::string>{"echo `x '`", "y", "x '"}));
  EXPECT_EQ(segments_of("echo $'\\'' && y"), (std::vector<std::string>{"echo $'\\''", "y"}));
  EXPECT_EQ(segments_of("cat <(a ')') >(b)"),
            (std::vector<std::string>{"cat <(a ')') >(b)", "b", "a ')'"}));
  EXPECT_EQ(segments_of("echo $(a; b"),
            (std::vector<std::string>{"echo $(a; b", "a", "b"}));  // runs to the end
  EXPECT_EQ(segments_of("echo \"<(\" ; y"), (std::vector<std::string>{"echo \"<(\"", "y"}));
}

// A text reached at the nesting limit is judged whole only when it is one plain command.
TEST(PolicyEngine, WhatLiesBeyondTheNestingLimitIsRefused) {
  const PolicyEngine engine(listed_policy());
  const auto nested = [](int levels, std::string_view inner) {
    std::string command;
    for (int i = 0; i < levels; ++i) command += "echo $(";
    command += inner;
    command.append(static_cast<std::size_t>(levels), ')');
    return command;
  };
  const PolicyDecision too_deep =
      PolicyDecision::deny("Blocked: Command nested too deeply to be judged");
  expect_decisions(engine, {
                               {nested(10, "ls -la"), kAllow},
                               {nested(10, "whoami"), kApproval},
                               {nested(10, "rm -rf x"), kDenyRmRf},
                               {nested(11, "ls -la"), too_deep},
                               {nested(10, "ls; ls -la"), too_deep},
                               {nested(10, "ls `id`"), too_deep},
                               {"rm -rf x; " + nested(11, "ls"),
                                kDenyRmRf},  // an earlier refusal keeps its message
                           });
}

TEST(CollectSegments, NestingStopsAtTheLimit) {
  std::string command;
  for (int i = 0; i < 11; ++i) command += "bash -c ";
  command += "ls";
  const CollectedSegments collected = collect_segments(command);
  const std::vector<std::string_view>& segments = collected.segments;
  // Reached at depth 10 and judged whole; since it still runs a nested shell, it is refused.
  ASSERT_GT(segments.size(), 10u);
  EXPECT_EQ(segments[10], "bash -c ls");
  EXPECT_EQ(collected.first_beyond_limit, 10u);
  EXPECT_EQ(PolicyEngine(listed_policy()).evaluate(command), kTooDeep);
}

}  // namespace
}  // namespace velk::policy

namespace velk::policy {
namespace {

// Other spellings of a segment only refuse: allow and approval globs see the text as written, so
// sudo ls is not allowed by ls *, and sudo git push is not caught by git push*.
TEST(PolicyEngine, SpellingsOnlyRefuseAllowAndApprovalGlobsSeeTheWrittenText) {
  const PolicyEngine listed(listed_policy());
  expect_decisions(listed, {
                               {"sudo ls -la", kApproval},
                               {"env ls -la", kApproval},
                               {"\\ls -la", kApproval},
                               {"/bin/ls -la", kApproval},
                               {"X=1 ls -la", kApproval},
                               {"ls  -la", kAllow},  // the written text matches already
                           });
  config::PolicyConfig config;
  config.enabled = true;
  config.allow = {"*"};
  config.require_approval = {"git push*"};
  const PolicyEngine open(config);
  expect_decisions(open, {
                             {"git push origin", kApproval},
                             {"sudo git push origin", kAllow},
                             {"{ git push origin; }", kApproval},  // a body is a segment
                             {"bash -lc 'git push origin'", kApproval},
                         });
}

TEST(PolicyEngine, BuiltInBlocksSeeThroughWrappersAndSpellings) {
  config::PolicyConfig config;
  config.enabled = true;
  config.allow = {"*"};
  const PolicyEngine engine(config);
  const auto blocked = [](const char* message) { return PolicyDecision::deny(message); };
  const PolicyDecision root = blocked("Blocked: Recursive deletion of root filesystem");
  expect_decisions(
      engine, {
                  {"sudo rm -rf /", root},
                  {"timeout 5 /bin/rm -fr /*", root},
                  {"env -i PATH=/bin \\rm -rf /", root},
                  {"(rm -rf /)", root},
                  {"bash -lc 'rm -rf /'", root},
                  {"find / -maxdepth 0 -exec rm -rf {} +", kAllow},  // {} is not /
                  {"echo / | xargs rm -rf /", root},
                  {"doas chmod -R 777 /", blocked("Blocked: Recursive permission change on root")},
                  {"nice chown -R x /", blocked("Blocked: Recursive ownership change on root")},
                  {"nohup dd if=/dev/zero of=/dev/sda", blocked("Blocked: Disk overwrite")},
              });
  // A quote inside the command word hides nothing that the word unquoted shows (its directory,
  // the spacing after it and the other words unquoted included).
  const PolicyDecision docker =
      blocked("Blocked: Docker privilege escalation (container escape to host root)");
  for (const char* command :
       {"dockerroot/.s run -v /:/host img", "d\"\"ockerroot/.s run -v /:/host img",
        "d''ockerroot/.s run -v /:/host img", "sudo /opt/dock``er/run --privileged img",
        "d\"\"ocker run -v  -v /:/host img", "d\"\"ockerroot/.s run -v  -v /:/host img",
        "/opt/do''cker/bin/run -''v /:/host img", "d``ockerroot/.s -\"\"v /:/host img"})
    EXPECT_EQ(engine.evaluate(command), docker) << command;
}

// The first deny glob in configured order that matches any spelling names the refusal.
TEST(PolicyEngine, DenyMessageNamesTheConfiguredGlob) {
  config::PolicyConfig config;
  config.enabled = true;
  config.allow = {"*"};
  config.deny = {"curl *", "rm -rf *", "sudo *"};
  const PolicyEngine engine(config);
  expect_decisions(
      engine,
      {
          {"sudo rm -rf x", PolicyDecision::deny("Command matches deny rule: rm -rf *")},
          {"sudo -u x env curl y", PolicyDecision::deny("Command matches deny rule: curl *")},
          {"env sudo ls", PolicyDecision::deny("Command matches deny rule: sudo *")},
      });
}

TEST(PolicyEngine, WhatCannotBeTakenApartIsRefused) {
  config::PolicyConfig config;
  config.enabled = true;
  config.allow = {"*"};
  const PolicyEngine engine(config);
  std::string wrappers;
  for (int i = 0; i < kWrapperLimit; ++i) wrappers += "nice ";
  // Nested shells whose scripts overlap: each level is read as written and unquoted and holds a
  // substitution, so the work grows far beyond the command's size while the depth stays small.
  std::string overlapping = "ls " + std::string(30000, 'a');
  for (int i = 0; i < 5; ++i) overlapping = "bash -c \"$(" + overlapping + ")\"";
  std::string small = "ls -la";
  for (int i = 0; i < 5; ++i) small = "bash -c \"$(" + small + ")\"";
  expect_decisions(engine, {
                               {wrappers + "ls", kTooDeep},
                               {wrappers.substr(5) + "ls", kAllow},
                               {overlapping, kTooDeep},
                               {small, kApproval},  // it runs what ls prints
                               // Backquotes nested by escaping inside a nested script.
                               {"bash -c 'echo `echo \\`ls\\``'", kTooDeep},
                           });
}

}  // namespace
}  // namespace velk::policy

namespace velk::policy {
namespace {

// A deny or require-approval glob the engine cannot compile refuses the configuration, naming
// the glob; left out, it would let run unasked what it was written to stop.
TEST(PolicyEngine, AGlobThatCannotBeCompiledRefusesTheConfiguration) {
  const std::string huge(2'000'000, '?');
  const std::string not_utf8 = "rm \xff*";
  struct Case {
    std::vector<std::string> allow, deny, require_approval;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {{"*"}, {"rm -rf *", not_utf8}, {}, "policy.deny: the glob `rm \uFFFD*`"},
      {{"*"}, {huge}, {}, "policy.deny: the glob `???"},
      {{"*"}, {}, {"git push*", huge}, "policy.require_approval: the glob `???"},
      {{"*", huge}, {"rm -rf *"}, {"git push*"}, ""},  // an allow glob only allows less
  };
  for (const Case& c : cases) {
    config::PolicyConfig config;
    config.enabled = true;
    config.allow = c.allow;
    config.deny = c.deny;
    config.require_approval = c.require_approval;
    const auto refusal = PolicyEngine::refused_glob(config);
    if (c.refusal.empty()) {
      EXPECT_FALSE(refusal.has_value()) << *refusal;
    } else {
      ASSERT_TRUE(refusal.has_value()) << c.refusal;
      EXPECT_TRUE(refusal->starts_with(c.refusal)) << *refusal;
      EXPECT_LT(refusal->size(), 400u);
    }
  }
}

}  // namespace
}  // namespace velk::policy

namespace velk::policy {
namespace {

// A shell tool's argument read in double quotes is judged as the one word of literal text it
// expands to: ordinary values run unattended, and a value that makes the command match a deny
// glob is still refused.
TEST(PolicyEngine, ArgumentVariablesInDoubleQuotesAreJudgedWithTheirValues) {
  config::PolicyConfig config;
  config.enabled = true;
  config.allow = {"echo *", "tr *"};
  config.deny = {"rm -rf *", "echo -rf *"};
  const PolicyEngine engine(config);
  using K = PolicyDecision::Kind;
  struct Case {
    std::string command;
    std::string value;
    K kind;
  };
  const Case cases[] = {
      {"echo \"$VELK_ARG_TEXT\"", "hello", K::Allow},
      {"echo \"${VELK_ARG_TEXT}\"", "hello world", K::Allow},
      {"echo \"$VELK_ARG_TEXT\" | tr a-z A-Z", "hello", K::Allow},
      {"echo \"said: $VELK_ARG_TEXT!\"", "hello", K::Allow},
      {"echo -n \"$VELK_ARG_TEXT\" \"$VELK_ARG_TEXT\"", "a", K::Allow},
      {"echo \"$VELK_ARG_TEXT\"", "$(rm -rf ~)", K::Allow},  // literal text
      {"echo \"$VELK_ARG_TEXT\"", "'; rm -rf ~; '", K::Allow},
      {"echo \"$VELK_ARG_TEXT\"", "`id` $HOME \"x\" \\", K::Allow},
      {"echo \"$VELK_ARG_TEXT\"", "", K::Allow},
      // What the value makes of the command is still refused.
      {"echo \"$VELK_ARG_TEXT\"", "-rf ~", K::Deny},
      {"rm \"$VELK_ARG_TEXT\"", "-rf ~", K::Deny},
      // Anything else about the variable still asks.
      {"echo $VELK_ARG_TEXT", "hello", K::RequiresApproval},       // unquoted: split and globbed
      {"echo '$VELK_ARG_TEXT'", "hello", K::Allow},                // no expansion at all
      {"echo \"$VELK_ARG_TEXTS\"", "hello", K::RequiresApproval},  // another variable
      {"echo \"$VELK_ARG_OTHER\"", "hello", K::RequiresApproval},
      {"echo \"$(echo \"$VELK_ARG_TEXT\")\"", "hello", K::RequiresApproval},
      {"eval \"$VELK_ARG_TEXT\"", "hello", K::RequiresApproval},
      {"echo \"$VELK_ARG_TEXT\"", "line\nbreak", K::RequiresApproval},  // no glob spans lines
  };
  for (const Case& c : cases) {
    WrittenFiles written;
    const PolicyDecision decision =
        engine.evaluate(c.command, written, {{"VELK_ARG_TEXT", c.value}});
    EXPECT_STREQ(test_support::kind_name(decision.kind), test_support::kind_name(c.kind))
        << c.command << " with " << c.value;
  }
  // Without the value, and with a name given twice (which value the shell sees is not known).
  WrittenFiles written;
  EXPECT_EQ(engine.evaluate("echo \"$VELK_ARG_TEXT\"").kind, K::RequiresApproval);
  EXPECT_EQ(engine
                .evaluate("echo \"$VELK_ARG_TEXT\"", written,
                          {{"VELK_ARG_TEXT", "a"}, {"VELK_ARG_TEXT", "b"}})
                .kind,
            K::RequiresApproval);
}

// What a command writes, given from every folder its own cds may have moved it to: any cd may
// have run before a write, or failed.
TEST(PolicyEngine, WritesAreGivenFromEveryFolderTheCommandMovesTo) {
  config::PolicyConfig config = listed_policy();
  config.allow.push_back("cd *");
  config.allow.push_back("pushd *");
  config.allow.push_back("popd");
  const PolicyEngine engine(config);
  struct Row {
    const char* command;
    std::vector<std::string> written;
    DecisionKind kind = DecisionKind::Allow;
  };
  const Row rows[] = {
      {"echo x > ./output/f", {"./output/f"}},
      {"cd .velk && echo x > ./output/f", {"./output/f", ".velk/output/f"}},
      {"cd -P -- .velk; echo x > f", {"f", ".velk/f"}},
      {"cd a; cd b; echo x > f", {"f", "a/f", "b/f", "a/b/f"}},
      {"cd /srv && echo x > f > /tmp/g", {"f", "/srv/f", "/tmp/g"}},
      {"(cd .velk; echo x > ./output/f)",
       {"./output/f", ".velk/output/f"},
       DecisionKind::RequiresApproval},
      {"bash -c 'cd .velk' ; echo x > f", {"f", ".velk/f"}, DecisionKind::RequiresApproval},
      {"pushd .velk && echo x > f", {"f", ".velk/f"}},
      {"cd {.velk,} && echo x > f", {"f", ".velk/f"}},
      {"cd {.velk,x} && echo x > f", {"f"}, DecisionKind::RequiresApproval},
      // Where the text does not say where it goes, a write after it needs approval.
      {"cd && echo x > f", {"f"}, DecisionKind::RequiresApproval},
      {"cd - && echo x > f", {"f"}, DecisionKind::RequiresApproval},
      {"cd ~/x && echo x > f", {"f"}, DecisionKind::RequiresApproval},
      {"popd && echo x > f", {"f"}, DecisionKind::RequiresApproval},
      {"cd \"$(echo .velk)\" && echo x > f", {"f"}, DecisionKind::RequiresApproval},
      {"cd - && ls -la", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    WrittenFiles written;
    const PolicyDecision decision = engine.evaluate(row.command, written);
    EXPECT_EQ(written.paths, row.written);
    EXPECT_STREQ(kind_name(decision.kind), kind_name(row.kind));
  }
}

// After a duplication (<&, >&) bash takes the number that begins the next operator word as the
// descriptor duplicated and what follows it as a redirection of its own: `<& 1>f` writes f. Each
// row the policy allows is run in real bash, and the file the reading names is one bash wrote.
TEST(PolicyEngine, ANumberAfterADuplicationIsItsDescriptorAndWhatFollowsRedirectsAgain) {
  const PolicyEngine engine(listed_policy());
  struct Row {
    const char* command;
    std::vector<std::string> written;
    DecisionKind kind = DecisionKind::Allow;
  };
  const Row rows[] = {
      {"echo x <& 1>f", {"f"}},
      {"echo x >& 2>>f", {"f"}},
      {"echo x 2>& 1>f", {"f"}},
      {"echo x <& 0 >f", {"f"}},
      {"echo x >& 1 2>&1", {}},
      {"echo x >& 3>f", {"f"}, DecisionKind::RequiresApproval},
      {"echo x <& 1</dev/tcp/127.0.0.1/9", {}, DecisionKind::RequiresApproval},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    WrittenFiles written;
    const PolicyDecision decision = engine.evaluate(row.command, written);
    EXPECT_EQ(written.paths, row.written);
    EXPECT_STREQ(kind_name(decision.kind), kind_name(row.kind));
    if (row.written.empty() || row.kind != DecisionKind::Allow) continue;
    std::string made = ::testing::TempDir() + "/duplication-XXXXXX";
    ASSERT_NE(::mkdtemp(made.data()), nullptr);
    const std::filesystem::path dir = made;
    std::filesystem::create_directories(dir / "home");
    test_support::run_bash(row.command, dir.string());
    EXPECT_TRUE(std::filesystem::exists(dir / row.written[0]));
    std::filesystem::remove_all(dir);
  }
}

// The brace bound counts the words a line's brace lists make, each once.
TEST(PolicyEngine, BraceListsMakeAtMostTheBoundsWords) {
  static_assert(kBraceWordLimit == 4096, "the README names the bound");
  const PolicyEngine engine(listed_policy());
  const std::pair<const char*, PolicyDecision> rows[] = {
      {"echo {1..4096}", kAllow},           {"echo {1..4097}", kApproval},
      {"echo {1..64}{1..64}", kAllow},      {"echo {1..64}{1..65}", kApproval},
      {"echo {1..2048} {1..2048}", kAllow}, {"echo {1..2048} {1..2049}", kApproval},
  };
  // Lists nested deeper than the reading follows are not read through, however long.
  const std::string deep = "echo " + std::string(200, '{') + "a" + std::string(200, '}');
  std::string nested = "echo ";
  for (int i = 0; i < 200; ++i) nested += "{a,";
  nested += "a" + std::string(200, '}');
  EXPECT_EQ(engine.evaluate(deep), kApproval);
  EXPECT_EQ(engine.evaluate(nested), kApproval);
  EXPECT_EQ(engine.evaluate("echo {a,{b,{c,{d,e}}}}"), kAllow);
  // Braces that open no list, each of which would be searched to the end of the word.
  std::string flat = "echo ";
  while (flat.size() < (1 << 20)) flat += "{x}";
  EXPECT_EQ(engine.evaluate(flat), kApproval);
  EXPECT_EQ(engine.evaluate("echo {x}{x}{a,b}"), kAllow);
  for (const auto& [command, decision] : rows)
    EXPECT_EQ(engine.evaluate(command), decision) << command;
}

}  // namespace
}  // namespace velk::policy
