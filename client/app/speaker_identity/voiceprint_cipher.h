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

namespace speaker_identity {

inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;

inline constexpr std::string_view kVoiceprintInvalid = "A local voiceprint is invalid";
inline constexpr std::string_view kVoiceprintUndecryptable = "Could not decrypt a local voiceprint";
inline constexpr std::string_view kVoiceprintBadLength = "A local voiceprint has an invalid length";

core::Result<std::vector<uint8_t>> seal_voiceprint(const VoiceprintKey& key, std::span<const float> values);
core::Result<std::vector<float>> open_voiceprint(const VoiceprintKey& key, std::span<const uint8_t> blob);

}  // namespace speaker_identity
