#include "cli/events_command.hpp"

#include <cerrno>
#include <algorithm>
#include <functional>
#include <limits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/event_print.hpp"
#include "cli/event_render.hpp"
#include "cli/store_location.hpp"
#include "events/store/factory.hpp"
#include "util/terminal_text.hpp"

namespace velk::cli {
namespace {

// Each event to print and the tool it is about (empty for none).
using EventRefs = std::vector<std::pair<std::reference_wrapper<const events::Event>, std::string>>;

// Events read from the store at a time by a listing of the whole log.
constexpr std::uint64_t kEventPage = 1000;

CommandOutcome print_events(const EventRefs& selected, const CliCommand::Events& args,
                            std::FILE* out) {
  for (const auto& [event, tool] : selected) {
    bool written =
        args.raw ? print_event_json(event, out) : print_event_line(event, args.verbose, out, tool);
    if (!written) return write_failure_outcome(errno);
  }
  return {};
}

// The kind tag that `given` names: a tag ("llm_call_started") or a type name ("LlmCallStarted").
// A text that names no kind is a usage error listing the tags.
std::expected<std::string, std::string> resolve_kind(const std::string& given) {
  std::optional<std::size_t> index = events::EventKind::index_of_kind_tag(given);
  if (!index) index = events::EventKind::index_of_variant_name(given);
  if (index) return std::string(events::EventKind::kind_tag(*index));
  std::vector<std::string_view> tags;
  for (std::size_t i = 0; i < std::variant_size_v<events::EventKind::Variant>; ++i)
    tags.push_back(events::EventKind::kind_tag(i));
  return usage_error(fmt::format(
      "`{}` is no event kind. Kinds: {} (or their type names, such as `LlmCallStarted`)",
      util::terminal_line(given), fmt::join(tags, ", ")));
}

// The whole log, read a page at a time: each page is printed before the next is read, so a
// listing of the whole log holds one page, not the log. The kind filter picks from every event
// and the limit counts the events picked, as a listing of one stream does.
class LogListing {
 public:
  LogListing(events::EventStore& store, const CliCommand::Events& args, std::FILE* out)
      : store_(store),
        args_(args),
        out_(out),
        // No store holds more rows than a signed 64-bit id counts; a larger limit means "all".
        limit_(std::min<std::uint64_t>(args.limit, std::numeric_limits<std::int64_t>::max())) {}

  CommandOutcome print() {
    // Up to the first page that holds an event to show: none at all is told as such.
    do {
      if (auto r = next_page(); !r) return r;
    } while (!page_.empty() && !has_selected());
    if (page_.empty() || limit_ == 0) {
      if (!args_.raw && !put(out_, util::OwnText("No events in the store.\n")))
        return write_failure_outcome(errno);
      return {};
    }
    if (!args_.raw)
      if (auto r = print_header(); !r) return r;
    while (!page_.empty() && shown_ < limit_) {
      if (auto printed = print_events(select_from_page(), args_, out_); !printed) return printed;
      if (auto r = next_page(); !r) return r;
    }
    return {};
  }

 private:
  bool matches(const events::Event& event) const {
    return !args_.kind || event.kind_tag() == *args_.kind;
  }
  bool has_selected() const {
    return std::any_of(page_.begin(), page_.end(),
                       [&](const events::GlobalEvent& e) { return matches(e.second); });
  }

  CommandOutcome next_page() {
    page_.clear();
    auto read = store_.read_all_with_ids(after_, kEventPage);
    if (!read) return std::unexpected("failed to read events: " + read.error().to_string());
    page_ = std::move(*read);
    if (!page_.empty()) after_ = page_.back().first;
    return {};
  }

  CommandOutcome print_header() {
    auto streams = store_.list_streams();
    if (!streams) return std::unexpected(format_list_streams_error(std::move(streams.error())));
    util::TerminalText header =
        util::TerminalText::format("{}Event store{}: {} stream(s), showing up to {} event(s)\n",
                                   kBold, kReset, streams->size(), args_.limit);
    for (const auto& [stream, count] : *streams)
      header += util::TerminalText::format("  {}{}{}: {} event(s)\n", kDim,
                                           util::TerminalText::line(stream), kReset, count);
    header += "\n";
    if (!put(out_, header)) return write_failure_outcome(errno);
    return {};
  }

  // The page's events to print, up to the limit. Every event is followed, the filtered-out ones
  // too, so a line names its call's tool.
  EventRefs select_from_page() {
    EventRefs selected;
    for (const auto& [id, event] : page_) {
      if (shown_ >= limit_) break;
      std::string tool = tools_.follow(event);
      if (!matches(event)) continue;
      selected.emplace_back(event, std::move(tool));
      ++shown_;
    }
    return selected;
  }

  events::EventStore& store_;
  const CliCommand::Events& args_;
  std::FILE* const out_;
  const std::uint64_t limit_;
  std::uint64_t after_ = 0;  // the global id of the last event read
  std::uint64_t shown_ = 0;
  std::vector<events::GlobalEvent> page_;
  ToolCallNames tools_;
};

// One stream, its events of the kind asked for, up to the limit.
CommandOutcome print_stream(events::EventStore& store, const CliCommand::Events& args,
                            std::FILE* out) {
  auto read = store.read_stream(*args.stream, 1);
  if (!read) return std::unexpected("failed to read stream: " + read.error().to_string());
  EventRefs selected;
  ToolCallNames tools;
  for (const events::Event& event : *read) {
    if (selected.size() >= args.limit) break;
    std::string tool = tools.follow(event);
    if (!args.kind || event.kind_tag() == *args.kind) selected.emplace_back(event, std::move(tool));
  }
  if (selected.empty()) {
    if (!args.raw &&
        !put(out, util::TerminalText::format("No events found in stream '{}'.\n",
                                             util::TerminalText::line(*args.stream)))) {
      return write_failure_outcome(errno);
    }
    return {};
  }
  if (!args.raw) {
    util::TerminalText suffix =
        args.kind ? util::TerminalText::format(" {}(filtered: {}){}", kDim,
                                               util::TerminalText::line(*args.kind), kReset)
                  : util::TerminalText();
    if (!put(out, util::TerminalText::format("{}Stream '{}'{}: {} event(s){}\n\n", kBold,
                                             util::TerminalText::line(*args.stream), kReset,
                                             selected.size(), suffix))) {
      return write_failure_outcome(errno);
    }
  }
  return print_events(selected, args, out);
}

}  // namespace

CommandOutcome cmd_events(const CliCommand::Events& given, const std::filesystem::path& root,
                          Console console) {
  CliCommand::Events args = given;
  if (args.kind) {
    auto tag = resolve_kind(*args.kind);
    if (!tag) return std::unexpected(std::move(tag.error()));
    args.kind = std::move(*tag);
  }
  if (args.stream)
    if (auto whole = check_whole_stream_id(*args.stream); !whole) return whole;
  auto store = open_existing_store(root);
  if (!store) return std::unexpected(std::move(store.error()));
  if (args.stream) return print_stream(**store, args, console.out);
  return LogListing(**store, args, console.out).print();
}

}  // namespace velk::cli
