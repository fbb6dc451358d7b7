#include "connectors/cron.hpp"

#include <cstdio>
#include <ctime>

#include "connectors/cursor_store.hpp"
#include "util/terminal_text.hpp"
#include "util/uuid.hpp"

namespace velk::connectors {

namespace {

class SystemLocalZone final : public LocalZone {
 public:
  std::int64_t utc_offset(std::int64_t utc_seconds) const override {
    std::time_t t = static_cast<std::time_t>(utc_seconds);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return tm.tm_gmtoff;
  }
};

constexpr std::int64_t kDay = 86400;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Reads one or two digits after any blanks into `value`; the error text when there are none.
std::expected<int, std::string> read_number(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\f' || s.front() == '\v'))
    s.remove_prefix(1);
  if (s.empty()) return std::unexpected(std::string("premature end of input"));
  int value = 0;
  std::size_t n = 0;
  while (n < s.size() && n < 2 && s[n] >= '0' && s[n] <= '9') value = value * 10 + (s[n++] - '0');
  if (n == 0) return std::unexpected(std::string("input contains invalid characters"));
  s.remove_prefix(n);
  return value;
}

// The instants whose local reading is `local` (seconds since the epoch on the local clock).
struct Resolved {
  int count = 0;  // 0: skipped by a jump, 1 or 2
  std::int64_t first = 0;
  std::int64_t second = 0;
  std::int64_t after_gap = 0;  // count 0: the instant the clock jumps past `local`
};

Resolved resolve_local(std::int64_t local, const LocalZone& zone) {
  // The offsets in force a day before and a day after; a zone changes at most once between.
  const std::int64_t before = zone.utc_offset(local - kDay);
  const std::int64_t after = zone.utc_offset(local + kDay);
  const std::int64_t a = local - before;
  const std::int64_t b = local - after;
  const bool a_ok = zone.utc_offset(a) == before;
  const bool b_ok = zone.utc_offset(b) == after;
  Resolved r;
  if (a_ok && b_ok && a != b) {
    r.count = 2;
    r.first = std::min(a, b);
    r.second = std::max(a, b);
  } else if (a_ok || b_ok) {
    r.count = 1;
    r.first = a_ok ? a : b;
  } else {
    // Skipped: the clock jumps forward somewhere between the two candidates; find the first
    // second of the new offset.
    std::int64_t lo = std::min(a, b);
    std::int64_t hi = std::max(a, b);
    const std::int64_t lo_offset = zone.utc_offset(lo);
    while (hi - lo > 1) {
      std::int64_t mid = lo + (hi - lo) / 2;
      if (zone.utc_offset(mid) == lo_offset)
        lo = mid;
      else
        hi = mid;
    }
    r.after_gap = hi;
  }
  return r;
}

// The wall time a connector's schedule counts from, kept in the cursor store across restarts:
// the last tick, or the first start when it never fired. Without it a service restarted more
// often than its period would never fire.
class TickRecord {
 public:
  TickRecord(std::shared_ptr<CursorStore> cursors, const std::string& instance)
      : cursors_(std::move(cursors)), row_("cron:" + instance) {}

  // The kept time; the first start keeps `now` and counts from it. When the record cannot be
  // read, `now` is counted from and nothing is written over the unreadable row.
  util::Timestamp load_or_start(util::Timestamp now) {
    if (!cursors_) return now;
    auto saved = cursors_->load(row_);
    if (!saved) return now;
    if (*saved) {
      if (auto last = util::Timestamp::parse_rfc3339(**saved)) return *last;
    }
    keep(now);
    return now;
  }
  // Kept once the firing is on record. Best effort: a tick that cannot be kept has still
  // fired; the next start then counts from the tick before it, and may fire once more at once.
  void keep(util::Timestamp tick) {
    if (cursors_) (void)cursors_->save(row_, tick.to_rfc3339_z());
  }

 private:
  std::shared_ptr<CursorStore> cursors_;
  std::string row_;
};

// How long after `last` the wall clock reads `now`, never below zero (a clock set back counts
// as no time passed) and capped just past `cap`.
util::Clock::Duration elapsed_since(util::Timestamp last, util::Timestamp now,
                                    util::Clock::Duration cap) {
  const std::int64_t seconds = now.seconds() - last.seconds();
  if (seconds < 0) return util::Clock::Duration::zero();
  if (std::chrono::seconds(seconds) > std::chrono::duration_cast<std::chrono::seconds>(cap))
    return cap + std::chrono::seconds(1);
  const auto d = std::chrono::duration_cast<util::Clock::Duration>(
      std::chrono::seconds(seconds) +
      std::chrono::nanoseconds(static_cast<std::int64_t>(now.nanos()) - last.nanos()));
  return std::max(d, util::Clock::Duration::zero());
}

}  // namespace

const LocalZone& system_local_zone() {
  static const SystemLocalZone zone;
  return zone;
}

std::expected<TimeOfDay, std::string> parse_time_of_day(std::string_view text) {
  std::string_view s = text;
  auto hour = read_number(s);
  if (!hour) return std::unexpected(hour.error());
  if (*hour > 23) return std::unexpected(std::string("input is out of range"));
  if (s.empty()) return std::unexpected(std::string("premature end of input"));
  if (s.front() != ':') return std::unexpected(std::string("input contains invalid characters"));
  s.remove_prefix(1);
  auto minute = read_number(s);
  if (!minute) return std::unexpected(minute.error());
  if (*minute > 59) return std::unexpected(std::string("input is out of range"));
  if (!s.empty()) return std::unexpected(std::string("trailing input"));
  return TimeOfDay{*hour, *minute};
}

util::Timestamp next_daily_fire(util::Timestamp now, TimeOfDay at, const LocalZone& zone) {
  const std::int64_t local_now = now.seconds() + zone.utc_offset(now.seconds());
  std::int64_t target = floor_div(local_now, kDay) * kDay + at.hour * 3600 + at.minute * 60;
  // "Now" equal to the target counts as past it: the fire at the target schedules tomorrow's.
  if (local_now >= target) target += kDay;
  // Occurrences are whole seconds: one is after `now` when its second is.
  auto after_now = [&](std::int64_t t) { return t > now.seconds(); };
  // A few days at most: a day whose occurrences all lie before `now` moves to the next one.
  for (int i = 0; i < 4; ++i, target += kDay) {
    Resolved r = resolve_local(target, zone);
    if (r.count == 0 && after_now(r.after_gap)) return util::Timestamp(r.after_gap, 0);
    if (r.count >= 1 && after_now(r.first)) return util::Timestamp(r.first, 0);
    // Started between the two occurrences of a repeated time: the later one is still ahead.
    if (r.count == 2 && after_now(r.second)) return util::Timestamp(r.second, 0);
  }
  return util::Timestamp(now.seconds() + kDay, 0);
}

std::expected<ConnectorHandle, ConnectorError> CronConnector::start(
    std::string instance_name, ConnectorContext context) const {
  std::stop_source token;
  auto body = [config = config_, instance = instance_name, context = std::move(context),
               schedule = schedule_, zone = zone_](std::stop_token stop) {
    util::Clock& clock = *context.clock;
    TickRecord record(context.cursor_store, instance);
    const util::Timestamp started = clock.now();
    const util::Timestamp last = record.load_or_start(started);
    MessageRecorder recorder(context.bus, "cron", instance, context.clock);
    // A firing is done once it is on record; the store refusing it holds the schedule, and one
    // the stop cuts short is not kept, so the next start fires it as one it missed. True when it
    // was recorded only after a refusal.
    auto fire = [&] {
      const auto outcome =
          recorder.record(configured_message(config, instance, config.content), stop);
      if (outcome == MessageRecorder::Outcome::Stopped) {
        std::fprintf(stderr,
                     "warning: cron '%s': stopped before the store took a firing; the next start "
                     "fires it\n",
                     util::terminal_line(instance).c_str());
        return false;
      }
      record.keep(clock.now());
      return outcome == MessageRecorder::Outcome::RecordedLater;
    };
    if (const auto* every = std::get_if<CronEvery>(&schedule)) {
      const auto period = saturating_seconds(every->seconds);
      // The next tick is a period after the kept one; one that fell due while the service was
      // down fires at once, however many fell due.
      const auto elapsed = elapsed_since(last, started, period);
      auto deadline = elapsed >= period ? clock.steady_now()
                                        : saturating_deadline(clock.steady_now(), period - elapsed);
      while (!stop.stop_requested()) {
        if (!clock.sleep_until(deadline, stop)) return;
        // A tick taken late (the previous fire overran) is fired at once and the following
        // ones are counted from it.
        const auto now = clock.steady_now();
        deadline = saturating_deadline(
            now > deadline + std::chrono::milliseconds(5) ? now : deadline, period);
        // A firing the store took only after refusing it stands for the ticks it held up: the
        // next one is a period after it went on record.
        if (fire()) deadline = saturating_deadline(clock.steady_now(), period);
      }
      return;
    }
    const TimeOfDay at = std::get<TimeOfDay>(schedule);
    // A daily time passed while the service was down fires once, at once.
    if (next_daily_fire(last, at, *zone).seconds() <= started.seconds() && !stop.stop_requested())
      fire();
    while (!stop.stop_requested()) {
      const util::Timestamp now = clock.now();
      const util::Timestamp target = next_daily_fire(now, at, *zone);
      const auto delay = std::chrono::seconds(target.seconds() - now.seconds()) -
                         std::chrono::nanoseconds(now.nanos());
      if (!clock.sleep_until(saturating_deadline(clock.steady_now(), delay), stop)) return;
      fire();
    }
  };
  return start_task(std::move(instance_name), name(), token, std::move(body));
}

std::expected<std::unique_ptr<InputConnector>, plugin::PluginBuildError> CronFactory::build(
    std::string, config::yaml::Node value) const {
  auto config = config::CronConfig::from_value(value);
  if (!config) return std::unexpected(plugin::PluginBuildError{config.error()});
  auto invalid = [](std::string m) {
    return std::unexpected(
        plugin::PluginBuildError{ConnectorError::invalid_config(std::move(m)).to_string()});
  };
  CronSchedule schedule;
  if (!config->at) {
    if (!config->every_secs) return invalid("cron requires 'every_secs' or 'at'");
    if (*config->every_secs == 0) return invalid("every_secs must be > 0");
    schedule = CronEvery{*config->every_secs};
  } else {
    if (config->every_secs) return invalid("set either 'every_secs' or 'at', not both");
    auto at = parse_time_of_day(*config->at);
    if (!at) return invalid("at: invalid HH:MM '" + *config->at + "': " + at.error());
    schedule = *at;
  }
  return std::make_unique<CronConnector>(std::move(*config), schedule);
}

}  // namespace velk::connectors
