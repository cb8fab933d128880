#pragma once
// The interpolation kernels with which the live recogniser resamples captured audio: one entry
// per phase j (fractional position j / 1024 between two input samples), each 96 coefficients for
// the taps -47 .. 48, a raised-cosine windowed sinc normalised so that each phase sums to 1.
#include <cstdint>
#include <vector>

namespace recording {

inline constexpr int kKernelPhases = 1024;
inline constexpr int kKernelTaps = 96;

// Phases first <= j < end, in order; an empty range gives an empty table.
std::vector<std::vector<double>> build_sample_windows(double cutoff, int32_t first_phase, int32_t end_phase);
// The cutoff for resampling between two non-zero rates: 0.45 * min(output / input, 1).
double resampling_cutoff(uint32_t input_rate, uint32_t output_rate);

}  // namespace recording
