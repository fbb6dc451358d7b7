#include "zuve/orchestrator.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/utf8.hpp"
#include "zuve/write_landing.hpp"

namespace velk::zuve {

namespace {

// How much of a shell command the approval reason quotes.
constexpr std::size_t kQuotedCommandBytes = 100;
// Marks a quoted command that goes on past the cut.
constexpr std::string_view kEllipsis = "\u2026";

constexpr std::string_view kPathGlobSpecials = "\\.+*?()|[]{}^$#&-~";

bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Whether the path names the folder itself or something under it: the folder's text followed by
// a separator (./outputEVIL/x is not in ./output). The empty folder text holds every path.
bool lies_in(std::string_view path, std::string_view dir) {
  if (!path.starts_with(dir)) return false;
  return dir.empty() || dir.ends_with('/') || path.size() == dir.size() || path[dir.size()] == '/';
}

ContractVerdict matching_deny_pattern(const BoundaryContracts& contracts, std::string_view path,
                                      std::string_view shown) {
  // The patterns match characters; ill-formed bytes are judged as U+FFFD so that they stay
  // characters (and "*" still covers them).
  const std::string checked =
      util::is_valid_utf8(path) ? std::string(path) : util::to_utf8_lossy(path);
  for (const auto& pattern : contracts.compiled_deny_patterns) {
    if (re2::RE2::FullMatch(checked, *pattern))
      return ContractVerdict::deny(fmt::format("File write denied by pattern: {}", shown));
  }
  return ContractVerdict::allow();
}

// Whether the landing lies in one of the allowed folders, each resolved as a write to it would be.
bool lands_in_allowed_dir(const BoundaryContracts& contracts, const WriteLanding& landing) {
  return std::any_of(contracts.allowed_dirs.begin(), contracts.allowed_dirs.end(),
                     [&](const std::string& dir) {
                       auto folder = resolve_write_landing(landing.root, dir);
                       return folder && lies_within(folder->target, landing.target);
                     });
}

// Whether the landing is the store's file or one kept beside it: SQLite's write-ahead log,
// shared memory and rollback journal, and the lock a serving process holds.
bool lands_on_store_file(const BoundaryContracts& contracts, const WriteLanding& landing) {
  if (!contracts.store_file) return false;
  auto store = resolve_write_landing(landing.root, contracts.store_file->native());
  if (!store) return false;
  const std::string& target = landing.target.native();
  const std::string& file = store->target.native();
  if (!target.starts_with(file)) return false;
  const std::string_view suffix = std::string_view(target).substr(file.size());
  return suffix.empty() || suffix == "-wal" || suffix == "-shm" || suffix == "-journal" ||
         suffix == ".serve.lock";
}

// Who writes: the file tools never write outside the project root, a shell command may where a
// human lets it.
enum class Writer { file_tool, shell };

ContractVerdict judge_file_write(const BoundaryContracts& contracts, const WriteFile& write,
                                 Writer writer = Writer::file_tool) {
  if (auto denied = matching_deny_pattern(contracts, write.path, write.path);
      denied.kind == ContractVerdict::Kind::Deny)
    return denied;
  // Where the write will land, when the root is known: a link on the way may lead elsewhere.
  std::optional<WriteLanding> landing;
  std::string shown = write.path;
  if (contracts.project_root) {
    auto resolved = resolve_write_landing(*contracts.project_root, write.path);
    if (!resolved) {
      return ContractVerdict::requires_approval(fmt::format(
          "File write outside allowed directories: {} ({})", write.path, resolved.error()));
    }
    landing = std::move(*resolved);
    if (landing->through_link)
      shown = fmt::format("{} (lands at {})", write.path, landing->shown());
    if (!landing->inside_root && writer == Writer::file_tool)
      return ContractVerdict::deny(fmt::format("File write leaves the project root: {}", shown));
    if (landing->in_store_folder) {
      return ContractVerdict::deny(
          fmt::format("File write into the project's {} folder: {}", store_folder_name, shown));
    }
    if (lands_on_store_file(contracts, *landing))
      return ContractVerdict::deny(fmt::format("File write onto the event store: {}", shown));
    if (landing->through_link) {
      if (auto denied = matching_deny_pattern(contracts, landing->shown(), shown);
          denied.kind == ContractVerdict::Kind::Deny)
        return denied;
    }
  }
  auto judged = [&](ContractVerdict verdict) {
    if (landing) verdict.landing = landing->target;
    return verdict;
  };
  if (contracts.allowed_dirs.empty()) {
    return judged(ContractVerdict::requires_approval(
        fmt::format("No allowed_dirs configured, file write requires approval: {}", shown)));
  }
  if (!has_parent_component(write.path)) {
    const bool inside =
        std::any_of(contracts.allowed_dirs.begin(), contracts.allowed_dirs.end(),
                    [&](const std::string& dir) { return lies_in(write.path, dir); });
    if (inside && (!landing || lands_in_allowed_dir(contracts, *landing)))
      return judged(ContractVerdict::allow());
  }
  return judged(ContractVerdict::requires_approval(
      fmt::format("File write outside allowed directories: {}", shown)));
}

// Whether a redirection target is one of the system's descriptors or devices (/proc/self/fd/0 is
// the shell's own command input), which no command may write without a human.
bool system_descriptor(std::string_view path) {
  return path.starts_with("/dev/") || path.starts_with("/proc/") || path == "/dev" ||
         path == "/proc";
}

// A relative path the shell opens from `folder`, in the form the contract judges: as written
// when the folder is the project root (or unknown), "./" and the folder's place under the root
// before it when it lies inside, absolute otherwise.
std::string from_shell_folder(const BoundaryContracts& contracts,
                              const std::optional<std::filesystem::path>& folder,
                              const std::string& path) {
  if (!folder || !contracts.project_root || path.starts_with('/')) return path;
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(*contracts.project_root, ec);
  if (ec || *folder == root) return path;
  std::string_view rest = path;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  if (!lies_within(root, *folder)) return (*folder / std::string(rest)).string();
  return "./" + (folder->lexically_relative(root) / std::string(rest)).string();
}

// The files a folder entry writes, appended to `written`, when its folder (`path`, in the form the
// contract judges) is one as the write finds it. Where the shell makes the source's name, every
// link the folder holds may be written through (a name that is no link lands in the folder
// itself, which is judged already). With no project root to resolve from, the entry is judged as
// though the folder were one.
void add_folder_entries(const BoundaryContracts& contracts, const std::string& path,
                        const policy::FolderEntry& entry, std::vector<std::string>& written) {
  const auto in_path = [&](std::string_view name) {
    std::string file = path;
    if (!file.ends_with('/')) file += '/';
    file += name;
    return file;
  };
  if (!contracts.project_root) {
    if (entry.name) written.push_back(in_path(*entry.name));
    return;
  }
  if (!is_existing_folder(*contracts.project_root, path, entry.link_followed)) return;
  if (entry.name) {
    written.push_back(in_path(*entry.name));
    return;
  }
  const auto landing = resolve_write_landing(*contracts.project_root, path);
  if (!landing) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(landing->target, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_symlink(ec)) written.push_back(in_path(it->path().filename().string()));
  }
}

ContractVerdict judge_shell_command(const BoundaryContracts& contracts,
                                    const ExecuteShellCommand& shell,
                                    const policy::KnownValues& known,
                                    const std::optional<std::filesystem::path>& folder,
                                    bool parses) {
  policy::WrittenFiles written_files;
  policy::PolicyDecision decision = contracts.policy->evaluate(shell.command, written_files, known);
  if (decision.kind == policy::PolicyDecision::Kind::Deny)
    return ContractVerdict::deny(std::move(decision.message));
  // What the command's redirections write is judged as a file write: an allow-list never lets a
  // command write unasked where write_file may not (outside the project it asks, unless an allowed
  // folder holds the file).
  bool needs_approval = decision.kind == policy::PolicyDecision::Kind::RequiresApproval || !parses;
  // What a cd before the command (or within it) left relative is opened from the shell's folder.
  std::vector<std::string> written_paths;
  for (const std::string& written : written_files.paths)
    written_paths.push_back(from_shell_folder(contracts, folder, written));
  for (const policy::FolderEntry& entry : written_files.folder_entries)
    add_folder_entries(contracts, from_shell_folder(contracts, folder, entry.folder), entry,
                       written_paths);
  for (std::string& path : written_paths) {
    if (path == "/dev/null") continue;  // takes everything and keeps nothing
    if (system_descriptor(path)) {
      needs_approval = true;
      continue;
    }
    ContractVerdict write =
        judge_file_write(contracts, WriteFile{std::move(path), {}}, Writer::shell);
    if (write.kind == ContractVerdict::Kind::Deny) return write;
    if (write.kind == ContractVerdict::Kind::RequiresApproval) needs_approval = true;
  }
  if (!needs_approval) return ContractVerdict::allow();
  const std::string_view command = shell.command;
  if (command.size() <= kQuotedCommandBytes) {
    return ContractVerdict::requires_approval(
        fmt::format("Shell command requires approval: {}", command));
  }
  return ContractVerdict::requires_approval(
      fmt::format("Shell command requires approval: {}{}",
                  util::cut_at_boundary(command, kQuotedCommandBytes), kEllipsis));
}

}  // namespace

std::vector<std::unique_ptr<const re2::RE2>> compile_path_globs(
    const std::vector<std::string>& globs) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(true);
  std::vector<std::unique_ptr<const re2::RE2>> compiled;
  for (const std::string& glob : globs) {
    std::string pattern = "^";
    for (const char c : glob) {
      if (c == '*') {
        pattern += ".*";
      } else if (c == '?') {
        pattern += '.';
      } else {
        if (kPathGlobSpecials.find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
      }
    }
    pattern += '$';
    auto regex = std::make_unique<const re2::RE2>(pattern, options);
    if (regex->ok()) compiled.push_back(std::move(regex));
  }
  return compiled;
}

BoundaryContracts::BoundaryContracts(const config::FileWriteContract& file_write,
                                     std::shared_ptr<const policy::PolicyEngine> policy_engine,
                                     std::optional<std::filesystem::path> root,
                                     std::optional<std::filesystem::path> store)
    : allowed_dirs(file_write.allowed_dirs),
      deny_patterns(file_write.deny_patterns),
      compiled_deny_patterns(compile_path_globs(file_write.deny_patterns)),
      policy(std::move(policy_engine)),
      project_root(std::move(root)),
      store_file(std::move(store)) {}

namespace {

ContractVerdict evaluate_with(const BoundaryContracts& contracts, const Intention& intention,
                              const policy::KnownValues& known,
                              const std::optional<std::filesystem::path>& shell_folder = {},
                              bool shell_parses = true) {
  // The gate refuses these before judging; a caller that judges alone gets the same refusal.
  if (auto refused = refusal_before_judging(intention)) return ContractVerdict::deny(*refused);
  if (const auto* shell = std::get_if<ExecuteShellCommand>(&intention)) {
    return judge_shell_command(contracts, *shell, known, shell_folder, shell_parses);
  }
  if (const auto* write = std::get_if<WriteFile>(&intention))
    return judge_file_write(contracts, *write);
  if (std::holds_alternative<SpawnSubAgent>(intention)) {
    return ContractVerdict::requires_approval("Sub-agent spawn requires approval");
  }
  return ContractVerdict::allow();  // ReadFile, WebSearch, WebScrape, WriteMemory, CallCustomTool
}

}  // namespace

ContractVerdict evaluate_intention(const BoundaryContracts& contracts, const Intention& intention) {
  return evaluate_with(contracts, intention, {});
}

ContractVerdict evaluate_intention(const Orchestrator& orchestrator, const Intention& intention) {
  return evaluate_with(*orchestrator.contracts, intention, {});
}

ContractVerdict evaluate_intention(const Orchestrator& orchestrator, const Intention& intention,
                                   const policy::KnownValues& known,
                                   const std::optional<std::filesystem::path>& shell_folder,
                                   bool shell_parses) {
  return evaluate_with(*orchestrator.contracts, intention, known, shell_folder, shell_parses);
}

std::string verdict_text(const ContractVerdict& verdict) {
  switch (verdict.kind) {
    case ContractVerdict::Kind::Allow:
      return "approved";
    case ContractVerdict::Kind::RequiresApproval:
      return fmt::format("requires_approval: {}", verdict.reason);
    case ContractVerdict::Kind::Deny:
      return fmt::format("denied: {}", verdict.reason);
  }
  return {};
}

events::StoreResult<util::Uuid> publish_orchestrator_event(const Orchestrator& orchestrator,
                                                           std::string_view stream_id,
                                                           const util::Uuid& correlation_id,
                                                           events::EventKind kind) {
  auto event = events::Event::create(std::string(stream_id), std::move(kind), "orchestrator");
  event.correlation_id = correlation_id;
  const util::Uuid id = event.id;
  if (auto published = orchestrator.bus->publish(std::move(event)); !published)
    return std::unexpected(std::move(published.error()));
  return id;
}

}  // namespace velk::zuve
