#include "util/supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "util/proc_stat.hpp"

namespace velk::util {

namespace {

void write_fully(int fd, const void* data, std::size_t size) noexcept {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Closes every descriptor from 3 on except `a` and `b` (both 3 or more).
void close_all_but(int a, int b) noexcept {
  const unsigned lo = static_cast<unsigned>(a < b ? a : b);
  const unsigned hi = static_cast<unsigned>(a < b ? b : a);
  auto close_span = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::close_range(first, last, 0) == 0) return;
    for (unsigned fd = first; fd <= last && fd < 65536; ++fd) ::close(static_cast<int>(fd));
  };
  if (lo > 3) close_span(3, lo - 1);
  if (hi > lo + 1) close_span(lo + 1, hi - 1);
  close_span(hi + 1, ~0U);
}

// Sends SIGKILL to every child of the calling process. They are this process's own unreaped
// children (it is their only reaper), so none of the pids can belong to anyone else. The
// kernel's list of children is read where it has one; otherwise every process in /proc is
// looked at for its parent.
void kill_own_children() noexcept {
  if (const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buf[512];
    long pid = 0;
    bool in_number = false;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] >= '0' && buf[i] <= '9') {
          pid = pid * 10 + (buf[i] - '0');
          in_number = true;
        } else if (in_number) {
          ::kill(static_cast<pid_t>(pid), SIGKILL);
          pid = 0;
          in_number = false;
        }
      }
    }
    if (in_number) ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::close(fd);
    return;
  }
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  struct LinuxDirent64 {
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
  };
  alignas(8) char buf[4096];
  const long self = ::getpid();
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buf + off);
      off += entry->reclen;
      const char* name = entry->name;
      const char* end = name;
      while (*end) ++end;
      const long pid = leading_number(name, end);
      if (pid <= 0) continue;
      bool digits = true;
      for (const char* p = name; p < end; ++p) digits = digits && *p >= '0' && *p <= '9';
      if (digits && parent_in_proc(name) == self) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  ::close(dir);
}

void drain_signals(int signal_fd, bool* stop) noexcept {
  signalfd_siginfo info{};
  while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo != SIGCHLD && stop) *stop = true;
  }
}

[[noreturn]] void supervisor_fail(int report, int error) noexcept {
  const SupervisorReport r{.error = error, .pid = 0};
  write_fully(report, &r, sizeof r);
  ::_exit(127);
}

void set_default_action(int sig) noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
}

// Makes this copy of the engine a supervisor and returns the signals it reads from a signalfd
// (blocked from now on). A group of its own keeps terminal signals and group kills aimed at the
// engine off it; it must outlive the child to clean up. Not dumpable: it is a copy of the
// engine's memory, which the commands below it must not read through /proc, and it never
// writes a core.
sigset_t become_supervisor() noexcept {
  ::setpgid(0, 0);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  for (int sig = 1; sig < NSIG; ++sig) set_default_action(sig);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  sigset_t watched;
  sigemptyset(&watched);
  for (const int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&watched, sig);
  ::sigprocmask(SIG_SETMASK, &watched, nullptr);
  return watched;
}

// Lays the child's standard streams over 0, 1 and 2, where the child will inherit them.
void lay_child_stdio(const SupervisorPlan& plan) noexcept {
  for (int i = 0; i < 3; ++i) {
    int source = plan.stdio[i];
    if (plan.stdio_null[i]) {
      source = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
      if (source < 0) supervisor_fail(plan.report, errno);
    }
    if (source < 0 || source == i) continue;
    if (::dup2(source, i) < 0) supervisor_fail(plan.report, errno);
    if (plan.stdio_null[i]) ::close(source);
  }
}

// What a forked child sends back on its close-on-exec pipe when it cannot go on: the step of
// its confinement that failed, or none when exec itself did.
struct ChildFailure {
  ConfineStep step = ConfineStep::none;
  std::int32_t error = 0;
};

[[noreturn]] void child_fail(int exec_error, ConfineStep step, int error) noexcept {
  const ChildFailure failure{.step = step, .error = error};
  write_fully(exec_error, &failure, sizeof failure);
  ::_exit(127);
}

// Reads one int from `fd`; false at end of file or on error.
bool read_int(int fd, int& value) noexcept {
  ssize_t got = 0;
  do {
    got = ::read(fd, &value, sizeof value);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof value);
}

// Writes `text` whole to the file at `path`; the errno on failure, else 0.
int write_file(const char* path, const char* text) noexcept {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::size_t size = 0;
  while (text[size] != '\0') ++size;
  ssize_t n = 0;
  do {
    n = ::write(fd, text, size);
  } while (n < 0 && errno == EINTR);
  const int error = n == static_cast<ssize_t>(size) ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  return error;
}

// Appends the decimal digits of `value` at `out`; returns the new end.
char* append_number(char* out, unsigned long value) noexcept {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

char* append_text(char* out, const char* text) noexcept {
  while (*text) *out++ = *text++;
  return out;
}

// "/proc/<pid>/<name>" into `out`.
void proc_file(char* out, pid_t pid, const char* name) noexcept {
  char* end = append_text(out, "/proc/");
  end = append_number(end, static_cast<unsigned long>(pid));
  *end++ = '/';
  *append_text(end, name) = '\0';
}

// "<id> <id> 1\n" into `out`: the one id mapped to itself.
void single_map(char* out, unsigned long id) noexcept {
  char* end = append_number(out, id);
  *end++ = ' ';
  end = append_number(end, id);
  *append_text(end, " 1\n") = '\0';
}

// Maps the ids of the child's new user namespace. Every id maps to itself where this process
// may write such a map (as root), so files keep their owners and root its reach over them;
// otherwise its own user and group alone map to themselves, as any user may map them. The errno
// of a failure, else 0.
int write_id_maps(pid_t child) noexcept {
  static constexpr const char* kEveryId = "0 0 4294967295\n";
  char uid_map[48], gid_map[48], setgroups[48], text[64];
  proc_file(uid_map, child, "uid_map");
  proc_file(gid_map, child, "gid_map");
  proc_file(setgroups, child, "setgroups");
  const bool every_uid = write_file(uid_map, kEveryId) == 0;
  if (!every_uid) {
    single_map(text, ::geteuid());
    if (const int error = write_file(uid_map, text); error != 0) return error;
  }
  if (every_uid && write_file(gid_map, kEveryId) == 0) return 0;
  // A user without the right to map others must give up setgroups before mapping its group.
  if (const int error = write_file(setgroups, "deny"); error != 0 && error != ENOENT) return error;
  single_map(text, ::getegid());
  return write_file(gid_map, text);
}

// Binds `path` over itself, with everything mounted below it, read-only when `read_only`. A
// symbolic link is bound as the link itself, not where it leads: a mount point cannot be
// removed or replaced, and a walk through it still follows the link.
int bind_over_itself(const char* path, bool read_only) noexcept {
  const int tree = ::open_tree(
      AT_FDCWD, path, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW);
  if (tree < 0) return errno;
  int error = 0;
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_RDONLY;
  if (read_only && ::mount_setattr(tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0)
    error = errno;
  // Without MOVE_MOUNT_T_SYMLINKS the last component of the target is not followed either.
  if (error == 0 && ::move_mount(tree, "", AT_FDCWD, path, MOVE_MOUNT_F_EMPTY_PATH) != 0)
    error = errno;
  ::close(tree);
  return error;
}

// Puts the forked child in user and mount namespaces of its own in which each of the plan's
// pinned paths is a mount point and each of its read-only paths is read-only, and keeps everything
// it runs from undoing that: the binds are the child's own mounts, and without CAP_SYS_ADMIN
// nothing below it may unmount or remount them (a user namespace started below gets them locked).
// The supervisor writes the id maps between `to_parent` and `to_child`. A step that fails ends the
// child with its failure.
void confine(const SupervisorPlan& plan, int to_parent, int to_child, int exec_error) noexcept {
  // A copy of the supervisor is not dumpable, and the /proc files of such a process, its id maps
  // among them, belong to root: a user other than root could not write them. Its program makes
  // it dumpable again in a moment anyway; nothing runs in its namespaces before that.
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
    child_fail(exec_error, ConfineStep::namespaces, errno);
  int mapped = 0;
  write_fully(to_parent, &mapped, sizeof mapped);
  if (!read_int(to_child, mapped)) mapped = EIO;
  if (mapped != 0) child_fail(exec_error, ConfineStep::id_maps, mapped);
  // Mounts made here stay here; mounts the system makes later still arrive.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
    child_fail(exec_error, ConfineStep::mounts, errno);
  // The pins first, so that each read-only bind lands in the mount its folder now is.
  for (const char* const* path = plan.pinned; path && *path; ++path)
    if (const int error = bind_over_itself(*path, false); error != 0)
      child_fail(exec_error, ConfineStep::pinned, error);
  for (const char* const* path = plan.read_only; path && *path; ++path)
    if (const int error = bind_over_itself(*path, true); error != 0)
      child_fail(exec_error, ConfineStep::read_only, error);
  if (::prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0)
    child_fail(exec_error, ConfineStep::capability, errno);
}

// The forked child: its own group, no signal blocked, SIGPIPE back at its default, its data
// limit, then the program. What keeps it from running goes back on `exec_error`.
[[noreturn]] void exec_child(const SupervisorPlan& plan, int exec_error) noexcept {
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  set_default_action(SIGPIPE);
  if (plan.data_limit != 0) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_DATA, &limit) != 0) child_fail(exec_error, ConfineStep::none, errno);
    // Never above what this process was given: a lower limit stays.
    const rlim_t bound = static_cast<rlim_t>(plan.data_limit);
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > bound) limit.rlim_max = bound;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > limit.rlim_max)
      limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_DATA, &limit) != 0) child_fail(exec_error, ConfineStep::none, errno);
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) child_fail(exec_error, ConfineStep::none, errno);
  ::execve(plan.program, plan.argv, plan.envp);
  child_fail(exec_error, ConfineStep::none, errno);
}

bool wants_confinement(const SupervisorPlan& plan) noexcept {
  return (plan.read_only != nullptr && *plan.read_only != nullptr) ||
         (plan.pinned != nullptr && *plan.pinned != nullptr);
}

// Forks and runs the child, confined when `confined`; returns its pid once it runs the program.
// A child whose confinement failed is reaped and -1 comes back with the failure in `unconfined`;
// a child that could not start otherwise is reaped, and the supervisor reports why and exits.
pid_t try_start_child(const SupervisorPlan& plan, bool confined,
                      ChildFailure& unconfined) noexcept {
  int exec_pipe[2];
  int to_parent[2] = {-1, -1};
  int to_child[2] = {-1, -1};
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) supervisor_fail(plan.report, errno);
  if (confined && (::pipe2(to_parent, O_CLOEXEC) != 0 || ::pipe2(to_child, O_CLOEXEC) != 0))
    supervisor_fail(plan.report, errno);
  const pid_t child = ::fork();
  if (child < 0) supervisor_fail(plan.report, errno);
  if (child == 0) {
    if (confined) confine(plan, to_parent[1], to_child[0], exec_pipe[1]);
    exec_child(plan, exec_pipe[1]);
  }
  ::close(exec_pipe[1]);
  if (confined) {
    ::close(to_parent[1]);
    ::close(to_child[0]);
    // The child asks for its id maps once its namespaces exist; end of file: it failed first.
    int ready = 0;
    if (read_int(to_parent[0], ready)) {
      const int mapped = write_id_maps(child);
      write_fully(to_child[1], &mapped, sizeof mapped);
    }
    ::close(to_parent[0]);
    ::close(to_child[1]);
  }
  // The pipe closes unread on a successful exec (close-on-exec); a failure on it is one.
  ChildFailure failure{};
  ssize_t got = 0;
  do {
    got = ::read(exec_pipe[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  if (got != static_cast<ssize_t>(sizeof failure)) return child;
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
  if (failure.step == ConfineStep::none) supervisor_fail(plan.report, failure.error);
  unconfined = failure;
  return -1;
}

// Starts the child, confined when the plan asks for it and the system allows it, else as it is,
// with the failure that kept it unconfined in `unconfined`.
pid_t start_child(const SupervisorPlan& plan, ChildFailure& unconfined) noexcept {
  if (wants_confinement(plan)) {
    if (const pid_t child = try_start_child(plan, true, unconfined); child > 0) return child;
  }
  return try_start_child(plan, false, unconfined);
}

// The child's streams are its own once it runs: a copy held here would keep them open after it.
void release_child_stdio() noexcept {
  if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
    for (int i = 0; i < 3; ++i) ::dup2(null, i);
    if (null > 2) ::close(null);
  }
}

// What the supervisor knows of the child's end: its raw wait status once reaped.
struct ChildEnd {
  int status = 0;
  bool reaped = false;
};

// Reaps every child that has ended, noting the status of `child` among them.
void reap_ended(pid_t child, ChildEnd& end) noexcept {
  for (;;) {
    int raw = 0;
    const pid_t pid = ::waitpid(-1, &raw, WNOHANG);
    if (pid <= 0) return;
    if (pid == child) {
      end.status = raw;
      end.reaped = true;
    }
  }
}

// Serves the engine's control messages and reaps orphans until the child has been reaped, a
// terminating signal arrives, the engine asks for SIGKILL or its control pipe closes.
void watch_child(int control, int signal_fd, pid_t child, ChildEnd& end) noexcept {
  for (;;) {
    pollfd fds[2] = {{.fd = control, .events = POLLIN, .revents = 0},
                     {.fd = signal_fd, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) {
      bool stop = false;
      drain_signals(signal_fd, &stop);
      reap_ended(child, end);
      if (end.reaped || stop) return;
    }
    if (fds[0].revents != 0) {
      ControlMessage message{};
      const ssize_t n = ::read(control, &message, sizeof message);
      if (n < 0 && errno == EINTR) continue;
      // End of file: the handle was dropped or the engine is gone.
      if (n != static_cast<ssize_t>(sizeof message) || message.signal == SIGKILL) return;
      ::kill(message.group ? -child : child, message.signal);
    }
  }
}

// Kills and reaps everything below until nothing is left. While the child is unreaped its group
// id is reserved, so the group kill reaches only its own; what left the group is a child here by
// the time its parent is gone, and each round kills the children that have come since.
void end_everything_below(int signal_fd, pid_t child, ChildEnd& end) noexcept {
  for (;;) {
    if (!end.reaped) {
      ::kill(-child, SIGKILL);
      ::kill(child, SIGKILL);
    }
    kill_own_children();
    int raw = 0;
    const pid_t pid = ::waitpid(-1, &raw, WNOHANG);
    if (pid > 0) {
      if (pid == child) {
        end.status = raw;
        end.reaped = true;
      }
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) return;  // ECHILD: nothing is left
    pollfd wait_for_exit{.fd = signal_fd, .events = POLLIN, .revents = 0};
    ::poll(&wait_for_exit, 1, 50);
    drain_signals(signal_fd, nullptr);
  }
}

// Ends the supervisor as the child ended: by the same signal, or with the same exit code.
[[noreturn]] void exit_like(int status) noexcept {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    set_default_action(sig);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

}  // namespace

[[noreturn]] void supervise(const SupervisorPlan& plan) noexcept {
  const sigset_t watched = become_supervisor();
  lay_child_stdio(plan);
  close_all_but(plan.control, plan.report);
  const int signal_fd = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) supervisor_fail(plan.report, errno);
  ChildFailure unconfined{};
  const pid_t child = start_child(plan, unconfined);
  release_child_stdio();
  const SupervisorReport started{.error = 0,
                                 .pid = child,
                                 .unconfined_step = unconfined.step,
                                 .unconfined_error = unconfined.error};
  write_fully(plan.report, &started, sizeof started);
  ::close(plan.report);

  ChildEnd end;
  watch_child(plan.control, signal_fd, child, end);
  end_everything_below(signal_fd, child, end);
  exit_like(end.status);
}

}  // namespace velk::util
