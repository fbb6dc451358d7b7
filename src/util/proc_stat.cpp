#include "util/proc_stat.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace velk::util {

long leading_number(const char* text, const char* end) noexcept {
  long value = -1;
  for (; text < end && *text >= '0' && *text <= '9'; ++text)
    value = (value < 0 ? 0 : value * 10) + (*text - '0');
  return value;
}

long parent_in_proc(const char* pid_text) noexcept {
  char path[64] = "/proc/";
  std::size_t len = 6;
  for (const char* p = pid_text; *p && len < sizeof path - 6; ++p) path[len++] = *p;
  for (const char* p = "/stat"; *p; ++p) path[len++] = *p;
  path[len] = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char stat[1024];
  ssize_t n = 0;
  do {
    n = ::read(fd, stat, sizeof stat);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return -1;  // ESRCH: the process ended after the open
  // The command name is in parentheses and may hold anything: the fields follow the last ')'.
  const char* close = nullptr;
  for (ssize_t i = 0; i < n; ++i)
    if (stat[i] == ')') close = stat + i;
  if (!close || close + 4 >= stat + n) return -1;
  return leading_number(close + 4, stat + n);  // past ") S "
}

}  // namespace velk::util
