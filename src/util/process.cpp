#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <thread>

extern char** environ;

namespace velk::util {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The PATH a child without one searches, as the C library's own lookup does.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

// Milliseconds until `deadline` for poll(), rounded up so a wake-up never comes early;
// -1 for a deadline that is effectively never.
int poll_timeout_ms(SteadyClock::time_point deadline) {
  if (deadline == SteadyClock::time_point::max()) return -1;
  const auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// Moves `fd` to a number of 3 or more (close-on-exec), so that laying the child's standard
// streams over 0, 1 and 2 never overwrites another of them.
std::expected<UniqueFd, OsError> above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(OsError::from_errno(errno));
  return UniqueFd(moved);
}

ExitStatus decode_status(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{.code = -1, .signal = WTERMSIG(status)};
  if (WIFEXITED(status)) return ExitStatus{.code = WEXITSTATUS(status), .signal = 0};
  return ExitStatus{.code = -1, .signal = 0};
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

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
};

// The supervisor's first and only message: the child's pid, or the errno that kept it from
// starting.
struct SupervisorReport {
  std::int32_t error = 0;
  std::int32_t pid = 0;
};

// What the engine asks of the supervisor: send `signal` to the child (to its process group when
// `group` is set). SIGKILL ends everything below the supervisor, and so does the control pipe
// closing.
struct ControlMessage {
  std::int32_t signal = 0;
  std::int32_t group = 0;
};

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

// Parses the decimal number at the start of `text`; -1 when there is none.
long leading_number(const char* text, const char* end) noexcept {
  long value = -1;
  for (; text < end && *text >= '0' && *text <= '9'; ++text)
    value = (value < 0 ? 0 : value * 10) + (*text - '0');
  return value;
}

// The parent pid in /proc/<pid>/stat, or -1; `pid_text` is the pid's decimal text.
long parent_in_proc(const char* pid_text) noexcept {
  char path[64] = "/proc/";
  std::size_t len = 6;
  for (const char* p = pid_text; *p && len < sizeof path - 6; ++p) path[len++] = *p;
  for (const char* p = "/stat"; *p; ++p) path[len++] = *p;
  path[len] = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char stat[1024];
  const ssize_t n = ::read(fd, stat, sizeof stat);
  ::close(fd);
  if (n <= 0) return -1;
  // The command name is in parentheses and may hold anything: the fields follow the last ')'.
  const char* close = nullptr;
  for (ssize_t i = 0; i < n; ++i)
    if (stat[i] == ')') close = stat + i;
  if (!close || close + 4 >= stat + n) return -1;
  return leading_number(close + 4, stat + n);  // past ") S "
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

// The body of the supervisor process: starts the child, reaps it and every orphan that lands
// here, and once the child has ended, the engine asks for it or the engine is gone, kills and
// reaps everything below before it exits with the child's status.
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

}  // namespace

std::expected<std::string, OsError> find_program(std::string_view program, std::string_view path,
                                                 const std::optional<std::filesystem::path>& cwd) {
  if (program.empty()) return std::unexpected(OsError::from_errno(ENOENT));
  if (program.find('/') != std::string_view::npos) return std::string(program);
  bool denied = false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view dir = path.substr(start, end - start);
    // An empty entry is the working directory, as in the C library's own lookup.
    const std::string candidate =
        (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(program);
    // The child resolves a relative candidate after changing to its own directory.
    const std::string probe =
        candidate.front() != '/' && cwd ? (*cwd / candidate).string() : candidate;
    if (is_executable_file(probe)) return candidate;
    if (::access(probe.c_str(), F_OK) == 0) denied = true;
    start = end + 1;
  }
  return std::unexpected(OsError::from_errno(denied ? EACCES : ENOENT));
}

struct Process::State {
  pid_t pid = -1;          // the child, or for a supervised child its supervisor
  pid_t program_pid = -1;  // the child itself
  UniqueFd pidfd;
  UniqueFd control;  // a supervised child's control pipe to its supervisor
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;

  // Guards `reaped`/`status` and every signal sent: a signal goes out only while the child is
  // known not to have been reaped, so its pid (and group id) cannot belong to anyone else yet.
  std::mutex mutex;
  bool reaped = false;
  ExitStatus status;

  // Whether the child has exited, without reaping it; the caller holds `mutex`.
  bool exited_locked() {
    if (reaped) return true;
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        return info.si_pid == pid;
      if (errno == EINTR) continue;
      // ECHILD: reaped behind our back; it has exited in any case.
      return reap_locked(false);
    }
  }

  // Reaps the child when it has exited; the caller holds `mutex`.
  bool reap_locked(bool block) {
    if (reaped) return true;
    int raw = 0;
    for (;;) {
      const pid_t got = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
      if (got == pid) {
        reaped = true;
        status = decode_status(raw);
        return true;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == ECHILD) {
        // Someone else reaped it (a waitpid(-1) elsewhere in the process): treat it as gone.
        reaped = true;
        status = ExitStatus{.code = -1, .signal = 0};
        return true;
      }
      return false;
    }
  }

  // Signals the child (its group when `group`); the caller holds `mutex` and has seen that the
  // child is not reaped. A supervised child is signalled by its supervisor, the only process
  // that knows for sure whether the child's pid is still the child's.
  bool signal_locked(int signal, bool group) {
    if (!control) return ::kill(group ? -pid : pid, signal) == 0;
    const ControlMessage message{.signal = signal, .group = group ? 1 : 0};
    return write_all(control.get(),
                     std::string_view(reinterpret_cast<const char*>(&message), sizeof message),
                     SteadyClock::now() + std::chrono::seconds(1))
        .has_value();
  }
};

namespace {

// The child's environment: this process's when asked for, with the spec's laid over it.
std::map<std::string, std::string> child_environment(const ProcessSpec& spec) {
  std::map<std::string, std::string> env;
  if (spec.inherit_env) {
    for (char** entry = environ; entry && *entry; ++entry) {
      const std::string_view text(*entry);
      const auto eq = text.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
  }
  for (const auto& [key, value] : spec.env) env[key] = value;
  return env;
}

// Texts as the null-ended array of C strings that exec takes. The array points into the texts
// this object owns, so it is neither copied nor moved.
class CStringArray {
 public:
  explicit CStringArray(std::vector<std::string> texts) : texts_(std::move(texts)) {
    pointers_.reserve(texts_.size() + 1);
    for (auto& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  CStringArray(const CStringArray&) = delete;
  CStringArray& operator=(const CStringArray&) = delete;

  char* const* get() const noexcept { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

std::vector<std::string> environment_texts(const std::map<std::string, std::string>& env) {
  std::vector<std::string> texts;
  texts.reserve(env.size());
  for (const auto& [key, value] : env) texts.push_back(key + "=" + value);
  return texts;
}

// One standard stream of the child: this process's end and the child's (numbered 3 or more);
// both invalid for a stream that is inherited or /dev/null.
struct StreamEnds {
  UniqueFd parent;
  UniqueFd child;
};

// A socket for standard input that carries bytes one way only: what the child writes into its
// end goes nowhere.
std::expected<StreamEnds, OsError> open_input_socket() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return std::unexpected(OsError::from_errno(errno));
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  if (::shutdown(ours.get(), SHUT_RD) != 0 || ::shutdown(theirs.get(), SHUT_WR) != 0)
    return std::unexpected(OsError::from_errno(errno));
  auto moved = above_stdio(std::move(theirs));
  if (!moved) return std::unexpected(std::move(moved.error()));
  return StreamEnds{.parent = std::move(ours), .child = std::move(*moved)};
}

// Opens standard stream `stream` (0, 1 or 2) as `mode` asks.
std::expected<StreamEnds, OsError> open_stream(int stream, StdioMode mode) {
  if (mode == StdioMode::socket) {
    if (stream != 0) return std::unexpected(OsError::from_errno(EINVAL));
    return open_input_socket();
  }
  if (mode != StdioMode::pipe) return StreamEnds{};
  auto pipe = make_pipe();
  if (!pipe) return std::unexpected(std::move(pipe.error()));
  UniqueFd child_end = stream == 0 ? std::move(pipe->read) : std::move(pipe->write);
  UniqueFd parent_end = stream == 0 ? std::move(pipe->write) : std::move(pipe->read);
  auto moved = above_stdio(std::move(child_end));
  if (!moved) return std::unexpected(std::move(moved.error()));
  return StreamEnds{.parent = std::move(parent_end), .child = std::move(*moved)};
}

// What either way of starting runs. Everything it points at outlives the start.
struct ExecPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // none: this process's
  std::array<StdioMode, 3> modes{};
};

// A started child, as this process holds it.
struct Started {
  pid_t pid = -1;          // what this process reaps: the child, or its supervisor
  pid_t program_pid = -1;  // the child itself
  UniqueFd control;        // a supervised child's control pipe to its supervisor
};

// Forks the supervisor, which starts the child, and waits for its report. The child's ends of
// its streams are closed here once the supervisor holds them. On a failure the supervisor has
// been reaped.
std::expected<Started, OsError> start_supervised(const ExecPlan& exec,
                                                 std::array<UniqueFd, 3>& child_ends) {
  auto control = make_pipe();
  if (!control) return std::unexpected(std::move(control.error()));
  auto report = make_pipe();
  if (!report) return std::unexpected(std::move(report.error()));
  auto control_read = above_stdio(std::move(control->read));
  if (!control_read) return std::unexpected(std::move(control_read.error()));
  auto report_write = above_stdio(std::move(report->write));
  if (!report_write) return std::unexpected(std::move(report_write.error()));
  if (auto r = set_nonblocking(control->write.get()); !r) return std::unexpected(r.error());
  SupervisorPlan plan{
      .program = exec.program,
      .argv = exec.argv,
      .envp = exec.envp,
      .cwd = exec.cwd,
      .control = control_read->get(),
      .report = report_write->get(),
  };
  for (int i = 0; i < 3; ++i) {
    plan.stdio[i] = child_ends[i].get();
    plan.stdio_null[i] = exec.modes[i] == StdioMode::null;
  }
  const pid_t supervisor = ::fork();
  if (supervisor < 0) return std::unexpected(OsError::from_errno(errno));
  if (supervisor == 0) supervise(plan);
  control_read->reset();
  report_write->reset();
  for (auto& end : child_ends) end.reset();

  SupervisorReport started{};
  std::size_t got = 0;
  while (got < sizeof started) {
    const ssize_t n =
        ::read(report->read.get(), reinterpret_cast<char*>(&started) + got, sizeof started - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof started || started.error != 0) {
    // The supervisor has exited or is about to; it is reaped here, so nothing is left.
    control->write.reset();
    while (::waitpid(supervisor, nullptr, 0) < 0 && errno == EINTR) {}
    return std::unexpected(OsError::from_errno(got < sizeof started ? EIO : started.error));
  }
  return Started{
      .pid = supervisor, .program_pid = started.pid, .control = std::move(control->write)};
}

// Starts the child itself with posix_spawn.
std::expected<Started, OsError> start_direct(const ExecPlan& exec,
                                             const std::array<UniqueFd, 3>& child_ends) {
  SpawnActions actions;
  for (int i = 0; i < 3; ++i) {
    int rc = 0;
    if (exec.modes[i] == StdioMode::pipe || exec.modes[i] == StdioMode::socket)
      rc = ::posix_spawn_file_actions_adddup2(actions.get(), child_ends[i].get(), i);
    else if (exec.modes[i] == StdioMode::null)
      rc = ::posix_spawn_file_actions_addopen(actions.get(), i, "/dev/null",
                                              i == 0 ? O_RDONLY : O_WRONLY, 0);
    if (rc != 0) return std::unexpected(OsError::from_errno(rc));
  }
  if (exec.cwd) {
    if (const int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), exec.cwd); rc != 0)
      return std::unexpected(OsError::from_errno(rc));
  }
  // Descriptors of other threads' children or libraries opened without close-on-exec must not
  // reach the child either.
  if (const int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0)
    return std::unexpected(OsError::from_errno(rc));

  SpawnAttributes attr;
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(attr.get(), &all);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setpgroup(attr.get(), 0);
  ::posix_spawnattr_setflags(
      attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  if (const int rc =
          ::posix_spawn(&pid, exec.program, actions.get(), attr.get(), exec.argv, exec.envp);
      rc != 0)
    return std::unexpected(OsError::from_errno(rc));
  return Started{.pid = pid, .program_pid = pid, .control = UniqueFd()};
}

}  // namespace

std::expected<Process, OsError> Process::spawn(const ProcessSpec& spec) {
  if (spec.argv.empty()) return std::unexpected(OsError::from_errno(EINVAL));
  const auto env = child_environment(spec);
  const auto path_it = env.find("PATH");
  auto program = find_program(
      spec.argv.front(), path_it == env.end() ? kDefaultPath : std::string_view(path_it->second),
      spec.cwd);
  if (!program) return std::unexpected(std::move(program.error()));
  const CStringArray envp(environment_texts(env));
  const CStringArray argv(spec.argv);

  auto state = std::make_unique<State>();
  const std::array modes = {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};
  UniqueFd* parent_ends[3] = {&state->stdin_fd, &state->stdout_fd, &state->stderr_fd};
  std::array<UniqueFd, 3> child_ends;
  for (int i = 0; i < 3; ++i) {
    auto ends = open_stream(i, modes[i]);
    if (!ends) return std::unexpected(std::move(ends.error()));
    *parent_ends[i] = std::move(ends->parent);
    child_ends[i] = std::move(ends->child);
  }

  const std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
  const ExecPlan exec{
      .program = program->c_str(),
      .argv = argv.get(),
      .envp = envp.get(),
      .cwd = spec.cwd ? cwd.c_str() : nullptr,
      .modes = modes,
  };
  auto started =
      spec.supervised ? start_supervised(exec, child_ends) : start_direct(exec, child_ends);
  if (!started) return std::unexpected(std::move(started.error()));
  state->pid = started->pid;
  state->program_pid = started->program_pid;
  state->control = std::move(started->control);
  state->pidfd.reset(open_pidfd(state->pid));
  return Process(std::move(state));
}

Process::Process(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}

Process::Process(Process&& other) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    destroy();
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() {
  destroy();
}

void Process::destroy() noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->reaped) {
      if (state_->control) {
        // Closing the control pipe makes the supervisor end everything below it and exit.
        state_->control.reset();
      } else {
        ::kill(-state_->pid, SIGKILL);
        ::kill(state_->pid, SIGKILL);
      }
      state_->reap_locked(true);
    }
  }
  state_.reset();
}

pid_t Process::pid() const noexcept {
  return state_ ? state_->program_pid : -1;
}

UniqueFd Process::take_stdin() {
  return std::move(state_->stdin_fd);
}
UniqueFd Process::take_stdout() {
  return std::move(state_->stdout_fd);
}
UniqueFd Process::take_stderr() {
  return std::move(state_->stderr_fd);
}

std::optional<ExitStatus> Process::try_wait() {
  std::lock_guard lock(state_->mutex);
  if (state_->reap_locked(false)) return state_->status;
  return std::nullopt;
}

bool Process::wait_until(SteadyClock::time_point deadline, std::stop_token stop, bool reap) {
  auto exited = [&] {
    std::lock_guard lock(state_->mutex);
    return reap ? state_->reap_locked(false) : state_->exited_locked();
  };
  std::optional<WakeFd> wake;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop.stop_possible()) {
    wake.emplace();
    on_stop.emplace(stop, std::function<void()>([&wake] { wake->notify(); }));
  }
  for (;;) {
    if (exited()) return true;
    if (stop.stop_requested()) return false;
    const int ms = poll_timeout_ms(deadline);
    if (ms == 0) return exited();
    if (state_->pidfd) {
      pollfd fds[2] = {{.fd = state_->pidfd.get(), .events = POLLIN, .revents = 0},
                       {.fd = wake ? wake->fd() : -1, .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, ms) < 0 && errno != EINTR)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      // No pidfd on this kernel: look again every few milliseconds.
      pollfd fd{.fd = wake ? wake->fd() : -1, .events = POLLIN, .revents = 0};
      ::poll(&fd, 1, ms < 0 || ms > 5 ? 5 : ms);
    }
  }
}

std::optional<ExitStatus> Process::wait_for(Duration timeout, std::stop_token stop) {
  if (!wait_until(saturating_deadline(SteadyClock::now(), timeout), std::move(stop), true))
    return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

bool Process::wait_exit_for(Duration timeout, std::stop_token stop) {
  return wait_until(saturating_deadline(SteadyClock::now(), timeout), std::move(stop), false);
}

ExitStatus Process::wait() {
  return *wait_for(Duration::max());
}

bool Process::kill_group(int signal) {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return false;
  return state_->signal_locked(signal, true);
}

bool Process::kill(int signal) {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return false;
  return state_->signal_locked(signal, false);
}

namespace {

class SystemSpawner final : public Spawner {
 public:
  std::expected<Process, OsError> spawn(const ProcessSpec& spec) override {
    return Process::spawn(spec);
  }
};

}  // namespace

std::shared_ptr<Spawner> shared_system_spawner() {
  static const std::shared_ptr<Spawner> spawner = std::make_shared<SystemSpawner>();
  return spawner;
}

Spawner& system_spawner() {
  return *shared_system_spawner();
}

}  // namespace velk::util
