/*
 * Seals a list of floats into one authenticated blob and opens such blobs again. Sealing lays out
 * nonce, plaintext and room for the tag in one buffer and encrypts the middle where it lies. An
 * opener keeps one cipher context with the key loaded, and each call gives it the blob's nonce.
 * Both copying forms, open and open_into, take their values from the span open_in_place returns,
 * which points into the opener's buffer, so threads must not share an opener.
 */
#include "speaker_identity/voiceprint_cipher.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <sys/random.h>

#include <openssl/evp.h>

namespace speaker_identity {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

bool fill_nonce(uint8_t* out) {
  size_t n = kNonceBytes;
  // One call may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until the whole nonce is filled.
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void put_le32(uint8_t* out, float value) {
  // Shifting the bit pattern gives the same bytes on every host: 1.0f is 0x3F800000 and is stored
  // as 00 00 80 3F.
  uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

}  // namespace

core::Result<std::vector<uint8_t>> seal_voiceprint(const VoiceprintKey& key, std::span<const float> values) {
  const size_t plain_len = values.size() * 4;
  std::vector<uint8_t> blob(kNonceBytes + plain_len + kTagBytes);
  for (size_t i = 0; i < values.size(); ++i) put_le32(blob.data() + kNonceBytes + 4 * i, values[i]);
  if (!fill_nonce(blob.data())) return core::fail("Could not generate a voiceprint nonce");

  Ctx ctx(EVP_CIPHER_CTX_new());
  // The cipher is chosen first and the key and nonce come in a second call, because the nonce
  // length has to be set between the two.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), blob.data()) != 1)
    return core::fail("Could not initialize voiceprint encryption");

  uint8_t* body = blob.data() + kNonceBytes;
  int out_len = 0;
  int final_len = 0;
  // GCM ciphertext is as long as its plaintext, so encrypting in place fits exactly. The tag
  // exists only after the final call, which is why it is fetched last.
  if ((plain_len > 0 && EVP_EncryptUpdate(ctx.get(), body, &out_len, body, static_cast<int>(plain_len)) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), body + out_len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), body + plain_len) != 1)
    return core::fail("Could not encrypt local voiceprint");
  return blob;
}

VoiceprintOpener::VoiceprintOpener(const VoiceprintKey& key) : ctx_(EVP_CIPHER_CTX_new()) {
  // A constructor has no result to return, so a failed set-up is kept in ready_ and reported by
  // each later open.
  ready_ = ctx_ && EVP_DecryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
           EVP_DecryptInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr) == 1;
}

VoiceprintOpener::~VoiceprintOpener() { EVP_CIPHER_CTX_free(ctx_); }

core::Result<std::span<const float>> VoiceprintOpener::open_in_place(std::span<const uint8_t> blob) {
  if (blob.size() < kNonceBytes + kTagBytes + 1) return core::fail(std::string(kVoiceprintInvalid));
  const size_t cipher_len = blob.size() - kNonceBytes - kTagBytes;
  // A new nonce restarts the message; the key schedule stays.
  if (!ready_ || EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, blob.data()) != 1)
    return core::fail("Could not initialize voiceprint decryption");

  // The stored bytes are little-endian floats: on such a host they decrypt straight into place.
  // The buffer only grows, so after the first blob of a size nothing is allocated or cleared.
  constexpr bool kInPlace = std::endian::native == std::endian::little;
  // Rounded up because the length is judged only after decryption: 10 bytes need 3 slots, where 2
  // would overflow.
  const size_t slots = (cipher_len + 3) / 4;
  if (values_.size() < slots) values_.resize(slots);
  uint8_t* plain = reinterpret_cast<uint8_t*>(values_.data());
  if constexpr (!kInPlace) {
    plain_.resize(cipher_len);
    plain = plain_.data();
  }
  uint8_t tag[kTagBytes];
  std::memcpy(tag, blob.data() + blob.size() - kTagBytes, kTagBytes);
  int out_len = 0;
  int final_len = 0;
  // The final call compares the tag; until it succeeds the buffer holds unauthenticated bytes, so
  // no span is returned before it.
  if (EVP_DecryptUpdate(ctx_, plain, &out_len, blob.data() + kNonceBytes, static_cast<int>(cipher_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx_, plain + out_len, &final_len) != 1)
    return core::fail(std::string(kVoiceprintUndecryptable));
  // Reached only with a matching tag, so a wrong key or altered blob is reported as undecryptable
  // whatever its length.
  if (cipher_len % 4 != 0) return core::fail(std::string(kVoiceprintBadLength));

  const size_t n = cipher_len / 4;
  if constexpr (!kInPlace) {
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* in = plain_.data() + 4 * i;
      uint32_t bits = 0;
      for (int b = 0; b < 4; ++b) bits |= static_cast<uint32_t>(in[b]) << (8 * b);
      std::memcpy(&values_[i], &bits, 4);
    }
  }
  // The span is cut to n, since values_ may still be longer from an earlier, larger blob.
  return std::span<const float>(values_.data(), n);
}

core::Result<size_t> VoiceprintOpener::open_into(std::span<const uint8_t> blob, std::vector<float>& out) {
  const std::span<const float> values = TRY(open_in_place(blob));
  out.insert(out.end(), values.begin(), values.end());
  return values.size();
}

core::Result<std::vector<float>> VoiceprintOpener::open(std::span<const uint8_t> blob) {
  const std::span<const float> values = TRY(open_in_place(blob));
  return std::vector<float>(values.begin(), values.end());
}

core::Result<std::vector<float>> open_voiceprint(const VoiceprintKey& key, std::span<const uint8_t> blob) {
  // The opener is a temporary, so this needs open, whose vector outlives it, and not
  // open_in_place.
  return VoiceprintOpener(key).open(blob);
}

}  // namespace speaker_identity
