#include "handlers/progress.hpp"

#include <cstdio>

namespace velk::handlers {

namespace {

class ConsoleProgressSink final : public ProgressSink {
 public:
  void write(std::string_view text) override {
    std::lock_guard lock(mutex_);
    // SIGPIPE stays ignored in the process: a closed pipe shows as a short write, dropped.
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class SilentProgressSink final : public ProgressSink {
 public:
  void write(std::string_view) override {}
};

}  // namespace

ProgressSink& console_progress() {
  static ConsoleProgressSink sink;
  return sink;
}

ProgressSink& silent_progress() {
  static SilentProgressSink sink;
  return sink;
}

void CollectingProgressSink::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  text_.append(text);
}

std::string CollectingProgressSink::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

}  // namespace velk::handlers
