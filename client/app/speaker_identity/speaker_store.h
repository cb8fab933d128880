#pragma once
// The registered speakers (persons named across recordings) and their voiceprints, in the
// workspace database. Every operation takes the writer connection from a caller that holds the
// writer lock; failures are the fixed texts below or the database's own text. Names compare byte
// for byte, lengths count Unicode scalar values.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "speaker_identity/voiceprint_key.h"
#include "storage/sqlite.h"

namespace speaker_identity {

inline constexpr std::string_view kVoiceprintModel = "3dspeaker-eres2net-en-voxceleb";
inline constexpr std::string_view kSpeakerNotFound = "Speaker not found";
inline constexpr std::string_view kNameRule = "Name must contain 1\u2013200 characters";
inline constexpr std::string_view kNameTaken = "A speaker with this name already exists";

struct StoredSpeaker {
  std::string id, name, avatar, label, status;
  std::vector<std::string> aliases;
  bool use_name = true;
  std::string created_at, updated_at;
  int64_t voiceprint_count = 0;
  double speech_seconds = 0;
  int64_t eligible_voiceprint_count = 0;
  bool enrolled = false;
};

// One recording speaker's embedding as stored: its recording-local id, values and speech seconds.
struct EmbeddingInput {
  std::string speaker;
  std::span<const float> values;
  double speech_seconds = 0;
};

// The speaker tables and the two that enrolment and sample previews fill; at every open.
core::Status ensure_speaker_schema(storage::Connection& writer);

core::Result<bool> name_taken(storage::Connection& conn, std::string_view name, std::optional<std::string_view> ignore_id);
// Confirmed speakers, newest change first.
core::Result<std::vector<StoredSpeaker>> list_speakers(storage::Connection& conn);
core::Result<StoredSpeaker> get_speaker(storage::Connection& conn, std::string_view id);
core::Result<StoredSpeaker> create_speaker(storage::Connection& conn, std::string_view name, bool use_name,
                                           std::string_view now);
core::Result<StoredSpeaker> update_speaker(storage::Connection& conn, std::string_view id, std::string_view name,
                                           bool use_name, std::string_view now);
// Aliases are trimmed and blank ones dropped; at most 20 of at most 200 characters; avatar at most
// 2,000 characters.
core::Result<StoredSpeaker> set_speaker_profile(storage::Connection& conn, std::string_view id,
                                                const std::vector<std::string>& aliases, std::string_view avatar,
                                                std::string_view now);
// Its voiceprints and their explicit rows go with it.
core::Status delete_speaker(storage::Connection& conn, std::string_view id);

// Seals the embedding under `key`, stores it for the speaker and returns the new voiceprint's id.
core::Result<std::string> store_voiceprint(storage::Connection& conn, const VoiceprintKey& key,
                                           std::string_view speaker_id, std::string_view source_memo_id,
                                           const EmbeddingInput& embedding, std::string_view now);

// Members in this order: id, name, aliases, avatar, label, status, useName, voiceprintCount,
// enrolled, eligibleVoiceprintCount, speechSeconds, createdAt, updatedAt.
core::json::Ordered speaker_json(const StoredSpeaker& s);

}  // namespace speaker_identity
