#pragma once
// What tests see of this process's children in /proc: every process whose parent is this one
// (zombies included), and the live members of a process group. Tests use them to show that
// nothing they started outlives them.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace velk::testing {

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// The fields of /proc/<pid>/stat we need; nullopt when the process is gone.
inline std::optional<ProcStat> read_proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  // The command name is in parentheses and may hold spaces: read after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  ProcStat stat;
  stat.pid = pid;
  rest >> stat.state >> stat.ppid >> stat.pgrp;
  return stat;
}

inline std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto stat = read_proc_stat(static_cast<pid_t>(std::stoi(name)))) out.push_back(*stat);
  }
  return out;
}

// This process's children, zombies included.
inline std::vector<ProcStat> child_processes() {
  std::vector<ProcStat> out;
  for (const auto& stat : all_processes())
    if (stat.ppid == ::getpid()) out.push_back(stat);
  return out;
}

// Members of process group `pgrp` that are not zombies.
inline std::vector<ProcStat> live_group_members(pid_t pgrp) {
  std::vector<ProcStat> out;
  for (const auto& stat : all_processes())
    if (stat.pgrp == pgrp && stat.state != 'Z' && stat.state != 'X') out.push_back(stat);
  return out;
}

// Whether process `pid` is gone or a zombie (dead, waiting for someone else to reap it).
inline bool is_dead(pid_t pid) {
  const auto stat = read_proc_stat(pid);
  return !stat || stat->state == 'Z' || stat->state == 'X';
}

// Whether thread `tid` of this process is asleep in the kernel (blocked in poll, a wait or a
// read). Tests wait for it before they wake the thread, so the wake-up meets a thread that is
// really blocked rather than one that has not started waiting yet.
inline bool is_blocked(pid_t tid) {
  const auto stat = read_proc_stat(tid);
  return stat && stat->state == 'S';
}

}  // namespace velk::testing
