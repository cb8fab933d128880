/*
 * push() appends a frame, updates the speech and silence marks, and then cuts if the silence or
 * the length limit is reached. cut() copies the audio out of the buffer using the current marks,
 * so it has to run before reset() or any change to them. trim() comes last in push() and drops the
 * samples that no later cut can ask for.
 */
#include "recording/whisper_live/sentence_cutter.h"

#include <algorithm>
#include <bit>

#include "recording/ring_window.h"

namespace recording::whisper_live {
namespace {

// IEEE total order as a signed integer: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
int32_t total_order_key(float f) {
  // Flipping the low 31 bits of a negative value reverses the order of the negatives: -0 becomes
  // -1, just below the 0 of +0.
  auto i = std::bit_cast<int32_t>(f);
  return i < 0 ? i ^ 0x7fffffff : i;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

SentenceCutter::SentenceCutter(uint64_t start_position)
    : audio_base_(start_position), total_(start_position), last_voiced_(start_position) {}

uint64_t SentenceCutter::window_start() const {
  return std::max(audio_base_, pad_leading_ ? saturating_sub(speech_start_, kCutterPad) : speech_start_);
}

SentenceCut SentenceCutter::cut(std::string_view reason, uint64_t end, uint64_t speech_end) const {
  SentenceCut c;
  c.reason = reason;
  c.window_start = window_start();
  c.speech_start = speech_start_;
  c.speech_end = speech_end;
  const std::span<const float> held(audio_.data() + audio_front_, audio_.size() - audio_front_);
  c.samples = collect_ring_window(held, {}, static_cast<size_t>(c.window_start - audio_base_),
                                  static_cast<size_t>(saturating_sub(end, c.window_start)));
  return c;
}

void SentenceCutter::reset() {
  in_speech_ = false;
  silence_pending_ = false;
  frame_probabilities_.clear();
  pad_leading_ = true;
}

void SentenceCutter::trim() {
  const uint64_t anchor = in_speech_ ? speech_start_ : total_;
  // When a sentence continues after a forced cut, everything before its start is already delivered
  // and can go; otherwise 4800 samples stay as a possible leading pad.
  const uint64_t keep_from = pad_leading_ ? std::max(audio_base_, saturating_sub(anchor, kCutterPad)) : anchor;
  if (keep_from <= audio_base_) return;
  const uint64_t drop = std::min<uint64_t>(keep_from - audio_base_, audio_.size() - audio_front_);
  audio_front_ += static_cast<size_t>(drop);
  audio_base_ += drop;
  if (audio_front_ > 16384 && audio_front_ > audio_.size() / 2) {
    audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(audio_front_));
    audio_front_ = 0;
  }
}

std::optional<SentenceCut> SentenceCutter::push(std::span<const float> frame, float p) {
  const uint64_t old = total_;
  audio_.insert(audio_.end(), frame.begin(), frame.end());
  total_ += frame.size();
  if (!in_speech_ && p >= kStartThreshold) {
    in_speech_ = true;
    speech_start_ = old;
    pad_leading_ = true;
  }
  if (in_speech_) {
    frame_probabilities_.emplace_back(old, p);
    // A probability from 0.25 up to 0.4 keeps an open sentence going but cannot open one. NaN
    // fails both comparisons and so counts as silence.
    if (p >= kVoicedThreshold) {
      last_voiced_ = total_;
      silence_pending_ = false;
    } else if (!silence_pending_) {
      silence_pending_ = true;
      silence_start_ = old;
    }
  }

  std::optional<SentenceCut> out;
  if (in_speech_ && silence_pending_ && total_ - silence_start_ >= kSentenceSilence) {
    out = cut("silence", std::min(total_, last_voiced_ + kCutterPad), last_voiced_);
    reset();
  } else if (in_speech_ && total_ - speech_start_ >= kMaxSentence) {
    std::optional<std::pair<uint64_t, float>> best;
    for (const auto& f : frame_probabilities_) {
      if (f.first < speech_start_ + kEarliestForcedCut || f.first + kCutterPad > total_) continue;
      // With <= the latest of equal frames wins. The total order also gives NaN a fixed place,
      // where a plain comparison would be false both ways.
      if (!best || total_order_key(f.second) <= total_order_key(best->second)) best = f;
    }
    const uint64_t at = best ? best->first : total_ - kCutterPad;
    out = cut("maximum_duration", std::min(total_, at), at);
    // Voice was heard after the cut, so the sentence stays open and starts again at that position;
    // without the pad, no sample lands in both cuts.
    if (last_voiced_ > at) {
      speech_start_ = at;
      pad_leading_ = false;
      std::erase_if(frame_probabilities_, [&](const auto& f) { return f.first < at; });
    } else {
      reset();
    }
  }
  trim();
  return out;
}

std::optional<SentenceCut> SentenceCutter::finish() {
  std::optional<SentenceCut> out;
  if (in_speech_) {
    const uint64_t speech_end = std::min(total_, std::max(speech_start_, last_voiced_));
    // The trailing pad shrinks to what has arrived: with voice ending at 10240 and a total of
    // 11776, the audio ends at 11776, not 15040.
    out = cut("boundary", std::min(total_, speech_end + kCutterPad), speech_end);
  }
  reset();
  audio_.clear();
  audio_front_ = 0;
  // The next sample to arrive has position total_, so the empty buffer must start there for
  // positions to keep counting.
  audio_base_ = total_;
  return out;
}

}  // namespace recording::whisper_live
