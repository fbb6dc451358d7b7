/*
 * Writes command output and error lines to C stdio streams. It also builds error texts tagged with
 * a leading mark, which the dispatcher later detects and strips to choose an exit status.
 */
#include "cli/console.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <fmt/format.h>

#include "util/terminal_text.hpp"

namespace velk::cli {

namespace {

// Empty text succeeds without calling fwrite. Otherwise the write counts only when every byte was
// accepted, so a short write returns false.
bool write_whole(std::FILE* stream, std::string_view text) {
  if (text.empty()) return true;
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

}  // namespace

bool put(std::FILE* stream, const util::TerminalText& text) {
  return write_whole(stream, text.str());
}

bool put(std::FILE* stream, util::OwnText text) {
  return write_whole(stream, text.view());
}

bool put_json(std::FILE* stream, std::string_view json) {
  return write_whole(stream, json);
}

// `lines` keeps the message's own line breaks and escapes the rest. For example, "bad\nvalue"
// prints as two lines after "error: ".
util::TerminalText error_line(std::string_view message) {
  return util::TerminalText::format("error: {}\n", util::TerminalText::lines(message));
}

void print_error(std::FILE* stream, std::string_view message) {
  put(stream, error_line(message));
  // Flushed at once, because the process may next end through end_process, which calls _exit.
  std::fflush(stream);
}

void print_warning(std::FILE* stream, std::string_view message) {
  put(stream, util::TerminalText::format("warning: {}\n", util::TerminalText::lines(message)));
  std::fflush(stream);
}

CommandOutcome write_failure_outcome(int error_number) {
  // EPIPE means the reader closed the pipe, as in `velk runs | head`, and counts as success.
  if (error_number == EPIPE) return {};
  return std::unexpected(
      fmt::format("cannot write to standard output: {}", std::strerror(error_number)));
}

// Prefixes the mark. usage_error_message then strips it back, so usage_error("x") round-trips to
// "x", and text without the mark gives nullopt.
std::unexpected<std::string> usage_error(std::string_view message) {
  return std::unexpected(fmt::format("{}{}", kUsageMark, message));
}

std::optional<std::string_view> usage_error_message(std::string_view error) {
  if (!error.starts_with(kUsageMark)) return std::nullopt;
  return error.substr(kUsageMark.size());
}

std::unexpected<std::string> interrupted_error(std::string_view message) {
  return std::unexpected(fmt::format("{}{}", kInterruptedMark, message));
}

std::optional<std::string_view> interrupted_error_message(std::string_view error) {
  if (!error.starts_with(kInterruptedMark)) return std::nullopt;
  return error.substr(kInterruptedMark.size());
}

CommandOutcome check_whole_stream_id(std::string_view id) {
  // Looks for the UTF-8 "…" anywhere in the id. Any id without it passes.
  if (id.find("\u2026") == std::string_view::npos) return {};
  return usage_error(fmt::format(
      "stream id '{}' holds '\u2026': `velk runs` shortens long ids in its table. Use the whole "
      "id, the \"stream_id\" of `velk runs --raw`",
      util::terminal_line(id)));
}

// Both streams are flushed by hand because _exit skips stdio's own flushing at exit.
void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace velk::cli
