#include "policy/policy_engine.hpp"

#include <algorithm>
#include <unordered_set>
#include <fmt/format.h>

#include "policy/command_blocks.hpp"
#include "policy/segment_collection.hpp"
#include "policy/shell_segments.hpp"
#include "util/regex_literal.hpp"
#include "util/utf8.hpp"

namespace velk::policy {

namespace {

constexpr std::string_view kTooDeepMessage = "Blocked: Command nested too deeply to be judged";
// The shell drops NUL bytes from what it reads, so the command it would run is not this text.
constexpr std::string_view kNulMessage = "Blocked: Command holds a NUL byte";

bool matches(const re2::RE2& pattern, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

// Folders a command may move to with cd before it writes; past this many its writes need
// approval.
constexpr std::size_t kMaxFolders = 16;

// `path` as the shell opens it from `folder` (a folder a cd named, relative to where the command
// starts; empty for that place itself).
std::string from_folder(std::string_view folder, std::string_view path) {
  if (folder.empty() || path.starts_with('/')) return std::string(path);
  while (path.starts_with("./")) path.remove_prefix(2);
  std::string joined(folder);
  if (!joined.ends_with('/')) joined += '/';
  joined += path;
  return joined;
}

// One text for each distinct folder entry (a folder holds no NUL).
std::string entry_key(const FolderEntry& entry) {
  std::string key = entry.folder;
  key += '\0';
  key += entry.link_followed ? 'f' : 'n';
  if (entry.name) key += "=" + *entry.name;
  return key;
}

// Appends to `written` (once each) the files the readings write and their folder entries, each
// relative one from every folder the command may be in when it writes. Any cd of the command may
// have run before a write, or failed: the folders are where the command starts and every folder
// its cds lead to, one after another, from any of those. False when a cd leads where the text
// does not say, or to too many folders, and the command writes.
bool add_written_paths(const std::vector<CommandReading>& readings, WrittenFiles& written) {
  std::vector<std::string> folders{std::string()};
  bool folders_known = true;
  bool writes = false;
  for (const CommandReading& reading : readings) {
    if (reading.unknown_directory_change) folders_known = false;
    for (const std::string& change : reading.directory_changes) {
      const std::size_t before = folders.size();
      for (std::size_t k = 0; k < before && folders_known; ++k) {
        std::string moved = from_folder(folders[k], change);
        if (std::find(folders.begin(), folders.end(), moved) != folders.end()) continue;
        if (folders.size() >= kMaxFolders) folders_known = false;
        folders.push_back(std::move(moved));
      }
    }
    writes = writes || !reading.written_paths.empty();
  }
  std::unordered_set<std::string> paths(written.paths.begin(), written.paths.end());
  std::unordered_set<std::string> entries;
  for (const FolderEntry& entry : written.folder_entries) entries.insert(entry_key(entry));
  for (const CommandReading& reading : readings) {
    for (const std::string& path : reading.written_paths) {
      for (const std::string& folder : folders) {
        std::string landing = from_folder(folder, path);
        if (paths.insert(landing).second) written.paths.push_back(std::move(landing));
        if (path.starts_with('/')) break;
      }
    }
    for (const FolderEntry& entry : reading.folder_entries) {
      for (const std::string& folder : folders) {
        FolderEntry moved{.folder = from_folder(folder, entry.folder),
                          .name = entry.name,
                          .link_followed = entry.link_followed};
        if (entries.insert(entry_key(moved)).second)
          written.folder_entries.push_back(std::move(moved));
        if (entry.folder.starts_with('/')) break;
      }
    }
  }
  return folders_known || !writes;
}

}  // namespace

std::unique_ptr<const re2::RE2> glob_to_regex(std::string_view glob) {
  std::string pattern = "(?i)^";
  pattern.reserve(glob.size() * 2 + 8);
  for (const char c : glob) {
    switch (c) {
      case '*':
        pattern += ".*";
        break;
      case '?':
        pattern += '.';
        break;
      default:
        util::append_regex_literal(pattern, std::string_view(&c, 1));
    }
  }
  pattern += '$';
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto compiled = std::make_unique<const re2::RE2>(pattern, options);
  if (!compiled->ok()) return nullptr;
  return compiled;
}

std::vector<PolicyEngine::CompiledGlob> PolicyEngine::compile_globs(
    const std::vector<std::string>& globs) {
  std::vector<CompiledGlob> compiled;
  for (const std::string& glob : globs) {
    if (auto pattern = glob_to_regex(glob)) compiled.push_back({glob, std::move(pattern)});
  }
  return compiled;
}

std::optional<std::string> PolicyEngine::refused_glob(const config::PolicyConfig& config) {
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"deny", &config.deny}, {"require_approval", &config.require_approval}};
  for (const auto& [list, globs] : lists) {
    for (const std::string& glob : *globs) {
      if (!glob_to_regex(glob))
        return fmt::format("policy.{}: the glob `{}` cannot be compiled (too large, or not UTF-8)",
                           list, util::to_utf8_lossy(util::cut_at_boundary(glob, 200)));
    }
  }
  return std::nullopt;
}

// The first word of each glob: what a deny glob says of the program it refuses.
static std::vector<std::string> first_words(const std::vector<std::string>& globs) {
  std::vector<std::string> words;
  for (const std::string& glob : globs) {
    const std::string_view trimmed = util::trim_white_space(glob);
    words.emplace_back(trimmed.substr(0, std::min(trimmed.size(), trimmed.find_first_of(" \t"))));
  }
  return words;
}

PolicyEngine::PolicyEngine(config::PolicyConfig config)
    : config_(std::move(config)),
      deny_programs_(compile_globs(first_words(config_.deny))),
      compiled_allow_(compile_globs(config_.allow)),
      compiled_deny_(compile_globs(config_.deny)),
      compiled_require_approval_(compile_globs(config_.require_approval)) {}

bool PolicyEngine::deny_names_program(const std::vector<std::string>& programs) const {
  return std::any_of(programs.begin(), programs.end(), [&](const std::string& program) {
    return std::any_of(deny_programs_.begin(), deny_programs_.end(),
                       [&](const CompiledGlob& g) { return matches(*g.pattern, program); });
  });
}

PolicyDecision PolicyEngine::check_segment(std::string_view segment,
                                           const std::vector<std::string>& views) const {
  // Refusals look at every spelling of the segment; approval and allow globs only at the text as
  // written, so that no spelling widens what may run.
  const auto any_view = [&](auto&& test) {
    return test(segment) ||
           std::any_of(views.begin(), views.end(), [&](const std::string& v) { return test(v); });
  };
  for (const CompiledGlob& deny : compiled_deny_) {
    if (any_view([&](std::string_view text) { return matches(*deny.pattern, text); }))
      return PolicyDecision::deny(fmt::format("Command matches deny rule: {}", deny.glob));
  }
  if (auto blocked = check_builtin_blocks(segment))
    return PolicyDecision::deny(std::move(*blocked));
  for (const std::string& view : views) {
    if (auto blocked = check_builtin_blocks(view)) return PolicyDecision::deny(std::move(*blocked));
  }
  const auto any_match = [&](const std::vector<CompiledGlob>& globs) {
    return std::any_of(globs.begin(), globs.end(),
                       [&](const CompiledGlob& g) { return matches(*g.pattern, segment); });
  };
  if (any_match(compiled_require_approval_)) return PolicyDecision::requires_approval();
  if (any_match(compiled_allow_)) return PolicyDecision::allow();
  return PolicyDecision::requires_approval();
}

PolicyDecision PolicyEngine::evaluate(std::string_view command) const {
  WrittenFiles written;
  return evaluate(command, written);
}

PolicyDecision PolicyEngine::evaluate(std::string_view command, WrittenFiles& written,
                                      const KnownValues& known) const {
  if (known.empty() || !config_.enabled) return evaluate(command, written);
  const std::string filled = with_known_values(command, known);
  return evaluate(filled, written);
}

PolicyDecision PolicyEngine::evaluate(std::string_view command, WrittenFiles& written) const {
  if (!config_.enabled) return PolicyDecision::requires_approval();
  if (command.find('\0') != std::string_view::npos)
    return PolicyDecision::deny(std::string(kNulMessage));

  // Bytes that are not UTF-8 are ordinary characters to the shell; judging them as U+FFFD keeps
  // them ordinary characters to the patterns too (which match characters, not bytes).
  std::string repaired;
  if (!util::is_valid_utf8(command)) {
    repaired = util::to_utf8_lossy(command);
    command = repaired;
  }
  const std::string_view whole = util::trim_white_space(command);
  // Backquotes nested by escaping are re-read by the shell after it strips the backslashes, so
  // what they run is not a piece of this text and cannot be allowed on what the text shows.
  if (nests_escaped_backquotes(whole)) return PolicyDecision::deny(std::string(kTooDeepMessage));
  const CollectedSegments collected = collect_segments(whole);

  bool judged = false;
  bool needs_approval = false;
  for (std::size_t index = 0; index < collected.segments.size(); ++index) {
    // What lies beyond the nesting limit, or behind more wrappers than are followed, cannot be
    // taken apart, so it cannot be allowed either.
    const CommandReading& reading = collected.readings[index];
    if (index == collected.first_beyond_limit || reading.too_deep)
      return PolicyDecision::deny(std::string(kTooDeepMessage));
    const std::string_view segment = util::trim_white_space(collected.segments[index]);
    if (segment.empty()) continue;
    // A $'...' quote that decodes to a NUL ends the word there, as a raw NUL would be dropped.
    if (ansi_c_yields_nul(segment)) return PolicyDecision::deny(std::string(kNulMessage));
    judged = true;
    // Every segment is read with the rules of the whole command: a nested shell's script
    // expands its variables as the command itself would.
    if (expands_variable(segment)) needs_approval = true;
    // A word the shell makes (a substitution, a parameter, a brace list, a file-name pattern),
    // or words xargs appends, may make a refused command out of one that does not read as one.
    if (reading.unknown_words && deny_names_program(reading.programs)) needs_approval = true;
    PolicyDecision decision = check_segment(segment, reading.views);
    if (decision.kind == PolicyDecision::Kind::Deny) return decision;
    if (decision.kind == PolicyDecision::Kind::RequiresApproval) needs_approval = true;
  }
  if (!judged) return PolicyDecision::requires_approval();

  if (expands_variable(whole)) needs_approval = true;
  // A command that leaves a construct open is no command the shell can run: a persistent shell
  // would take the lines after it (the session's own framing, the next command) into it, and
  // some unclosed substitutions crash it.
  if (!closes_everything(whole) || collected.needs_approval) needs_approval = true;
  for (std::size_t index = 0; index < collected.segments.size(); ++index) {
    const std::string_view segment = collected.segments[index];
    if (command_word_in(segment, {"source", "eval"}) || collected.readings[index].needs_approval)
      needs_approval = true;
  }
  if (!add_written_paths(collected.readings, written)) needs_approval = true;
  return needs_approval ? PolicyDecision::requires_approval() : PolicyDecision::allow();
}

}  // namespace velk::policy
