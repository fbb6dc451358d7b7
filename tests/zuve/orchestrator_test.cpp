/*
 * Checks the verdicts evaluate_intention gives under BoundaryContracts built from a file-write
 * contract and a shared policy engine, each compared as the text verdict_text makes of it. The
 * file tables show how a path is matched against allowed folders and deny globs. Further tables
 * cover NUL bytes, the other variants, and how a shell command is shown in its message. The last
 * test sends an intention's emitted and evaluated events through an Orchestrator into a SQLite
 * store and reads them back.
 */
#include "zuve/orchestrator.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "events/store/factory.hpp"

namespace velk::zuve {
namespace {

using Kind = ContractVerdict::Kind;

// Commands starting "ls ", "cat " or "echo " are approved and "rm -rf " is denied; whoami,
// matching neither, needs approval, and the deny rule still matches "rm -rf build" after "cd x
// &&".
std::shared_ptr<const policy::PolicyEngine> listed_policy() {
  config::PolicyConfig config;
  config.enabled = true;
  config.allow = {"ls *", "cat *", "echo *"};
  config.deny = {"rm -rf *"};
  return std::make_shared<const policy::PolicyEngine>(config);
}

// Every contract in this file shares the same policy, so only the folders and deny globs change
// from test to test.
BoundaryContracts make_contracts(std::vector<std::string> allowed_dirs,
                                 std::vector<std::string> deny_patterns) {
  config::FileWriteContract file_write;
  file_write.allowed_dirs = std::move(allowed_dirs);
  file_write.deny_patterns = std::move(deny_patterns);
  return BoundaryContracts(file_write, listed_policy());
}

struct VerdictCase {
  Intention intention;
  std::string text;  // verdict_text of the verdict
};

// On a mismatch the serialized intention is printed, so a failing row can be told from the others.
void expect_verdicts(const BoundaryContracts& contracts, const std::vector<VerdictCase>& cases) {
  for (const VerdictCase& c : cases) {
    EXPECT_EQ(verdict_text(evaluate_intention(contracts, c.intention)), c.text)
        << serialize_intention(c.intention);
  }
}

// A deny glob wins even inside an allowed folder (./output/.env), and folders are compared by
// whole path parts. "output/report.md", lacking the "./", is outside. A doubled slash is still
// inside, but any ".." part, whether split by "/" or "\\", puts a path outside. Globs are
// case-sensitive (SECRET.ENV passes) and "*" stops at a newline but matches the byte 0xff.
TEST(ContractCheck, FileWriteTable) {
  const BoundaryContracts contracts = make_contracts({"./output", "./memory"}, {"*.env", "*.key"});
  expect_verdicts(
      contracts,
      {
          {WriteFile{"./output/report.md", "x"}, "approved"},
          {WriteFile{"./output/.env", ""}, "denied: File write denied by pattern: ./output/.env"},
          {WriteFile{"output/report.md", ""},
           "requires_approval: File write outside allowed directories: output/report.md"},
          // Whole folder names: a folder whose name only begins with an allowed one is outside.
          {WriteFile{"./outputs/x.txt", ""},
           "requires_approval: File write outside allowed directories: ./outputs/x.txt"},
          {WriteFile{"./outputEVIL/x.py", ""},
           "requires_approval: File write outside allowed directories: ./outputEVIL/x.py"},
          {WriteFile{"./memory.sh", ""},
           "requires_approval: File write outside allowed directories: ./memory.sh"},
          {WriteFile{"./output", ""}, "approved"},
          {WriteFile{"./output//x", ""}, "approved"},
          {WriteFile{"./output/../notes.txt", ""},
           "requires_approval: File write outside allowed directories: ./output/../notes.txt"},
          {WriteFile{"./output\\..\\notes.txt", ""},
           "requires_approval: File write outside allowed directories: ./output\\..\\notes.txt"},
          {WriteFile{"./output/..", ""},
           "requires_approval: File write outside allowed directories: ./output/.."},
          {WriteFile{"./output/..x/y", ""}, "approved"},  // "..x" is not a parent component
          {WriteFile{"./memory/SECRET.ENV", ""}, "approved"},
          {WriteFile{"./output/a.env\nb", ""}, "approved"},  // "*" stops at a line break
          {WriteFile{"./output/\xff.env", ""},
           "denied: File write denied by pattern: ./output/\xff.env"},
      });
}

// The glob "*" matches even an empty path. An empty entry in allowed_dirs lets "/etc/passwd"
// through, and "./output/" with a trailing slash admits what is under it but not "./output"
// itself. The lengths count the embedded NUL: "./output/a.key" is 14 bytes, plus 1 for the NUL and
// 4 for ".txt", giving 19. Without the length the string would end at the NUL. The NUL check also
// denies a ReadFile, which is otherwise approved.
TEST(ContractCheck, FileWriteEdges) {
  expect_verdicts(make_contracts({"./output"}, {"*"}),
                  {{WriteFile{}, "denied: File write denied by pattern: "}});
  expect_verdicts(make_contracts({"./output"}, {}),
                  {{WriteFile{}, "requires_approval: File write outside allowed directories: "}});
  expect_verdicts(make_contracts({"./output", ""}, {}),
                  {{WriteFile{"/etc/passwd", ""}, "approved"}});
  expect_verdicts(make_contracts({"./output/"}, {}),
                  {{WriteFile{"./output/x", ""}, "approved"},
                   {WriteFile{"./output", ""},
                    "requires_approval: File write outside allowed directories: ./output"}});
  // A NUL byte would cut the path short where it is opened: refused before any rule.
  expect_verdicts(make_contracts({"./output"}, {"*.key"}),
                  {{WriteFile{std::string("./output/a.key\0.txt", 19), ""},
                    "denied: the path holds a NUL byte, which would cut it short: not used"},
                   {ReadFile{std::string("notes.txt\0/etc/passwd", 21)},
                    "denied: the path holds a NUL byte, which would cut it short: not used"},
                   {ExecuteShellCommand{std::string("to\0uch M", 8), std::nullopt},
                    "denied: the command holds a NUL byte, which the shell would drop: not run"}});
  // An empty allowed_dirs list gets its own message, apart from a path that no listed folder
  // holds.
  expect_verdicts(make_contracts({}, {}), {{WriteFile{"./output/a", ""},
                                            "requires_approval: No allowed_dirs configured, file "
                                            "write requires approval: ./output/a"}});
}

// Each glob is matched against the whole path with RE2. "*" crosses "/" (a/b.env matches), "?" is
// one character other than a newline, and every other regex sign is literal. The third glob fails
// on "xzy" because its "." matches only a dot.
TEST(ContractCheck, PathGlobsMatchWholePathsCaseSensitively) {
  const auto globs = compile_path_globs({"*.env", "a?c", "x.y+(z)|[w]{v}^$#&-~\\"});
  ASSERT_EQ(globs.size(), 3u);
  EXPECT_TRUE(re2::RE2::FullMatch("a/b.env", *globs[0]));
  EXPECT_FALSE(re2::RE2::FullMatch("x.ENV", *globs[0]));
  EXPECT_TRUE(re2::RE2::FullMatch("abc", *globs[1]));
  EXPECT_FALSE(re2::RE2::FullMatch("a\nc", *globs[1]));
  EXPECT_TRUE(re2::RE2::FullMatch("x.y+(z)|[w]{v}^$#&-~\\", *globs[2]));
  EXPECT_FALSE(re2::RE2::FullMatch("xzy+(z)|[w]{v}^$#&-~\\", *globs[2]));
}

// No folders or globs are set here, yet only a sub-agent spawn needs approval; reads of any path,
// web, memory and custom tools are approved outright.
TEST(ContractCheck, OtherIntentions) {
  const BoundaryContracts contracts = make_contracts({}, {});
  expect_verdicts(contracts, {
                                 {SpawnSubAgent{"helper", "anything"},
                                  "requires_approval: Sub-agent spawn requires approval"},
                                 {ReadFile{"/etc/shadow"}, "approved"},
                                 {WebSearch{"q"}, "approved"},
                                 {WebScrape{"http://x"}, "approved"},
                                 {WriteMemory{"k", "v"}, "approved"},
                                 {CallCustomTool{"mcp__fs__delete", "{}"}, "approved"},
                             });
}

// A command shown in a message is cut to at most 100 bytes, with "…" added when cut. The cut never
// splits a character: at 100 bytes the two-byte é would be split, so the text stops after the 99
// y's.
TEST(ContractCheck, ShellCommands) {
  const BoundaryContracts contracts = make_contracts({}, {});
  const std::string long_ascii(150, 'x');
  // 99 ASCII bytes, then a two-byte character across bytes 100 and 101.
  const std::string split_char = std::string(99, 'y') + "\u00E9" + std::string(20, 'z');
  // Exactly 100 bytes is shown whole, with no ellipsis.
  const std::string exact(100, 'w');
  expect_verdicts(contracts, {
                                 {ExecuteShellCommand{"ls -la", 5}, "approved"},
                                 {ExecuteShellCommand{"whoami", std::nullopt},
                                  "requires_approval: Shell command requires approval: whoami"},
                                 {ExecuteShellCommand{"cd x && rm -rf build", std::nullopt},
                                  "denied: Command matches deny rule: rm -rf *"},
                                 {ExecuteShellCommand{"bash -c ':(){:|:&};:'", std::nullopt},
                                  "denied: Blocked: Fork bomb"},
                                 {ExecuteShellCommand{long_ascii, std::nullopt},
                                  "requires_approval: Shell command requires approval: " +
                                      std::string(100, 'x') + "\u2026"},
                                 {ExecuteShellCommand{split_char, std::nullopt},
                                  "requires_approval: Shell command requires approval: " +
                                      std::string(99, 'y') + "\u2026"},
                                 {ExecuteShellCommand{exact, std::nullopt},
                                  "requires_approval: Shell command requires approval: " + exact},
                             });
}

// Both events go into the same stream, and each must come back with the orchestrator as source and
// the given correlation id, but no causation id.
TEST(ContractCheck, PublishesOrchestratorEvents) {
  // mkdtemp writes the new folder's name over the XXXXXX in place, so scratch names the folder
  // afterwards.
  char scratch[] = "/tmp/velk_orchestrator_XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const std::filesystem::path dir(scratch);
  {
    auto store = events::open_store(events::SqliteBackend{dir / "events.db"});
    ASSERT_TRUE(store.has_value());
    auto bus = std::make_shared<events::EventBus>(*store);
    const Orchestrator orchestrator{
        std::make_shared<const BoundaryContracts>(config::FileWriteContract{}, listed_policy()),
        bus};
    const util::Uuid correlation = util::Uuid::new_v4();
    const Intention intention = ExecuteShellCommand{"ls -la", std::nullopt};
    // What publishing returns is the new event's id, checked below against the first stored event.
    const auto emitted =
        publish_orchestrator_event(orchestrator, "pipeline-p-1", correlation,
                                   events::IntentionEmitted{std::string(intention_tag(intention)),
                                                            serialize_intention(intention)});
    ASSERT_TRUE(emitted);
    ASSERT_TRUE(publish_orchestrator_event(
        orchestrator, "pipeline-p-1", correlation,
        events::IntentionEvaluated{std::string(intention_tag(intention)),
                                   verdict_text(evaluate_intention(orchestrator, intention))}));
    // Reading from position 0 gives the whole stream in the order it was published.
    const auto stored = (*store)->read_stream("pipeline-p-1", 0);
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[0].id, *emitted);
    for (const events::Event& e : *stored) {
      EXPECT_EQ(e.source, "orchestrator");
      EXPECT_EQ(e.correlation_id, correlation);
      EXPECT_FALSE(e.causation_id.has_value());
    }
    const auto* evaluated = (*stored)[1].kind.get_if<events::IntentionEvaluated>();
    ASSERT_NE(evaluated, nullptr);
    EXPECT_EQ(evaluated->intention_tag, "execute_shell_command");
    EXPECT_EQ(evaluated->verdict, "approved");
  }
  // The block above has already destroyed the store and the bus by the time the folder is removed.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velk::zuve
