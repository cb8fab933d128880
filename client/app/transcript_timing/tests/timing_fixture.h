#pragma once
// A memo with real files: a source media file and its `normalized.wav` in the memo's folder of a
// workspace kept in a folder of the user's choosing (not the default data directory), hashes
// recorded as the normalize stage records them, and verbs that give the memo a stored timing
// receipt and spans the way the speaker stage stores them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/paths.h"
#include "local_ai_models/storage.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "transcript_timing/cloud_words.h"
#include "transcript_timing/provenance.h"
#include "transcript_timing/word_attribution.h"

namespace transcript_timing::test {

using core::json::Value;

inline Value j(std::string_view text) { return vtest::json(text); }

// A word of `text` at bytes [sb, eb) spoken over [start, end].
inline Value word(std::string_view text, size_t sb, size_t eb, double start, double end) {
  return Value{{"word", std::string(text)}, {"start_byte", sb}, {"end_byte", eb}, {"start", start}, {"end", end}};
}

// The chosen workspace folder of this test program, made the local data root once, as start-up
// does with the workspace it opens.
inline const std::filesystem::path& workspace_dir() {
  static const vtest::TempDir dir;
  static const bool set = [] {
    local_ai_models::set_data_root(dir.path());
    return true;
  }();
  (void)set;
  return dir.path();
}

// Members are public so that tables of cases can change the memo and its files.
class TimingFixture : public ::testing::Test {
 public:
  void SetUp() override {
    core::paths::set_app_data_dir_override(data_.path());
    source_ = data_.file("source.m4a");
    write_file(source_, "source media bytes");
    std::filesystem::remove_all(workspace_dir() / "uploads");
    std::filesystem::create_directories(workspace_dir() / "uploads" / "memo-1");
    write_file(normalized(), "normalized audio bytes");
    memo_ = Value{{"id", "memo-1"},
                  {"revision", 3},
                  {"source_path", source_.string()},
                  {"audio_normalization",
                   {{"contract", "normalized-audio-v1"},
                    {"source_media_sha256", sha(source_)},
                    {"normalized_sha256", sha(normalized())}}},
                  {"provenance",
                   {{"asr",
                     {{"profile", "local"},
                      {"model", "base"},
                      {"runtime", "whisper"},
                      {"runtime_version", "1.7"},
                      {"normalized_sha256", sha(normalized())},
                      {"source_media_sha256", sha(source_)}}}}},
                  {"segments", Value::array()}};
  }
  void TearDown() override { core::paths::set_app_data_dir_override(std::nullopt); }

  static void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string sha(const std::filesystem::path& p) { return *core::sha256_file_hex(p); }
  std::filesystem::path normalized() const { return workspace_dir() / "uploads" / "memo-1" / "normalized.wav"; }
  std::string audio_sha() const { return sha(normalized()); }

  void add_segment(std::string_view id, std::string_view text, double start, double end) {
    memo_["segments"].push_back(Value{{"id", std::string(id)}, {"text", std::string(text)}, {"start", start}, {"end", end}});
  }

  Value diarization(const std::vector<SpeakerTurn>& turns, bool joint = false) const {
    Value list = Value::array();
    for (const auto& t : turns) list.push_back(Value{{"speaker", t.speaker}, {"start", t.start}, {"end", t.end}});
    return Value{{"turns", std::move(list)}, {"descriptor", {{"joint", joint}}}};
  }

  // Attributes and stores the result as the speaker stage commit does. `words` gives validated
  // words per segment (empty for a segment-level span); a word-timed memo is a cloud memo.
  AttributionResult store_attribution(const std::vector<SpeakerTurn>& turns, const std::vector<Value>& words = {}) {
    bool any_words = false;
    for (const auto& w : words) any_words = any_words || (w.is_array() && !w.empty());
    if (any_words) memo_["provenance"]["asr"]["profile"] = "cloud";
    WordValidationOutcome outcome = validate_cloud_words(memo_, audio_sha(), audio_seconds_);
    if (any_words) {
      outcome.provenance["alignment"] = Value{{"provider", "cloud-asr-validated-words"}, {"version", "cloud-audio-v1"}};
      for (size_t i = 0; i < words.size() && i < outcome.entries.size(); ++i)
        if (words[i].is_array() && !words[i].empty()) outcome.entries[i] = {words[i], "validated", ""};
    }
    const Value d = diarization(turns);
    AttributionResult r = attribute_words_to_speakers(memo_, outcome, turns, d);
    memo_["segments"] = r.segments;
    memo_["transcript_spans"] = r.spans;
    memo_["provenance"]["transcript_timing"] = r.provenance;
    memo_["provenance"]["speaker_diarization"] = d;
    return r;
  }

  vtest::TempDir data_;
  double audio_seconds_ = 600.0;  // the normalized audio's length the words are checked against
  std::filesystem::path source_;
  Value memo_;
};

}  // namespace transcript_timing::test
