#pragma once
// Standard output shared by console prompts and everything else a command writes while it runs
// (progress lines, a service's console lines). A prompt is open from the moment its text is
// written until its answer has been read; text written meanwhile is held and written, in order,
// once the prompt closes, so it does not land inside the prompt's line
// (StdoutShare.TextWrittenWhileAPromptIsOpenWaitsForItsAnswer).
//
// A command whose work must not wait for its reader (a service) calls never_wait: from then on a
// write only appends to a queue, and a writer thread of the share, which alone touches the
// output, writes the queue out and alone waits for the reader, whatever the output is (a pipe,
// a terminal whose reader is paused). Text past kHeldLimit bytes (queued, held and being written
// together) is dropped whole, and so is what drain leaves; the first drop is said once on the
// notice descriptor (standard error): at once when that is a pipe with room or a file, else by
// the writer thread, which alone may wait for it
// (StdoutShare.AnOutputNobodyReadsNeverBlocksAWriter, over a pipe and over a pty nobody reads).
// An output that fails (its reader gone) drops what waits for it and all later text.
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

#include "util/mutex.hpp"

namespace velk::util {

class StdoutShare {
 public:
  // What may wait, queued or held for a prompt, before new text is dropped.
  static constexpr std::size_t kHeldLimit = 1 << 20;

  // The one instance of the process, over standard output. Never destroyed.
  static StdoutShare& process();

  // Over the descriptor `fd` (tests give a pipe or a pty; standard output goes through C stdio
  // until never_wait), saying a drop on `notice_fd`. Neither is closed here.
  explicit StdoutShare(int fd = 1, int notice_fd = 2);
  // Stops the writer thread: a write it has under way must be able to end, so the reader must
  // read or be gone by then.
  ~StdoutShare();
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
  // At the end of the command: waits at most `limit` for the writer thread to write what is
  // queued and drops what is left. A writer that is then idle is stopped, and later writes wait
  // for the reader again; one still inside a write keeps the queue.
  void drain(std::chrono::milliseconds limit);

  // Bytes dropped so far because the output did not take them.
  std::size_t dropped() const;

 private:
  void emit(std::string_view text) REQUIRES(mutex_);
  void hold(std::string& into, std::string_view text) REQUIRES(mutex_);
  // Counts text that will never be written; the first time, the writer is asked to say so.
  void drop(std::size_t bytes) REQUIRES(mutex_);
  std::size_t waiting() const REQUIRES(mutex_);
  void write_out(std::stop_token stop) EXCLUDES(mutex_);

  const int fd_;
  const int notice_fd_;
  mutable Mutex mutex_;
  std::condition_variable_any changed_;
  int open_ GUARDED_BY(mutex_) = 0;
  bool never_wait_ GUARDED_BY(mutex_) = false;
  bool said_ GUARDED_BY(mutex_) = false;
  bool notice_due_ GUARDED_BY(mutex_) = false;
  bool failed_ GUARDED_BY(mutex_) = false;  // the output refused a write
  std::string held_ GUARDED_BY(mutex_);     // written while a prompt is open
  std::string queued_ GUARDED_BY(mutex_);   // waiting for the writer, from queued_head_ on
  std::size_t queued_head_ GUARDED_BY(mutex_) = 0;
  std::size_t in_flight_ GUARDED_BY(mutex_) = 0;  // bytes the writer is writing now
  std::size_t dropped_ GUARDED_BY(mutex_) = 0;
  std::jthread writer_ GUARDED_BY(mutex_);  // last member: it stops before the rest goes
};

}  // namespace velk::util
