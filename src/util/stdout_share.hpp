#pragma once
// Standard output shared by console prompts and everything else a command writes while it runs
// (progress lines). A prompt is open from the moment its text is written until its answer has
// been read; text written meanwhile is held and written, in order, once the prompt closes, so it
// does not land inside the prompt's line
// (StdoutShare.TextWrittenWhileAPromptIsOpenWaitsForItsAnswer).

#include <string>
#include <string_view>

#include "util/mutex.hpp"

namespace velk::util {

class StdoutShare {
 public:
  // The one instance of the process.
  static StdoutShare& process();

  // Writes and flushes `text` now, or holds it while a prompt is open.
  void write(std::string_view text);
  // Writes and flushes a prompt and holds other text until close_prompt. A prompt opened while
  // another is open is written at once (each prompt is one whole text).
  void open_prompt(std::string_view text);
  // Closes the open prompt: writes `note`, then everything that was held.
  void close_prompt(std::string_view note = {});

 private:
  Mutex mutex_;
  int open_ GUARDED_BY(mutex_) = 0;
  std::string held_ GUARDED_BY(mutex_);
};

}  // namespace velk::util
