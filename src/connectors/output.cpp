#include "connectors/output.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "connectors/context.hpp"
#include "events/kind_tag.hpp"
#include "util/terminal_text.hpp"

namespace velk::connectors {

namespace {

bool is_outbound(std::string_view tag) {
  return tag == events::kind_tag_of<events::OutboundDispatched> ||
         tag == events::kind_tag_of<events::OutboundFailed>;
}

events::Event outbound_event(events::EventKind kind, const std::string& instance,
                             const events::Event& handled) {
  auto event = events::Event::create(handled.stream_id, std::move(kind), instance);
  if (handled.correlation_id) event.with_correlation(*handled.correlation_id);
  return event;
}

}  // namespace

KindSelection KindSelection::from_on(const std::vector<std::string>& on) {
  KindSelection s;
  for (const auto& entry : on) s.tags.insert(normalize_kind_name(entry));
  return s;
}

bool KindSelection::selects(const events::Event& event, std::string_view instance) const {
  const std::string_view tag = event.kind_tag();
  if (is_outbound(tag) && (tags.empty() || event.source == instance)) return false;
  return tags.empty() || tags.contains(tag);
}

void FailureWarnings::note(const events::Event& handled, std::string_view reason) {
  if (silenced_ || seen_.contains(reason)) return;
  if (seen_.size() >= kMaxReasons) {
    silenced_ = true;
    std::fprintf(err_, "warning: output '%s': further new failure reasons are not shown\n",
                 util::terminal_line(instance_).c_str());
    return;
  }
  seen_.emplace(reason);
  // Reasons carry outside text (a server's status line, a path): shown escaped.
  std::fprintf(err_, "warning: output '%s' could not deliver a %s event: %s\n",
               util::terminal_line(instance_).c_str(), std::string(handled.kind_tag()).c_str(),
               util::terminal_line(reason).c_str());
  std::fflush(err_);
}

void OutputReporter::dispatched(std::uint16_t status, const events::Event& handled) {
  (void)bus_->publish(
      outbound_event(events::OutboundDispatched{.sink = instance_,
                                                .sink_type = sink_type_,
                                                .status = status,
                                                .triggered_by = std::string(handled.kind_tag())},
                     instance_, handled));
}

void OutputReporter::failed(std::string reason, const events::Event& handled) {
  warnings_.note(handled, reason);
  (void)bus_->publish(
      outbound_event(events::OutboundFailed{.sink = instance_,
                                            .sink_type = sink_type_,
                                            .reason = std::move(reason),
                                            .triggered_by = std::string(handled.kind_tag())},
                     instance_, handled));
}

void OutputReporter::gave_up(const events::Event& first, std::uint64_t count,
                             const util::Uuid& last) {
  failed(fmt::format("{}: {} event{} not delivered, from {} to {}", kStoppedReason, count,
                     count == 1 ? "" : "s", first.id.to_string(), last.to_string()),
         first);
}

std::string OutputFeed::cursor_key(std::string_view instance) {
  // Apart from the inputs' cursors: a connector and an output may share a name.
  return "output:" + std::string(instance);
}

std::expected<std::unique_ptr<OutputFeed>, ConnectorError> OutputFeed::open(
    const ConnectorContext& context, KindSelection selection, std::string instance) {
  auto fail = [](std::string what) {
    return std::unexpected(ConnectorError::internal("output position: " + what));
  };
  const std::shared_ptr<events::EventStore>& store = context.bus->store();
  auto end = store->max_global_id();
  if (!end) return fail(end.error().to_string());
  std::uint64_t position = *end;
  std::optional<std::uint64_t> kept;
  if (context.keep_output_cursor && context.cursor_store) {
    auto loaded = context.cursor_store->load(cursor_key(instance));
    if (!loaded) return fail(loaded.error().to_string());
    if (*loaded) {
      std::uint64_t value = 0;
      const std::string& text = **loaded;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (text.empty() || ec != std::errc() || p != text.data() + text.size())
        return fail(fmt::format("the kept position '{}' is not a number", text));
      // A position past the end belongs to a store that is gone (a new file under the same
      // name): waiting for the new one to grow that far would deliver nothing until then.
      position = std::min(value, *end);
      kept = value;
    }
  }
  std::unique_ptr<OutputFeed> feed(
      new OutputFeed(context, std::move(selection), std::move(instance), position));
  // A first start keeps where it began, so a crash before its first delivery still resumes
  // from here rather than from the end at the next start.
  if (feed->cursors_ && kept != position) {
    auto saved = feed->cursors_->save(cursor_key(feed->instance_), std::to_string(position));
    if (!saved) return fail(saved.error().to_string());
  }
  return feed;
}

OutputFeed::OutputFeed(const ConnectorContext& context, KindSelection selection,
                       std::string instance, std::uint64_t position)
    : store_(context.bus->store()),
      cursors_(context.keep_output_cursor ? context.cursor_store : nullptr),
      clock_(context.clock ? context.clock : util::shared_system_clock()),
      selection_(std::move(selection)),
      instance_(std::move(instance)),
      position_(position),
      kept_(position),
      kept_at_(clock_->steady_now()),
      wake_(std::make_shared<Wake>()),
      // The subscription keeps nothing: the events themselves are read from the store.
      subscription_(context.bus->subscribe_matching(
          [wake = wake_, selection = selection_, instance = instance_](const events::Event& e) {
            if (selection.selects(e, instance)) {
              {
                util::MutexLock lock(wake->mutex);
                wake->pending = true;
              }
              wake->cv.notify_one();
            }
            return false;
          })) {}

events::StoreResult<OutputFeed::Page> OutputFeed::next_page() {
  auto rows = store_->read_all_with_ids(position_, kPageSize);
  if (rows) {
    const bool full = rows->size() >= kPageSize;
    return Page{.rows = std::move(*rows), .full = full};
  }
  const auto bad = rows.error().unreadable_row();
  if (!bad) return std::unexpected(std::move(rows.error()));
  // The rows before the bad one are good: take them one at a time, then step over it.
  auto one = store_->read_all_with_ids(position_, 1);
  if (one && !one->empty()) return Page{.rows = std::move(*one), .full = true};
  if (one) return Page{};
  const auto row = one.error().unreadable_row();
  if (!row) return std::unexpected(std::move(one.error()));
  std::fprintf(stderr, "%s\n",
               fmt::format("warning: output '{}': skipping the event at global id {}, which "
                           "cannot be read: {}",
                           util::terminal_line(instance_), *row, one.error().to_string())
                   .c_str());
  std::fflush(stderr);
  position_ = *row;
  return Page{.rows = {}, .full = true};
}

void OutputFeed::done(std::uint64_t global_id, bool selected) {
  position_ = global_id;
  if (!selected) return;
  selected_since_kept_ = true;
  // A slow output (a receiver that takes seconds) keeps its position as it goes, not only at
  // the end of a page.
  if (clock_->steady_now() - kept_at_ >= std::chrono::seconds(1)) keep();
}

void OutputFeed::keep(bool always) {
  if (!cursors_ || position_ == kept_) return;
  if (!always && !selected_since_kept_ && position_ - kept_ < kUnselectedStride) return;
  auto saved = cursors_->save(cursor_key(instance_), std::to_string(position_));
  kept_at_ = clock_->steady_now();
  if (!saved) {
    if (!keep_warned_)
      std::fprintf(stderr, "warning: output '%s' could not keep its position: %s\n",
                   util::terminal_line(instance_).c_str(),
                   util::terminal_line(saved.error().to_string()).c_str());
    keep_warned_ = true;
    return;
  }
  kept_ = position_;
  selected_since_kept_ = false;
}

void OutputFeed::clear_wake() {
  util::MutexLock lock(wake_->mutex);
  wake_->pending = false;
}

void OutputFeed::wait(std::stop_token stop) {
  Wake& wake = *wake_;
  util::MutexLock lock(wake.mutex);
  wake.cv.wait(lock, stop, [&]() REQUIRES(wake.mutex) { return wake.pending; });
}

namespace {

// Warns once while the store cannot be read, and again after it could be in between.
class ReadWarning {
 public:
  explicit ReadWarning(const std::string& instance) : instance_(instance) {}
  void failed(const events::StoreError& error) {
    if (shown_) return;
    shown_ = true;
    std::fprintf(stderr, "warning: output '%s' cannot read the store (trying again): %s\n",
                 util::terminal_line(instance_).c_str(),
                 util::terminal_line(error.to_string()).c_str());
    std::fflush(stderr);
  }
  void read() { shown_ = false; }

 private:
  const std::string& instance_;
  bool shown_ = false;
};

// Without a kept position nothing after the position at the stop would ever be delivered:
// the selected events stored before the stop are counted, a page at a time, and recorded as
// one gap.
void record_gap(OutputFeed& feed, OutputReporter& report) {
  auto end = feed.store().max_global_id();
  if (!end) return;
  std::optional<events::Event> first;
  util::Uuid last;
  std::uint64_t count = 0;
  while (feed.position() < *end) {
    auto page = feed.next_page();
    if (!page || (page->rows.empty() && !page->full)) break;
    for (auto& [global_id, event] : page->rows) {
      if (global_id > *end) break;
      const bool selected = feed.selects(event);
      if (selected) {
        ++count;
        last = event.id;
        if (!first) first = std::move(event);
      }
      feed.done(global_id, selected);
    }
    if (!page->rows.empty() && page->rows.back().first > *end) break;
  }
  if (first) report.gave_up(*first, count, last);
}

}  // namespace

void run_output_loop(OutputFeed& feed, std::stop_token stop, const OutputLoop& loop) {
  ReadWarning warning(feed.instance());
  bool left = false;
  while (!stop.stop_requested() && !left) {
    feed.clear_wake();
    auto page = feed.next_page();
    if (!page) {
      warning.failed(page.error());
      feed.clock().sleep_for(std::chrono::seconds(1), stop);
      continue;
    }
    warning.read();
    for (auto& [global_id, event] : page->rows) {
      const bool selected = feed.selects(event);
      if (selected && loop.deliver(event) == Delivery::left) {
        left = true;
        break;
      }
      feed.done(global_id, selected);
      if (stop.stop_requested()) break;
    }
    feed.keep();
    if (!page->full && !left) feed.wait(stop);
  }
  if (loop.finish_at_stop && !left) {
    // What was stored before the stop is still delivered, for a while: the rest stays after
    // the position for the next start.
    const auto deadline = feed.clock().steady_now() + kStopBudget;
    auto end = feed.store().max_global_id();
    bool more = true;
    while (more && end && feed.position() < *end && feed.clock().steady_now() < deadline) {
      auto page = feed.next_page();
      if (!page || (page->rows.empty() && !page->full)) break;
      for (auto& [global_id, event] : page->rows) {
        if (global_id > *end || feed.clock().steady_now() >= deadline) {
          more = false;
          break;
        }
        const bool selected = feed.selects(event);
        if (selected && loop.deliver(event) == Delivery::left) {
          more = false;
          break;
        }
        feed.done(global_id, selected);
      }
    }
  }
  if (!feed.keeps_position() && loop.report != nullptr) record_gap(feed, *loop.report);
  feed.keep(true);
}

std::string with_line_end(std::string text, bool newline) {
  if (newline && (text.empty() || text.back() != '\n')) text += '\n';
  return text;
}

OutputTemplate::OutputTemplate(std::string_view source) {
  auto set = std::make_shared<TemplateSet>();
  if (auto added = set->add("body", source); !added) error_ = std::move(added.error());
  set_ = std::move(set);
}

std::expected<std::string, std::string> OutputTemplate::render(const events::Event& event,
                                                               bool newline) const {
  if (error_) return std::unexpected("template compile: " + *error_);
  auto text = set_->render("body", event_template_context(event));
  if (!text) return std::unexpected(std::move(text.error()));
  return with_line_end(std::move(*text), newline);
}

Delivery deliver_text(const OutputTemplate& body, bool newline, const events::Event& event,
                      OutputReporter& report, bool report_delivery, const TextSink& sink) {
  auto text = body.render(event, newline);
  if (!text) {
    report.failed(std::move(text.error()), event);
    return Delivery::finished;
  }
  if (auto handed = sink(*text); !handed)
    report.failed(std::move(handed.error()), event);
  else if (report_delivery)
    report.dispatched(200, event);
  return Delivery::finished;
}

}  // namespace velk::connectors
