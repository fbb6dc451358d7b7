#pragma once
// Standard output shared by console prompts and everything else a command writes while it runs
// (progress lines, a service's console lines). A prompt is open from the moment its text is
// written until its answer has been read; text written meanwhile is held and written, in order,
// once the prompt closes, so it does not land inside the prompt's line
// (StdoutShare.TextWrittenWhileAPromptIsOpenWaitsForItsAnswer).
//
// A command whose work must not wait for its reader (a service) calls never_wait: from then on a
// write only appends to a queue and writes what the output takes without waiting; the queue is
// written by later writes and by drain. Text past kHeldLimit bytes (queued and held together)
// is dropped whole, and so is what drain leaves; the first drop is said once on standard error,
// when standard error can take it without waiting
// (StdoutShare.AnOutputNobodyReadsNeverBlocksAWriter). Thread-safe.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/mutex.hpp"

namespace velk::util {

class StdoutShare {
 public:
  // What may wait, queued or held for a prompt, before new text is dropped.
  static constexpr std::size_t kHeldLimit = 1 << 20;

  // The one instance of the process, over standard output.
  static StdoutShare& process();

  // Over the descriptor `fd` (tests give a pipe); standard output goes through C stdio.
  explicit StdoutShare(int fd = 1);
  StdoutShare(const StdoutShare&) = delete;
  StdoutShare& operator=(const StdoutShare&) = delete;

  // Writes `text` now, or holds it while a prompt is open.
  void write(std::string_view text);
  // Writes a prompt and holds other text until close_prompt. A prompt opened while another is
  // open is written at once (each prompt is one whole text).
  void open_prompt(std::string_view text);
  // Closes the open prompt: writes `note`, then everything that was held.
  void close_prompt(std::string_view note = {});

  // From here on no write waits for the reader (above).
  void never_wait();
  // At the end of the command: writes what is queued, waiting at most `limit` in all for the
  // reader to take it, and drops what is left.
  void drain(std::chrono::milliseconds limit);

  // Bytes dropped so far because the output did not take them.
  std::size_t dropped() const;

 private:
  void emit(std::string_view text) REQUIRES(mutex_);
  void hold(std::string& into, std::string_view text) REQUIRES(mutex_);
  // Counts text that will never be written, and says so the first time.
  void drop(std::size_t bytes) REQUIRES(mutex_);
  // Writes queued text while the output takes it at once, or, with `wait`, until it is written
  // or `wait` has passed.
  void pump(std::chrono::milliseconds wait) REQUIRES(mutex_);

  const int fd_;
  mutable Mutex mutex_;
  int open_ GUARDED_BY(mutex_) = 0;
  bool never_wait_ GUARDED_BY(mutex_) = false;
  bool said_ GUARDED_BY(mutex_) = false;
  std::string held_ GUARDED_BY(mutex_);    // written while a prompt is open
  std::string queued_ GUARDED_BY(mutex_);  // waiting for the output, from queued_head_ on
  std::size_t queued_head_ GUARDED_BY(mutex_) = 0;
  std::size_t dropped_ GUARDED_BY(mutex_) = 0;
};

}  // namespace velk::util
