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
  std::FILE* out = console.out;
  auto matches_kind = [&](const events::Event& event) {
    return !args.kind || event.kind_tag() == *args.kind;
  };

  if (!args.stream) {
    // No store holds more rows than a signed 64-bit id counts; a larger limit means "all".
    const std::uint64_t limit =
        std::min<std::uint64_t>(args.limit, std::numeric_limits<std::int64_t>::max());
    // The log is read a page at a time and each page printed before the next is read, so a
    // listing of the whole log holds one page, not the log.
    std::uint64_t after = 0;
    std::uint64_t read_so_far = 0;
    std::vector<events::GlobalEvent> page;
    auto next_page = [&]() -> CommandOutcome {
      page.clear();
      if (read_so_far >= limit) return {};
      auto read = (*store)->read_all_with_ids(after, std::min(kEventPage, limit - read_so_far));
      if (!read) return std::unexpected("failed to read events: " + read.error().to_string());
      page = std::move(*read);
      read_so_far += page.size();
      if (!page.empty()) after = page.back().first;
      return {};
    };
    auto has_selected = [&] {
      return std::any_of(page.begin(), page.end(),
                         [&](const events::GlobalEvent& e) { return matches_kind(e.second); });
    };
    // Up to the first page that holds an event to show: none at all is told as such.
    do {
      if (auto r = next_page(); !r) return r;
    } while (!page.empty() && !has_selected());
    if (page.empty()) {
      if (!args.raw && !put(out, util::OwnText("No events in the store.\n")))
        return write_failure_outcome(errno);
      return {};
    }
    if (!args.raw) {
      auto streams = (*store)->list_streams();
      if (!streams) return std::unexpected(format_list_streams_error(std::move(streams.error())));
      util::TerminalText header =
          util::TerminalText::format("{}Event store{}: {} stream(s), showing up to {} event(s)\n",
                                     kBold, kReset, streams->size(), args.limit);
      for (const auto& [stream, count] : *streams) {
        header += util::TerminalText::format("  {}{}{}: {} event(s)\n", kDim,
                                             util::TerminalText::line(stream), kReset, count);
      }
      header += "\n";
      if (!put(out, header)) return write_failure_outcome(errno);
    }
    // Every event is followed, the filtered-out ones too, so a line names its call's tool.
    ToolCallNames tools;
    while (!page.empty()) {
      EventRefs selected;
      for (const auto& [id, event] : page) {
        std::string tool = tools.follow(event);
        if (matches_kind(event)) selected.emplace_back(event, std::move(tool));
      }
      if (auto printed = print_events(selected, args, out); !printed) return printed;
      if (auto r = next_page(); !r) return r;
    }
    return {};
  }

  auto read = (*store)->read_stream(*args.stream, 1);
  if (!read) return std::unexpected("failed to read stream: " + read.error().to_string());
  EventRefs selected;
  ToolCallNames tools;
  for (const events::Event& event : *read) {
    if (selected.size() >= args.limit) break;
    std::string tool = tools.follow(event);
    if (matches_kind(event)) selected.emplace_back(event, std::move(tool));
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

}  // namespace velk::cli
