#pragma once
// The hash of the event chain: SHA-256 over the bytes of the event id text, then the event's
// JSON text, then the previous event's hash, with nothing between them, written as 64
// lower-case hexadecimal digits.

#include <array>
#include <string>
#include <string_view>

namespace velk::events {

inline constexpr std::size_t chain_hash_length = 64;
using ChainHash = std::array<char, chain_hash_length>;

std::string compute_chain_hash(std::string_view event_id, std::string_view data,
                               std::string_view prev_hash);

// The same hash written into a fixed buffer, for the hot paths of append and verification.
void compute_chain_hash_into(ChainHash& out, std::string_view event_id, std::string_view data,
                             std::string_view prev_hash);

inline std::string_view view(const ChainHash& hash) {
  return {hash.data(), hash.size()};
}

}  // namespace velk::events
