#pragma once
// A set of bytes tested in one step. The scans of the policy test each byte of texts that may be
// long against a few characters, where std::string_view::find_first_of searches its whole set
// once for each byte.

#include <array>
#include <cstddef>
#include <string_view>

namespace velk::policy {

class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view bytes) {
    for (const char c : bytes) set_[static_cast<unsigned char>(c)] = true;
  }

  constexpr bool contains(char c) const { return set_[static_cast<unsigned char>(c)]; }

  // The position of the first byte of `text` at or after `pos` that is in the set, or npos.
  constexpr std::size_t find_in(std::string_view text, std::size_t pos = 0) const {
    for (; pos < text.size(); ++pos) {
      if (contains(text[pos])) return pos;
    }
    return std::string_view::npos;
  }

 private:
  std::array<bool, 256> set_{};
};

}  // namespace velk::policy
