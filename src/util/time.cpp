/*
 * Reads and writes RFC 3339 instants for Timestamp on a day-count calendar. parse walks the text
 * with Scanner, checks the fields and the zone, turns the date into days with days_from_civil and
 * subtracts the offset to get UTC seconds. append_rfc3339 splits the seconds into days and seconds
 * of day, turns the days back into a date with civil_from_days and formats the fields. A leap
 * second travels between the two as nanoseconds of one billion or more, so second 60 survives a
 * round trip.
 */
#include "util/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace velk::util {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls last. Check: 1970-01-01 gives era 4, yoe 369, doy 306 and doe 135080, and 4*146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  // Integer division truncates toward zero, so negative years are shifted first to round the era
  // down.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  // Floor division, so doe stays within 0..146096 for negative z as well.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 were counted in the March-based year before, so they move the year up by one.
  return {y + (m <= 2 ? 1 : 0), m, d};
}

constexpr bool is_leap_year(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; parse checks that before it calls this.
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// The reasons a date-time text is refused.
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kImpossible = "no possible date and time matching input";
constexpr const char* kNotEnough = "input is not enough for a unique date and time";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }
  std::size_t remaining() const { return text_.size() - pos_; }

  // Exactly `count` decimal digits.
  std::expected<unsigned, const char*> digits(std::size_t count) {
    // parse reads at most four digits at a time, so value cannot overflow.
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (at_end()) return std::unexpected(kTooShort);
      const char c = peek();
      if (c < '0' || c > '9') return std::unexpected(kInvalid);
      value = value * 10 + static_cast<unsigned>(c - '0');
      advance();
    }
    return value;
  }

  std::expected<void, const char*> expect(char c) {
    if (at_end()) return std::unexpected(kTooShort);
    if (peek() != c) return std::unexpected(kInvalid);
    advance();
    return {};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::expected<Timestamp, const char*> parse(std::string_view text) {
  Scanner s(text);
  auto year = s.digits(4);
  if (!year) return std::unexpected(year.error());
  if (auto r = s.expect('-'); !r) return std::unexpected(r.error());
  auto month = s.digits(2);
  if (!month) return std::unexpected(month.error());
  if (auto r = s.expect('-'); !r) return std::unexpected(r.error());
  auto day = s.digits(2);
  if (!day) return std::unexpected(day.error());
  // A date alone is well-formed as far as it goes but has no time, so the reason is kNotEnough
  // rather than kTooShort.
  if (s.at_end()) return std::unexpected(kNotEnough);
  if (s.peek() != 'T' && s.peek() != 't' && s.peek() != ' ') return std::unexpected(kInvalid);
  s.advance();
  auto hour = s.digits(2);
  if (!hour) return std::unexpected(hour.error());
  if (auto r = s.expect(':'); !r) return std::unexpected(r.error());
  auto minute = s.digits(2);
  if (!minute) return std::unexpected(minute.error());
  if (auto r = s.expect(':'); !r) return std::unexpected(r.error());
  auto second = s.digits(2);
  if (!second) return std::unexpected(second.error());

  std::uint32_t nanos = 0;
  if (!s.at_end() && s.peek() == '.') {
    s.advance();
    std::size_t count = 0;
    while (!s.at_end() && s.peek() >= '0' && s.peek() <= '9') {
      // Digits past the ninth are consumed but ignored, so ".1234567891" keeps 123456789
      // nanoseconds.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s.peek() - '0');
      ++count;
      s.advance();
    }
    // A dot with no digit after it: at the end the text was cut short, otherwise the next
    // character is wrong.
    if (count == 0) return s.at_end() ? std::unexpected(kTooShort) : std::unexpected(kInvalid);
    // Scales a short fraction to nanoseconds: ".25" reads 25 with count 2 and becomes 250'000'000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }

  if (s.at_end()) return std::unexpected(kNotEnough);
  std::int64_t offset_seconds = 0;
  const char z = s.peek();
  if (z == 'Z' || z == 'z') {
    s.advance();
  } else if (lower(z) == 'u') {
    // Both characters after 'u' must exist before they are peeked.
    if (s.remaining() < 3) return std::unexpected(kTooShort);
    s.advance();
    if (lower(s.peek()) != 't') return std::unexpected(kInvalid);
    s.advance();
    if (lower(s.peek()) != 'c') return std::unexpected(kInvalid);
    s.advance();
  } else if (z == '+' || z == '-') {
    s.advance();
    auto oh = s.digits(2);
    if (!oh) return std::unexpected(oh.error());
    // The colon is optional, so "+0530" and "+05:30" both give 19800 seconds.
    if (!s.at_end() && s.peek() == ':') s.advance();
    auto om = s.digits(2);
    if (!om) return std::unexpected(om.error());
    if (*oh > 23 || *om > 59) return std::unexpected(kOutOfRange);
    // A '-' zone is behind UTC, so its offset is negative, and subtracting it below moves the
    // instant later.
    offset_seconds = (static_cast<std::int64_t>(*oh) * 3600 + *om * 60) * (z == '-' ? -1 : 1);
  } else {
    return std::unexpected(kInvalid);
  }
  if (!s.at_end()) return std::unexpected(kTooLong);

  // Plain ranges come first and the month's length after; second 60 passes here as a leap second.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::unexpected(kOutOfRange);
  }
  // 2023-02-29 is refused here as impossible, while 2024-02-29 passes.
  if (*day > days_in_month(*year, *month)) return std::unexpected(kImpossible);
  unsigned sec = *second;
  if (sec == 60) {
    // A leap second keeps the second before it and carries the excess in the nanoseconds.
    sec = 59;
    nanos += 1'000'000'000;
  }
  const std::int64_t local =
      days_from_civil(*year, *month, *day) * kSecondsPerDay + *hour * 3600 + *minute * 60 + sec;
  // Local time minus the offset: 12:00+05:30 becomes 06:30 UTC.
  const std::int64_t utc = local - offset_seconds;
  // Only instants whose UTC date has a four-digit year, so every instant read can be written
  // and read back.
  constexpr std::int64_t kFirst = days_from_civil(0, 1, 1) * kSecondsPerDay;
  constexpr std::int64_t kEnd = days_from_civil(10000, 1, 1) * kSecondsPerDay;
  if (utc < kFirst || utc >= kEnd) return std::unexpected(kOutOfRange);
  return Timestamp(utc, nanos);
}

void append_two(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void append_rfc3339(std::string& out, std::int64_t seconds, std::uint32_t nanos,
                    std::string_view zone) {
  unsigned leap = 0;
  // Splits a leap second back out: nanos 1'250'000'000 become leap 1 and 250'000'000, so second 59
  // is written as 60 with ".250".
  if (nanos >= 1'000'000'000) {
    leap = 1;
    nanos -= 1'000'000'000;
  }
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t rem = seconds % kSecondsPerDay;
  // Moves to the earlier day for instants before the epoch: seconds -1 gives day -1 and 86399,
  // that is 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  const Civil date = civil_from_days(days);
  const auto secs = static_cast<unsigned>(rem);
  // A year outside 0..9999 gets a sign and at least four digits, since the plain form could not
  // show it.
  if (date.year >= 0 && date.year <= 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", date.year);
  } else {
    fmt::format_to(std::back_inserter(out), "{:+05}", date.year);
  }
  out.push_back('-');
  append_two(out, date.month);
  out.push_back('-');
  append_two(out, date.day);
  out.push_back('T');
  append_two(out, secs / 3600);
  out.push_back(':');
  append_two(out, secs / 60 % 60);
  out.push_back(':');
  append_two(out, secs % 60 + leap);
  if (nanos != 0) {
    // Uses the fewest of 3, 6 or 9 digits that hold nanos exactly, so 1'000 gives ".000001".
    if (nanos % 1'000'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
    } else {
      fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
    }
  }
  out.append(zone);
}

}  // namespace

Timestamp Timestamp::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

Timestamp Timestamp::from_sys_time(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so a negative remainder borrows a second: -1 ns gives seconds
  // -1 and nanos 999'999'999.
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return Timestamp(secs, static_cast<std::uint32_t>(rem));
}

std::chrono::system_clock::time_point Timestamp::to_sys_time() const {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // duration_cast truncates wherever the clock's duration is coarser than nanoseconds.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(seconds(seconds_) +
                                                                      nanoseconds(nanos_)));
}

std::expected<Timestamp, std::string> Timestamp::parse_rfc3339(std::string_view text) {
  auto parsed = parse(text);
  // The reason is a static text, copied into the string that the public signature returns.
  if (!parsed) return std::unexpected(std::string(parsed.error()));
  return *parsed;
}

void Timestamp::append_rfc3339_z(std::string& out) const {
  append_rfc3339(out, seconds_, nanos_, "Z");
}

void Timestamp::append_rfc3339_offset(std::string& out) const {
  append_rfc3339(out, seconds_, nanos_, "+00:00");
}

std::string Timestamp::to_rfc3339_z() const {
  std::string out;
  append_rfc3339_z(out);
  return out;
}

std::string Timestamp::to_rfc3339_offset() const {
  std::string out;
  append_rfc3339_offset(out);
  return out;
}

}  // namespace velk::util
