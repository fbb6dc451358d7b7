#pragma once
// Operating-system failures as values, and the one way their numbers are written in messages.

#include <string>

namespace velk::util {

// An operating-system failure: errno and its text (strerror, or a text of our own for the
// failures that have no errno, such as a write that timed out).
struct OsError {
  int code = 0;
  std::string message;

  static OsError from_errno(int code);
};

// The operating system's text of an error number followed by the number, as
// "Permission denied (os error 13)".
std::string os_error_text(int error_number);

}  // namespace velk::util
