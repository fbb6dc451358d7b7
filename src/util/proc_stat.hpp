#pragma once
// What /proc tells of another process, read with plain system calls: no allocation, no lock and
// no exception, so it is safe in a child of fork and in a sweep over processes that may end
// while they are read.

namespace velk::util {

// The decimal number at the start of [text, end); -1 when there is none.
long leading_number(const char* text, const char* end) noexcept;

// The parent pid that /proc/<pid>/stat gives, `pid_text` being the pid's decimal text; -1 when
// the process is gone (also between the open and the read) or the file cannot be read.
long parent_in_proc(const char* pid_text) noexcept;

}  // namespace velk::util
