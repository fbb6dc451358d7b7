#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>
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

SteadyClock::time_point deadline_after(Process::Duration timeout) {
  const auto now = SteadyClock::now();
  if (timeout >= SteadyClock::time_point::max() - now) return SteadyClock::time_point::max();
  return now + timeout;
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

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

OsError OsError::from_errno(int code) {
  return OsError{.code = code, .message = std::strerror(code)};
}

std::expected<PipePair, OsError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(OsError::from_errno(errno));
  return PipePair{.read = UniqueFd(fds[0]), .write = UniqueFd(fds[1])};
}

std::expected<void, OsError> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(OsError::from_errno(errno));
  return {};
}

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without it no wait of this object could ever be cancelled.
  if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void WakeFd::notify() noexcept {
  const std::uint64_t one = 1;
  // A full counter (impossible in practice) still leaves the descriptor readable.
  [[maybe_unused]] const auto n = ::write(fd_.get(), &one, sizeof one);
}

std::expected<void, OsError> write_all(int fd, std::string_view data,
                                       SteadyClock::time_point deadline, int wake) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    pollfd fds[2] = {{.fd = fd, .events = POLLOUT, .revents = 0},
                     {.fd = wake, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(fds, wake >= 0 ? 2 : 1, poll_timeout_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::from_errno(errno));
    }
    if (wake >= 0 && (fds[1].revents & POLLIN))
      return std::unexpected(OsError{.code = ECANCELED, .message = "write cancelled"});
    if (ready == 0) {
      if (SteadyClock::now() < deadline) continue;
      return std::unexpected(OsError{.code = ETIMEDOUT, .message = "write timed out"});
    }

    // A reader that has gone away must show up as EPIPE, not as a signal that ends the
    // process: block SIGPIPE for this thread around the write and take back the one the write
    // raised (unless one was already pending before).
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t old_mask;
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    const ssize_t n = ::write(fd, data.data() + pos, data.size() - pos);
    const int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
      const timespec zero{};
      while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {}
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

    if (n < 0) {
      if (err == EINTR || err == EAGAIN) continue;
      return std::unexpected(OsError::from_errno(err));
    }
    if (n == 0)
      return std::unexpected(OsError{.code = EIO, .message = "failed to write whole buffer"});
    pos += static_cast<std::size_t>(n);
  }
  return {};
}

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
  pid_t pid = -1;
  UniqueFd pidfd;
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
};

std::expected<Process, OsError> Process::spawn(const ProcessSpec& spec) {
  if (spec.argv.empty()) return std::unexpected(OsError::from_errno(EINVAL));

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

  const auto path_it = env.find("PATH");
  auto program = find_program(
      spec.argv.front(), path_it == env.end() ? kDefaultPath : std::string_view(path_it->second),
      spec.cwd);
  if (!program) return std::unexpected(std::move(program.error()));

  std::vector<std::string> env_texts;
  env_texts.reserve(env.size());
  for (const auto& [key, value] : env) env_texts.push_back(key + "=" + value);
  std::vector<char*> envp;
  envp.reserve(env_texts.size() + 1);
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  auto state = std::make_unique<State>();
  SpawnActions actions;
  UniqueFd child_ends[3];
  const StdioMode modes[3] = {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};
  UniqueFd* parent_ends[3] = {&state->stdin_fd, &state->stdout_fd, &state->stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != StdioMode::pipe) continue;
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(std::move(pipe.error()));
    UniqueFd child_end = i == 0 ? std::move(pipe->read) : std::move(pipe->write);
    *parent_ends[i] = i == 0 ? std::move(pipe->write) : std::move(pipe->read);
    auto moved = above_stdio(std::move(child_end));
    if (!moved) return std::unexpected(std::move(moved.error()));
    child_ends[i] = std::move(*moved);
  }
  for (int i = 0; i < 3; ++i) {
    int rc = 0;
    if (modes[i] == StdioMode::pipe)
      rc = ::posix_spawn_file_actions_adddup2(actions.get(), child_ends[i].get(), i);
    else if (modes[i] == StdioMode::null)
      rc = ::posix_spawn_file_actions_addopen(actions.get(), i, "/dev/null",
                                              i == 0 ? O_RDONLY : O_WRONLY, 0);
    if (rc != 0) return std::unexpected(OsError::from_errno(rc));
  }
  const std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
  if (spec.cwd) {
    if (const int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), cwd.c_str()); rc != 0)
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
  if (const int rc = ::posix_spawn(&pid, program->c_str(), actions.get(), attr.get(), argv.data(),
                                   envp.data());
      rc != 0)
    return std::unexpected(OsError::from_errno(rc));
  state->pid = pid;
  state->pidfd.reset(open_pidfd(pid));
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
      ::kill(-state_->pid, SIGKILL);
      ::kill(state_->pid, SIGKILL);
      state_->reap_locked(true);
    }
  }
  state_.reset();
}

pid_t Process::pid() const noexcept {
  return state_ ? state_->pid : -1;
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
  if (!wait_until(deadline_after(timeout), std::move(stop), true)) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

bool Process::wait_exit_for(Duration timeout, std::stop_token stop) {
  return wait_until(deadline_after(timeout), std::move(stop), false);
}

ExitStatus Process::wait() {
  return *wait_for(Duration::max());
}

bool Process::kill_group(int signal) {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return false;
  return ::kill(-state_->pid, signal) == 0;
}

bool Process::kill(int signal) {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return false;
  return ::kill(state_->pid, signal) == 0;
}

}  // namespace velk::util
