#pragma once
// The `cron` input: on a timer (every `every_secs` seconds, or daily at a local "HH:MM"), it
// publishes the configured `content` as a UserMessageReceived on one stream and, with a
// `pipeline`, a PipelineRequested for it (connector.hpp: publish_message).
//
// A firing is done once its events are on record: while the store refuses it, it is warned
// about once and offered again (connector.hpp: MessageRecorder), and the schedule waits for it;
// the store taking it then counts as the tick, once, however many periods it held up
// (CronConnectorTest.AFiringTheStoreRefusesFiresOnceWhenItIsTakenAndIsKeptOnlyThen). One the stop
// cuts short is said on standard error and fired at the next start, as a missed one.
//
// The schedule counts from the wall time of the connector's last tick, kept in the cursor store
// (row "cron:<instance name>") once each firing is on record, or from its first start when it
// never fired (a kill between the two fires it once more at the next start); so a restart neither
// delays a tick nor keeps one from coming
// (CronConnectorTest.ARestartCountsFromTheKeptTickAndMakesUpOneMissedTick). `every_secs`: the
// first fire of a first start comes one period after it; a later start fires a period after the
// kept tick, or at once when that time passed while the service was down (once, however many
// periods passed). A fire that overruns the period is followed at once by the next, and later
// ones are spaced a period from that late one, without a burst to make up missed ticks
// (CronConnectorTest.AnOverrunningFireIsFollowedAtOnceThenByThePeriod). `at`:
// the next local occurrence of the time of day, and at start once at once when an occurrence
// passed since the kept tick; on a day when that local time occurs twice it fires at the earlier
// instant (once), on a day when it is skipped it fires when the clock jumps past it. Fires of one
// connector run one after another on its one task; a fire that has begun completes before a
// cancellation is seen.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "config/connector_config.hpp"
#include "connectors/connector.hpp"
#include "util/time.hpp"

namespace velk::connectors {

// The local time zone: the offset from UTC (seconds east) in force at an instant. The system's
// follows the TZ environment variable as it was when the process last called tzset().
class LocalZone {
 public:
  virtual ~LocalZone() = default;
  virtual std::int64_t utc_offset(std::int64_t utc_seconds) const = 0;
};
const LocalZone& system_local_zone();

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  bool operator==(const TimeOfDay&) const = default;
};

// Parses "%H:%M": one or two digits each (leading blanks allowed), hours 0-23, minutes 0-59.
// Errors: "input is out of range", "input contains invalid characters", "premature end of
// input", "trailing input".
std::expected<TimeOfDay, std::string> parse_time_of_day(std::string_view text);

// The first instant strictly after `now` at which the local clock of `zone` reads `at` (seconds
// zero), by the rules in the header comment.
util::Timestamp next_daily_fire(util::Timestamp now, TimeOfDay at, const LocalZone& zone);

struct CronEvery {
  std::uint64_t seconds = 0;
};
using CronSchedule = std::variant<CronEvery, TimeOfDay>;

class CronConnector final : public InputConnector {
 public:
  CronConnector(config::CronConfig config, CronSchedule schedule,
                const LocalZone& zone = system_local_zone())
      : config_(std::move(config)), schedule_(schedule), zone_(&zone) {}

  std::string_view name() const override { return "cron"; }
  // Never fails.
  std::expected<ConnectorHandle, ConnectorError> start(std::string instance_name,
                                                       ConnectorContext context) const override;

  const CronSchedule& schedule() const { return schedule_; }

 private:
  config::CronConfig config_;
  CronSchedule schedule_;
  const LocalZone* zone_;
};

class CronFactory final : public InputFactory {
 public:
  std::string_view name() const override { return "cron"; }
  std::expected<std::unique_ptr<InputConnector>, plugin::PluginBuildError> build(
      std::string name, config::yaml::Node config) const override;
};

}  // namespace velk::connectors
