#pragma once

// Running a command in real bash, as a row of a table shows what the shell really does with it;
// nothing a row starts outlives the run.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velk::policy::test_support {

// Orphans of the rows' processes are handed to this process rather than to init: a daemon that
// leaves the row's process group for a session of its own (ssh-agent does) is still found and
// ended.
inline void become_subreaper() {
  static const bool done = [] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    return true;
  }();
  (void)done;
}

// The running children of this process, by their parent's pid in /proc.
inline std::vector<pid_t> running_children() {
  std::vector<pid_t> children;
  const std::string self = std::to_string(::getpid());
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the name may hold spaces and parentheses.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::string state, parent;
    std::istringstream fields(line.substr(close + 1));
    fields >> state >> parent;
    if (parent == self) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

// Ends and reaps whatever a row left behind: this process runs no other children of its own
// while no row runs, so each child still here is one. Those they leave come to this process in
// turn, until none is left.
inline void end_orphans() {
  for (int round = 0; round < 64; ++round) {
    int status = 0;
    const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
    if (reaped > 0) continue;
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped < 0) return;  // no child at all
    for (const pid_t child : running_children()) {
      ::kill(child, SIGKILL);
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    }
  }
}

inline bool on_path(const char* program) {
  for (const char* dir :
       {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

struct ShellRun {
  std::string output;  // standard output and error together
  bool finished = false;
};

// Runs `bash -c form` in `dir`, in a process group of its own that is ended when it returns, with
// HOME=dir/home and TMPDIR=dir (what a daemon such as ssh-agent leaves in the temporary folder
// stays in the row's folder), its standard input empty, and collects what it writes until every
// writer has closed the pipe, waiting at most a generous deadline. A form that holds a NUL byte
// cannot be an argument: bash reads it from standard input, as a shell session reads its commands.
// With `as_session`, bash reads the form from standard input as well, as a persistent shell does.
// `environment` adds NAME=VALUE entries (an LC_ALL among them replaces LC_ALL=C).
inline ShellRun run_bash(const std::string& form, const std::string& dir, bool as_session = false,
                         std::vector<std::string> environment = {}) {
  ShellRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  const bool on_input = as_session || form.find('\0') != std::string::npos;
  const std::string input = dir + "/input.sh";
  if (on_input) std::ofstream(input, std::ios::binary) << form << "\n";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, on_input ? input.c_str() : "/dev/null", O_RDONLY,
                                   0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  become_subreaper();
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::string path = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::string home = "HOME=" + dir + "/home";
  std::string temporary = "TMPDIR=" + dir;
  std::string lang = "LC_ALL=C";
  std::vector<char*> envp = {path.data(), home.data(), temporary.data()};
  if (std::none_of(environment.begin(), environment.end(),
                   [](const std::string& entry) { return entry.starts_with("LC_ALL="); }))
    envp.push_back(lang.data());
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string bash = "/bin/bash", dash_c = "-c", script = form, dash_s = "-s";
  char* argv_c[] = {bash.data(), dash_c.data(), script.data(), nullptr};
  char* argv_s[] = {bash.data(), dash_s.data(), nullptr};
  char** argv = on_input ? argv_s : argv_c;
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, bash.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      run.finished = true;
      break;
    }
    run.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  // The row's group ends with it, finished or not: its background jobs too.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  end_orphans();
  return run;
}

}  // namespace velk::policy::test_support
