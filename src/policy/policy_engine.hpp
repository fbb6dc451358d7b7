#pragma once
// The shell-command policy: judges a command text before it may run. The command is taken apart
// into simple command segments (quotes, escapes, parentheses, command and process substitutions,
// nested shells, group and compound-command bodies, find -exec and xargs commands); each distinct
// segment is judged against the deny globs, the built-in blocks, the require-approval globs and
// the allow globs. Deny globs and blocks also see the segment's other spellings (wrappers such as
// sudo or env seen through, the command word unquoted and without its directory), so that a
// refusal cannot be spelled around; approval and allow globs see the text as written alone
// (PolicyEngine.SpellingsOnlyRefuseAllowAndApprovalGlobsSeeTheWrittenText). One refused segment
// refuses the whole command, one segment that needs approval makes it need approval.

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/policy_config.hpp"
#include "policy/command_reading.hpp"

namespace velk::policy {

struct PolicyDecision {
  enum class Kind { Allow, RequiresApproval, Deny };

  Kind kind = Kind::RequiresApproval;
  std::string message;  // for Deny: the refusal

  static PolicyDecision allow() { return {Kind::Allow, {}}; }
  static PolicyDecision requires_approval() { return {Kind::RequiresApproval, {}}; }
  static PolicyDecision deny(std::string message) { return {Kind::Deny, std::move(message)}; }

  friend bool operator==(const PolicyDecision&, const PolicyDecision&) = default;
};

// What a command writes, for the caller to judge like the paths of file writes.
struct WrittenFiles {
  // The files its redirections write (as the shell opens them) and those that the programs it
  // runs name for writing.
  std::vector<std::string> paths;
  // The files that cp, mv, ln and install put into a destination among `paths` when it is a
  // folder as the write finds it, which only the file system tells.
  std::vector<FolderEntry> folder_entries;
};

// Variables whose values are known when the command is judged (the arguments a shell tool's
// command is given in its environment), by name.
using KnownValues = std::vector<std::pair<std::string, std::string>>;

// A glob as a pattern over a whole segment, letter case ignored: "*" is any run of characters
// other than a line break, "?" one such character. Null when the regular-expression engine
// refuses the pattern.
std::unique_ptr<const re2::RE2> glob_to_regex(std::string_view glob);

// Built once per runtime and shared read-only afterwards; evaluate may run on several threads at
// once without a lock (PolicyEngine.SharedAcrossThreads).
class PolicyEngine {
 public:
  // Globs that do not compile are left out without a report.
  explicit PolicyEngine(config::PolicyConfig config);
  PolicyEngine(const PolicyEngine&) = delete;
  PolicyEngine& operator=(const PolicyEngine&) = delete;

  // Has no error result: a disabled policy, an empty command and one made of separators
  // alone need approval (PolicyEngine.CaseTable, PolicyEngine.DisabledPolicyAsksForEverything).
  PolicyDecision evaluate(std::string_view command) const;
  // The same decision; `written` is given the files that the command writes, which the caller
  // judges like the paths of file writes. A relative one (and a folder entry's folder) is given
  // from each folder the command's own cds may have moved it to before it writes
  // (cd .velk && date > f gives f and .velk/f); a command that writes after a cd to a folder its
  // text does not name (cd -, cd alone, popd) needs approval
  // (PolicyEngine.WritesAreGivenFromEveryFolderTheCommandMovesTo).
  PolicyDecision evaluate(std::string_view command, WrittenFiles& written) const;
  // The same, with each double-quoted $NAME or ${NAME} of a variable in `known` (named once)
  // judged as the one word of literal text it expands to; any other expansion as above
  // (PolicyEngine.ArgumentVariablesInDoubleQuotesAreJudgedWithTheirValues).
  PolicyDecision evaluate(std::string_view command, WrittenFiles& written,
                          const KnownValues& known) const;

  // The refusal of a configuration whose deny or require-approval glob the regular-expression
  // engine cannot compile (too large for its memory budget, or not UTF-8), naming the first such
  // glob; nothing when they all compile. Left out, such a glob would let run unasked what it
  // was written to stop. An allow glob that does not compile is dropped, which allows less
  // (PolicyEngine.AGlobThatCannotBeCompiledRefusesTheConfiguration).
  static std::optional<std::string> refused_glob(const config::PolicyConfig& config);

  const config::PolicyConfig& config() const { return config_; }

 private:
  struct CompiledGlob {
    std::string glob;  // as configured; deny messages name it
    std::unique_ptr<const re2::RE2> pattern;
  };

  static std::vector<CompiledGlob> compile_globs(const std::vector<std::string>& globs);
  PolicyDecision check_segment(std::string_view segment,
                               const std::vector<std::string>& views) const;

  // Whether a program a segment starts is one that a deny glob names (by the glob's first word).
  bool deny_names_program(const std::vector<std::string>& programs) const;

  config::PolicyConfig config_;
  // The first word of each deny glob, as a pattern over one command name.
  std::vector<CompiledGlob> deny_programs_;
  std::vector<CompiledGlob> compiled_allow_;
  std::vector<CompiledGlob> compiled_deny_;
  std::vector<CompiledGlob> compiled_require_approval_;
};

}  // namespace velk::policy
