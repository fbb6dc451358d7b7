#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk::util {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of a byte string.
Sha256Digest sha256(std::string_view data);
// The same digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// Incremental SHA-256 over several pieces. Not copyable; one use: update..., then finish once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// HMAC-SHA-256 of `data` under `key`.
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// Compares two byte strings in time that depends only on their lengths, never on where they
// differ (for signatures and secrets).
bool constant_time_equal(std::string_view a, std::string_view b);

// Lower-case hexadecimal text of bytes, and back (either case; nullopt on a bad digit or an odd
// length).
std::string hex_encode(std::string_view bytes);
std::string hex_encode(const Sha256Digest& digest);
std::optional<std::string> hex_decode(std::string_view text);

// Standard base64 (RFC 4648, alphabet with "+" and "/", padded with "=").
std::string base64_encode(std::string_view bytes);
// Strict: padding required, no whitespace, no other alphabet; nullopt when not valid.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velk::util
