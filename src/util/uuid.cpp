#include "util/uuid.hpp"

#include "util/ascii.hpp"

#include <openssl/rand.h>
#include <openssl/evp.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace velk::util {
namespace {

// The written form (36 characters, hyphens at 8, 13, 18 and 23), read without a second pass;
// false for anything else, which the general path then reads or explains.
bool parse_hyphenated_fast(std::string_view text, Uuid::Bytes& bytes) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return false;
  }
  static constexpr std::uint8_t kStarts[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                               19, 21, 24, 26, 28, 30, 32, 34};
  int bad = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = ascii::hex_value(text[kStarts[i]]);
    const int lo = ascii::hex_value(text[kStarts[i] + 1]);
    bad |= hi | lo;
    bytes[i] = static_cast<std::uint8_t>((hi & 0x0f) << 4 | (lo & 0x0f));
  }
  return bad >= 0;
}

// The character starting at `index`, as text: one UTF-8 sequence (its bytes as far as they go).
std::string_view char_at(std::string_view text, std::size_t index) {
  const auto lead = static_cast<unsigned char>(text[index]);
  std::size_t length = 1;
  if (lead >= 0xf0) {
    length = 4;
  } else if (lead >= 0xe0) {
    length = 3;
  } else if (lead >= 0xc0) {
    length = 2;
  }
  length = std::min(length, text.size() - index);
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[index + i]) & 0xc0) != 0x80) {
      length = i;
      break;
    }
  }
  return text.substr(index, length);
}

// A thread's supply of random bytes, drawn from the secure generator a page at a time: each
// draw of the generator makes its own checks, a system call among them, which a run making
// identifiers for every event would otherwise pay per identifier. The page is wiped in a forked
// child (MADV_WIPEONFORK), where its count of bytes left then reads 0, so a child never hands out
// bytes its parent did or will; where the kernel cannot wipe a page, every draw goes to the
// generator itself.
class RandomSupply {
 public:
  RandomSupply() {
    void* at =
        ::mmap(nullptr, sizeof(Page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return;
    if (::madvise(at, sizeof(Page), MADV_WIPEONFORK) != 0) {
      ::munmap(at, sizeof(Page));
      return;
    }
    page_ = static_cast<Page*>(at);
  }
  RandomSupply(const RandomSupply&) = delete;
  RandomSupply& operator=(const RandomSupply&) = delete;
  ~RandomSupply() {
    if (page_ == nullptr) return;
    OPENSSL_cleanse(page_, sizeof(Page));
    ::munmap(page_, sizeof(Page));
  }

  // Fills `out` (at most a page's worth); false when the generator failed.
  bool draw(std::uint8_t* out, std::size_t size) {
    if (page_ == nullptr) return RAND_bytes(out, static_cast<int>(size)) == 1;
    if (page_->left < size) {
      if (RAND_bytes(page_->bytes, static_cast<int>(sizeof(page_->bytes))) != 1) return false;
      page_->left = sizeof(page_->bytes);
    }
    std::uint8_t* from = page_->bytes + (sizeof(page_->bytes) - page_->left);
    std::memcpy(out, from, size);
    // What was handed out is not kept, so the page only ever holds bytes still to come.
    OPENSSL_cleanse(from, size);
    page_->left -= static_cast<std::uint32_t>(size);
    return true;
  }

 private:
  struct Page {
    std::uint32_t left;  // 0 in a page just mapped, and in a forked child's copy
    std::uint8_t bytes[4096 - sizeof(std::uint32_t)];
  };
  Page* page_ = nullptr;
};

}  // namespace

Uuid Uuid::new_v4() {
  thread_local RandomSupply supply;
  Bytes bytes{};
  if (!supply.draw(bytes.data(), bytes.size())) {
    std::fputs("fatal: the secure random source failed\n", stderr);
    std::abort();
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

Uuid Uuid::from_name(const Uuid& space, std::string_view name) {
  std::string input(reinterpret_cast<const char*>(space.bytes_.data()), space.bytes_.size());
  input.append(name);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  if (EVP_Digest(input.data(), input.size(), digest.data(), nullptr, EVP_sha1(), nullptr) != 1) {
    std::fputs("fatal: SHA-1 failed\n", stderr);
    std::abort();
  }
  Bytes bytes{};
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x50);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  if (Bytes fast{}; parse_hyphenated_fast(text, fast)) return Uuid(fast);
  // Braces count only when the text both begins and ends with them.
  std::string_view inner = text;
  std::size_t offset = 0;
  bool wrapped = false;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    inner = text.substr(1, text.size() - 2);
    offset = 1;
    wrapped = true;
  } else if (text.starts_with("urn:uuid:")) {
    inner = text.substr(9);
    offset = 9;
    wrapped = true;
  }
  std::size_t hyphens = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '-') {
      ++hyphens;
    } else if (ascii::hex_value(inner[i]) < 0) {
      return std::unexpected(
          fmt::format("invalid character: found `{}` at {}", char_at(inner, i), i + offset + 1));
    }
  }
  Bytes bytes{};
  std::size_t nibble = 0;
  auto take = [&](std::string_view digits) {
    for (char c : digits) {
      const int v = ascii::hex_value(c);
      bytes[nibble / 2] =
          static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
      ++nibble;
    }
  };
  if (!wrapped && hyphens == 0) {
    if (inner.size() != 32) {
      return std::unexpected(fmt::format(
          "invalid length: expected length 32 for simple format, found {}", inner.size()));
    }
    take(inner);
    return Uuid(bytes);
  }
  if (hyphens != 4) {
    return std::unexpected(fmt::format("invalid group count: expected 5, found {}", hyphens + 1));
  }
  static constexpr std::size_t kGroupLengths[5] = {8, 4, 4, 4, 12};
  std::size_t pos = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    const std::size_t end = g == 4 ? inner.size() : inner.find('-', pos);
    if (end - pos != kGroupLengths[g]) {
      return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}",
                                         g, kGroupLengths[g], end - pos));
    }
    take(inner.substr(pos, end - pos));
    pos = end + 1;
  }
  return Uuid(bytes);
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
