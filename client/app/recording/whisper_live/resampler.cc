/*
 * Each output sample is the dot product of up to 96 input samples with one row of the tap table
 * built in the constructor. process() appends the block to the history, computes outputs until the
 * look-ahead runs out, then drops the input that later outputs no longer reach. Positions are
 * absolute integer counts, so no rounding error builds up over a long stream.
 */
#include "recording/whisper_live/resampler.h"

#include <algorithm>

#include "core/panic.h"
#include "recording/sample_windows.h"

namespace recording::whisper_live {
namespace {

// 47 behind, the base sample itself and 48 ahead fill the 96 taps of a row, so neither side can
// change alone.
constexpr int64_t kBehind = 47;     // taps before the output's base position
constexpr uint64_t kLookAhead = 48;  // taps after it

}  // namespace

Resampler::Resampler(uint32_t input_rate, uint32_t output_rate) : input_rate_(input_rate), output_rate_(output_rate) {
  if (input_rate == 0 || output_rate == 0) core::panic("assertion failed: input_rate > 0 && output_rate > 0");
  const auto phases = build_sample_windows(resampling_cutoff(input_rate, output_rate), 0, kKernelPhases);
  taps_.reserve(static_cast<size_t>(kKernelPhases) * kKernelTaps);
  for (const auto& phase : phases) taps_.insert(taps_.end(), phase.begin(), phase.end());
}

std::vector<float> Resampler::process(std::span<const float> block, bool flush) {
  history_.insert(history_.end(), block.begin(), block.end());
  input_total_ += block.size();
  const uint64_t in = input_rate_;
  const uint64_t out_rate = output_rate_;
  // Rounds up: 4801 samples at 48000 to 16000 Hz give a target of 1601.
  const uint64_t target = (input_total_ * out_rate + in - 1) / in;

  std::vector<float> out;
  if (produced_ < target) out.reserve(static_cast<size_t>(target - produced_));
  const float* x = history_.data() + history_front_;
  const int64_t first = static_cast<int64_t>(history_base_);
  const int64_t end = static_cast<int64_t>(input_total_);
  while (produced_ < target) {
    const uint64_t pos = produced_ * in;
    const uint64_t base = pos / out_rate;
    // At 48000 to 16000 Hz the base is 3n, so 4800 samples yield outputs 0 to 1583; output 1584
    // would need sample 4800.
    if (!flush && base + kLookAhead >= input_total_) break;
    const uint64_t phase = ((pos % out_rate) * kKernelPhases) / out_rate;
    const double* tap = taps_.data() + phase * kKernelTaps;
    const int64_t lo = static_cast<int64_t>(base) - kBehind;
    // Only the taps over samples we hold contribute; the rest are zeros.
    const int64_t k0 = std::max<int64_t>(0, first - lo);
    const int64_t k1 = std::min<int64_t>(kKernelTaps, end - lo);
    double sum = 0;
    for (int64_t k = k0; k < k1; ++k) sum += tap[k] * static_cast<double>(x[lo + k - first]);
    out.push_back(static_cast<float>(sum));
    ++produced_;
  }

  const uint64_t next = produced_ * in / out_rate;
  const uint64_t keep_from = next > kLookAhead ? next - kLookAhead : 0;
  if (keep_from > history_base_) {
    // With a large step between outputs the keep point can lie past the held input, so the drop is
    // capped.
    const uint64_t drop = std::min<uint64_t>(keep_from - history_base_, history_.size() - history_front_);
    history_front_ += static_cast<size_t>(drop);
    history_base_ += drop;
    // Erase in bulk once the consumed front outweighs what is kept.
    if (history_front_ > 4096 && history_front_ > history_.size() / 2) {
      history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(history_front_));
      history_front_ = 0;
    }
  }
  return out;
}

}  // namespace recording::whisper_live
