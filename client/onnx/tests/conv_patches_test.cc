// Convolutions on every path: each output is the chain of fused multiply-adds from 0 over its
// patch in the order (channel, tap row, tap), then the bias and the Relu, whatever layout the
// product reads the patches from (input phases, laid-out rows). The speaker models' shapes (251
// taps at stride 10; 5 taps over 60 channels; 3x3 with padding, at stride 1 and 2), strides,
// dilations, pads, groups, rows too short to be read in phases, and lengths past one stretch of
// positions and past one block of terms.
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

// Rows h, w of the input, kernel kh x kw, strides, dilations and the pads before each (the same
// after); h = kh = 1 for one dimension.
struct ConvPatchCase {
  size_t m, c, h, w, kh, kw, group;
  int64_t sh, sw, dh, dw, ph, pw;
};

int64_t out_len(size_t len, size_t k, int64_t s, int64_t d, int64_t p) {
  const int64_t span = d * static_cast<int64_t>(k - 1) + 1;
  return (static_cast<int64_t>(len) + 2 * p - span) / s + 1;
}

// The output of a case by its definition, term by term in the order of the patch.
std::vector<float> chained(const onnx_runner::ConvGeometry& g, const std::vector<float>& x, const std::vector<float>& w,
                           const float* bias, bool relu) {
  const size_t mg = g.m / g.group;
  std::vector<float> out(g.n * g.m * g.oh * g.ow);
  for (size_t b = 0; b < g.n; ++b) {
    for (size_t o = 0; o < g.m; ++o) {
      const size_t gi = o / mg;
      for (size_t p = 0; p < g.oh * g.ow; ++p) {
        float acc = 0.0F;
        for (size_t ic = 0; ic < g.cg; ++ic) {
          const float* plane = x.data() + (b * g.c + gi * g.cg + ic) * g.h * g.w;
          for (size_t i = 0; i < g.kh; ++i) {
            for (size_t j = 0; j < g.kw; ++j) {
              const int64_t r = static_cast<int64_t>(p / g.ow) * g.sh + static_cast<int64_t>(i) * g.dh - g.ph;
              const int64_t col = static_cast<int64_t>(p % g.ow) * g.sw + static_cast<int64_t>(j) * g.dw - g.pw;
              const bool inside = r >= 0 && r < static_cast<int64_t>(g.h) && col >= 0 && col < static_cast<int64_t>(g.w);
              const float v = inside ? plane[static_cast<size_t>(r) * g.w + static_cast<size_t>(col)] : 0.0F;
              acc = std::fma(w[((o * g.cg + ic) * g.kh + i) * g.kw + j], v, acc);
            }
          }
        }
        if (bias != nullptr) acc += bias[o];
        if (relu) acc = acc > 0.0F ? acc : 0.0F;
        out[(b * g.m + o) * g.oh * g.ow + p] = acc;
      }
    }
  }
  return out;
}

class ConvolutionPatches : public onnx_paths::OnEachPath {};
INSTANTIATE_TEST_SUITE_P(EveryPath, ConvolutionPatches, ::testing::ValuesIn(onnx_paths::kEveryPath),
                         onnx_paths::param_name);

TEST_P(ConvolutionPatches, EachOutputIsItsPatchsChainOfTermsInOrder) {
  const ConvPatchCase cases[] = {
      {8, 1, 1, 3000, 1, 251, 1, 1, 10, 1, 1, 0, 0},  // the sinc layer's shape, shorter
      {12, 6, 1, 700, 1, 5, 1, 1, 1, 1, 1, 0, 0},     // the layers after it: a stretch and a tail
      {7, 3, 1, 500, 1, 9, 1, 1, 3, 1, 1, 0, 4},      // pads before and after the input
      {9, 4, 1, 333, 1, 4, 1, 1, 2, 1, 3, 0, 5},      // dilated taps that a stride splits into phases
      {6, 4, 1, 90, 1, 3, 2, 1, 1, 1, 2, 0, 1},       // two groups
      {4, 300, 1, 40, 1, 1, 1, 1, 1, 1, 1, 0, 0},     // more terms than one block
      {5, 2, 1, 1200, 1, 3, 1, 1, 7, 1, 1, 0, 2},     // a stride past the taps: some input never read
      {8, 4, 6, 130, 3, 3, 1, 1, 1, 1, 1, 1, 1},      // the embedding network's 3x3, rows read in phases
      {8, 3, 7, 150, 3, 3, 1, 2, 2, 1, 1, 1, 1},      // its stride-2 layer
      {6, 4, 8, 200, 3, 2, 2, 1, 1, 2, 1, 2, 0},      // groups and a dilation down the rows
      {5, 3, 9, 11, 3, 3, 1, 2, 2, 1, 1, 1, 1},       // rows too short for a product each
  };
  onnx_paths::Xorshift rng{11};
  for (const ConvPatchCase& t : cases) {
    onnx_runner::ConvGeometry g;
    g.n = 2;
    g.c = t.c;
    g.cg = t.c / t.group;
    g.h = t.h;
    g.w = t.w;
    g.m = t.m * t.group;
    g.kh = t.kh;
    g.kw = t.kw;
    g.group = t.group;
    g.sh = t.sh;
    g.sw = t.sw;
    g.dh = t.dh;
    g.dw = t.dw;
    g.ph = t.ph;
    g.pw = t.pw;
    g.oh = static_cast<size_t>(out_len(t.h, t.kh, t.sh, t.dh, t.ph));
    g.ow = static_cast<size_t>(out_len(t.w, t.kw, t.sw, t.dw, t.pw));
    std::vector<float> x(g.n * g.c * g.h * g.w), w(g.m * g.cg * g.kh * g.kw), bias(g.m);
    for (float& v : x) v = rng.next();
    for (float& v : w) v = rng.next();
    for (float& v : bias) v = rng.next();
    std::vector<const float*> planes;
    for (size_t p = 0; p < g.n * g.c; ++p) planes.push_back(x.data() + p * g.h * g.w);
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
            << g.m << " outputs of " << g.cg << "x" << g.kh << "x" << g.kw << " over " << g.h << "x" << g.w
            << ", bias " << with_bias << ", relu " << (act == ConvActivation::Relu);
      }
    }
  }
}

}  // namespace
