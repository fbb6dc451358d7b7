#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <thread>

#include "util/clock.hpp"
#include "util/mutex.hpp"
#include "util/supervisor.hpp"

extern char** environ;

namespace velk::util {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The PATH a child without one searches, as the C library's own lookup does.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

std::atomic<std::uint64_t> g_child_descriptor_limit{0};

// The descriptor limit a child must be given, when it differs from this process's: read before
// the fork, since the child of a fork may only make system calls.
std::optional<rlimit> child_descriptor_limit() noexcept {
  const std::uint64_t soft = g_child_descriptor_limit.load();
  if (soft == 0) return std::nullopt;
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_cur == soft) return std::nullopt;
  rlimit limit = own;
  limit.rlim_cur = own.rlim_max == RLIM_INFINITY ? soft : std::min<rlim_t>(soft, own.rlim_max);
  return limit;
}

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
  std::string unconfined;

  // Guards `reaped`/`status` and every signal sent: a signal goes out only while the child is
  // known not to have been reaped, so its pid (and group id) cannot belong to anyone else yet.
  Mutex mutex;
  bool reaped GUARDED_BY(mutex) = false;
  ExitStatus status GUARDED_BY(mutex);

  // Whether the child has exited, without reaping it.
  bool exited_locked() REQUIRES(mutex) {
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

  // Reaps the child when it has exited.
  bool reap_locked(bool block) REQUIRES(mutex) {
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

  // Signals the child (its group when `group`); the caller has seen that the child is not
  // reaped. A supervised child is signalled by its supervisor, the only process
  // that knows for sure whether the child's pid is still the child's.
  bool signal_locked(int signal, bool group) REQUIRES(mutex) {
    if (!control) return ::kill(group ? -pid : pid, signal) == 0;
    const ControlMessage message{.signal = signal, .group = group ? 1 : 0};
    return write_all(control.get(),
                     std::string_view(reinterpret_cast<const char*>(&message), sizeof message),
                     SteadyClock::now() + std::chrono::seconds(1))
        .has_value();
  }
};

namespace {

// The child's environment: this process's when asked for, with the variables the caller gave laid
// over it.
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
std::expected<StreamEnds, OsError> open_input_socket(std::chrono::microseconds read_limit) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return std::unexpected(OsError::from_errno(errno));
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  if (::shutdown(ours.get(), SHUT_RD) != 0 || ::shutdown(theirs.get(), SHUT_WR) != 0)
    return std::unexpected(OsError::from_errno(errno));
  if (read_limit.count() > 0) {
    const timeval limit{.tv_sec = static_cast<time_t>(read_limit.count() / 1'000'000),
                        .tv_usec = static_cast<suseconds_t>(read_limit.count() % 1'000'000)};
    if (::setsockopt(theirs.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
      return std::unexpected(OsError::from_errno(errno));
  }
  auto moved = above_stdio(std::move(theirs));
  if (!moved) return std::unexpected(std::move(moved.error()));
  return StreamEnds{.parent = std::move(ours), .child = std::move(*moved)};
}

// Opens standard stream `stream` (0, 1 or 2) as `mode` asks.
std::expected<StreamEnds, OsError> open_stream(int stream, StdioMode mode,
                                               std::chrono::microseconds socket_read_limit) {
  if (mode == StdioMode::socket) {
    if (stream != 0) return std::unexpected(OsError::from_errno(EINVAL));
    return open_input_socket(socket_read_limit);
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
  const char* const* read_only = nullptr;  // null-ended; a supervised child's read-only paths
  const char* const* pinned = nullptr;     // null-ended; its pinned paths
  std::uint64_t data_limit = 0;
};

// A started child, as this process holds it.
struct Started {
  pid_t pid = -1;          // what this process reaps: the child, or its supervisor
  pid_t program_pid = -1;  // the child itself
  UniqueFd control;        // a supervised child's control pipe to its supervisor
  std::string unconfined;  // why a child meant to be confined is not
};

// What kept a supervised child from its read-only paths, in words.
std::string unconfined_text(const SupervisorReport& report) {
  const char* step = "";
  switch (report.unconfined_step) {
    case ConfineStep::none:
      return {};
    case ConfineStep::namespaces:
      step = "cannot make user and mount namespaces";
      break;
    case ConfineStep::id_maps:
      step = "cannot map the user namespace's ids";
      break;
    case ConfineStep::mounts:
      step = "cannot make the mounts its own";
      break;
    case ConfineStep::read_only:
      step = "cannot bind a path read-only";
      break;
    case ConfineStep::capability:
      step = "cannot drop CAP_SYS_ADMIN";
      break;
    case ConfineStep::pinned:
      step = "cannot bind a path over itself";
      break;
  }
  return std::string(step) + ": " + os_error_text(report.unconfined_error);
}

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
      .read_only = exec.read_only,
      .pinned = exec.pinned,
      .data_limit = exec.data_limit,
  };
  for (int i = 0; i < 3; ++i) {
    plan.stdio[i] = child_ends[i].get();
    plan.stdio_null[i] = exec.modes[i] == StdioMode::null;
  }
  const std::optional<rlimit> limit = child_descriptor_limit();
  const pid_t supervisor = ::fork();
  if (supervisor < 0) return std::unexpected(OsError::from_errno(errno));
  if (supervisor == 0) {
    // The supervisor keeps few descriptors; the child it starts inherits the limit.
    if (limit) ::setrlimit(RLIMIT_NOFILE, &*limit);
    supervise(plan);
  }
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
  return Started{.pid = supervisor,
                 .program_pid = started.pid,
                 .control = std::move(control->write),
                 .unconfined = unconfined_text(started)};
}

// Starts the child with fork and exec, for a child whose descriptor limit must differ from this
// process's (posix_spawn cannot set one). The child does what posix_spawn would do for the
// direct start, with system calls only, and reports a failure to exec on a close-on-exec pipe.
[[noreturn]] void exec_forked(const ExecPlan& exec, const std::array<UniqueFd, 3>& child_ends,
                              const rlimit& limit, int report) noexcept {
  int error = 0;
  for (int i = 0; i < 3 && error == 0; ++i) {
    if (exec.modes[i] == StdioMode::pipe || exec.modes[i] == StdioMode::socket) {
      if (::dup2(child_ends[i].get(), i) < 0) error = errno;
    } else if (exec.modes[i] == StdioMode::null) {
      const int null = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
      if (null < 0 || ::dup2(null, i) < 0) error = errno;
      if (null > 2) ::close(null);
    }
  }
  if (error == 0 && exec.cwd && ::chdir(exec.cwd) != 0) error = errno;
  if (error == 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) error = errno;
  if (error == 0) {
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpgid(0, 0);
    // Everything above the standard streams goes, but the report pipe, which exec closes.
    if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0u, 0);
    ::execve(exec.program, exec.argv, exec.envp);
    error = errno;
  }
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {}
  ::_exit(127);
}

std::expected<Started, OsError> start_forked(const ExecPlan& exec,
                                             const std::array<UniqueFd, 3>& child_ends,
                                             const rlimit& limit) {
  auto report = make_pipe();
  if (!report) return std::unexpected(std::move(report.error()));
  auto report_write = above_stdio(std::move(report->write));
  if (!report_write) return std::unexpected(std::move(report_write.error()));
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(OsError::from_errno(errno));
  if (pid == 0) exec_forked(exec, child_ends, limit, report_write->get());
  report_write->reset();
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report->read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    return std::unexpected(OsError::from_errno(error));
  }
  return Started{.pid = pid, .program_pid = pid, .control = UniqueFd(), .unconfined = {}};
}

// Starts the child itself with posix_spawn.
std::expected<Started, OsError> start_direct(const ExecPlan& exec,
                                             const std::array<UniqueFd, 3>& child_ends) {
  if (const std::optional<rlimit> limit = child_descriptor_limit())
    return start_forked(exec, child_ends, *limit);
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
  return Started{.pid = pid, .program_pid = pid, .control = UniqueFd(), .unconfined = {}};
}

}  // namespace

void set_child_descriptor_limit(std::uint64_t soft) noexcept {
  g_child_descriptor_limit.store(soft);
}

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
    auto ends = open_stream(i, modes[i], spec.socket_read_limit);
    if (!ends) return std::unexpected(std::move(ends.error()));
    *parent_ends[i] = std::move(ends->parent);
    child_ends[i] = std::move(ends->child);
  }

  const std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
  std::vector<std::string> read_only_texts;
  for (const auto& path : spec.read_only_paths) read_only_texts.push_back(path.string());
  const CStringArray read_only(std::move(read_only_texts));
  std::vector<std::string> pinned_texts;
  for (const auto& path : spec.pinned_paths) pinned_texts.push_back(path.string());
  const CStringArray pinned(std::move(pinned_texts));
  const ExecPlan exec{
      .program = program->c_str(),
      .argv = argv.get(),
      .envp = envp.get(),
      .cwd = spec.cwd ? cwd.c_str() : nullptr,
      .modes = modes,
      .read_only = read_only.get(),
      .pinned = pinned.get(),
      .data_limit = spec.data_limit_bytes,
  };
  auto started =
      spec.supervised ? start_supervised(exec, child_ends) : start_direct(exec, child_ends);
  if (!started) return std::unexpected(std::move(started.error()));
  state->pid = started->pid;
  state->program_pid = started->program_pid;
  state->control = std::move(started->control);
  state->unconfined = std::move(started->unconfined);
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
    MutexLock lock(state_->mutex);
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

const std::string& Process::unconfined() const noexcept {
  static const std::string kNone;
  return state_ ? state_->unconfined : kNone;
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
  MutexLock lock(state_->mutex);
  if (state_->reap_locked(false)) return state_->status;
  return std::nullopt;
}

bool Process::await_exit(SteadyClock::time_point deadline, std::stop_token stop, bool reap) {
  auto exited = [&] {
    MutexLock lock(state_->mutex);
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

std::optional<ExitStatus> Process::reap_within(Duration timeout, std::stop_token stop) {
  if (!await_exit(saturating_deadline(SteadyClock::now(), timeout), std::move(stop), true))
    return std::nullopt;
  MutexLock lock(state_->mutex);
  return state_->status;
}

bool Process::wait_exit_for(Duration timeout, std::stop_token stop) {
  return await_exit(saturating_deadline(SteadyClock::now(), timeout), std::move(stop), false);
}

ExitStatus Process::reap() {
  return *reap_within(Duration::max());
}

bool Process::kill_group(int signal) {
  MutexLock lock(state_->mutex);
  if (state_->reaped) return false;
  return state_->signal_locked(signal, true);
}

bool Process::kill(int signal) {
  MutexLock lock(state_->mutex);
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
