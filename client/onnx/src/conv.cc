// Convolution as a matrix product: the filters of a group are A [m/group x patch] as stored, the
// patches of a stretch of output positions are B [patch x positions], laid out here (a 1x1
// convolution without stride or padding reads its input as it is). Bias and a fused Relu are
// applied as the product writes each tile, a fused Tanh to each stretch while it is in cache.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fused.h"
#include "gemm.h"
#include "gemm_internal.h"
#include "kernels.h"
#include "onnx_runner/tensor.h"

namespace onnx_runner {
namespace {

constexpr size_t kStretch = 512;  // output positions per matrix product

// Output positions [lo, hi) of one row whose input column ow * s - p + j * d lies in [0, len).
std::pair<int64_t, int64_t> inside(int64_t out, int64_t len, int64_t s, int64_t p, int64_t off) {
  // ow * s >= p - off  and  ow * s <= len - 1 + p - off
  const int64_t first = p - off;
  int64_t lo = first <= 0 ? 0 : (first + s - 1) / s;
  const int64_t last = len - 1 + p - off;
  int64_t hi = last < 0 ? 0 : last / s + 1;
  lo = std::min(lo, out);
  hi = std::clamp(hi, lo, out);
  return {lo, hi};
}

// Row q = (ic, i, j) of the patches of positions [p0, p0 + width) of one group, from the plane of
// channel ic: the input element under filter tap (i, j) for each position, 0 in the padding.
template <class T>
void lay_out_patch_row(const ConvGeometry& g, const T* plane, size_t p0, size_t width, size_t q, T* row) {
  const auto OW = static_cast<int64_t>(g.ow);
  const auto H = static_cast<int64_t>(g.h);
  const auto W = static_cast<int64_t>(g.w);
  const size_t taps = g.kh * g.kw;
  const size_t i = (q % taps) / g.kw;
  const size_t j = q % g.kw;
  const int64_t joff = static_cast<int64_t>(j) * g.dw;
  const auto [lo, hi] = inside(OW, W, g.sw, g.pw, joff);
  size_t t = 0;
  size_t p = p0;
  while (t < width) {
    const auto oh = static_cast<int64_t>(p / g.ow);
    const auto ow0 = static_cast<int64_t>(p % g.ow);
    const int64_t ow1 = std::min<int64_t>(OW, ow0 + static_cast<int64_t>(width - t));
    const int64_t h = oh * g.sh - g.ph + static_cast<int64_t>(i) * g.dh;
    T* dst = row + t;
    if (h < 0 || h >= H) {
      std::fill(dst, dst + (ow1 - ow0), T{0});
    } else {
      const T* src = plane + h * W;
      const int64_t a = std::clamp(lo, ow0, ow1);
      const int64_t b = std::clamp(hi, a, ow1);
      std::fill(dst, dst + (a - ow0), T{0});
      const int64_t base = -g.pw + joff;
      // With nothing inside the input, `src + a + base` may point before the plane: no copy then.
      if (g.sw == 1) {
        if (b > a) std::memcpy(dst + (a - ow0), src + a + base, static_cast<size_t>(b - a) * sizeof(T));
      } else {
        for (int64_t o = a; o < b; ++o) dst[o - ow0] = src[o * g.sw + base];
      }
      std::fill(dst + (b - ow0), dst + (ow1 - ow0), T{0});
    }
    t += static_cast<size_t>(ow1 - ow0);
    p += static_cast<size_t>(ow1 - ow0);
  }
}

size_t round_up(size_t v, size_t to) { return (v + to - 1) / to * to; }

bool reads_input_as_is(const ConvGeometry& g) {
  return g.kh == 1 && g.kw == 1 && g.sh == 1 && g.sw == 1 && g.ph == 0 && g.pw == 0 && g.oh == g.h && g.ow == g.w;
}

// The patch row of tap (i, j) of channel ic, over the positions of output row oh, is the padded
// input's row oh * sh + i * dh read at ow * sw + j * dw. With each padded input row split once into
// its sw phases (phase r holding the values at t * sw + r), that is phase (j * dw) % sw read in
// place from (j * dw) / sw on: the rows of all taps come from one copy of the input, where each
// tap's row was laid out anew for every stretch of positions (251 taps at stride 10 in the speaker
// segmentation's first layer, 9 per channel in the embedding network's). A product per output row:
// only where the rows are long enough to fill the tiles.
bool reads_input_in_phases(const ConvGeometry& g) { return g.oh == 1 || g.ow >= 64; }

struct Phases {
  size_t rows = 0;    // padded input rows that some output row reads
  size_t length = 0;  // values of a phase row: every tap's row reaches ow values from its offset
};

Phases phases_of(const ConvGeometry& g) {
  return {(g.oh - 1) * static_cast<size_t>(g.sh) + (g.kh - 1) * static_cast<size_t>(g.dh) + 1,
          g.ow + (g.kw - 1) * static_cast<size_t>(g.dw) / static_cast<size_t>(g.sw)};
}

// The phases of the group's cg input planes: for channel ic and phase r, `rows` rows of `length`
// values, 0 in the padding.
void split_into_phases(const ConvGeometry& g, const float* const* planes, const Phases& ph, float* out) {
  const auto s = static_cast<size_t>(g.sw);
  const auto H = static_cast<int64_t>(g.h);
  const auto W = static_cast<int64_t>(g.w);
  for (size_t ic = 0; ic < g.cg; ++ic) {
    for (size_t r = 0; r < s; ++r) {
      for (size_t hp = 0; hp < ph.rows; ++hp, out += ph.length) {
        const int64_t h = static_cast<int64_t>(hp) - g.ph;
        if (h < 0 || h >= H) {
          std::fill(out, out + ph.length, 0.0F);
          continue;
        }
        const float* x = planes[ic] + h * W;
        for (size_t t = 0; t < ph.length; ++t) {
          const int64_t at = static_cast<int64_t>(t * s + r) - g.pw;
          out[t] = at >= 0 && at < W ? x[at] : 0.0F;
        }
      }
    }
  }
}

}  // namespace

void conv_forward_s16(const ConvGeometry& g, const int16_t* x, const int16_t* w, int32_t* y) {
  const size_t positions = g.oh * g.ow;
  const size_t patch = g.cg * g.kh * g.kw;
  const size_t mg = g.m / g.group;
  const bool direct = reads_input_as_is(g);
  std::vector<int16_t> cols(direct ? 0 : patch * std::min(kStretch, positions));
  for (size_t b0 = 0; b0 < g.n; ++b0) {
    for (size_t gi = 0; gi < g.group; ++gi) {
      const int16_t* planes = x + (b0 * g.c + gi * g.cg) * g.h * g.w;
      const int16_t* filters = w + gi * mg * patch;
      int32_t* out = y + (b0 * g.m + gi * mg) * positions;
      for (size_t p0 = 0; p0 < positions; p0 += kStretch) {
        const size_t width = std::min(kStretch, positions - p0);
        if (direct) {
          gemm_s16(mg, width, patch, filters, patch, planes + p0, positions, out + p0, positions);
        } else {
          for (size_t q = 0; q < patch; ++q) {
            lay_out_patch_row(g, planes + (q / (g.kh * g.kw)) * g.h * g.w, p0, width, q, cols.data() + q * width);
          }
          gemm_s16(mg, width, patch, filters, patch, cols.data(), width, out + p0, positions);
        }
      }
    }
  }
}

core::Result<ConvInput> conv_input(const NodeAttrs& attrs, KernelInputs in, size_t rank) {
  std::vector<const Tensor*> parts{in[0]};
  const int64_t count = attrs.get_int(kConcatSources, 1);
  for (int64_t k = 1; k < count; ++k) {
    const size_t at = 2 + static_cast<size_t>(k);
    if (at >= in.size() || in[at] == nullptr) return core::fail("Conv: a part of the input is missing");
    parts.push_back(in[at]);
  }
  const Tensor& first = *parts[0];
  ConvInput out;
  for (const Tensor* t : parts) {
    if (t->type() != ElementType::Float) return core::fail("Conv: expected a float32 tensor");
    if (t->rank() != rank) return core::fail("Conv: inconsistent shapes or attributes");
    for (size_t d = 0; d < rank; ++d) {
      if (d != 1 && t->shape()[d] != first.shape()[d]) return core::fail("Concat: mismatched shapes");
    }
    out.channels += static_cast<size_t>(t->shape()[1]);
  }
  const auto n = static_cast<size_t>(first.shape()[0]);
  size_t plane = 1;
  for (size_t d = 2; d < rank; ++d) plane *= static_cast<size_t>(first.shape()[d]);
  out.planes.reserve(n * out.channels);
  for (size_t b = 0; b < n; ++b) {
    for (const Tensor* t : parts) {
      const auto c = static_cast<size_t>(t->shape()[1]);
      for (size_t ic = 0; ic < c; ++ic) out.planes.push_back(t->float_data().data() + (b * c + ic) * plane);
    }
  }
  return out;
}

ConvActivation fused_activation(const NodeAttrs& attrs) {
  if (attrs.get_int(kFusedRelu, 0) != 0) return ConvActivation::Relu;
  if (attrs.get_int(kFusedTanh, 0) != 0) return ConvActivation::Tanh;
  if (attrs.get_int(kFusedSilu, 0) != 0) return ConvActivation::Silu;
  return ConvActivation::None;
}

void conv_forward(const ConvGeometry& g, const float* const* all_planes, const float* w, const float* bias,
                  ConvActivation activation, float* y, const ConvBlend* blend) {
  const size_t positions = g.oh * g.ow;
  const size_t patch = g.cg * g.kh * g.kw;
  const size_t mg = g.m / g.group;
  if (positions == 0 || mg == 0) return;
  const bool direct = reads_input_as_is(g);
  const bool phased = !direct && reads_input_in_phases(g);
  // The filters of a group packed once for all stretches. The product reads the patch rows where
  // they are: a 1x1 convolution's input planes as they are, others' input phases, or (rows too
  // short for a product each) rows laid out once into a buffer whose row stride is no multiple
  // of a page, so that the rows do not share cache sets.
  const MathPath path = math_path();
  const PanelShape ps = rows_panel_shape(path, mg);
  // Whole column panels in every stretch but the last (of an output row, in phases).
  const size_t full_stretch = std::max(kStretch / ps.nr, size_t{1}) * ps.nr;
  const size_t stretch = std::min(full_stretch, positions);
  const size_t row_stride = round_up(stretch, 16) + 16;
  // One thread's buffers, kept across calls and left unset: the packing writes every filter
  // element (rows past mg as 0), the phases every value, and the product reads only the patch
  // values laid out below.
  thread_local FloatStorage packed_filters;
  thread_local FloatStorage cols;
  thread_local std::vector<const float*> rows;
  packed_filters.resize(round_up(mg, ps.mr) * patch);
  const Phases ph = phased ? phases_of(g) : Phases{};
  const auto s = static_cast<size_t>(g.sw);
  if (phased) cols.resize(g.cg * s * ph.rows * ph.length);
  if (!direct && !phased) cols.resize(patch * row_stride);
  rows.resize(patch);
  // Stretches of positions: across output rows, or within each when read in phases.
  const size_t line = phased ? g.ow : positions;
  for (size_t gi = 0; gi < g.group; ++gi) {
    pack_a_rows_panels(path, mg, patch, w + gi * mg * patch, patch, packed_filters.data());
    for (size_t b0 = 0; b0 < g.n; ++b0) {
      const float* const* planes = all_planes + b0 * g.c + gi * g.cg;
      float* out = y + (b0 * g.m + gi * mg) * positions;
      if (phased) split_into_phases(g, planes, ph, cols.data());
      for (size_t p0 = 0; p0 < positions; p0 += std::min(full_stretch, line - p0 % line)) {
        const size_t width = std::min(full_stretch, line - p0 % line);
        for (size_t q = 0; q < patch; ++q) {
          if (direct) {
            rows[q] = planes[q] + p0;
          } else if (phased) {
            const size_t ic = q / (g.kh * g.kw);
            const size_t i = (q / g.kw) % g.kh;
            const size_t tap = (q % g.kw) * static_cast<size_t>(g.dw);
            const size_t oh = p0 / g.ow;
            const size_t hp = oh * static_cast<size_t>(g.sh) + i * static_cast<size_t>(g.dh);
            rows[q] = cols.data() + ((ic * s + tap % s) * ph.rows + hp) * ph.length + tap / s + p0 % g.ow;
          } else {
            float* row = cols.data() + q * row_stride;
            lay_out_patch_row(g, planes[q / (g.kh * g.kw)], p0, width, q, row);
            rows[q] = row;
          }
        }
        const RowsEpilogue finish{bias != nullptr ? bias + gi * mg : nullptr, activation == ConvActivation::Relu};
        // Input planes and phases are each a stream of their own.
        gemm_packed_rows(path, mg, width, patch, packed_filters.data(), rows.data(), out + p0, positions, false, finish,
                         direct || phased);
        // Tanh over the stretch while it is in cache: the Tanh kernel's own function, so its bits.
        if (activation == ConvActivation::Tanh) {
          for (size_t o = 0; o < mg; ++o) tanh_in_place(out + o * positions + p0, width);
        }
        if (activation == ConvActivation::Silu) {
          for (size_t o = 0; o < mg; ++o) silu_in_place(out + o * positions + p0, width);
        }
        if (blend != nullptr) {
          for (size_t o = 0; o < mg; ++o) {
            const size_t at = static_cast<size_t>(out - y) + o * positions + p0;
            gated_blend_into(y + at, y + at, blend->p + at, blend->q + at, width, blend->c1, blend->c2, blend->relu);
          }
        }
      }
    }
  }
}

}  // namespace onnx_runner

// ---- few output positions ----
//
// A model run frame by frame has convolutions of a handful of output positions, where the panel
// product fills a register tile of 16 or 32 columns with a few and packs the filters on every
// run. Here the filters come prepared at load as panels of kNarrowPanel outputs, and the patch
// values of each position are broadcast against a panel: every output is still its chain of
// fused multiply-adds from 0 in the order of the patch, then bias and Relu, so the bits of the
// panel product.
namespace onnx_runner {
namespace {

constexpr size_t kNarrowPanel = 16;  // outputs per prepared panel
constexpr size_t kNarrowChunk = 4;   // positions per pass over a panel

// acc[p][k] over P positions of the laid-out patches (term q of position p at cols[p * ld + q]).
template <size_t P>
void narrow_panel_portable(size_t patch, const float* panel, const float* cols, size_t ld,
                           float (*acc)[kNarrowPanel]) {
  for (size_t p = 0; p < P; ++p) std::fill(acc[p], acc[p] + kNarrowPanel, 0.0F);
  for (size_t q = 0; q < patch; ++q, panel += kNarrowPanel) {
    for (size_t p = 0; p < P; ++p) {
      const float x = cols[p * ld + q];
      for (size_t k = 0; k < kNarrowPanel; ++k) acc[p][k] = std::fma(panel[k], x, acc[p][k]);
    }
  }
}

template <size_t P>
__attribute__((target("avx2,fma"))) void narrow_panel_avx2(size_t patch, const float* panel, const float* cols,
                                                            size_t ld, float (*acc)[kNarrowPanel]) {
  __m256 a[P][2];
#pragma GCC unroll 4
  for (size_t p = 0; p < P; ++p) a[p][0] = a[p][1] = _mm256_setzero_ps();
  for (size_t q = 0; q < patch; ++q, panel += kNarrowPanel) {
    const __m256 w0 = _mm256_loadu_ps(panel);
    const __m256 w1 = _mm256_loadu_ps(panel + 8);
#pragma GCC unroll 4
    for (size_t p = 0; p < P; ++p) {
      const __m256 xv = _mm256_broadcast_ss(cols + p * ld + q);
      a[p][0] = _mm256_fmadd_ps(w0, xv, a[p][0]);
      a[p][1] = _mm256_fmadd_ps(w1, xv, a[p][1]);
    }
  }
#pragma GCC unroll 4
  for (size_t p = 0; p < P; ++p) {
    _mm256_storeu_ps(acc[p], a[p][0]);
    _mm256_storeu_ps(acc[p] + 8, a[p][1]);
  }
}

using NarrowPanel = void (*)(size_t, const float*, const float*, size_t, float (*)[kNarrowPanel]);

NarrowPanel narrow_panel_for(MathPath path, size_t positions) {
  const bool vector = path != MathPath::Portable;
  switch (positions) {
    case 1: return vector ? narrow_panel_avx2<1> : narrow_panel_portable<1>;
    case 2: return vector ? narrow_panel_avx2<2> : narrow_panel_portable<2>;
    case 3: return vector ? narrow_panel_avx2<3> : narrow_panel_portable<3>;
    default: return vector ? narrow_panel_avx2<4> : narrow_panel_portable<4>;
  }
}

}  // namespace

std::vector<float> narrow_conv_filters(const float* w, size_t m, size_t patch) {
  std::vector<float> out(round_up(m, kNarrowPanel) * patch, 0.0F);
  for (size_t o = 0; o < m; ++o) {
    float* panel = out.data() + (o / kNarrowPanel) * patch * kNarrowPanel + o % kNarrowPanel;
    for (size_t q = 0; q < patch; ++q) panel[q * kNarrowPanel] = w[o * patch + q];
  }
  return out;
}

void conv_forward_narrow_with(MathPath path, const ConvGeometry& g, const float* const* all_planes,
                              const float* prepared, const float* bias, ConvActivation activation, float* y) {
  const size_t positions = g.oh * g.ow;
  const size_t patch = g.cg * g.kh * g.kw;
  if (positions == 0 || g.m == 0) return;
  // The patch of position p at cols + p * patch: one thread's buffer, kept across runs.
  thread_local std::vector<float> cols;
  cols.resize(patch * positions);
  float acc[kNarrowChunk][kNarrowPanel];
  const auto W = static_cast<int64_t>(g.w);
  for (size_t b0 = 0; b0 < g.n; ++b0) {
    const float* const* planes = all_planes + b0 * g.c;
    for (size_t p = 0; p < positions; ++p) {
      const int64_t first = static_cast<int64_t>(p) * g.sw - g.pw;
      float* dst = cols.data() + p * patch;
      for (size_t ic = 0; ic < g.cg; ++ic, dst += g.kw) {
        const float* src = planes[ic];
        if (g.dw == 1 && first >= 0 && first + static_cast<int64_t>(g.kw) <= W) {
          std::memcpy(dst, src + first, g.kw * sizeof(float));
          continue;
        }
        for (size_t j = 0; j < g.kw; ++j) {
          const int64_t at = first + static_cast<int64_t>(j) * g.dw;
          dst[j] = at >= 0 && at < W ? src[at] : 0.0F;
        }
      }
    }
    float* out = y + b0 * g.m * positions;
    for (size_t o0 = 0; o0 < g.m; o0 += kNarrowPanel) {
      const float* panel = prepared + (o0 / kNarrowPanel) * patch * kNarrowPanel;
      const size_t outs = std::min(kNarrowPanel, g.m - o0);
      for (size_t p0 = 0; p0 < positions; p0 += kNarrowChunk) {
        const size_t count = std::min(kNarrowChunk, positions - p0);
        narrow_panel_for(path, count)(patch, panel, cols.data() + p0 * patch, patch, acc);
        for (size_t p = 0; p < count; ++p) {
          for (size_t k = 0; k < outs; ++k) {
            float v = acc[p][k];
            if (bias != nullptr) v += bias[o0 + k];
            if (activation == ConvActivation::Relu) v = v > 0.0F ? v : 0.0F;
            out[(o0 + k) * positions + p0 + p] = v;
          }
        }
      }
    }
    if (activation == ConvActivation::Tanh) tanh_in_place(out, g.m * positions);
    if (activation == ConvActivation::Silu) silu_in_place(out, g.m * positions);
  }
}

void conv_forward_narrow(const ConvGeometry& g, const float* const* planes, const float* prepared, const float* bias,
                         ConvActivation activation, float* y) {
  conv_forward_narrow_with(math_path(), g, planes, prepared, bias, activation, y);
}

}  // namespace onnx_runner
