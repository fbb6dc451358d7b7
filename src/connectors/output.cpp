#include "connectors/output.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "connectors/context.hpp"
#include "events/kind_tag.hpp"
#include "util/invariant.hpp"
#include "util/terminal_text.hpp"

namespace velk::connectors {

namespace {

bool is_outbound(std::string_view tag) {
  return tag == events::kind_tag_of<events::OutboundDispatched> ||
         tag == events::kind_tag_of<events::OutboundFailed>;
}

events::Event outbound_event(events::EventKind kind, const std::string& instance,
                             const events::Event& handled, bool names_handled) {
  auto event = events::Event::create(handled.stream_id, std::move(kind), instance);
  if (handled.correlation_id) event.with_correlation(*handled.correlation_id);
  // What a later start reads to tell the event delivered (or failed) from one still due.
  if (names_handled) event.with_causation(handled.id);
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
                     instance_, handled, true));
}

void OutputReporter::failed(std::string reason, const events::Event& handled) {
  publish_failed(std::move(reason), handled, true);
}

void OutputReporter::publish_failed(std::string reason, const events::Event& handled,
                                    bool names_handled) {
  warnings_.note(handled, reason);
  (void)bus_->publish(
      outbound_event(events::OutboundFailed{.sink = instance_,
                                            .sink_type = sink_type_,
                                            .reason = std::move(reason),
                                            .triggered_by = std::string(handled.kind_tag())},
                     instance_, handled, names_handled));
}

void OutputReporter::gave_up(const events::Event& first, std::uint64_t count,
                             const util::Uuid& last) {
  publish_failed(fmt::format("{}: {} event{} not delivered, from {} to {}", kStoppedReason, count,
                             count == 1 ? "" : "s", first.id.to_string(), last.to_string()),
                 first, false);
}

std::string OutputFeed::cursor_key(std::string_view instance) {
  // Apart from the inputs' cursors: a connector and an output may share a name.
  return "output:" + std::string(instance);
}

namespace {

// The event stored at exactly `global_id`, when one is; an unreadable row counts as none.
events::StoreResult<std::optional<events::Event>> event_at(events::EventStore& store,
                                                           std::uint64_t global_id) {
  if (global_id == 0) return std::nullopt;
  auto read = store.read_all_with_ids(global_id - 1, 1);
  if (!read) {
    if (read.error().unreadable_row()) return std::nullopt;
    return std::unexpected(std::move(read.error()));
  }
  if (read->empty() || read->front().first != global_id) return std::nullopt;
  return std::move(read->front().second);
}

// A kept position as read back: "<global id> <event id>", "0", or a bare number written by
// earlier versions (no event id).
struct KeptPosition {
  std::uint64_t global_id = 0;
  std::optional<util::Uuid> event_id;
};

std::optional<KeptPosition> parse_kept(std::string_view text) {
  const std::size_t space = text.find(' ');
  const std::string_view number = text.substr(0, space);
  KeptPosition kept;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), kept.global_id);
  if (number.empty() || ec != std::errc() || p != number.data() + number.size())
    return std::nullopt;
  if (space == std::string_view::npos) return kept;
  auto id = util::Uuid::parse(text.substr(space + 1));
  if (!id || kept.global_id == 0) return std::nullopt;
  kept.event_id = *id;
  return kept;
}

std::string kept_text(std::uint64_t global_id, const std::optional<util::Uuid>& event_id) {
  if (!event_id) return std::to_string(global_id);
  return std::to_string(global_id) + " " + event_id->to_string();
}

void warn(std::FILE* err, const std::string& text) {
  std::fprintf(err, "%s\n", text.c_str());
  std::fflush(err);
}

}  // namespace

std::expected<std::unique_ptr<OutputFeed>, ConnectorError> OutputFeed::open(
    const ConnectorContext& context, KindSelection selection, std::string instance,
    std::FILE* err) {
  auto fail = [](std::string what) {
    return std::unexpected(ConnectorError::internal("output position: " + what));
  };
  const std::shared_ptr<events::EventStore>& store = context.bus->store();
  // Subscribed before the end is read, so an event this process stores after that end is noted
  // as its own.
  std::unique_ptr<OutputFeed> feed(new OutputFeed(context, std::move(selection), instance));
  auto end = store->max_global_id();
  if (!end) return fail(end.error().to_string());
  const bool saves = context.keep_output_cursor && context.cursor_store;
  Start start{.position = *end, .event_id = std::nullopt, .end = *end};
  // Where the output starts when no kept position holds for this store.
  std::optional<std::string> why_at_end;
  std::optional<std::string> loaded_text;
  if (saves) {
    auto loaded = context.cursor_store->load(cursor_key(instance));
    if (!loaded) return fail(loaded.error().to_string());
    if (*loaded) loaded_text = **loaded;
    if (!loaded_text) {
      why_at_end = "has no kept position";
    } else {
      auto kept = parse_kept(*loaded_text);
      if (!kept) return fail(fmt::format("the kept position '{}' cannot be read", *loaded_text));
      if (kept->event_id) {
        auto there = event_at(*store, kept->global_id);
        if (!there) return fail(there.error().to_string());
        if (*there && (*there)->id == *kept->event_id)
          start.position = kept->global_id;
        else
          why_at_end = "kept its position in another store";
      } else if (kept->global_id <= *end) {
        // 0 names no event (it was kept over an empty store); a bare number from an earlier
        // version is trusted within the store, as that version did.
        start.position = kept->global_id;
      } else {
        why_at_end = "kept its position in another store";
      }
    }
  }
  if (start.position > 0) {
    auto there = event_at(*store, start.position);
    if (!there) return fail(there.error().to_string());
    if (*there) start.event_id = (*there)->id;
  }
  if (why_at_end && *end > 0)
    warn(err, fmt::format("warning: output '{}' {}: it starts at the end of this store, past the "
                          "{} events stored before it, and does not deliver them",
                          util::terminal_line(instance), *why_at_end, *end));
  feed->position_ = start.position;
  feed->position_event_ = start.event_id;
  feed->end_at_open_ = start.end;
  feed->saved_position_ = start.position;
  feed->noted_until_ = start.position;
  // A first start keeps where it began, so a crash before its first delivery still resumes
  // from here rather than from the end at the next start; a position in the old form is
  // written again in the new one. Only a position a later start can check is written (0, or
  // one whose event is known).
  if (feed->cursors_ && (start.position == 0 || start.event_id)) {
    const std::string text = kept_text(start.position, start.event_id);
    if (loaded_text != text) {
      auto saved = feed->cursors_->save(cursor_key(feed->instance_), text);
      if (!saved) return fail(saved.error().to_string());
    }
  }
  return feed;
}

OutputFeed::OutputFeed(const ConnectorContext& context, KindSelection selection,
                       std::string instance)
    : store_(context.bus->store()),
      cursors_(context.keep_output_cursor ? context.cursor_store : nullptr),
      clock_(context.clock ? context.clock : util::shared_system_clock()),
      selection_(std::move(selection)),
      instance_(std::move(instance)),
      saved_at_(clock_->steady_now()),
      wake_(std::make_shared<Wake>()),
      local_(cursors_ ? nullptr : std::make_shared<Local>()),
      // The subscription keeps nothing: the events themselves are read from the store.
      subscription_(
          context.bus->subscribe_matching([wake = wake_, local = local_, selection = selection_,
                                           instance = instance_](const events::Event& e) {
            if (selection.selects(e, instance)) {
              if (local) {
                util::MutexLock lock(local->mutex);
                local->ids.insert(e.id);
              }
              {
                util::MutexLock lock(wake->mutex);
                wake->pending = true;
              }
              wake->cv.notify_one();
            }
            return false;
          })) {}

void OutputFeed::note_report(std::uint64_t global_id, const events::Event& event) {
  noted_until_ = std::max(noted_until_, global_id);
  if (event.source != instance_ || !event.causation_id) return;
  if (!event.kind.is<events::OutboundDispatched>() && !event.kind.is<events::OutboundFailed>())
    return;
  if (reported_.emplace(*event.causation_id, global_id).second)
    reported_order_.emplace_back(global_id, *event.causation_id);
}

void OutputFeed::note_reports_since_read() {
  auto end = store_->max_global_id();
  // Each row is read here at most once (the pages read it again), so the cost follows what was
  // stored, not the number of deliveries.
  while (end && noted_until_ < *end) {
    auto rows = store_->read_all_with_ids(noted_until_, kPageSize);
    if (!rows || rows->empty()) return;
    for (const auto& [global_id, event] : *rows) note_report(global_id, event);
  }
}

void OutputFeed::forget_passed_reports() {
  while (!reported_order_.empty() && reported_order_.front().first <= position_) {
    const auto& [global_id, id] = reported_order_.front();
    if (auto found = reported_.find(id); found != reported_.end() && found->second == global_id)
      reported_.erase(found);
    reported_order_.pop_front();
  }
}

events::StoreResult<void> OutputFeed::note_reports_ahead() {
  std::uint64_t from = position_;
  while (from < end_at_open_) {
    auto rows = store_->read_all_with_ids(from, kPageSize);
    if (!rows) {
      // An unreadable row is stepped over here as the delivery steps over it.
      const auto bad = rows.error().unreadable_row();
      if (!bad || *bad <= from) return std::unexpected(std::move(rows.error()));
      auto before = store_->read_all_with_ids(from, *bad - from - 1);
      if (!before) return std::unexpected(std::move(before.error()));
      for (const auto& [global_id, event] : *before) note_report(global_id, event);
      from = *bad;
      continue;
    }
    if (rows->empty()) break;
    for (const auto& [global_id, event] : *rows) note_report(global_id, event);
    from = rows->back().first;
  }
  return {};
}

OutputFeed::Turn OutputFeed::turn(const events::Event& event, bool stopping) {
  if (!selects(event)) return Turn::pass;
  bool here = true;
  if (local_) {
    util::MutexLock lock(local_->mutex);
    here = local_->ids.erase(event.id) != 0;
  }
  // Each event is handled once: a noted report is forgotten once its event is passed.
  if (reported_.erase(event.id) != 0) return Turn::pass;
  if (!local_) {
    note_reports_since_read();
    return reported_.erase(event.id) != 0 ? Turn::pass : Turn::deliver;
  }
  if (here) return Turn::deliver;
  // Its publisher hands it over just after storing it: until the stop it may still come.
  return stopping ? Turn::pass : Turn::wait;
}

events::StoreResult<OutputFeed::Page> OutputFeed::next_page() {
  forget_passed_reports();
  auto rows = store_->read_all_with_ids(position_, kPageSize);
  if (rows) {
    const bool full = rows->size() >= kPageSize;
    for (const auto& [global_id, event] : *rows) note_report(global_id, event);
    return Page{.rows = std::move(*rows), .full = full};
  }
  const auto bad = rows.error().unreadable_row();
  if (!bad) return std::unexpected(std::move(rows.error()));
  // The rows before the bad one are good: take them one at a time, then step over it.
  auto one = store_->read_all_with_ids(position_, 1);
  if (one && !one->empty()) {
    note_report(one->front().first, one->front().second);
    return Page{.rows = std::move(*one), .full = true};
  }
  if (one) return Page{};
  const auto row = one.error().unreadable_row();
  if (!row) return std::unexpected(std::move(one.error()));
  std::fprintf(stderr, "%s\n",
               fmt::format("warning: output '{}': skipping the event at global id {}, which "
                           "cannot be read: {}",
                           util::terminal_line(instance_), *row, one.error().to_string())
                   .c_str());
  std::fflush(stderr);
  VELK_INVARIANT_MSG(*row > position_, "an output's position never moves backwards");
  position_ = *row;
  position_event_.reset();  // a position there names no event a later start can check
  return Page{.rows = {}, .full = true};
}

void OutputFeed::done(std::uint64_t global_id, const events::Event& event, bool selected) {
  VELK_INVARIANT_MSG(global_id > position_, "an output's position never moves backwards");
  position_ = global_id;
  position_event_ = event.id;
  if (!selected) return;
  selected_since_saved_ = true;
  // A slow output (a receiver that takes seconds) saves its position as it goes, not only at
  // the end of a page.
  if (clock_->steady_now() - saved_at_ >= std::chrono::seconds(1)) save_position_now();
}

void OutputFeed::save_position_when_due() {
  save_position(true);
}

void OutputFeed::save_position_now() {
  save_position(false);
}

void OutputFeed::save_position(bool when_due) {
  if (!cursors_ || position_ == saved_position_) return;
  if (when_due && !selected_since_saved_ && position_ - saved_position_ < kUnselectedStride) return;
  // A position on a row that could not be read is not saved: the next start goes back to the
  // last one saved and steps over that row again.
  if (!position_event_) return;
  VELK_INVARIANT_MSG(position_ > saved_position_, "an output's saved position never moves back");
  auto saved = cursors_->save(cursor_key(instance_), kept_text(position_, position_event_));
  saved_at_ = clock_->steady_now();
  if (!saved) {
    if (!save_warned_)
      std::fprintf(stderr, "warning: output '%s' could not keep its position: %s\n",
                   util::terminal_line(instance_).c_str(),
                   util::terminal_line(saved.error().to_string()).c_str());
    save_warned_ = true;
    return;
  }
  saved_position_ = position_;
  selected_since_saved_ = false;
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

// What is left after the position, up to `end`, when an output outside the service ends (only a
// store that could not be read leaves anything) would never be delivered: the due events are
// counted, a page at a time, and recorded as one gap.
void record_gap(OutputFeed& feed, OutputReporter& report, std::uint64_t end) {
  std::optional<events::Event> first;
  util::Uuid last;
  std::uint64_t count = 0;
  while (feed.position() < end) {
    auto page = feed.next_page();
    if (!page || (page->rows.empty() && !page->full)) break;
    bool passed = false;
    for (auto& [global_id, event] : page->rows) {
      if (global_id > end) {
        passed = true;
        break;
      }
      const bool due = feed.turn(event, true) == OutputFeed::Turn::deliver;
      if (due) {
        ++count;
        last = event.id;
        if (!first) first = event;
      }
      feed.done(global_id, event, due);
    }
    if (passed) break;
  }
  if (first) report.gave_up(*first, count, last);
}

// The due events stored before the stop, up to `end`. In the service only with finish_at_stop
// and for up to kStopBudget, each delivery cut short by the stop; outside it all of them, each
// delivery with its whole retry budget. What is stored after `end` (another process may go on
// writing) is not waited for.
void finish_stored(OutputFeed& feed, std::stop_token stop, const OutputLoop& loop, bool outside,
                   std::uint64_t end, ReadWarning& warning) {
  const auto deadline = feed.clock().steady_now() + kStopBudget;
  auto in_time = [&] { return outside || feed.clock().steady_now() < deadline; };
  const std::stop_token token = outside ? std::stop_token{} : stop;
  while (feed.position() < end && in_time()) {
    auto page = feed.next_page();
    if (!page) warning.failed(page.error());
    if (!page || (page->rows.empty() && !page->full)) return;
    for (auto& [global_id, event] : page->rows) {
      if (global_id > end || !in_time()) return;
      const bool due = feed.turn(event, true) == OutputFeed::Turn::deliver;
      if (due && loop.deliver(event, token) == Delivery::left) return;
      feed.done(global_id, event, due);
    }
  }
}

}  // namespace

void run_output_loop(OutputFeed& feed, std::stop_token stop, const OutputLoop& loop) {
  ReadWarning warning(feed.instance());
  const bool outside = !feed.saves_position();
  // Until this output's reports stored before its start are noted, nothing is delivered: what
  // they report on is not sent again.
  bool noted = false;
  for (;;) {
    auto ahead = feed.note_reports_ahead();
    if (ahead) {
      noted = true;
      break;
    }
    warning.failed(ahead.error());
    if (stop.stop_requested()) break;
    feed.clock().sleep_for(std::chrono::seconds(1), stop);
  }
  if (!noted) return;
  warning.read();
  // Outside the service no delivery is cut short by the stop.
  const std::stop_token cut = outside ? std::stop_token{} : stop;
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
    bool waiting = false;
    for (auto& [global_id, event] : page->rows) {
      const OutputFeed::Turn turn = feed.turn(event, false);
      if (turn == OutputFeed::Turn::wait) {
        waiting = true;
        break;
      }
      const bool due = turn == OutputFeed::Turn::deliver;
      if (due && loop.deliver(event, cut) == Delivery::left) {
        left = true;
        break;
      }
      feed.done(global_id, event, due);
      if (stop.stop_requested()) break;
    }
    feed.save_position_when_due();
    if ((!page->full || waiting) && !left) feed.wait(stop);
  }
  if (auto end = feed.store().max_global_id(); end && !left) {
    if (outside || loop.finish_at_stop) finish_stored(feed, stop, loop, outside, *end, warning);
    if (outside && loop.report != nullptr) record_gap(feed, *loop.report, *end);
  }
  feed.save_position_now();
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
