#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velk::util {

// An instant in UTC with a nanosecond field. `seconds` counts from 1970-01-01T00:00:00Z without
// leap seconds; `nanos` is 0..999'999'999, except that a leap second read from text keeps the
// second before it and carries 1'000'000'000 or more, so it is written back as second 60.
class Timestamp {
 public:
  constexpr Timestamp() = default;
  constexpr Timestamp(std::int64_t seconds, std::uint32_t nanos)
      : seconds_(seconds), nanos_(nanos) {}

  // The wall clock now, at the finest resolution the system offers.
  static Timestamp now();
  static Timestamp from_sys_time(std::chrono::system_clock::time_point t);

  // RFC 3339: "YYYY-MM-DD", then "T", "t" or one space, "HH:MM:SS", an optional fraction (the
  // first nine digits count, further digits are ignored), and a required zone: "Z", "z", "UTC"
  // in any case, or +HH:MM / +HHMM / -HH:MM / -HHMM. The instant is converted to UTC.
  static std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

  // "2024-05-01T19:22:00.250Z": no fraction when the nanoseconds are 0, else 3, 6 or 9 digits,
  // the fewest that hold the value exactly.
  std::string to_rfc3339_z() const;
  // The same text with "+00:00" in place of "Z".
  std::string to_rfc3339_offset() const;
  void append_rfc3339_z(std::string& out) const;
  void append_rfc3339_offset(std::string& out) const;

  std::int64_t seconds() const { return seconds_; }
  std::uint32_t nanos() const { return nanos_; }
  bool is_leap_second() const { return nanos_ >= 1'000'000'000; }
  // Nanoseconds since the epoch; a leap second counts as the second before it, plus its excess.
  std::chrono::system_clock::time_point to_sys_time() const;

  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace velk::util
