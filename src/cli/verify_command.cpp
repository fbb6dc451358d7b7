/*
 * Checks the hash chains of the project's store, opened read-only. With a stream id, the id is
 * checked whole, that one stream is verified and one line is written; a broken chain becomes the
 * command's error. Without an id, every listed stream is verified and gets one line showing the
 * verified count against the listed count, and any failure is reported only after all streams are
 * done. Write failures are tracked apart from chain failures, so a closed output does not hide the
 * outcome of the check.
 */
#include "cli/verify_command.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "cli/store_location.hpp"
#include "events/store/factory.hpp"
#include "util/terminal_text.hpp"

namespace velk::cli {

namespace {

// Stream ids are chosen by whoever requested the run (a webhook caller among them), and a
// store's error may quote what it read: both are shown escaped.
util::TerminalText shown(std::string_view text) {
  return util::TerminalText::line(text);
}

}  // namespace

CommandOutcome cmd_verify(const CliCommand::Verify& args, const std::filesystem::path& root,
                          Console console) {
  // A rejected id returns before the store is resolved or opened.
  if (args.stream)
    if (auto whole = check_whole_stream_id(*args.stream); !whole) return whole;
  auto store = open_existing_store(root);
  if (!store) return std::unexpected(std::move(store.error()));
  std::FILE* out = console.out;
  auto write = [&](const util::TerminalText& text) -> bool { return put(out, text); };

  if (args.stream) {
    auto verified = (*store)->verify_chain(*args.stream);
    if (!verified) {
      return std::unexpected(fmt::format("stream '{}': hash chain BROKEN — {}", shown(*args.stream),
                                         shown(verified.error().to_string())));
    }
    // A count of 0 from verify_chain is reported as an empty stream, not as a broken one.
    util::TerminalText line =
        *verified == 0
            ? util::TerminalText::format("Stream '{}': empty (nothing to verify).\n",
                                         shown(*args.stream))
            : util::TerminalText::format("Stream '{}': {} event(s) verified, hash chain intact.\n",
                                         shown(*args.stream), *verified);
    // errno still holds the failure that put left, before any other call can change it.
    if (!write(line)) return write_failure_outcome(errno);
    return {};
  }

  auto streams = (*store)->list_streams();
  if (!streams) {
    return std::unexpected("failed to list streams: " + streams.error().to_string());
  }
  if (streams->empty()) {
    if (!write(util::OwnText("No streams in the store. Nothing to verify.\n"))) {
      return write_failure_outcome(errno);
    }
    return {};
  }
  bool failed = false;
  bool output_open = true;
  int write_error = 0;
  for (const auto& [stream, count] : *streams) {
    auto verified = (*store)->verify_chain(stream);
    util::TerminalText line;
    if (verified) {
      // For example, a stream "orders" with 3 listed events that all verify prints "  orders: 3/3
      // events OK".
      line = util::TerminalText::format("  {}: {}/{} events OK\n", shown(stream), *verified, count);
    } else {
      failed = true;
      line = util::TerminalText::format("  {}: FAILED — {}\n", shown(stream),
                                        shown(verified.error().to_string()));
    }
    // A reader that went away stops the lines, not the check: the outcome still counts.
    if (output_open && !write(line)) {
      output_open = false;
      write_error = errno;
    }
  }
  // A broken chain takes precedence over a write failure. The closing newline is written only
  // while output is open, and its result is ignored.
  if (failed) {
    if (output_open) write(util::OwnText("\n"));
    return std::unexpected(std::string("hash chain verification failed for one or more streams"));
  }
  if (output_open && !write(util::TerminalText::format(
                         "\nAll {} stream(s) verified successfully.\n", streams->size()))) {
    write_error = errno;
    output_open = false;
  }
  // This is reached only when every chain is intact, so the outcome reports the saved write errno.
  if (!output_open) return write_failure_outcome(write_error);
  return {};
}

}  // namespace velk::cli
