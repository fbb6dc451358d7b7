#pragma once
// The supervisor of a supervised child (see process.hpp): the body of a copy of the engine made
// with fork, which starts the child, passes on the engine's signals, reaps whatever lands below
// it, and kills and reaps all of that once the child ends or the engine goes away. Process is
// its only user.

#include <cstdint>

namespace velk::util {

// What the supervisor of a supervised child needs, all made before the fork: the supervisor
// runs in a copy of a process that may have had many threads, so it may not take a lock or
// allocate; it only makes system calls on what this plan points at.
struct SupervisorPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;    // none: stay where the supervisor is
  int stdio[3] = {-1, -1, -1};  // what to lay over 0, 1 and 2 (-1: keep this process's own)
  bool stdio_null[3] = {false, false, false};
  int control = -1;  // read end of the engine's control pipe
  int report = -1;   // write end of the pipe that carries the SupervisorReport
  // Null-ended absolute paths the child and everything below it see read-only, in user and mount
  // namespaces of the child's own (a symbolic link is bound as the link itself); null or empty,
  // with `pinned` too: the child runs in the supervisor's namespaces.
  const char* const* read_only = nullptr;
  // Null-ended absolute paths bound over themselves as they are, before `read_only`, ancestors
  // first: mount points of the child's namespace, which nothing there may rename or remove.
  const char* const* pinned = nullptr;
  std::uint64_t data_limit = 0;  // RLIMIT_DATA of the child, soft and hard; 0: this process's
};

// Why a child that was to run with read-only paths runs without them: the step that failed and
// its errno.
enum class ConfineStep : std::int32_t {
  none = 0,
  namespaces,  // unshare(CLONE_NEWUSER | CLONE_NEWNS)
  id_maps,     // writing the child's uid_map and gid_map
  mounts,      // making the mounts the child's own
  read_only,   // binding a path read-only
  capability,  // dropping CAP_SYS_ADMIN from the bounding set
  pinned,      // binding a path over itself
};

// The supervisor's first and only message: the child's pid, or the errno that kept it from
// starting; and, for a child that was to run with read-only paths but could not, why.
struct SupervisorReport {
  std::int32_t error = 0;
  std::int32_t pid = 0;
  ConfineStep unconfined_step = ConfineStep::none;
  std::int32_t unconfined_error = 0;
};

// What the engine asks of the supervisor: send `signal` to the child (to its process group when
// `group` is set). SIGKILL ends everything below the supervisor, and so does the control pipe
// closing.
struct ControlMessage {
  std::int32_t signal = 0;
  std::int32_t group = 0;
};

// The body of the supervisor process, called in the child of fork: starts the child, reaps it
// and every orphan that lands here, and once the child has ended, the engine asks for it or the
// engine is gone, kills and reaps everything below. Never returns: it exits with the child's
// exit code or ends by the signal that ended the child; a child that could not be started is
// reported on `plan.report` first.
[[noreturn]] void supervise(const SupervisorPlan& plan) noexcept;

}  // namespace velk::util
