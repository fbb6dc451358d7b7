#include "util/uuid.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace velk::util {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string describe_char(std::string_view text, std::size_t index) {
  const auto c = static_cast<unsigned char>(text[index]);
  if (c >= 0x20 && c < 0x7f) return fmt::format("`{}`", static_cast<char>(c));
  return fmt::format("byte 0x{:02x}", c);
}

std::string invalid_char(std::string_view text, std::size_t index, std::size_t offset) {
  return fmt::format(
      "invalid UUID: invalid character {} at {}; expected an optional prefix of `urn:uuid:` "
      "followed by hexadecimal digits and hyphens",
      describe_char(text, index), index + offset + 1);
}

// Reads exactly 32 hex digits with no hyphens.
std::expected<Uuid, std::string> parse_simple(std::string_view text, std::size_t offset) {
  Uuid::Bytes bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int v = hex_value(text[i]);
    if (v < 0) return std::unexpected(invalid_char(text, i, offset));
    bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] | (i % 2 == 0 ? v << 4 : v));
  }
  return Uuid(bytes);
}

// Reads the 36-character 8-4-4-4-12 form; `offset` is where it starts in the caller's text, so
// positions in errors count from the start of the whole text.
std::expected<Uuid, std::string> parse_hyphenated(std::string_view text, std::size_t offset) {
  static constexpr std::size_t kGroupLengths[5] = {8, 4, 4, 4, 12};
  // Characters first, so a stray character is reported where it is.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '-' && hex_value(text[i]) < 0) {
      return std::unexpected(invalid_char(text, i, offset));
    }
  }
  std::size_t groups = 1;
  for (char c : text) groups += c == '-' ? 1 : 0;
  if (groups != 5) {
    return std::unexpected(
        fmt::format("invalid UUID: wrong number of groups: expected 5, found {}", groups));
  }
  Uuid::Bytes bytes{};
  std::size_t pos = 0;
  std::size_t nibble = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    const std::size_t end = g == 4 ? text.size() : text.find('-', pos);
    const std::size_t length = end - pos;
    if (length != kGroupLengths[g]) {
      return std::unexpected(fmt::format(
          "invalid UUID: group {} has the wrong length: expected {}, found {}", g + 1,
          kGroupLengths[g], length));
    }
    for (std::size_t i = pos; i < end; ++i, ++nibble) {
      const int v = hex_value(text[i]);
      bytes[nibble / 2] =
          static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    }
    pos = end + 1;
  }
  return Uuid(bytes);
}

}  // namespace

Uuid Uuid::new_v4() {
  Bytes bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::fputs("fatal: the secure random source failed\n", stderr);
    std::abort();
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_simple(text, 0);
    case 36:
      return parse_hyphenated(text, 0);
    case 38:
      if (text.front() != '{') return std::unexpected(invalid_char(text, 0, 0));
      if (text.back() != '}') {
        return std::unexpected(invalid_char(text, text.size() - 1, 0));
      }
      return parse_hyphenated(text.substr(1, 36), 1);
    case 45:
      if (!text.starts_with("urn:uuid:")) {
        std::size_t i = 0;
        while (text[i] == "urn:uuid:"[i]) ++i;
        return std::unexpected(invalid_char(text, i, 0));
      }
      return parse_hyphenated(text.substr(9), 9);
    default:
      return std::unexpected(fmt::format(
          "invalid UUID: wrong length: expected 32, 36, 38 or 45 characters, found {}",
          text.size()));
  }
}

void Uuid::append_to(std::string& out) const {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes_[i] >> 4]);
    out.push_back(kDigits[bytes_[i] & 0x0f]);
  }
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  append_to(out);
  return out;
}

}  // namespace velk::util

std::size_t std::hash<velk::util::Uuid>::operator()(const velk::util::Uuid& id) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, id.bytes().data(), 8);
  std::memcpy(&b, id.bytes().data() + 8, 8);
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}
