#include "util/stdout_share.hpp"

#include <cstdio>

namespace velk::util {

namespace {

// SIGPIPE stays ignored in the process: a closed pipe shows as a short write, dropped.
void put(std::string_view text) {
  if (text.empty()) return;
  ::flockfile(stdout);
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
  ::funlockfile(stdout);
}

}  // namespace

StdoutShare& StdoutShare::process() {
  static StdoutShare share;
  return share;
}

void StdoutShare::write(std::string_view text) {
  MutexLock lock(mutex_);
  if (open_ > 0) {
    held_.append(text);
    return;
  }
  put(text);
}

void StdoutShare::open_prompt(std::string_view text) {
  MutexLock lock(mutex_);
  ++open_;
  put(text);
}

void StdoutShare::close_prompt(std::string_view note) {
  MutexLock lock(mutex_);
  put(note);
  if (open_ > 0) --open_;
  if (open_ == 0) {
    put(held_);
    held_.clear();
  }
}

}  // namespace velk::util
