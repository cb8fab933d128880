/*
 * Computes a table of normalised low-pass filter rows, one per fractional phase, and the cutoff
 * that suits a pair of sample rates.
 */
#include "recording/sample_windows.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace recording {

std::vector<std::vector<double>> build_sample_windows(double cutoff, int32_t first_phase, int32_t end_phase) {
  std::vector<std::vector<double>> table;
  if (end_phase <= first_phase) return table;
  table.reserve(static_cast<size_t>(end_phase - first_phase));
  const double pi = std::numbers::pi;
  for (int32_t j = first_phase; j < end_phase; ++j) {
    const double f = static_cast<double>(j) / kKernelPhases;
    std::vector<double> taps;
    taps.reserve(kKernelTaps);
    double sum = 0;
    for (int n = -47; n <= 48; ++n) {
      const double g = n - f;
      const double a = g * 2 * cutoff;
      // The sinc is 0/0 at its centre, which phase 0 reaches at tap 0; its limit there is 1.
      const double s = std::fabs(a) < 1e-12 ? 1.0 : std::sin(pi * a) / (pi * a);
      // The window falls to zero at a distance of 48, and phases 0 to 1023 keep g within that.
      const double w = 0.5 + 0.5 * std::cos(pi * g / 48);
      const double raw = w * 2 * cutoff * s;
      taps.push_back(raw);
      sum += raw;
    }
    // Dividing by the sum keeps a constant signal at the same level in every phase.
    for (double& t : taps) t /= sum;
    table.push_back(std::move(taps));
  }
  return table;
}

double resampling_cutoff(uint32_t input_rate, uint32_t output_rate) {
  // The cast avoids integer division: 48000 to 16000 gives 0.15, while upsampling is capped at
  // 0.45.
  return 0.45 * std::min(static_cast<double>(output_rate) / input_rate, 1.0);
}

}  // namespace recording
