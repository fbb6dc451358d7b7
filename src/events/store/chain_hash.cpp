#include "events/store/chain_hash.hpp"

#include <openssl/evp.h>

#include <memory>
#include <new>
#include <utility>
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

// Feeds `prev_hash` to `ctx`, which holds the rest, and writes the digest as text.
void finish_into(EVP_MD_CTX* ctx, ChainHash& out, std::string_view prev_hash) {
  static constexpr char digits[] = "0123456789abcdef";
  unsigned char digest[32];
  unsigned int size = 0;
  if (EVP_DigestUpdate(ctx, prev_hash.data(), prev_hash.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, digest, &size) != 1 || size != sizeof digest) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  for (std::size_t i = 0; i < sizeof digest; ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 0x0F];
  }
}

void start_into(EVP_MD_CTX* ctx, std::string_view event_id, std::string_view data) {
  if (EVP_DigestInit_ex2(ctx, sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, event_id.data(), event_id.size()) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
}

}  // namespace

void compute_chain_hash_into(ChainHash& out, std::string_view event_id, std::string_view data,
                             std::string_view prev_hash) {
  EVP_MD_CTX* ctx = thread_context();
  start_into(ctx, event_id, data);
  finish_into(ctx, out, prev_hash);
}

ChainHashStart::ChainHashStart(std::string_view event_id, std::string_view data)
    : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  try {
    start_into(ctx_, event_id, data);
  } catch (...) {
    EVP_MD_CTX_free(ctx_);
    throw;
  }
}

ChainHashStart::ChainHashStart(ChainHashStart&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)) {}

ChainHashStart& ChainHashStart::operator=(ChainHashStart&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

ChainHashStart::~ChainHashStart() {
  EVP_MD_CTX_free(ctx_);
}

void ChainHashStart::finish(ChainHash& out, std::string_view prev_hash) const {
  // The started state is copied, so that it can be finished again (an atomic append undone
  // and retried in a later batch).
  EVP_MD_CTX* ctx = thread_context();
  if (EVP_MD_CTX_copy_ex(ctx, ctx_) != 1) throw std::runtime_error("SHA-256 digest failed");
  finish_into(ctx, out, prev_hash);
}

std::string compute_chain_hash(std::string_view event_id, std::string_view data,
                               std::string_view prev_hash) {
  ChainHash hash;
  compute_chain_hash_into(hash, event_id, data, prev_hash);
  return std::string(view(hash));
}

}  // namespace velk::events
