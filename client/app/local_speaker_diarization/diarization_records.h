#pragma once
// Records of speaker diarisation:
//   - `SpeakerTurn` and `SpeakerEmbedding`: elements of the speaker inference worker's result,
//     written compactly by the worker and read back by the supervising process;
//   - `Turn`: one line of the diarisation helper program's output;
//   - `Inventory` / `Diarization`: the diarisation package entry of the built-in integration
//     manifest (its `Model` names the package's files, sizes and digests).
//
// All of them skip unknown members and refuse null for every member. Times are seconds from the
// start of the audio.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "asset_download/source_registry.h"
#include "core/error.h"
#include "core/json.h"
#include "core/record.h"

namespace local_speaker_diarization {

struct SpeakerTurn {
  double start = 0;
  double end = 0;
  std::string speaker;  // "SPEAKER_00", ...

  static const core::json::Schema<SpeakerTurn>& schema();
  static core::Result<SpeakerTurn> from_json(std::string_view text);
  std::string to_json() const;         // compact: start, end, speaker
  core::json::Value to_value() const;  // members in key order

  bool operator==(const SpeakerTurn&) const = default;
};

struct SpeakerEmbedding {
  std::string speaker;
  std::vector<float> values;  // beyond the 32-bit range a value reads as an infinity
  double speech_seconds = 0;

  static const core::json::Schema<SpeakerEmbedding>& schema();
  static core::Result<SpeakerEmbedding> from_json(std::string_view text);
  std::string to_json() const;  // compact, each value in the shortest form of its 32-bit value
};

// One turn as the helper program prints it, speakers numbered from 0.
struct Turn {
  double start = 0;
  double end = 0;
  uint32_t speaker = 0;

  static const core::json::Schema<Turn>& schema();
  // One output line; a trailing line break is fine.
  static core::Result<Turn> from_json(std::string_view line);
};

struct Diarization {
  asset_download::Model diarize_helper;  // `diarizeHelper`, as the built-in manifest names it

  static const core::json::Schema<Diarization>& schema();
  static core::Result<Diarization> from_json(std::string_view text);
};

struct Inventory {
  Diarization desktop_speaker_diarization;  // `desktopSpeakerDiarization`

  static const core::json::Schema<Inventory>& schema();
  // The whole manifest; its many other members are skipped.
  static core::Result<Inventory> from_json(std::string_view text);
};

}  // namespace local_speaker_diarization
