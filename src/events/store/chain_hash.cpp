#include "events/store/chain_hash.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace velk::events {

namespace {

struct MdDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct CtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Fetching the algorithm once and reusing one context per thread keeps a hash at the cost of
// the digest itself, without OpenSSL's lookups on every call.
const EVP_MD* sha256() {
  static const std::unique_ptr<EVP_MD, MdDeleter> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!md) throw std::runtime_error("SHA-256 is not available from OpenSSL");
  return md.get();
}

EVP_MD_CTX* thread_context() {
  thread_local const std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  return ctx.get();
}

}  // namespace

void compute_chain_hash_into(ChainHash& out, std::string_view event_id, std::string_view data,
                             std::string_view prev_hash) {
  static constexpr char digits[] = "0123456789abcdef";
  EVP_MD_CTX* ctx = thread_context();
  unsigned char digest[32];
  unsigned int size = 0;
  if (EVP_DigestInit_ex2(ctx, sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, event_id.data(), event_id.size()) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestUpdate(ctx, prev_hash.data(), prev_hash.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, digest, &size) != 1 || size != sizeof digest) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  for (std::size_t i = 0; i < sizeof digest; ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 0x0F];
  }
}

std::string compute_chain_hash(std::string_view event_id, std::string_view data,
                               std::string_view prev_hash) {
  ChainHash hash;
  compute_chain_hash_into(hash, event_id, data, prev_hash);
  return std::string(view(hash));
}

}  // namespace velk::events
