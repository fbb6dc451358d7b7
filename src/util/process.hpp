#pragma once
// The one child-process layer of the engine: MCP servers, shell sessions and the probe command
// all start their children here, through a Spawner (below).
//
// A child is started with posix_spawn and gets: the environment it is given, whole (nothing of
// this process's environment leaks in unless asked for;
// ProcessTest.EnvironmentIsGivenWholeOrLaidOverTheParents); its program looked up on the PATH of
// that environment, not of this process (ProcessTest.ProgramIsLookedUpOnTheChildsOwnPath); every
// signal at its default action and an empty signal mask (this process may ignore SIGPIPE, and
// ignored signals survive exec; ProcessTest.SignalsAreAtTheirDefaultsAndUnblockedInTheChild);
// only descriptors 0, 1 and 2 open (ProcessTest.OnlyTheThreeStandardDescriptorsReachTheChild);
// and a process group of its own, so that killing the group also reaches whatever a launcher
// script started (ProcessTest.GroupKillReachesGrandchildren).
//
// A child is reaped by its own pid (waitpid on that pid, not on -1), so several owners of
// children in one process do not take each other's exit statuses, and SIGCHLD is left alone.
//
// A supervised child (ProcessSpec::supervised) runs under a small supervisor process of its own:
// a copy of this process made with fork whose code makes system calls and nothing else, and
// that is the child subreaper of everything the child starts. Whatever leaves the child's process
// group (setsid, a double fork) is still below the supervisor, so when the child ends, is killed,
// or this whole process goes away (the supervisor then sees its control pipe close), the supervisor
// kills every process left below it before it exits
// (ProcessTest.ASupervisedChildTakesEverythingItStartedAlongWhateverWayItEnds). This process
// itself is not made a subreaper, so orphans elsewhere in the engine keep going to init.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd_io.hpp"
#include "util/os_error.hpp"

namespace velk::util {

// How a child's standard stream is connected.
enum class StdioMode {
  pipe,     // a pipe to this process, taken with Process::take_stdin / take_stdout / ...
  inherit,  // this process's own descriptor
  null,     // /dev/null
  // A connected Unix stream socket, taken like a pipe; only for standard input. Unlike a pipe it
  // cannot be opened again through /proc/<pid>/fd/0, /dev/stdin or /dev/fd/0, and the child's
  // end is shut for writing, so the child and its descendants cannot put bytes into the child's
  // own input (ProcessTest.ASocketInputCannotBeReopenedOrWrittenByTheChild).
  socket,
};

// What to start.
struct ProcessSpec {
  // The program and its arguments. A program without a "/" is looked up on the PATH of the
  // child's environment (when it has none, "/bin:/usr/bin"); one with a "/" is used as it is
  // (relative to `cwd` when given).
  std::vector<std::string> argv;
  // The child's environment: exactly `env`, or this process's environment with `env` laid
  // over it when `inherit_env` is set.
  std::map<std::string, std::string> env;
  bool inherit_env = false;
  // The child's working directory; none: this process's.
  std::optional<std::filesystem::path> cwd;
  StdioMode stdin_mode = StdioMode::pipe;
  StdioMode stdout_mode = StdioMode::pipe;
  StdioMode stderr_mode = StdioMode::pipe;
  // For a socket standard input: how long one read of the child's end may wait for bytes before
  // it fails with EAGAIN (SO_RCVTIMEO, which holds for every process sharing that end); zero:
  // without end (ProcessTest.ASocketInputsReadsWaitAtMostItsLimit).
  std::chrono::microseconds socket_read_limit{0};
  // Run the child under a supervisor that ends everything the child starts along with it (see
  // the top of this file). The handle then stands for the child and all its descendants: pid()
  // is the child's, waits end once the child has exited and every descendant has been killed
  // and reaped, kill_group(SIGKILL) and dropping the handle kill all of them, other signals go
  // to the child's group or the child as usual, and the exit status is the child's.
  bool supervised = false;
  // Absolute paths (folders, files or symbolic links), each with its folder resolved, that a
  // supervised child and everything below it see read-only: the child runs in a user namespace
  // and a mount namespace of its own, in which each path is bound over itself read-only (with
  // what is mounted below it; a link as the link itself, which still leads where it did) and
  // which holds no CAP_SYS_ADMIN, so nothing it starts, root within it included, can unmount or
  // remount them, nor remove, rename or replace what they name
  // (ProcessTest.ReadOnlyPathsStayReadOnlyForEverythingTheChildStarts). Every id keeps its number
  // inside: each maps to itself when this process runs as root, else this process's own user and
  // group alone. Where the system allows no such namespaces, the child starts without them and
  // Process::unconfined() says why. Ignored for a child that is not supervised.
  std::vector<std::filesystem::path> read_only_paths;
  // Absolute paths, each with its folder resolved, that the child sees bound over themselves as
  // they are (writable), in the same namespaces and before read_only_paths, ancestors first:
  // nothing below the child can rename or remove them, so what lies in them stays at its path,
  // while what they hold is written as before; a rename between two such folders, or between
  // one and the rest of the file system, fails with EXDEV
  // (ProcessTest.PinnedFoldersStayWhereTheyAre). Ignored for a child that is not supervised.
  std::vector<std::filesystem::path> pinned_paths;
  // The data limit (RLIMIT_DATA, soft and hard) of a supervised child and everything it starts,
  // in bytes, when lower than this process's own; 0: this process's
  // (ProcessTest.ASupervisedChildsDataLimitBoundsWhatItStarts). Ignored for a child that is not
  // supervised.
  std::uint64_t data_limit_bytes = 0;
};

// The soft descriptor limit children start with, when it differs from this process's own: a
// service that raises its limit for its many connections records the caller's limit here
// first, so shells, servers and tools it starts get the limit they would have had without it.
// 0 (the default) leaves children with this process's limit. Safe from any thread.
void set_child_descriptor_limit(std::uint64_t soft) noexcept;

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = 0;    // the exit code when signal is 0
  int signal = 0;  // the terminating signal, 0 when the child exited by itself

  bool success() const noexcept { return signal == 0 && code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// One started child. Dropping the handle kills the child's process group and reaps the child
// when that has not happened yet, so the child does not outlive its owner nor stay a zombie
// (ProcessTest.DroppingTheHandleKillsTheGroupAndReaps).
//
// Every member may be called from any thread at the same time as any other: waiting does not
// block killing (ProcessTest.WaitTimesOutIsCancelledAndSeesKills), and the group is signalled
// only while its leader is known not to have been reaped, so a kill cannot reach a reused pid.
class Process {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Starts the child. Fails with the operating system's error when the program cannot be found
  // or run, the working directory is missing, or a pipe cannot be made; nothing is left
  // running then.
  static std::expected<Process, OsError> spawn(const ProcessSpec& spec);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const noexcept;

  // For a child started with read-only paths that runs without them: why, as "cannot make user
  // and mount namespaces: Operation not permitted (os error 1)". Empty otherwise.
  const std::string& unconfined() const noexcept;

  // The parent's ends of the piped streams; each can be taken once (later: an invalid fd).
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // The exit status when the child has exited (reaping it), else nullopt. Never blocks.
  std::optional<ExitStatus> try_wait();
  // Waits until the child exits (reaping it), `timeout` passes or `stop` is requested; nullopt
  // in the last two cases. A timeout beyond the clock's range waits without limit.
  std::optional<ExitStatus> reap_within(Duration timeout, std::stop_token stop = {});
  // Waits without limit.
  ExitStatus reap();
  // Waits as reap_within, but leaves an exited child unreaped: its pid and process group stay
  // reserved, so kill_group can still reach what the child left behind in its group. True when
  // the child has exited.
  bool wait_exit_for(Duration timeout, std::stop_token stop = {});

  // Sends `signal` to the child's whole process group (default SIGKILL; for a supervised child
  // SIGKILL also reaches every descendant outside the group). Returns false when the child has
  // already been reaped or the signal could not be sent.
  bool kill_group(int signal = 9);
  // Sends `signal` to the child alone.
  bool kill(int signal);

 private:
  struct State;
  explicit Process(std::unique_ptr<State> state) noexcept;
  void destroy() noexcept;
  // Waits until the child has exited (reaping it when `reap`), the deadline passes or `stop`
  // is requested; true when it has exited.
  bool await_exit(std::chrono::steady_clock::time_point deadline, std::stop_token stop, bool reap);

  std::unique_ptr<State> state_;
};

// The spawn seam: the engine's children are started through a Spawner, so that a test can
// make a start fail, as the clock seam lets it fix time. The product uses system_spawner(),
// which is Process::spawn.
class Spawner {
 public:
  Spawner() = default;
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;
  virtual ~Spawner() = default;

  // Starts a child as Process::spawn does, with its errors.
  virtual std::expected<Process, OsError> spawn(const ProcessSpec& spec) = 0;
};

// The process's spawner over Process::spawn.
Spawner& system_spawner();
std::shared_ptr<Spawner> shared_system_spawner();

// Finds `program` the way the child will: a name with a "/" is taken as it is; otherwise each
// entry of `path` (":"-separated, an empty entry meaning `cwd`) is tried in order for an
// executable regular file. Fails with ENOENT (or EACCES when only unusable candidates exist).
std::expected<std::string, OsError> find_program(std::string_view program, std::string_view path,
                                                 const std::optional<std::filesystem::path>& cwd);

}  // namespace velk::util
