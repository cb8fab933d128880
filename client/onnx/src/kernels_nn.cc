// The float32 kernels the speaker models add: arithmetic, normalisation, pooling, matrix
// products, 2-D convolution, softmax forms and splitting. Sums run in the order the reference
// runtimes use where that is cheap; elsewhere results agree within float rounding.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "fused.h"
#include "gemm.h"
#include "kernel_util.h"
#include "kernels.h"

namespace onnx_runner {
namespace {

using namespace kernel_util;

// Element-wise with broadcasting for float and int64 (shape arithmetic of exported graphs).
template <class FF, class FI>
Outputs arithmetic(std::string_view op, KernelInputs in, FF ff, FI fi) {
  // Both branches need equal operand types: ff serves the float32 path, fi the int64 one, and no
  // conversion between them takes place here.
  const Tensor& a = *in[0];
  const Tensor& b = *in[1];
  if (a.type() != b.type() || (a.type() != ElementType::Float && a.type() != ElementType::Int64)) {
    return core::fail(fmt::format("{}: operands must both be float32 or both int64", op));
  }
  auto shape = TRY(broadcast_shape(op, a, b));
  if (a.type() == ElementType::Float) return float_broadcast(op, a, b, shape, ff);
  Tensor out = TRY(make_output(op, a.type(), shape));
  // The offsets map an output index to the operand element it reads. With a of shape [2, 1] and b
  // of shape [3], the output is [2, 3], oa is 0 0 0 1 1 1 and ob is 0 1 2 0 1 2.
  const auto oa = broadcast_offsets(a, shape);
  const auto ob = broadcast_offsets(b, shape);
  auto o = out.int64_data();
  for (size_t k = 0; k < o.size(); ++k) {
    // fi returns a Result because an integer operation can fail on a single element. The first
    // failure ends the whole operator and the partly filled output is dropped.
    auto v = fi(a.int64_data()[oa[k]], b.int64_data()[ob[k]]);
    if (!v) return core::fail(fmt::format("{}: {}", op, v.error().message));
    o[k] = *v;
  }
  return one(std::move(out));
}

// Integer arithmetic wraps as two's complement does; a division by zero is an error.
core::Result<int64_t> wrap_sub(int64_t x, int64_t y) {
  // Signed overflow is undefined in C++, while unsigned arithmetic wraps, hence the round trip
  // through uint64_t. INT64_MIN - 1 gives INT64_MAX.
  return static_cast<int64_t>(static_cast<uint64_t>(x) - static_cast<uint64_t>(y));
}
core::Result<int64_t> wrap_mul(int64_t x, int64_t y) {
  return static_cast<int64_t>(static_cast<uint64_t>(x) * static_cast<uint64_t>(y));
}
// Integer division truncates toward zero, so -7 / 2 gives -3. Both operand pairs that C++ leaves
// undefined are dealt with before the division.
core::Result<int64_t> checked_div(int64_t x, int64_t y) {
  if (y == 0) return core::fail("integer division by zero");
  // The true quotient, 2^63, does not fit in int64_t, and dividing would be undefined behaviour
  // that traps on some processors. Returning x is the wrapped result, in line with wrap_sub and
  // wrap_mul.
  if (x == std::numeric_limits<int64_t>::min() && y == -1) return x;
  return x / y;
}

Outputs run_sub(const NodeAttrs&, KernelInputs in) {
  return arithmetic("Sub", in, [](float x, float y) { return x - y; }, wrap_sub);
}
Outputs run_mul(const NodeAttrs&, KernelInputs in) {
  return arithmetic("Mul", in, [](float x, float y) { return x * y; }, wrap_mul);
}
// Float division by zero follows IEEE rules and yields an infinity or NaN, so a zero divisor is an
// error for int64 operands but not for float32 ones.
Outputs run_div(const NodeAttrs&, KernelInputs in) {
  return arithmetic("Div", in, [](float x, float y) { return x / y; }, checked_div);
}

// Applies f to the elements in place. The type is checked before take_or_copy, since that call may
// give up the input's own storage; after it the values must be read through `out`.
template <class F>
Outputs unary(std::string_view op, KernelInputs in, F f) {
  TRY(require_type(op, *in[0], ElementType::Float));
  Tensor out = take_or_copy(*in[0]);
  for (float& v : out.float_data()) v = f(v);
  return one(std::move(out));
}

Outputs run_abs(const NodeAttrs&, KernelInputs in) {
  return unary("Abs", in, [](float v) { return std::fabs(v); });
}
Outputs run_tanh(const NodeAttrs&, KernelInputs in) {
  TRY(require_type("Tanh", *in[0], ElementType::Float));
  Tensor out = take_or_copy(*in[0]);
  // The size comes from `out` and not from the input, which may have handed its storage over on
  // the line before.
  tanh_in_place(out.float_data().data(), out.size());
  return one(std::move(out));
}
// alpha is the slope for negative inputs: with the default 0.01, -2 becomes -0.02 while positive
// values pass through.
Outputs run_leaky_relu(const NodeAttrs& attrs, KernelInputs in) {
  TRY(require_type("LeakyRelu", *in[0], ElementType::Float));
  Tensor out = take_or_copy(*in[0]);
  leaky_relu_in_place(out.float_data().data(), out.size(), attrs.get_float("alpha", 0.01F));
  return one(std::move(out));
}

// ---- normalisation ----

// Channel statistics over the spatial dimensions of [n, c, ...].
Outputs run_instance_norm(const NodeAttrs& attrs, KernelInputs in) {
  // The scale and bias hold one value per channel, whereas mean and variance are computed afresh
  // for every channel of every batch entry. With p = {1, 3}, scale 2 and bias 1, the mean is 2,
  // the variance 1, and the result is about {-1, 3}.
  const Tensor& x = *in[0];
  const Tensor& scale = *in[1];
  const Tensor& bias = *in[2];
  for (const Tensor* t : {&x, &scale, &bias}) TRY(require_type("InstanceNormalization", *t, ElementType::Float));
  if (x.rank() < 3) return core::fail("InstanceNormalization: input must have spatial dimensions");
  const auto n = static_cast<size_t>(x.shape()[0]);
  const auto c = static_cast<size_t>(x.shape()[1]);
  if (scale.size() != c || bias.size() != c) return core::fail("InstanceNormalization: inconsistent shapes");
  // The number of spatial elements in one channel. The test for zero n or c avoids dividing by
  // zero; in that case the loops below have nothing to visit.
  const size_t inner = c == 0 || n == 0 ? 0 : x.size() / (n * c);
  const float epsilon = attrs.get_float("epsilon", 1e-5F);
  // The statistics below are read from this tensor rather than from x, whose storage may have
  // become the output.
  Tensor out = take_or_copy(x);
  auto y = out.float_data();
  for (size_t b = 0; b < n; ++b) {
    for (size_t ch = 0; ch < c; ++ch) {
      float* p = y.data() + (b * c + ch) * inner;
      // Sums are kept in double so that a long channel loses little precision. Both passes over p
      // must finish before the last loop overwrites it, because input and output share the buffer.
      double sum = 0.0;
      for (size_t k = 0; k < inner; ++k) sum += static_cast<double>(p[k]);
      const double mean = inner == 0 ? 0.0 : sum / static_cast<double>(inner);
      double sq = 0.0;
      for (size_t k = 0; k < inner; ++k) sq += (static_cast<double>(p[k]) - mean) * (static_cast<double>(p[k]) - mean);
      // The divisor is the element count itself, not the count less one: this is the population
      // variance.
      const double var = inner == 0 ? 0.0 : sq / static_cast<double>(inner);
      // Epsilon sits inside the root and keeps the factor finite for a constant channel. With
      // variance 0 and the default 1e-5 it is about 316, and since p - m is then about zero the
      // output is close to the bias.
      const auto inv = static_cast<float>(1.0 / std::sqrt(var + static_cast<double>(epsilon)));
      const float s = scale.float_data()[ch] * inv;
      const float m = static_cast<float>(mean);
      const float bv = bias.float_data()[ch];
      for (size_t k = 0; k < inner; ++k) p[k] = (p[k] - m) * s + bv;
    }
  }
  return one(std::move(out));
}

// Inference form: y = (x - mean) / sqrt(var + epsilon) * scale + bias, per channel.
Outputs run_batch_norm(const NodeAttrs& attrs, KernelInputs in) {
  // The inputs are x, scale, bias, mean and variance in that order. The last four are compared by
  // element count, so one value per channel is required but their rank is not looked at.
  const Tensor& x = *in[0];
  for (size_t k = 0; k < 5; ++k) TRY(require_type("BatchNormalization", *in[k], ElementType::Float));
  if (x.rank() < 2) return core::fail("BatchNormalization: input must have a channel dimension");
  const auto n = static_cast<size_t>(x.shape()[0]);
  const auto c = static_cast<size_t>(x.shape()[1]);
  for (size_t k = 1; k < 5; ++k) {
    if (in[k]->size() != c) return core::fail("BatchNormalization: inconsistent shapes");
  }
  const size_t inner = c == 0 || n == 0 ? 0 : x.size() / (n * c);
  const float epsilon = attrs.get_float("epsilon", 1e-5F);
  std::vector<float> mul(c), add(c);
  // The formula is folded into one multiplication and one addition per element, worked out once
  // per channel and reused for every batch entry. With scale 2, variance 4, mean 3, bias 1 and
  // epsilon ignored, mul is 1 and add is -2, so x = 5 gives 3, the same as (5 - 3) / 2 * 2 + 1.
  for (size_t ch = 0; ch < c; ++ch) {
    mul[ch] = in[1]->float_data()[ch] / std::sqrt(in[4]->float_data()[ch] + epsilon);
    add[ch] = in[2]->float_data()[ch] - in[3]->float_data()[ch] * mul[ch];
  }
  Tensor out = take_or_copy(x);
  auto y = out.float_data();
  for (size_t b = 0; b < n; ++b) {
    for (size_t ch = 0; ch < c; ++ch) {
      float* p = y.data() + (b * c + ch) * inner;
      for (size_t k = 0; k < inner; ++k) p[k] = p[k] * mul[ch] + add[ch];
    }
  }
  return one(std::move(out));
}

// run_batch_norm normalises with the mean and variance it is given and does not derive them from
// the batch, so training mode cannot be honoured and is refused.
core::Status check_batch_norm(std::string_view, const NodeAttrs& attrs) {
  if (attrs.get_int("training_mode", 0) != 0) return core::fail("unsupported value of attribute 'training_mode' of BatchNormalization");
  return {};
}

// ---- softmax forms ----

Outputs softmax_like(std::string_view op, const NodeAttrs& attrs, KernelInputs in, bool log) {
  // Works on lanes of `len` elements that lie `stride` apart. For shape [2, 3, 4] and axis 1, len
  // is 3, stride 4 and outer 2; the lane at o = 1, i = 2 starts at element 14 and continues at 18
  // and 22.
  const Tensor& x = *in[0];
  TRY(require_type(op, x, ElementType::Float));
  const size_t axis = TRY(normalize_axis(op, attrs.get_int("axis", -1), x.rank()));
  const auto strides = strides_of(x.shape());
  const auto len = static_cast<size_t>(x.shape()[axis]);
  const size_t stride = strides[axis];
  const size_t outer = len == 0 ? 0 : x.size() / (len * stride);
  Tensor out = take_or_copy(x);  // x is not read after this
  auto y = out.float_data();
  for (size_t o = 0; o < outer; ++o) {
    for (size_t i = 0; i < stride; ++i) {
      float* p = y.data() + o * len * stride + i;
      // Subtracting the largest value makes every exponent zero or less for finite inputs, so exp
      // cannot overflow and the sum is at least 1. For the lane {1000, 1000}, exp(1000) would be
      // infinite, but here the sum is 2 and each result 0.5.
      float peak = -std::numeric_limits<float>::infinity();
      for (size_t k = 0; k < len; ++k) peak = std::max(peak, p[k * stride]);
      float sum = 0.0F;
      for (size_t k = 0; k < len; ++k) sum += std::exp(p[k * stride] - peak);
      if (log) {
        // The logarithm is expanded to v - (peak + log(sum)) rather than taken of the quotient.
        // For the lane {0, -200}, exp(-200) underflows to 0 in float and its log would be minus
        // infinity; this form gives -200.
        const float offset = peak + std::log(sum);
        for (size_t k = 0; k < len; ++k) p[k * stride] -= offset;
      } else {
        // peak and sum are complete by now, so the lane can be overwritten one element at a time.
        for (size_t k = 0; k < len; ++k) p[k * stride] = std::exp(p[k * stride] - peak) / sum;
      }
    }
  }
  return one(std::move(out));
}

Outputs run_log_softmax(const NodeAttrs& attrs, KernelInputs in) { return softmax_like("LogSoftmax", attrs, in, true); }
Outputs run_softmax(const NodeAttrs& attrs, KernelInputs in) { return softmax_like("Softmax", attrs, in, false); }

// ---- pooling ----

// Max pooling over 1 or 2 spatial dimensions; padding never wins (it counts as -infinity).
Outputs run_max_pool(const NodeAttrs& attrs, KernelInputs in) {
  const Tensor& x = *in[0];
  TRY(require_type("MaxPool", x, ElementType::Float));
  if (x.rank() != 3 && x.rank() != 4) return core::fail("MaxPool: only 1 or 2 spatial dimensions are supported");
  const size_t sd = x.rank() - 2;
  // There is no usable default for kernel_shape: when it is absent the empty list fails the size
  // check below.
  const auto ks = attrs.get_ints("kernel_shape", {});
  const auto strides = attrs.get_ints("strides", std::vector<int64_t>(sd, 1));
  const auto dilations = attrs.get_ints("dilations", std::vector<int64_t>(sd, 1));
  const auto pads = attrs.get_ints("pads", std::vector<int64_t>(2 * sd, 0));
  const bool ceil_mode = attrs.get_int("ceil_mode", 0) != 0;
  if (ks.size() != sd || strides.size() != sd || dilations.size() != sd || pads.size() != 2 * sd) {
    return core::fail("MaxPool: inconsistent attributes");
  }
  // One-dimensional input is handled as 2-D with height 1. Index 0 of these arrays is the height
  // and index 1 the width; with sd = 1 the loop fills index 1 alone and the height keeps size,
  // kernel and stride 1 and no padding.
  std::vector<int64_t> in_dims(2, 1), k(2, 1), s(2, 1), dl(2, 1), pb(2, 0), pe(2, 0), out_dims(2, 1);
  const auto limit = static_cast<int64_t>(max_tensor_elements());
  for (size_t d = 0; d < sd; ++d) {
    const size_t at = 2 - sd + d;
    in_dims[at] = x.shape()[2 + d];
    k[at] = ks[d];
    s[at] = strides[d];
    dl[at] = dilations[d];
    // pads lists the leading pads of all dimensions first and then the trailing ones, so the
    // trailing pad of dimension d is at sd + d.
    pb[at] = pads[d];
    pe[at] = pads[sd + d];
    if (k[at] < 1 || s[at] < 1 || dl[at] < 1 || pb[at] < 0 || pe[at] < 0 || k[at] > limit || dl[at] > limit ||
        pb[at] > limit || pe[at] > limit) {
      return core::fail("MaxPool: inconsistent attributes");
    }
    // The distance a dilated window covers: a kernel of 3 with dilation 2 spans 5 elements.
    const int64_t span = dl[at] * (k[at] - 1) + 1;
    const int64_t padded = in_dims[at] + pb[at] + pe[at];
    // A window longer than the padded input fits nowhere. Without this case `room` would be
    // negative and the division below could still report a position.
    if (padded < span) {
      out_dims[at] = 0;
    } else {
      const int64_t room = padded - span;
      // With length 6, kernel 3, stride 2 and no pads, room is 3: rounding down gives 2 positions,
      // ceil_mode gives 3, the last window starting at element 4 and hanging over the end.
      out_dims[at] = (ceil_mode ? (room + s[at] - 1) / s[at] : room / s[at]) + 1;
      // A last window that would start in the end padding is dropped.
      if (ceil_mode && (out_dims[at] - 1) * s[at] >= in_dims[at] + pb[at]) --out_dims[at];
    }
  }
  std::vector<int64_t> shape{x.shape()[0], x.shape()[1]};
  for (size_t d = 0; d < sd; ++d) shape.push_back(out_dims[2 - sd + d]);
  // Every output element is written below.
  Tensor out = TRY(make_unset_output("MaxPool", shape));
  // Batch and channel are folded into one plane index, because pooling treats the planes
  // independently.
  const size_t planes = static_cast<size_t>(x.shape()[0]) * static_cast<size_t>(x.shape()[1]);
  const auto H = static_cast<size_t>(in_dims[0]);
  const auto W = static_cast<size_t>(in_dims[1]);
  const auto OH = static_cast<size_t>(out_dims[0]);
  const auto OW = static_cast<size_t>(out_dims[1]);
  auto y = out.float_data();
  const auto xd = x.float_data();
  // OW > 0 is tested before OW - 1 is formed, as these are unsigned. The end of the last window is
  // checked because ceil_mode may let it overhang: width 6, kernel 3, stride 2 and 3 positions
  // need 7 elements, so that case takes the general loop.
  if (sd == 1 && pb[1] == 0 && dl[1] == 1 && OW > 0 && (OW - 1) * static_cast<size_t>(s[1]) + static_cast<size_t>(k[1]) <= W) {
    // One dimension, every window inside the row: the loop below without its bounds tests, the
    // same maxima in the same order.
    const auto step = static_cast<size_t>(s[1]);
    const auto taps = static_cast<size_t>(k[1]);
    for (size_t p = 0; p < planes; ++p) {
      const float* src = xd.data() + p * W;
      float* dst = y.data() + p * OW;
      for (size_t ow = 0; ow < OW; ++ow) {
        const float* window = src + ow * step;
        float best = -std::numeric_limits<float>::infinity();
        // The order of arguments matters: std::max(best, v) keeps best when v is NaN, so NaN
        // elements are passed over. The general loop uses the same order and must stay in step
        // with this one.
        for (size_t j = 0; j < taps; ++j) best = std::max(best, window[j]);
        dst[ow] = best;
      }
    }
    return one(std::move(out));
  }
  for (size_t p = 0; p < planes; ++p) {
    const float* src = xd.data() + p * H * W;
    float* dst = y.data() + p * OH * OW;
    for (size_t oh = 0; oh < OH; ++oh) {
      for (size_t ow = 0; ow < OW; ++ow) {
        float best = -std::numeric_limits<float>::infinity();
        for (int64_t i = 0; i < k[0]; ++i) {
          // Positions are computed in signed integers because those in the leading padding are
          // negative. With a leading pad of 1, kernel 3 and dilation 1, the first window covers
          // -1, 0 and 1, and -1 is skipped.
          const int64_t h = static_cast<int64_t>(oh) * s[0] - pb[0] + i * dl[0];
          if (h < 0 || h >= in_dims[0]) continue;
          for (int64_t j = 0; j < k[1]; ++j) {
            const int64_t w = static_cast<int64_t>(ow) * s[1] - pb[1] + j * dl[1];
            if (w < 0 || w >= in_dims[1]) continue;
            best = std::max(best, src[static_cast<size_t>(h) * W + static_cast<size_t>(w)]);
          }
        }
        // A window that lies wholly in padding has met no element, and its output stays minus
        // infinity.
        dst[oh * OW + ow] = best;
      }
    }
  }
  return one(std::move(out));
}

// run_max_pool takes its padding from `pads` alone, so an auto_pad mode that would derive it is
// refused. storage_order concerns the layout of the indices output, which the operator table does
// not offer for MaxPool.
core::Status check_pool(std::string_view op, const NodeAttrs& attrs) {
  const auto pad = attrs.get_string("auto_pad", "NOTSET");
  if (pad != "NOTSET") return core::fail(fmt::format("unsupported value '{}' of attribute 'auto_pad' of {}", pad, op));
  if (attrs.get_int("storage_order", 0) != 0) return core::fail(fmt::format("unsupported value of attribute 'storage_order' of {}", op));
  return {};
}

// ---- matrix products ----

// [..., m, k] x [k, n] or [..., m, k] x [..., k, n] with equal leading dimensions; each output sums
// its k terms in order.
Outputs run_matmul(const NodeAttrs&, KernelInputs in) {
  const Tensor& a = *in[0];
  const Tensor& b = *in[1];
  TRY(require_type("MatMul", a, ElementType::Float));
  TRY(require_type("MatMul", b, ElementType::Float));
  if (a.rank() < 2 || b.rank() < 2) return core::fail("MatMul: operands must be at least 2-D");
  const auto m = static_cast<size_t>(a.shape()[a.rank() - 2]);
  const auto k = static_cast<size_t>(a.shape()[a.rank() - 1]);
  const auto kb = static_cast<size_t>(b.shape()[b.rank() - 2]);
  const auto n = static_cast<size_t>(b.shape()[b.rank() - 1]);
  if (k != kb) return core::fail(fmt::format("MatMul: shapes {} and {} do not multiply", shape_text(a.shape()), shape_text(b.shape())));
  // The output keeps a's dimensions except the last, which n replaces: [2, 3, 4] times [4, 5]
  // gives [2, 3, 5].
  std::vector<int64_t> shape(a.shape().begin(), a.shape().end() - 1);
  shape.push_back(static_cast<int64_t>(n));
  // When m or k is zero the element count is zero and m * k cannot be divided by, so the batches
  // are counted from the leading dimensions instead.
  const size_t batches = m == 0 || k == 0 ? element_count(std::span(a.shape()).first(a.rank() - 2)) : a.size() / (m * k);
  size_t b_batches = 1;
  // A batched B must have exactly a's leading dimensions; a size of 1 is not broadcast against a
  // larger one. A plain 2-D B leaves b_batches at 1 and is shared.
  if (b.rank() > 2) {
    if (b.rank() != a.rank() || !std::equal(a.shape().begin(), a.shape().end() - 2, b.shape().begin())) {
      return core::fail(fmt::format("MatMul: shapes {} and {} do not multiply", shape_text(a.shape()), shape_text(b.shape())));
    }
    b_batches = batches;
  }
  Tensor out = TRY(make_output("MatMul", ElementType::Float, shape));
  auto y = out.float_data();
  if (b_batches == 1) {
    // One B for every batch: the batches' rows are one matrix.
    gemm(batches * m, n, k, a.float_data().data(), k, b.float_data().data(), n, y.data(), n, false);
    return one(std::move(out));
  }
  for (size_t bt = 0; bt < batches; ++bt) {
    gemm(m, n, k, a.float_data().data() + bt * m * k, k, b.float_data().data() + bt * k * n, n, y.data() + bt * m * n, n,
         false);
  }
  return one(std::move(out));
}

// alpha * A' B' + beta * C with A [m, k] (or its transpose) and B [k, n] (or its transpose).
Outputs run_gemm(const NodeAttrs& attrs, KernelInputs in) {
  const Tensor& a = *in[0];
  const Tensor& b = *in[1];
  // C can be missing in two ways, by a shorter input list or by a null entry, and both end up as
  // null here.
  const Tensor* c = in.size() > 2 ? in[2] : nullptr;
  for (const Tensor* t : {&a, &b, c}) {
    if (t != nullptr) TRY(require_type("Gemm", *t, ElementType::Float));
  }
  if (a.rank() != 2 || b.rank() != 2) return core::fail("Gemm: operands must be 2-D");
  const bool ta = attrs.get_int("transA", 0) != 0;
  const bool tb = attrs.get_int("transB", 0) != 0;
  const float alpha = attrs.get_float("alpha", 1.0F);
  const float beta = attrs.get_float("beta", 1.0F);
  // m, k and n describe the operands after transposition, so a transposed A is stored as [k, m]
  // and a transposed B as [n, k].
  const auto m = static_cast<size_t>(a.shape()[ta ? 1 : 0]);
  const auto k = static_cast<size_t>(a.shape()[ta ? 0 : 1]);
  const auto kb = static_cast<size_t>(b.shape()[tb ? 1 : 0]);
  const auto n = static_cast<size_t>(b.shape()[tb ? 0 : 1]);
  if (k != kb) return core::fail("Gemm: inconsistent shapes");
  Tensor out = TRY(make_output("Gemm", ElementType::Float, {static_cast<int64_t>(m), static_cast<int64_t>(n)}));
  // A constant B^T comes transposed from the load.
  const TensorPtr prepared = tb ? attrs.get_tensor(kPreparedGemmB) : nullptr;
  // B is transposed here when it was not prepared at load, which costs a copy on every run. bt,
  // and `at` below, own the storage that bk and ak may point into and must live until the product
  // is done.
  std::vector<float> bt = tb && !prepared ? transposed_matrix(b.float_data().data(), n, k) : std::vector<float>();
  const float* bk = !tb ? b.float_data().data() : prepared ? prepared->float_data().data() : bt.data();
  std::vector<float> at = ta ? transposed_matrix(a.float_data().data(), k, m) : std::vector<float>();
  const float* ak = ta ? at.data() : a.float_data().data();
  auto y = out.float_data();
  if (m < 4) {
    // A few rows: one pass over B each, without packing it.
    for (size_t r = 0; r < m; ++r) multiply_add_rows(y.data() + r * n, bk, ak + r * k, k, n);
  } else {
    gemm(m, n, k, ak, k, bk, n, y.data(), n, false);
  }
  // alpha is applied before C is added, since it scales the product alone and C has its own factor
  // beta.
  for (float& v : y) v *= alpha;
  if (c != nullptr) {
    Tensor shaped = out;
    auto cb = TRY(broadcast_shape("Gemm", shaped, *c));
    // C may be stretched to the output but may not enlarge it. For a [2, 3] output, C of shape
    // [3], [2, 1] or [1, 3] is accepted, while [4, 2, 3] is refused.
    if (cb != out.shape()) return core::fail("Gemm: C does not broadcast to the output");
    const auto oc = broadcast_offsets(*c, out.shape());
    for (size_t q = 0; q < y.size(); ++q) y[q] += beta * c->float_data()[oc[q]];
  }
  return one(std::move(out));
}

// ---- shapes ----

Outputs run_flatten(const NodeAttrs& attrs, KernelInputs in) {
  // The dimensions before the axis are multiplied into the first output dimension and the rest
  // into the second: [2, 3, 4] gives [2, 12] for axis 1 and [1, 24] for axis 0, where the empty
  // product is 1. The elements keep their order and type.
  const Tensor& x = *in[0];
  const size_t axis = TRY(normalize_axis("Flatten", attrs.get_int("axis", 1), x.rank(), true));
  int64_t outer = 1;
  for (size_t d = 0; d < axis; ++d) outer *= x.shape()[d];
  int64_t inner = 1;
  for (size_t d = axis; d < x.rank(); ++d) inner *= x.shape()[d];
  return one(with_shape(x, {outer, inner}));
}

// Without a sizes input the axis is divided evenly among the node's outputs, whose count the load
// records under kSplitOutputs.
Outputs run_split_sized(const NodeAttrs& attrs, KernelInputs in) {
  const Tensor& x = *in[0];
  const size_t axis = TRY(normalize_axis("Split", attrs.get_int("axis", 0), x.rank()));
  const int64_t len = x.shape()[axis];
  std::vector<int64_t> sizes;
  if (in.size() > 1 && in[1] != nullptr) {
    sizes = TRY(int_list("Split", *in[1]));
  } else {
    // The default of 0 turns an unrecorded count into the error below. parts < 1 is tested first
    // so that the remainder is not taken by zero.
    const int64_t parts = attrs.get_int(kSplitOutputs, 0);
    if (parts < 1 || len % parts != 0) return core::fail("Split: the axis does not divide evenly");
    sizes.assign(static_cast<size_t>(parts), len / parts);
  }
  int64_t total = 0;
  for (int64_t s : sizes) {
    if (s < 0) return core::fail("Split: negative size");
    total += s;
  }
  // Together with the refusal of negative sizes, this keeps each copy below inside the input's
  // axis.
  if (total != len) return core::fail("Split: sizes do not add up to the axis");
  const auto strides = strides_of(x.shape());
  const size_t inner = strides[axis];
  // For shape [2, 5, 3], axis 1 and sizes {2, 3}, inner is 3 and outer 2. An empty input is tested
  // first, because its axis length may be the zero that would be divided by.
  const size_t outer = x.size() == 0 ? 0 : x.size() / (static_cast<size_t>(len) * inner);
  std::vector<Tensor> outs;
  int64_t at = 0;
  for (int64_t s : sizes) {
    std::vector<int64_t> shape = x.shape();
    shape[axis] = s;
    // The copies below cover the whole part.
    Tensor part = x.type() == ElementType::Float ? Tensor::floats_in(shape, unset_float_storage(element_count(shape)))
                                                 : Tensor::zeros(x.type(), shape);
    const size_t esize = element_size(x.type());
    const size_t run = static_cast<size_t>(s) * inner * esize;
    char* dst = bytes_of(part);
    // One copy per outer index moves a contiguous run. In that example the second part has at = 2,
    // so at o = 1 it copies 9 elements from element (1 * 5 + 2) * 3 = 21. Working in bytes serves
    // every element type, and a part of size zero is skipped.
    for (size_t o = 0; o < outer && run > 0; ++o) {
      const size_t base = (o * static_cast<size_t>(len) + static_cast<size_t>(at)) * inner;
      std::memcpy(dst + o * run, bytes_of(x) + base * esize, run);
    }
    outs.push_back(std::move(part));
    // `at` is the start of the next part along the axis, so the parts must be produced in the
    // order of the sizes.
    at += s;
  }
  return outs;
}

// ReduceSum with its axes as an input (operator sets 13 and later).
Outputs run_reduce_sum(const NodeAttrs& attrs, KernelInputs in) {
  const Tensor& data = *in[0];
  TRY(require_type("ReduceSum", data, ElementType::Float));
  const size_t rank = data.rank();
  std::vector<int64_t> axes;
  if (in.size() > 1 && in[1] != nullptr) axes = TRY(int_list("ReduceSum", *in[1]));
  // Absent and empty axes are treated alike: with noop_with_empty_axes the input is returned as it
  // is, otherwise every dimension is reduced.
  if (axes.empty() && attrs.get_int("noop_with_empty_axes", 0) != 0) return one(data);
  std::vector<bool> reduce(rank, axes.empty());
  // Axes become flags per dimension, so their order does not matter and naming one twice has no
  // further effect.
  for (int64_t a : axes) reduce[TRY(normalize_axis("ReduceSum", a, rank))] = true;
  const bool keep = attrs.get_int("keepdims", 1) != 0;
  std::vector<int64_t> kept_shape(rank);
  std::vector<int64_t> shape;
  // kept_shape retains reduced dimensions as 1 whatever keepdims says, so that input and output
  // indices line up; shape is what the caller sees. For [2, 3, 4] with axis 1 and keepdims 0 they
  // are [2, 1, 4] and [2, 4], with the same number of elements.
  for (size_t d = 0; d < rank; ++d) {
    kept_shape[d] = reduce[d] ? 1 : data.shape()[d];
    if (!reduce[d] || keep) shape.push_back(kept_shape[d]);
  }
  // Both paths below accumulate into the output, so it must start at zero; a sum over no elements
  // is then 0 as well.
  Tensor out = Tensor::zeros(ElementType::Float, shape);
  const auto x = data.float_data();
  auto y = out.float_data();
  // Neighbouring reduced axes act as one: [2, 3, 4] reduced over axis 1 has outer 2, len 3 and
  // inner 4, and whole rows are added at a time. Axes 0 and 2 of that shape are not neighbours and
  // take the element-wise walk below.
  if (const auto span = reduced_span(reduce); span.contiguous) {
    // Row by row: each sum still takes its terms in the order of the elements.
    const auto [outer, len, inner] = reduction_extents(data.shape(), span);
    for (size_t o = 0; o < outer; ++o) {
      float* acc = y.data() + o * inner;
      for (size_t r = 0; r < len; ++r) {
        const float* row = x.data() + (o * len + r) * inner;
        for (size_t i = 0; i < inner; ++i) acc[i] += row[i];
      }
    }
    return one(std::move(out));
  }
  // Reduced dimensions add nothing to the target position. For [2, 3, 4] over axes 0 and 2,
  // kept_shape is [1, 3, 1] and the element at (1, 2, 3) goes to output 2.
  const auto out_strides = strides_of(kept_shape);
  std::vector<int64_t> index(rank, 0);
  for (size_t k = 0; k < data.size(); ++k) {
    size_t to = 0;
    for (size_t d = 0; d < rank; ++d) to += reduce[d] ? 0 : static_cast<size_t>(index[d]) * out_strides[d];
    y[to] += x[k];
    // Advances the index like an odometer, in step with k: the last dimension counts up, and one
    // that reaches its size returns to 0 and carries into the one before it.
    for (size_t d = rank; d-- > 0;) {
      if (++index[d] < data.shape()[d]) break;
      index[d] = 0;
    }
  }
  return one(std::move(out));
}

}  // namespace

// ---- 2-D convolution ----

namespace {

// A convolution that took in the GatedBlend reading its output: the blend as each stretch of the
// output is written when its operands have the output's shape, else the blend's own kernel after.
core::Result<std::vector<Tensor>> conv2d_then_blend(const NodeAttrs& attrs, KernelInputs in, const ConvGeometry& geo,
                                                    const ConvInput& input, const Tensor& w, const float* bias,
                                                    Tensor out) {
  // The blend's operands p, q, c1 and c2 sit next to each other among the Conv's inputs, starting
  // at this index.
  const auto at = static_cast<size_t>(attrs.get_int(kBlendOperands, 0));
  if (at + 4 > in.size() || in[at] == nullptr || in[at + 1] == nullptr || in[at + 2] == nullptr || in[at + 3] == nullptr) {
    return core::fail("Conv: an operand of the blend is missing");
  }
  const Tensor& p = *in[at];
  const Tensor& q = *in[at + 1];
  const Tensor& c1 = *in[at + 2];
  const Tensor& c2 = *in[at + 3];
  const bool relu = attrs.has(kBlendRelu);
  // The combined path reads p and q at the output's own index and cannot broadcast, so their
  // shapes must equal the output's. c1 and c2 must be single values, and of no higher rank than
  // the output, since a higher rank would change the shape of the broadcast result.
  const bool fits = p.type() == ElementType::Float && q.type() == ElementType::Float && p.shape() == out.shape() &&
                    q.shape() == out.shape() && c1.type() == ElementType::Float && c1.size() == 1 &&
                    c1.rank() <= out.rank() && c2.type() == ElementType::Float && c2.size() == 1 && c2.rank() <= out.rank();
  if (fits) {
    // The blend borrows pointers into the input tensors for the length of the call. With p = 2, q
    // = 3, c1 = 1, c2 = 5 and an activated value of 1, the result is 2 * 2 + 3 * (5 - 2) = 13.
    const ConvBlend blend{p.float_data().data(), q.float_data().data(), c1.float_data()[0], c2.float_data()[0], relu};
    conv_forward(geo, input.planes.data(), w.float_data().data(), bias, fused_activation(attrs), out.float_data().data(),
                 &blend);
    return one(std::move(out));
  }
  // Here the convolution, with its activation, is finished first and the blend runs as a separate
  // operator over the result.
  conv_forward(geo, input.planes.data(), w.float_data().data(), bias, fused_activation(attrs), out.float_data().data());
  NodeAttrs blend_attrs;
  // The presence of the key is what carries the Relu across, as with kBlendRelu above, so a
  // default value is enough.
  if (relu) blend_attrs.values[std::string(kFusedRelu)] = AttrValue{};
  // The operand order is the convolution's output followed by p, q, c1 and c2. The list holds
  // plain pointers, so `out` has to stay alive until the blend returns.
  const std::vector<const Tensor*> operands{&out, &p, &q, &c1, &c2};
  return gated_blend_kernel().run(blend_attrs, operands);
}

}  // namespace

// [n, c, h, w] with filters [m, c/group, kh, kw]: the patches of every output position are laid
// out once per group, then each filter runs over all positions.
core::Result<std::vector<Tensor>> run_conv2d(const NodeAttrs& attrs, KernelInputs in) {
  const Tensor& x = *in[0];
  const Tensor& w = *in[1];
  const Tensor* b = in.size() > 2 ? in[2] : nullptr;
  // With kConcatSources, x is just the first of several parts: its batch, height and width hold
  // for the whole input, but its channel count does not. The channels are therefore taken from
  // input.channels and not from x.
  const ConvInput input = TRY(conv_input(attrs, in, 4));
  const auto n = static_cast<size_t>(x.shape()[0]);
  const size_t c = input.channels;
  const int64_t H = x.shape()[2];
  const int64_t W = x.shape()[3];
  const auto m = static_cast<size_t>(w.shape()[0]);
  const auto cg = static_cast<size_t>(w.shape()[1]);
  const int64_t kh = w.shape()[2];
  const int64_t kw = w.shape()[3];
  const auto group = static_cast<size_t>(attrs.get_int("group", 1));
  const auto ks = attrs.get_ints("kernel_shape", {kh, kw});
  const auto strides = attrs.get_ints("strides", {1, 1});
  const auto dilations = attrs.get_ints("dilations", {1, 1});
  const auto pads = attrs.get_ints("pads", {0, 0, 0, 0});
  const auto limit = static_cast<int64_t>(max_tensor_elements());
  // The order of the tests matters, as group must be known to be non-zero before m % group. With 4
  // input channels and 2 groups, each filter must have 2 channels and the number of filters must
  // be even.
  bool ok = group != 0 && c == cg * group && m % group == 0 && ks.size() == 2 && ks[0] == kh && ks[1] == kw &&
            strides.size() == 2 && dilations.size() == 2 && pads.size() == 4;
  if (ok) {
    for (int64_t v : strides) ok = ok && v >= 1 && v <= limit;
    for (int64_t v : dilations) ok = ok && v >= 1 && v <= limit;
    for (int64_t v : pads) ok = ok && v >= 0 && v <= limit;
  }
  if (!ok) return core::fail("Conv: inconsistent shapes or attributes");
  if (b != nullptr && (b->type() != ElementType::Float || b->size() != m)) return core::fail("Conv: bad bias");
  // Rounds down, so a last partial stride yields no output. Length 5, kernel 3, stride 2 and a pad
  // of 1 on either side give a padded length of 7 and (7 - 3) / 2 + 1 = 3 positions.
  auto out_len = [](int64_t len, int64_t k, int64_t s, int64_t d, int64_t p0, int64_t p1) {
    const int64_t span = d * (k - 1) + 1;
    const int64_t padded = len + p0 + p1;
    return padded < span ? int64_t{0} : (padded - span) / s + 1;
  };
  // pads is ordered top, left, bottom, right, so the height uses entries 0 and 2 and the width
  // entries 1 and 3. The trailing pads affect just these lengths; the geometry below carries the
  // leading ones.
  const int64_t OH = out_len(H, kh, strides[0], dilations[0], pads[0], pads[2]);
  const int64_t OW = out_len(W, kw, strides[1], dilations[1], pads[1], pads[3]);
  const size_t positions = static_cast<size_t>(OH) * static_cast<size_t>(OW);
  // The number of weights in one filter, which is also the step from one filter to the next in w.
  const size_t patch = cg * static_cast<size_t>(kh) * static_cast<size_t>(kw);
  // The product writes every output of a non-empty patch.
  const std::vector<int64_t> out_shape{static_cast<int64_t>(n), static_cast<int64_t>(m), OH, OW};
  const auto parts = attrs.get_ints(kSplitChannels, {});
  // When the channels are to be split, the full output is not allocated, as the parts are written
  // directly. An empty patch goes through make_output instead of the unset form, since there are
  // no products to fill it.
  Tensor out = patch > 0 || !parts.empty() ? Tensor() : TRY(make_output("Conv", ElementType::Float, out_shape));
  if (patch > 0 && parts.empty()) out = TRY(make_unset_output("Conv", out_shape));
  if (!shape_within_limit(std::vector<int64_t>{static_cast<int64_t>(positions), static_cast<int64_t>(patch)})) {
    return core::fail("Conv: the patches are larger than the runner allows");
  }
  ConvGeometry geo;
  geo.n = n;
  geo.c = c;
  geo.h = static_cast<size_t>(H);
  geo.w = static_cast<size_t>(W);
  geo.m = m;
  geo.cg = cg;
  geo.kh = static_cast<size_t>(kh);
  geo.kw = static_cast<size_t>(kw);
  geo.group = group;
  geo.sh = strides[0];
  geo.sw = strides[1];
  geo.dh = dilations[0];
  geo.dw = dilations[1];
  geo.ph = pads[0];
  geo.pw = pads[1];
  geo.oh = static_cast<size_t>(OH);
  geo.ow = static_cast<size_t>(OW);
  const float* bias = b != nullptr ? b->float_data().data() : nullptr;
  if (!parts.empty()) {
    // Each part of the split from its own filters: the outputs of those filters alone are that
    // part's channels, as the Split would have copied them out.
    int64_t total = 0;
    // A negative size counts as m + 1, which pushes the total above m and fails the check. With m
    // = 8, the sizes {-2, 10} would otherwise add up to 8 and pass.
    for (int64_t s : parts) total += s >= 0 ? s : static_cast<int64_t>(m) + 1;
    // One group is required because every part then reads the same full set of input channels, so
    // a run of filters can be computed on its own with nothing else in the geometry changed.
    if (group != 1 || total != static_cast<int64_t>(m)) return core::fail("Split: sizes do not add up to the axis");
    std::vector<Tensor> outs;
    size_t first = 0;
    for (int64_t s : parts) {
      const std::vector<int64_t> part_shape{static_cast<int64_t>(n), s, OH, OW};
      Tensor part = patch > 0 ? TRY(make_unset_output("Conv", part_shape)) : TRY(make_output("Conv", ElementType::Float, part_shape));
      ConvGeometry pg = geo;
      pg.m = static_cast<size_t>(s);
      if (pg.m > 0 && patch > 0) {
        // With 8 filters, parts {5, 3} and a patch of 9 weights, the second part starts at filter
        // 5: its weights begin at element 45 and its bias at element 5.
        conv_forward(pg, input.planes.data(), w.float_data().data() + first * patch,
                     bias != nullptr ? bias + first : nullptr, fused_activation(attrs), part.float_data().data());
      }
      first += pg.m;
      outs.push_back(std::move(part));
    }
    return outs;
  }
  // The split has returned by now, so a node carrying kSplitChannels does not reach the blend.
  if (attrs.has(kBlendOperands)) return conv2d_then_blend(attrs, in, geo, input, w, bias, std::move(out));
  conv_forward(geo, input.planes.data(), w.float_data().data(), bias, fused_activation(attrs), out.float_data().data());
  return one(std::move(out));
}

// The table is built on the first call and lives until the program ends, so pointers to its
// entries stay valid. An entry gives the name, the least and most inputs, the most outputs, the
// accepted attributes, the kernel and an optional check. An attribute must be listed to be
// accepted even if its kernel ignores it, as with momentum of BatchNormalization.
const std::vector<OpKernel>& nn_op_table() {
  static const std::vector<OpKernel> table = {
      {"Abs", 1, 1, 1, {}, run_abs, nullptr},
      {"BatchNormalization", 5, 5, 1, {{"epsilon", Kind::Float}, {"momentum", Kind::Float}, {"training_mode", Kind::Int}},
       run_batch_norm, check_batch_norm},
      {"Div", 2, 2, 1, {}, run_div, nullptr},
      {"Flatten", 1, 1, 1, {{"axis", Kind::Int}}, run_flatten, nullptr},
      {"Gemm", 2, 3, 1, {{"alpha", Kind::Float}, {"beta", Kind::Float}, {"transA", Kind::Int}, {"transB", Kind::Int}},
       run_gemm, nullptr},
      {"InstanceNormalization", 3, 3, 1, {{"epsilon", Kind::Float}}, run_instance_norm, nullptr},
      {"LeakyRelu", 1, 1, 1, {{"alpha", Kind::Float}}, run_leaky_relu, nullptr},
      {"LogSoftmax", 1, 1, 1, {{"axis", Kind::Int}}, run_log_softmax, nullptr},
      {"MatMul", 2, 2, 1, {}, run_matmul, nullptr},
      {"MaxPool", 1, 1, 1,
       {{"auto_pad", Kind::String}, {"ceil_mode", Kind::Int}, {"dilations", Kind::Ints}, {"kernel_shape", Kind::Ints},
        {"pads", Kind::Ints}, {"storage_order", Kind::Int}, {"strides", Kind::Ints}},
       run_max_pool, check_pool},
      {"Mul", 2, 2, 1, {}, run_mul, nullptr},
      {"ReduceSum", 1, 2, 1, {{"keepdims", Kind::Int}, {"noop_with_empty_axes", Kind::Int}}, run_reduce_sum, nullptr},
      {"Softmax", 1, 1, 1, {{"axis", Kind::Int}}, run_softmax, nullptr},
      {"Split", 1, 2, 64, {{"axis", Kind::Int}}, run_split_sized, nullptr},
      {"Sub", 2, 2, 1, {}, run_sub, nullptr},
      {"Tanh", 1, 1, 1, {}, run_tanh, nullptr},
  };
  return table;
}

}  // namespace onnx_runner
