#pragma once
// Recognition of a recording's speakers among the registered ones. Each registered speaker with
// explicitly enrolled voiceprints becomes one unit centroid (voiceprints weighted by their speech
// seconds, clamped to 1..30); a recording speaker is recognised only as its best candidate, when
// that scores at least 0.78 and beats the runner-up by at least 0.06; recording speakers sharing a
// best candidate are settled by the assignment that maximises the total score. The others may get
// a suggestion (>= 0.65) among the speakers nobody was recognised as.
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "speaker_identity/voiceprint_key.h"
#include "storage/sqlite.h"

namespace speaker_identity {

inline constexpr float kMinRecognitionScore = 0.78f;
inline constexpr float kMinMargin = 0.06f;
inline constexpr float kMinSuggestionScore = 0.65f;
inline constexpr std::string_view kNoUsableEmbedding = "A local voiceprint has no usable speaker embedding";

struct RecordingSpeakerEmbedding {
  std::string speaker;
  std::vector<float> values;
  double speech_seconds = 0;
};

struct SpeakerMatch {
  std::string local_speaker;
  std::optional<std::string> speaker_id;
  std::string label;
  std::optional<std::string> display_name;
  std::string status;  // "enrolled" or "unrecognized"
  std::string source;  // "automatic-match" or "recording-local"
  std::optional<float> score;
  std::optional<float> runner_up_score;
  std::optional<std::string> suggested_name;
  std::optional<float> suggested_score;
};

// One match per embedding, in input order. Reads only; the caller holds the writer.
core::Result<std::vector<SpeakerMatch>> match_speakers_to_voiceprints(storage::Connection& conn,
                                                                      const VoiceprintKey& key,
                                                                      const std::vector<RecordingSpeakerEmbedding>& speakers);

// localSpeaker, speakerId, label, displayName, status, score, runnerUpScore, suggestedName,
// suggestedScore, source; missing values as null.
core::json::Ordered speaker_match_json(const SpeakerMatch& m);

}  // namespace speaker_identity
