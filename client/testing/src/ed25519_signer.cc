/*
 * Makes a new Ed25519 key pair for each default-constructed signer and signs test messages with it
 * through OpenSSL. The constructor creates the key and its public PEM text; the other methods use
 * that key to give its public half as hex or signatures as raw bytes or base64. A failure to
 * generate the key, export its raw form or sign ends the process.
 */
#include "testing/ed25519_signer.h"

#include <openssl/pem.h>

#include <cstdlib>

#include "core/digest.h"

namespace vtest {

Ed25519Signer::Ed25519Signer() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) std::abort();
  key_.reset(raw);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key_.get());
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied before `bio` goes.
  const long n = BIO_get_mem_data(bio.get(), &data);
  pem_.assign(data, static_cast<size_t>(n));
}

std::string Ed25519Signer::public_key_hex() const {
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &len) != 1) std::abort();
  return core::hex_lower(std::span<const uint8_t>(raw, len));
}

std::string Ed25519Signer::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  // No digest is named because Ed25519 hashes the message itself; it also needs the one-shot call.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    std::abort();
  sig.resize(len);
  return sig;
}

std::string Ed25519Signer::sign_base64(std::string_view message) const {
  const std::string sig = sign(message);
  // 64 signature bytes become 88 characters and a NUL, within the 100; `n` leaves out the NUL.
  unsigned char b64[100];
  const int n = EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(sig.data()), static_cast<int>(sig.size()));
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

}  // namespace vtest
