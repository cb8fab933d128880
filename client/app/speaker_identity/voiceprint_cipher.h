#pragma once
// Voiceprint blobs: an embedding's values as little-endian 32-bit floats, sealed with AES-256-GCM
// under the workspace key. Blob = nonce (12 fresh random bytes) | ciphertext | tag (16 bytes), so
// 28 + 4 x dimension bytes; no additional authenticated data.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "speaker_identity/voiceprint_key.h"

struct evp_cipher_ctx_st;  // OpenSSL's cipher context, kept out of this header

namespace speaker_identity {

inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;

inline constexpr std::string_view kVoiceprintInvalid = "A local voiceprint is invalid";
inline constexpr std::string_view kVoiceprintUndecryptable = "Could not decrypt a local voiceprint";
inline constexpr std::string_view kVoiceprintBadLength = "A local voiceprint has an invalid length";

core::Result<std::vector<uint8_t>> seal_voiceprint(const VoiceprintKey& key, std::span<const float> values);
core::Result<std::vector<float>> open_voiceprint(const VoiceprintKey& key, std::span<const uint8_t> blob);

// Opens many blobs under one key: the cipher and its key schedule are set up once, and each blob
// only brings its nonce. Matching opens every stored voiceprint, where the set-up per blob costs
// more than the decryption itself.
class VoiceprintOpener {
 public:
  explicit VoiceprintOpener(const VoiceprintKey& key);
  ~VoiceprintOpener();
  VoiceprintOpener(const VoiceprintOpener&) = delete;
  VoiceprintOpener& operator=(const VoiceprintOpener&) = delete;

  core::Result<std::vector<float>> open(std::span<const uint8_t> blob);
  // Appends the blob's values to `out` (unchanged on failure); returns how many.
  core::Result<size_t> open_into(std::span<const uint8_t> blob, std::vector<float>& out);
  // The blob's values in the opener's own buffer, valid until the next call: a scan over every
  // voiceprint copies and allocates nothing per blob.
  core::Result<std::span<const float>> open_in_place(std::span<const uint8_t> blob);

 private:
  ::evp_cipher_ctx_st* ctx_ = nullptr;
  std::vector<float> values_;
  std::vector<uint8_t> plain_;  // big-endian hosts only
  bool ready_ = false;
};

}  // namespace speaker_identity
