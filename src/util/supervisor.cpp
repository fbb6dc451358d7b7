#include "util/supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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

// The forked child: its own group, no signal blocked, SIGPIPE back at its default, then the
// program. What keeps it from running goes back on `exec_error`.
[[noreturn]] void exec_child(const SupervisorPlan& plan, int exec_error) noexcept {
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  set_default_action(SIGPIPE);
  int error = 0;
  if (plan.cwd && ::chdir(plan.cwd) != 0) {
    error = errno;
  } else {
    ::execve(plan.program, plan.argv, plan.envp);
    error = errno;
  }
  write_fully(exec_error, &error, sizeof error);
  ::_exit(127);
}

// Forks and runs the child; returns its pid once it runs the program. A child that could not
// is reaped, and the supervisor reports why and exits.
pid_t start_child(const SupervisorPlan& plan) noexcept {
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) supervisor_fail(plan.report, errno);
  const pid_t child = ::fork();
  if (child < 0) supervisor_fail(plan.report, errno);
  if (child == 0) exec_child(plan, exec_pipe[1]);
  ::close(exec_pipe[1]);
  // The pipe closes unread on a successful exec (close-on-exec); an errno on it is a failure.
  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(exec_pipe[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    supervisor_fail(plan.report, exec_error);
  }
  return child;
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
  const pid_t child = start_child(plan);
  release_child_stdio();
  const SupervisorReport started{.error = 0, .pid = child};
  write_fully(plan.report, &started, sizeof started);
  ::close(plan.report);

  ChildEnd end;
  watch_child(plan.control, signal_fd, child, end);
  end_everything_below(signal_fd, child, end);
  exit_like(end.status);
}

}  // namespace velk::util
