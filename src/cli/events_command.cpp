#include "cli/events_command.hpp"

#include <cerrno>
#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "cli/event_print.hpp"
#include "cli/store_location.hpp"
#include "events/store/factory.hpp"
#include "util/terminal_text.hpp"

namespace velk::cli {
namespace {

using EventRefs = std::vector<std::reference_wrapper<const events::Event>>;

CommandOutcome print_events(const EventRefs& selected, const CliCommand::Events& args,
                            std::FILE* out) {
  for (const events::Event& event : selected) {
    bool written =
        args.raw ? print_event_json(event, out) : print_event_line(event, args.verbose, out);
    if (!written) return write_failure_outcome(errno);
  }
  return {};
}

}  // namespace

CommandOutcome cmd_events(const CliCommand::Events& args, const std::filesystem::path& root,
                          Console console) {
  auto store = open_existing_store(root);
  if (!store) return std::unexpected(std::move(store.error()));
  std::FILE* out = console.out;
  auto matches_kind = [&](const events::Event& event) {
    return !args.kind || event.kind_tag() == *args.kind;
  };

  if (!args.stream) {
    // No store holds more rows than a signed 64-bit id counts; a larger limit means "all".
    std::uint64_t limit =
        std::min<std::uint64_t>(args.limit, std::numeric_limits<std::int64_t>::max());
    auto read = (*store)->read_all(0, limit);
    if (!read) return std::unexpected("failed to read events: " + read.error().to_string());
    EventRefs selected;
    for (const events::Event& event : *read) {
      if (matches_kind(event)) selected.emplace_back(event);
    }
    if (selected.empty()) {
      if (!args.raw && !put(out, "No events in the store.\n")) return write_failure_outcome(errno);
      return {};
    }
    if (!args.raw) {
      auto streams = (*store)->list_streams();
      if (!streams) return std::unexpected(format_list_streams_error(std::move(streams.error())));
      std::string header = fmt::format("{}Event store{}: {} stream(s), showing up to {} event(s)\n",
                                       kBold, kReset, streams->size(), args.limit);
      for (const auto& [stream, count] : *streams) {
        header += fmt::format("  {}{}{}: {} event(s)\n", kDim, util::terminal_line(stream), kReset,
                              count);
      }
      header += "\n";
      if (!put(out, header)) return write_failure_outcome(errno);
    }
    return print_events(selected, args, out);
  }

  auto read = (*store)->read_stream(*args.stream, 1);
  if (!read) return std::unexpected("failed to read stream: " + read.error().to_string());
  EventRefs selected;
  for (const events::Event& event : *read) {
    if (selected.size() >= args.limit) break;
    if (matches_kind(event)) selected.emplace_back(event);
  }
  if (selected.empty()) {
    if (!args.raw && !put(out, fmt::format("No events found in stream '{}'.\n",
                                           util::terminal_line(*args.stream)))) {
      return write_failure_outcome(errno);
    }
    return {};
  }
  if (!args.raw) {
    std::string suffix = args.kind ? fmt::format(" {}(filtered: {}){}", kDim,
                                                 util::terminal_line(*args.kind), kReset)
                                   : std::string();
    if (!put(out,
             fmt::format("{}Stream '{}'{}: {} event(s){}\n\n", kBold,
                         util::terminal_line(*args.stream), kReset, selected.size(), suffix))) {
      return write_failure_outcome(errno);
    }
  }
  return print_events(selected, args, out);
}

}  // namespace velk::cli
