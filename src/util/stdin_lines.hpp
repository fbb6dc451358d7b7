#pragma once
// The one reader of the process's standard input. Everything in the process that wants a line
// of standard input (the console approval prompt, the stdin input connector) asks here, so a
// line goes to one reader and is not buffered away from the one it is meant for
// (StdinLines.APromptTakesTheNextLineAheadOfAnOrdinaryReaderAndPromptsGoInTurn,
// StdinLines.ALineTypedWhileNobodyWaitsIsKeptForTheNextReader).
//
// Two kinds of reader:
// - a prompt (read_prompt_line) is served first: while a prompt waits, the next line is its
//   answer. Prompts waiting at the same time are served in the order they asked.
// - an ordinary reader (read_line) gets the lines that arrive while no prompt waits, in the
//   order the readers asked.
// A line that arrives while nobody waits is kept until somebody asks. The end of input (and a
// failed read) is reported to every reader, now and later, once the lines before it are taken
// (StdinLines.EndOfInputReachesEveryWaitingReaderAtOnce).
//
// Reading happens on one thread that runs only while somebody waits for a line that has not yet
// arrived; it sleeps in poll() on the descriptor and a wake-up pipe, so a reader that gives up,
// and the destructor, stop it at once
// (StdinLines.StoppingAWaitingReaderReturnsPromptlyAndTheReadingThreadEnds,
// StdinLines.TheDestructorEndsARunningReadingThread). Nothing reads the descriptor while nobody
// waits.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "util/mutex.hpp"

namespace velk::util {

// What one call hands back.
struct InputLine {
  enum class Status {
    Line,     // `text` holds one line
    End,      // end of input: nothing more will come
    Stopped,  // the caller's stop token was requested first; no line was taken
    Failed,   // reading the descriptor failed with `error` (an errno value); nothing more will come
  };

  Status status = Status::End;
  // Line: the bytes of the line, its line feed included; the last line of the input may lack
  // it. The bytes are passed on unchecked (they need not be UTF-8).
  std::string text;
  int error = 0;

  bool is_line() const { return status == Status::Line; }
};

class StdinLines {
 public:
  // Reads from `fd`, which the caller keeps open for the object's lifetime and closes itself.
  explicit StdinLines(int fd);
  StdinLines(const StdinLines&) = delete;
  StdinLines& operator=(const StdinLines&) = delete;
  // Every waiting reader must have returned; stops and joins the reading thread.
  ~StdinLines();

  // The process's reader of descriptor 0, made on first use.
  static StdinLines& process();

  // Blocks until a line that no prompt claims arrives, the input ends or fails, or `stop` is
  // requested. Safe from any number of threads at once.
  InputLine read_line(std::stop_token stop = {});
  // As read_line, ahead of every ordinary reader.
  InputLine read_prompt_line(std::stop_token stop = {});

  // True while the reading thread runs (it ends by itself once nobody waits); for tests.
  bool reader_running() const;
  // The number of callers blocked in read_line or read_prompt_line; for tests.
  std::size_t waiting() const;

 private:
  struct Waiter {};

  InputLine wait(bool prompt, std::stop_token stop) EXCLUDES(mutex_);
  bool is_turn_locked(const Waiter* w) const REQUIRES(mutex_);
  bool ready_locked() const REQUIRES(mutex_);
  bool needs_reading_locked() const REQUIRES(mutex_);
  InputLine take_locked() REQUIRES(mutex_);
  void start_reader_locked() REQUIRES(mutex_);
  void wake_reader();
  void run_reader() noexcept EXCLUDES(mutex_);
  // One poll() and read() with the lock given up meanwhile.
  void read_once() REQUIRES(mutex_);

  const int fd_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  int wake_error_ = 0;  // errno of a failed pipe(); every read then fails with it

  mutable Mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<const Waiter*> prompts_ GUARDED_BY(mutex_);
  std::deque<const Waiter*> readers_ GUARDED_BY(mutex_);
  std::string buffer_ GUARDED_BY(mutex_);    // bytes read and not yet handed out
  bool ended_ GUARDED_BY(mutex_) = false;    // read() gave 0, or the descriptor is not open
  int read_error_ GUARDED_BY(mutex_) = 0;    // errno of a failed read(); sticky
  bool closing_ GUARDED_BY(mutex_) = false;  // the destructor runs
  bool running_ GUARDED_BY(mutex_) = false;  // the reading thread is in its loop
  // Started under `mutex_`; joined there, or by the destructor once `closing_` is set.
  std::thread reader_;
};

}  // namespace velk::util
