#include "cli/console.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <fmt/format.h>

namespace velk::cli {

bool put(std::FILE* stream, std::string_view text) {
  if (text.empty()) return true;
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

CommandOutcome write_failure_outcome(int error_number) {
  if (error_number == EPIPE) return {};
  return std::unexpected(
      fmt::format("cannot write to standard output: {}", std::strerror(error_number)));
}

void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace velk::cli
