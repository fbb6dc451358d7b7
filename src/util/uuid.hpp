#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velk::util {

// A 128-bit identifier, its 16 bytes in network (big-endian) order. A plain value: copyable,
// comparable, hashable.
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil identifier (all zero bits).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A random version 4 identifier drawn from the operating system's secure random source.
  // A source that cannot deliver is a broken invariant: the process aborts.
  static Uuid new_v4();
  // The version 5 identifier of `name` within `space`: SHA-1 over the namespace's 16 bytes and
  // the name's bytes, so one name always gives one identifier and two names, in practice, never
  // share one.
  static Uuid from_name(const Uuid& space, std::string_view name);

  // Reads one of four text forms, hexadecimal digits in either case:
  //   32 digits; 8-4-4-4-12 with hyphens; that form in braces; "urn:uuid:" then that form.
  // The error text describes the first fault, looked for in this order in the text without its
  // braces or prefix: "invalid character: found `{}` at {}" (byte position from 1 over the whole
  // text), "invalid length: expected length 32 for simple format, found {}", "invalid group
  // count: expected 5, found {}", "invalid group length in group {}: expected {}, found {}"
  // (groups numbered from 0).
  static std::expected<Uuid, std::string> parse(std::string_view text);

  // 36 characters: lower-case hexadecimal in groups of 8, 4, 4, 4 and 12 joined by hyphens.
  std::string to_string() const;
  void append_to(std::string& out) const;

  const Bytes& bytes() const { return bytes_; }
  // The version number held in the high four bits of byte 6.
  int version() const { return bytes_[6] >> 4; }
  bool is_nil() const { return *this == Uuid{}; }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace velk::util

template <>
struct std::hash<velk::util::Uuid> {
  std::size_t operator()(const velk::util::Uuid& id) const noexcept;
};
