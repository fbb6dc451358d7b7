#include "handlers/progress.hpp"

#include "util/stdout_share.hpp"

namespace velk::handlers {

namespace {

class ConsoleProgressSink final : public ProgressSink {
 public:
  // Never inside an open console prompt: the text then waits for its answer.
  void write(std::string_view text) override { util::StdoutShare::process().write(text); }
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
  util::MutexLock lock(mutex_);
  text_.append(text);
}

std::string CollectingProgressSink::text() const {
  util::MutexLock lock(mutex_);
  return text_;
}

}  // namespace velk::handlers
