#pragma once
// The contract check: judges one intention against the project's boundary contracts. Shell
// commands go to the shell-command policy; file writes to the file-write contract; starting a
// sub-agent always needs a human; everything else may run. Rate limits and per-tool approval
// settings take no part.
//
// With a project root, a file write (and each file a shell command's redirections write) is
// judged where it lands as well as as written (write_landing.hpp): the landing must lie in an
// allowed folder (each resolved the same way), deny globs see it too, and a landing outside the
// root, in its .velk folder or on the event store's files is refused; a shell command's write
// outside the root is judged as any other, against the allowed folders (which may lie outside the
// root), while the file tools never write there (ContractCheck.WritesAreJudgedWhereTheyLand).

#include <re2/re2.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/policy_config.hpp"
#include "events/bus.hpp"
#include "policy/policy_engine.hpp"
#include "util/uuid.hpp"
#include "zuve/intention.hpp"

namespace velk::zuve {

struct ContractVerdict {
  enum class Kind { Allow, RequiresApproval, Deny };

  Kind kind = Kind::RequiresApproval;
  std::string reason;  // for the human (RequiresApproval) or the model and the log (Deny)
  // For a file write judged under a project root: the absolute file it was judged to land on.
  // The write is handed it and refuses to land anywhere else.
  std::optional<std::filesystem::path> landing;

  static ContractVerdict allow() { return {Kind::Allow, {}, {}}; }
  static ContractVerdict requires_approval(std::string reason) {
    return {Kind::RequiresApproval, std::move(reason), {}};
  }
  static ContractVerdict deny(std::string reason) { return {Kind::Deny, std::move(reason), {}}; }

  // The decision alone: the landing says where, not what was decided.
  friend bool operator==(const ContractVerdict& a, const ContractVerdict& b) {
    return a.kind == b.kind && a.reason == b.reason;
  }
};

// Whole-path globs, letter case significant: "*" any run of characters but a line break, "?"
// one such character, everything else itself. Globs the engine refuses are left out, silently.
std::vector<std::unique_ptr<const re2::RE2>> compile_path_globs(
    const std::vector<std::string>& globs);

// Built once per runtime and shared read-only by every step of every run.
struct BoundaryContracts {
  // Without a project root, writes are judged as written alone. `store_file` is the event
  // store's file when it is one (it may lie outside .velk/): no write lands on it or on the
  // files SQLite keeps beside it.
  BoundaryContracts(const config::FileWriteContract& file_write,
                    std::shared_ptr<const policy::PolicyEngine> policy,
                    std::optional<std::filesystem::path> project_root = std::nullopt,
                    std::optional<std::filesystem::path> store_file = std::nullopt);
  BoundaryContracts(const BoundaryContracts&) = delete;
  BoundaryContracts& operator=(const BoundaryContracts&) = delete;

  std::vector<std::string> allowed_dirs;
  std::vector<std::string> deny_patterns;
  std::vector<std::unique_ptr<const re2::RE2>> compiled_deny_patterns;
  std::shared_ptr<const policy::PolicyEngine> policy;
  std::optional<std::filesystem::path> project_root;
  std::optional<std::filesystem::path> store_file;
};

// What the runtime hands to every step; shared, read-only.
struct Orchestrator {
  std::shared_ptr<const BoundaryContracts> contracts;
  std::shared_ptr<events::EventBus> bus;
};

// Synchronous; touches not the bus, and of the file system only reads where a write lands;
// returns a verdict for any intention. Reads the contracts and changes nothing, so several
// threads may call it at once.
ContractVerdict evaluate_intention(const BoundaryContracts& contracts, const Intention& intention);
ContractVerdict evaluate_intention(const Orchestrator& orchestrator, const Intention& intention);
// The same, a shell command judged with the values its variables are known to hold (the
// arguments a shell tool's command is given in its environment) and, when given, from the folder
// its shell is in (absolute): each relative file the command writes is judged where it lands from
// there (ContractCheck.ShellWritesAreJudgedFromTheSessionsFolder). A command the shell's parser
// refuses (`shell_parses` false) needs approval whatever the policy says of it.
ContractVerdict evaluate_intention(const Orchestrator& orchestrator, const Intention& intention,
                                   const policy::KnownValues& known,
                                   const std::optional<std::filesystem::path>& shell_folder = {},
                                   bool shell_parses = true);

// "approved", "requires_approval: {reason}" or "denied: {reason}".
std::string verdict_text(const ContractVerdict& verdict);

// Publishes the event on `stream_id` with source "orchestrator" and the correlation id. Gives the
// recorded event's id (for a later event's causation link), or the store's error.
[[nodiscard]] events::StoreResult<util::Uuid> publish_orchestrator_event(
    const Orchestrator& orchestrator, std::string_view stream_id, const util::Uuid& correlation_id,
    events::EventKind kind);

}  // namespace velk::zuve
