#pragma once
// The hash of the event chain: SHA-256 over the bytes of the event id text, then the event's
// JSON text, then the previous event's hash, with nothing between them, written as 64
// lower-case hexadecimal digits.

#include <array>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace velk::events {

inline constexpr std::size_t chain_hash_length = 64;
using ChainHash = std::array<char, chain_hash_length>;

std::string compute_chain_hash(std::string_view event_id, std::string_view data,
                               std::string_view prev_hash);

// The same hash written into a fixed buffer, for the hot paths of append and verification.
void compute_chain_hash_into(ChainHash& out, std::string_view event_id, std::string_view data,
                             std::string_view prev_hash);

// The hash of an event's own texts, taken before the previous hash is known (outside the
// store's lock), and finished once it is: finish() gives what compute_chain_hash_into gives for
// the same three texts. finish() may be called again with another previous hash.
class ChainHashStart {
 public:
  ChainHashStart(std::string_view event_id, std::string_view data);
  ChainHashStart(ChainHashStart&&) noexcept;
  ChainHashStart& operator=(ChainHashStart&&) noexcept;
  ~ChainHashStart();

  void finish(ChainHash& out, std::string_view prev_hash) const;

 private:
  evp_md_ctx_st* ctx_;
};

inline std::string_view view(const ChainHash& hash) {
  return {hash.data(), hash.size()};
}

}  // namespace velk::events
