/*
 * Hashes texts with one reusable OpenSSL context per object and one algorithm handle shared by the
 * process. Each call restarts the context, so no state passes between texts, but two threads must
 * not use the same object at once. Any OpenSSL failure ends the process, so callers get no error
 * to handle.
 */
#include "transcript_timing/digest_context.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <utility>

#include "core/digest.h"

namespace transcript_timing {

namespace {

[[noreturn]] void failed(const char* what) {
  // Only allocation failure makes these calls fail.
  std::fprintf(stderr, "OpenSSL %s failed\n", what);
  std::abort();
}

// Fetched once and kept for the life of the process.
const EVP_MD* sha256_md() {
  // Initialising a function-local static is thread-safe, so concurrent first calls still fetch
  // once.
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) failed("EVP_MD_fetch");
    return fetched;
  }();
  return md;
}

}  // namespace

DigestContext::DigestContext() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) failed("EVP_MD_CTX_new");
}

DigestContext::~DigestContext() { EVP_MD_CTX_free(ctx_); }

// The source is left with a null context, which the destructor accepts and sha256_hex replaces on
// its next use.
DigestContext::DigestContext(DigestContext&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

DigestContext& DigestContext::operator=(DigestContext&& other) noexcept {
  // Swapping hands the old context to the other object, whose destructor frees it.
  std::swap(ctx_, other.ctx_);
  return *this;
}

std::string DigestContext::sha256_hex(std::string_view text) {
  if (ctx_ == nullptr) {
    ctx_ = EVP_MD_CTX_new();  // after a move
    if (ctx_ == nullptr) failed("EVP_MD_CTX_new");
  }
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr) != 1) failed("EVP_DigestInit_ex2");
  // An empty view may hold a null pointer, so the update is skipped; the digest is then that of
  // the empty text.
  if (!text.empty() && EVP_DigestUpdate(ctx_, text.data(), text.size()) != 1) failed("EVP_DigestUpdate");
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) failed("EVP_DigestFinal_ex");
  return core::hex_lower(std::span<const uint8_t>(out.data(), len));
}

}  // namespace transcript_timing
