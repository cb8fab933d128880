// One-dimensional convolutions (the speaker segmentation's layers: 251 taps at stride 10, 5 taps
// over 60 channels) on every path: each output is the chain of fused multiply-adds from 0 over its
// patch in the order (channel, tap), then the bias and the Relu, whatever layout the product reads
// the patches from. Strides, dilations, pads past the taps, groups, and lengths past one stretch
// of positions and past one block of terms.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "gemm_internal.h"
#include "kernels.h"
#include "math_paths.h"

namespace {

using onnx_runner::ConvActivation;
using onnx_runner::MathPath;

struct ConvRng {
  uint32_t s = 11;
  float next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return static_cast<float>(s >> 8) / static_cast<float>(1U << 23) - 1.0F;
  }
};

struct Conv1dCase {
  size_t m, c, w, k, group;
  int64_t stride, dilation, pad_begin;
};

// The output of a case by its definition, term by term in the order of the patch.
std::vector<float> chained(const onnx_runner::ConvGeometry& g, const std::vector<float>& x, const std::vector<float>& w,
                           const float* bias, bool relu) {
  const size_t mg = g.m / g.group;
  std::vector<float> out(g.n * g.m * g.ow);
  for (size_t b = 0; b < g.n; ++b) {
    for (size_t o = 0; o < g.m; ++o) {
      const size_t gi = o / mg;
      for (size_t p = 0; p < g.ow; ++p) {
        float acc = 0.0F;
        for (size_t ic = 0; ic < g.cg; ++ic) {
          const float* plane = x.data() + (b * g.c + gi * g.cg + ic) * g.w;
          for (size_t j = 0; j < g.kw; ++j) {
            const int64_t at = static_cast<int64_t>(p) * g.sw + static_cast<int64_t>(j) * g.dw - g.pw;
            const float v = at >= 0 && at < static_cast<int64_t>(g.w) ? plane[at] : 0.0F;
            acc = std::fma(w[(o * g.cg + ic) * g.kw + j], v, acc);
          }
        }
        if (bias != nullptr) acc += bias[o];
        if (relu) acc = acc > 0.0F ? acc : 0.0F;
        out[(b * g.m + o) * g.ow + p] = acc;
      }
    }
  }
  return out;
}

class OneDimensionalConvolution : public onnx_paths::OnEachPath {};
INSTANTIATE_TEST_SUITE_P(EveryPath, OneDimensionalConvolution, ::testing::ValuesIn(onnx_paths::kEveryPath),
                         onnx_paths::param_name);

TEST_P(OneDimensionalConvolution, EachOutputIsItsPatchsChainOfTermsInOrder) {
  const Conv1dCase cases[] = {
      {8, 1, 3000, 251, 1, 10, 1, 0},   // the sinc layer's shape, shorter
      {12, 6, 700, 5, 1, 1, 1, 0},      // the layers after it, a stretch and a tail
      {7, 3, 500, 9, 1, 3, 1, 4},       // pads before and after the input
      {9, 4, 333, 4, 1, 2, 3, 5},       // dilated taps, a stride that splits them into phases
      {6, 4, 90, 3, 2, 1, 2, 1},        // two groups
      {4, 300, 40, 1, 1, 1, 1, 0},      // more terms than one block
      {5, 2, 1200, 3, 1, 7, 1, 2},      // a stride past the taps: some input never read
  };
  ConvRng rng;
  for (const Conv1dCase& t : cases) {
    onnx_runner::ConvGeometry g;
    g.n = 2;
    g.c = t.c;
    g.cg = t.c / t.group;
    g.w = t.w;
    g.m = t.m * t.group;
    g.kw = t.k;
    g.group = t.group;
    g.sw = t.stride;
    g.dw = t.dilation;
    g.pw = t.pad_begin;
    const int64_t span = t.dilation * static_cast<int64_t>(t.k - 1) + 1;
    // The same pad after the input as before it.
    g.ow = static_cast<size_t>((static_cast<int64_t>(t.w) + 2 * t.pad_begin - span) / t.stride + 1);
    std::vector<float> x(g.n * g.c * g.w), w(g.m * g.cg * g.kw), bias(g.m);
    for (float& v : x) v = rng.next();
    for (float& v : w) v = rng.next();
    for (float& v : bias) v = rng.next();
    std::vector<const float*> planes;
    for (size_t p = 0; p < g.n * g.c; ++p) planes.push_back(x.data() + p * g.w);
    for (const bool with_bias : {false, true}) {
      for (const ConvActivation act : {ConvActivation::None, ConvActivation::Relu}) {
        const float* b = with_bias ? bias.data() : nullptr;
        const auto want = chained(g, x, w, b, act == ConvActivation::Relu);
        std::vector<float> got(want.size(), -9.0F);
        {
          const onnx_runner::MathPathPin pin(path());
          onnx_runner::conv_forward(g, planes.data(), w.data(), b, act, got.data());
        }
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
            << g.m << " outputs of " << g.cg << "x" << g.kw << " at stride " << g.sw << ", dilation " << g.dw
            << ", bias " << with_bias << ", relu " << (act == ConvActivation::Relu);
      }
    }
  }
}

}  // namespace
