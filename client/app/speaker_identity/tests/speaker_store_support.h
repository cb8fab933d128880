#pragma once
// A workspace database with the speaker tables, and verbs to fill them.
#include <string>
#include <vector>

#include "speaker_identity/speaker_store.h"
#include "storage/sqlite.h"
#include "testing/temp_dir.h"

namespace speaker_identity::test {

class SpeakerDb {
 public:
  SpeakerDb();
  storage::Connection& conn() { return conn_; }
  const VoiceprintKey& key() const { return key_; }

  // A confirmed speaker; fails the test when the store refuses.
  StoredSpeaker add_speaker(const std::string& name, bool use_name = true);
  // A voiceprint of `speaker`, listed as explicitly enrolled when `explicit_row`.
  std::string add_voiceprint(const std::string& speaker_id, const std::vector<float>& values, double seconds,
                             bool explicit_row = true);
  int64_t count(const std::string& table);

 private:
  vtest::TempDir dir_;
  storage::Connection conn_;
  VoiceprintKey key_{};
  int clock_ = 0;
};

// A 192-value vector with `a` on axis 0 and `b` on axis 1 (and `c` on axis 2).
std::vector<float> vec(float a, float b, float c = 0.0f, size_t dim = 192);

}  // namespace speaker_identity::test
