#pragma once
// Cuts the live 16 kHz audio into sentences from the speech probability of each frame.
//
// States: idle (the buffer holds only 300 ms of pre-roll) and in speech. push() opens a sentence at
// a frame of probability >= 0.4 and closes it after 600 ms below 0.25 ("silence") or when it
// reaches 12 s ("maximum_duration", cut at the least probable frame from 3 s in; when voice goes on
// past the cut the sentence continues from there without leading pad). finish() closes an open
// sentence ("boundary") and empties the buffer.
//
// Positions are absolute 16 kHz sample counts since the start of the recording, so a cut maps onto
// the recording without conversion. Not thread-safe; one per live worker.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace recording::whisper_live {

struct SentenceCut {
  std::vector<float> samples;  // padded audio from window_start
  std::string_view reason;     // "silence", "maximum_duration" or "boundary"
  uint64_t window_start = 0;
  uint64_t speech_start = 0;
  uint64_t speech_end = 0;  // exclusive
};

inline constexpr uint64_t kCutterPad = 4800;
inline constexpr uint64_t kSentenceSilence = 9600;
inline constexpr uint64_t kMaxSentence = 192000;
inline constexpr uint64_t kEarliestForcedCut = 48000;
inline constexpr float kStartThreshold = 0.4f;
inline constexpr float kVoicedThreshold = 0.25f;

class SentenceCutter {
 public:
  explicit SentenceCutter(uint64_t start_position);

  std::optional<SentenceCut> push(std::span<const float> frame, float probability);
  std::optional<SentenceCut> finish();

  bool in_speech() const { return in_speech_; }
  uint64_t total() const { return total_; }
  uint64_t last_voiced() const { return last_voiced_; }
  uint64_t audio_base() const { return audio_base_; }
  size_t buffered() const { return audio_.size() - audio_front_; }

 private:
  uint64_t window_start() const;
  SentenceCut cut(std::string_view reason, uint64_t end, uint64_t speech_end) const;
  void reset();
  void trim();

  bool in_speech_ = false;
  uint64_t speech_start_ = 0;
  bool silence_pending_ = false;
  uint64_t silence_start_ = 0;
  std::vector<float> audio_;  // buffered audio is audio_[audio_front_..]
  size_t audio_front_ = 0;
  uint64_t audio_base_ = 0;
  uint64_t total_ = 0;
  uint64_t last_voiced_ = 0;
  std::vector<std::pair<uint64_t, float>> frame_probabilities_;
  bool pad_leading_ = true;
};

}  // namespace recording::whisper_live
