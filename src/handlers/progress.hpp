#pragma once
// Where a standalone run shows its progress. A run hands each piece of progress to its sink as
// one whole text (one or more complete lines); concurrent runs may share a sink, so every sink
// must take `write` from several threads at once and keep each text whole.

#include <string>
#include <string_view>

#include "util/mutex.hpp"

namespace velk::handlers {

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void write(std::string_view text) = 0;
};

// Standard output, each text written and flushed under one process-wide lock, and held while a
// console approval prompt waits for its answer (util/stdout_share.hpp). A closed pipe drops the
// text. Lives for the whole process.
ProgressSink& console_progress();

// Drops everything (the observer and other callers that draw their own view). Lives for the
// whole process.
ProgressSink& silent_progress();

// Keeps every text, in arrival order, for a caller that shows progress later (and for tests).
class CollectingProgressSink final : public ProgressSink {
 public:
  void write(std::string_view text) EXCLUDES(mutex_) override;
  std::string text() const EXCLUDES(mutex_);

 private:
  mutable util::Mutex mutex_;
  std::string text_ GUARDED_BY(mutex_);
};

}  // namespace velk::handlers
