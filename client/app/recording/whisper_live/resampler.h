#pragma once
// Block-wise polyphase windowed-sinc resampling of the captured audio (48 kHz to 16 kHz in the live
// recogniser), with no gap or repeat at block seams: output sample n sits at the exact input
// position n * input_rate / output_rate, and feeding audio in one block or in many gives the same
// samples.
//
// Not thread-safe; one per live worker. After a flush the worker replaces it with a new one.
#include <cstdint>
#include <span>
#include <vector>

namespace recording::whisper_live {

class Resampler {
 public:
  // Both rates must be greater than zero (a zero rate is a programming error and stops the program).
  Resampler(uint32_t input_rate, uint32_t output_rate);

  // Appends `block` and returns every output sample that can now be computed: those with 48 input
  // samples of look-ahead, or with `flush` all up to ceil(input_total * output_rate / input_rate),
  // the missing look-ahead taken as zeros.
  std::vector<float> process(std::span<const float> block, bool flush);

  uint64_t input_total() const { return input_total_; }
  uint64_t produced() const { return produced_; }
  // Input samples kept for the next outputs (48 of history behind the next output plus look-ahead).
  size_t history_size() const { return history_.size() - history_front_; }

 private:
  uint32_t input_rate_;
  uint32_t output_rate_;
  std::vector<double> taps_;  // 1024 phases x 96 taps, phase-major
  // The history is history_[history_front_..]; the consumed front is erased in bulk.
  std::vector<float> history_;
  size_t history_front_ = 0;
  uint64_t history_base_ = 0;  // absolute input position of history_[history_front_]
  uint64_t input_total_ = 0;
  uint64_t produced_ = 0;
};

}  // namespace recording::whisper_live
