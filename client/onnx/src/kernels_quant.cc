// The integer kernels of dynamically quantised models: DynamicQuantizeLinear, QuantizeLinear,
// DequantizeLinear, MatMulInteger, ConvInteger and the runtime's quantised LSTM. Integer products
// are summed exactly in 32 bits, as the reference runtime does, by the 16-bit product of gemm.h.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "gemm.h"
#include "kernel_util.h"
#include "kernels.h"

namespace onnx_runner {
namespace {

using namespace kernel_util;

// Int32 is left out on purpose of the test: DequantizeLinear admits it separately, while the
// matrix, convolution and LSTM kernels need operands that fit 16 bits once a zero point is taken
// off.
bool is_quantized(ElementType t) { return t == ElementType::UInt8 || t == ElementType::Int8; }

// Element k of a uint8, int8 or int32 tensor, widened.
int32_t int_at(const Tensor& t, size_t k) {
  // Float, Int64 and Bool give 0 rather than an error, so a caller has to check the type first.
  // The kernels below do so through is_quantized or by comparing a zero point's type with its
  // operand's.
  switch (t.type()) {
    case ElementType::UInt8: return t.uint8_data()[k];
    case ElementType::Int8: return t.int8_data()[k];
    case ElementType::Int32: return t.int32_data()[k];
    case ElementType::Float:
    case ElementType::Int64:
    case ElementType::Bool: break;
  }
  return 0;
}

// Reads through int_at, which picks the type again for each element. That suits short zero point
// lists; shifted picks the type once, outside its loops, for whole operands.
std::vector<int32_t> widened(const Tensor& t) {
  std::vector<int32_t> out(t.size());
  for (size_t k = 0; k < out.size(); ++k) out[k] = int_at(t, k);
  return out;
}

// The elements of a uint8 or int8 tensor less a zero point of its type: within +-255, exact in 16 bits.
std::vector<int16_t> shifted(const Tensor& t, int32_t zp) {
  // The extremes are 0 - 255 = -255 and 255 - 0 = 255 for uint8, and -128 - 127 = -255 for int8,
  // so the cast loses nothing. Types other than uint8 take the int8 branch, so the caller must
  // have passed the operand through is_quantized.
  std::vector<int16_t> out(t.size());
  if (t.type() == ElementType::UInt8) {
    const auto v = t.uint8_data();
    for (size_t k = 0; k < out.size(); ++k) out[k] = static_cast<int16_t>(static_cast<int32_t>(v[k]) - zp);
  } else {
    const auto v = t.int8_data();
    for (size_t k = 0; k < out.size(); ++k) out[k] = static_cast<int16_t>(static_cast<int32_t>(v[k]) - zp);
  }
  return out;
}

// Rounds half to even, as the quantisation operators define.
float round_even(float v) { return std::nearbyint(v); }

// y = saturate(round(x / scale) + zero point), uint8, with the scale and zero point taken from
// the range of x widened to include 0.
Outputs run_dynamic_quantize_linear(const NodeAttrs&, KernelInputs in) {
  const Tensor& x = *in[0];
  TRY(require_type("DynamicQuantizeLinear", x, ElementType::Float));
  // Starting both ends at 0 is what widens the range to include 0, so that real zero maps exactly
  // to the zero point. For x between -1 and 4 the scale is 5 / 255, the zero point is 51, -1
  // becomes 0 and 4 becomes 204 + 51 = 255.
  float lo = 0.0F;
  float hi = 0.0F;
  for (float v : x.float_data()) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const float scale = (hi - lo) / 255.0F;
  uint8_t zp = 0;
  // An empty or all-zero x gives scale 0, which cannot be divided by, and a range that overflows
  // float gives an infinite one. In both cases the zero point stays 0 and y keeps the zeros it was
  // created with.
  if (scale > 0.0F && std::isfinite(scale)) zp = static_cast<uint8_t>(std::clamp(round_even(-lo / scale), 0.0F, 255.0F));
  Tensor y = Tensor::zeros(ElementType::UInt8, x.shape());
  auto q = y.uint8_data();
  if (scale > 0.0F && std::isfinite(scale)) {
    for (size_t k = 0; k < q.size(); ++k) {
      // The quotient is rounded before the zero point is added, and the sum is clamped before the
      // cast, since converting a float outside 0..255 to uint8 is undefined. Rounding ties go to
      // the even neighbour, 2.5 to 2 and 3.5 to 4, under the default floating-point rounding mode.
      q[k] = static_cast<uint8_t>(std::clamp(round_even(x.float_data()[k] / scale) + static_cast<float>(zp), 0.0F, 255.0F));
    }
  }
  // The order is fixed by the operator: y, then its scale, then its zero point, the last two as
  // scalars with an empty shape.
  std::vector<Tensor> out;
  out.push_back(std::move(y));
  out.push_back(Tensor::floats({}, {scale}));
  out.push_back(Tensor::uint8s({}, {zp}));
  return out;
}

// Index into a per-axis parameter (scale or zero point): the axis' index of element k, or 0 for a
// scalar parameter.
struct AxisIndex {
  // Elements between neighbours along the axis. For shape [2, 3, 4] and axis 1 the stride is 4 and
  // the length 3, so element 17 has index (17 / 4) % 3 = 1.
  size_t stride = 1;
  size_t len = 1;
  bool per_axis = false;
  size_t operator()(size_t k) const { return per_axis ? (k / stride) % len : 0; }
};

core::Result<AxisIndex> axis_index(std::string_view op, const NodeAttrs& attrs, const Tensor& x, const Tensor& param) {
  AxisIndex ix;
  // A one-element parameter is accepted whatever its rank, and the axis attribute is not even
  // looked at. The default AxisIndex then maps each element to entry 0.
  if (param.size() == 1) return ix;
  const size_t axis = TRY(normalize_axis(op, attrs.get_int("axis", 1), x.rank()));
  // A per-axis parameter must be 1-D and exactly as long as the axis. This is what keeps the index
  // that AxisIndex returns inside the parameter, so the kernels can use it unchecked.
  if (param.rank() != 1 || param.size() != static_cast<size_t>(x.shape()[axis])) {
    return core::fail(fmt::format("{}: the scale does not fit axis {}", op, axis));
  }
  ix.stride = strides_of(x.shape())[axis];
  ix.len = param.size();
  ix.per_axis = true;
  return ix;
}

Outputs run_dequantize_linear(const NodeAttrs& attrs, KernelInputs in) {
  const Tensor& x = *in[0];
  const Tensor& scale = *in[1];
  const Tensor* zp = in.size() > 2 ? in[2] : nullptr;
  if (!is_quantized(x.type()) && x.type() != ElementType::Int32) {
    return core::fail("DequantizeLinear: expected a uint8, int8 or int32 tensor");
  }
  TRY(require_type("DequantizeLinear", scale, ElementType::Float));
  // The zero point shares the scale's index, so it needs the same number of elements; axis_index
  // itself checks the scale alone. Matching the type of x also ensures int_at can read it.
  if (zp != nullptr && (zp->type() != x.type() || zp->size() != scale.size())) {
    return core::fail("DequantizeLinear: the zero point does not match the input");
  }
  const AxisIndex ix = TRY(axis_index("DequantizeLinear", attrs, x, scale));
  Tensor out = Tensor::zeros(ElementType::Float, x.shape());
  auto y = out.float_data();
  for (size_t k = 0; k < y.size(); ++k) {
    const size_t p = ix(k);
    const int32_t z = zp != nullptr ? int_at(*zp, p) : 0;
    // The difference is taken in integers and only then made a float. With x = 130, zero point 128
    // and scale 0.5 the result is 2 * 0.5 = 1.
    y[k] = static_cast<float>(int_at(x, k) - z) * scale.float_data()[p];
  }
  return one(std::move(out));
}

Outputs run_quantize_linear(const NodeAttrs& attrs, KernelInputs in) {
  const Tensor& x = *in[0];
  const Tensor& scale = *in[1];
  const Tensor* zp = in.size() > 2 ? in[2] : nullptr;
  TRY(require_type("QuantizeLinear", x, ElementType::Float));
  TRY(require_type("QuantizeLinear", scale, ElementType::Float));
  // The output type is carried by the zero point; without one the operator produces uint8.
  const ElementType type = zp != nullptr ? zp->type() : ElementType::UInt8;
  if (!is_quantized(type) || (zp != nullptr && zp->size() != scale.size())) {
    return core::fail("QuantizeLinear: the zero point must be uint8 or int8 and match the scale");
  }
  const AxisIndex ix = TRY(axis_index("QuantizeLinear", attrs, x, scale));
  const float lo = type == ElementType::UInt8 ? 0.0F : -128.0F;
  const float hi = type == ElementType::UInt8 ? 255.0F : 127.0F;
  Tensor out = Tensor::zeros(type, x.shape());
  for (size_t k = 0; k < x.size(); ++k) {
    const size_t p = ix(k);
    const float z = zp != nullptr ? static_cast<float>(int_at(*zp, p)) : 0.0F;
    // The zero point is added after rounding, and the clamp to the output type's range comes
    // before the cast below. For example x = 1.25 with scale 0.5 and zero point 128 gives 2.5,
    // rounded to 2, then 130.
    const float v = std::clamp(round_even(x.float_data()[k] / scale.float_data()[p]) + z, lo, hi);
    if (type == ElementType::UInt8) {
      out.uint8_data()[k] = static_cast<uint8_t>(v);
    } else {
      out.int8_data()[k] = static_cast<int8_t>(v);
    }
  }
  return one(std::move(out));
}

// A zero point: absent (0), one value, or one per row/column of `count`.
core::Result<std::vector<int32_t>> zero_points(std::string_view op, const Tensor* zp, ElementType of, size_t count) {
  // On success the result holds `count` entries in each case, so callers index it by row, column
  // or channel without asking which form the model used.
  if (zp == nullptr) return std::vector<int32_t>(count, 0);
  if (zp->type() != of) return core::fail(fmt::format("{}: the zero point's type differs from its operand", op));
  // A single value is repeated for the whole count. The type check above must come first, because
  // int_at returns 0 for types it does not read.
  if (zp->size() == 1) return std::vector<int32_t>(count, int_at(*zp, 0));
  if (zp->size() != count) return core::fail(fmt::format("{}: the zero point does not fit its operand", op));
  return widened(*zp);
}

// [..., m, k] x [k, n] in exact 32-bit integer sums; B's zero point may be per column.
Outputs run_matmul_integer(const NodeAttrs&, KernelInputs in) {
  const Tensor& a = *in[0];
  const Tensor& b = *in[1];
  if (!is_quantized(a.type()) || !is_quantized(b.type())) return core::fail("MatMulInteger: operands must be uint8 or int8");
  if (a.rank() < 2 || b.rank() != 2) return core::fail("MatMulInteger: A must be at least 2-D and B 2-D");
  const auto m = static_cast<size_t>(a.shape()[a.rank() - 2]);
  const auto k = static_cast<size_t>(a.shape()[a.rank() - 1]);
  const auto n = static_cast<size_t>(b.shape()[1]);
  if (static_cast<size_t>(b.shape()[0]) != k) return core::fail("MatMulInteger: inconsistent shapes");
  // A count of 1 means that a zero point per row of A is refused, while B may have one for each of
  // its n columns.
  const auto za = TRY(zero_points("MatMulInteger", in.size() > 2 ? in[2] : nullptr, a.type(), 1));
  const auto zb = TRY(zero_points("MatMulInteger", in.size() > 3 ? in[3] : nullptr, b.type(), n));
  std::vector<int64_t> shape(a.shape().begin(), a.shape().end() - 1);
  shape.push_back(static_cast<int64_t>(n));
  Tensor out = TRY(make_output("MatMulInteger", ElementType::Int32, shape));
  // The leading dimensions of A are flattened into rows of one product, as B is shared by the
  // whole batch: [2, 3, 4] x [4, 5] runs as 6 rows and fills [2, 3, 5]. With k = 0 the division by
  // k is impossible, so the row count comes from the output's size instead; n is raised to 1 there
  // for the same reason.
  const size_t rows = m == 0 || k == 0 ? out.size() / std::max<size_t>(n, 1) : a.size() / k;
  // Both operands with their zero points taken off (within +-255: 16 bits hold them exactly).
  std::vector<int16_t> bw(k * n);
  for (size_t i = 0; i < k; ++i) {
    // The zero point is picked by column j, not by row, which is why B cannot go through shifted
    // with its single zero point.
    for (size_t j = 0; j < n; ++j) bw[i * n + j] = static_cast<int16_t>(int_at(b, i * n + j) - zb[j]);
  }
  const std::vector<int16_t> aw = shifted(a, za[0]);
  // The three buffers are packed without gaps, so rows of A are k elements apart and those of B
  // and of the output n apart.
  gemm_s16(rows, n, k, aw.data(), k, bw.data(), n, out.int32_data().data(), n);
  return one(std::move(out));
}

// Integer convolution of [n, c, l] or [n, c, h, w]; the filter zero point may be per output channel.
Outputs run_conv_integer(const NodeAttrs& attrs, KernelInputs in) {
  const Tensor& x = *in[0];
  const Tensor& w = *in[1];
  if (!is_quantized(x.type()) || !is_quantized(w.type())) return core::fail("ConvInteger: operands must be uint8 or int8");
  if ((x.rank() != 3 && x.rank() != 4) || w.rank() != x.rank()) {
    return core::fail("ConvInteger: only 1 or 2 spatial dimensions are supported");
  }
  const bool two_d = x.rank() == 4;
  const auto n = static_cast<size_t>(x.shape()[0]);
  const auto c = static_cast<size_t>(x.shape()[1]);
  // A 1-D convolution runs as a 2-D one of height 1: the filter height, vertical stride and
  // dilation become 1 and the vertical padding 0, which yields an output height of 1.
  const int64_t H = two_d ? x.shape()[2] : 1;
  const int64_t W = x.shape()[x.rank() - 1];
  const auto m = static_cast<size_t>(w.shape()[0]);
  const auto cg = static_cast<size_t>(w.shape()[1]);
  const int64_t kh = two_d ? w.shape()[2] : 1;
  const int64_t kw = w.shape()[w.rank() - 1];
  const auto group = static_cast<size_t>(attrs.get_int("group", 1));
  const size_t sd = x.rank() - 2;
  const auto strides = attrs.get_ints("strides", std::vector<int64_t>(sd, 1));
  const auto dilations = attrs.get_ints("dilations", std::vector<int64_t>(sd, 1));
  const auto pads = attrs.get_ints("pads", std::vector<int64_t>(2 * sd, 0));
  const auto ks = attrs.get_ints("kernel_shape", two_d ? std::vector<int64_t>{kh, kw} : std::vector<int64_t>{kw});
  const auto limit = static_cast<int64_t>(max_tensor_elements());
  // The order of the tests matters. A zero group stops the chain before m % group would divide by
  // it, and the length of ks is checked before its entries are read.
  bool ok = group != 0 && c == cg * group && m % group == 0 && strides.size() == sd && dilations.size() == sd &&
            pads.size() == 2 * sd && ks.size() == sd && ks.back() == kw && (!two_d || ks[0] == kh);
  // Attribute values are bounded before out_len multiplies and adds them. The list lengths were
  // checked just above, so the indexing of strides, dilations and pads below stays in range.
  if (ok) {
    for (int64_t v : strides) ok = ok && v >= 1 && v <= limit;
    for (int64_t v : dilations) ok = ok && v >= 1 && v <= limit;
    for (int64_t v : pads) ok = ok && v >= 0 && v <= limit;
  }
  if (!ok) return core::fail("ConvInteger: inconsistent shapes or attributes");
  const int64_t sh = two_d ? strides[0] : 1, sw = strides.back();
  const int64_t dh = two_d ? dilations[0] : 1, dw = dilations.back();
  // Pads list the leading edges first and then the trailing ones: [top, left, bottom, right] in
  // 2-D and [left, right] in 1-D.
  const int64_t ph0 = two_d ? pads[0] : 0, pw0 = two_d ? pads[1] : pads[0];
  const int64_t ph1 = two_d ? pads[2] : 0, pw1 = two_d ? pads[3] : pads[1];
  auto out_len = [](int64_t len, int64_t k, int64_t s, int64_t d, int64_t p0, int64_t p1) {
    // A dilated filter covers d * (k - 1) + 1 positions. With length 5, k = 3, stride 2 and
    // padding 1 on both sides, the span is 3 and the output (7 - 3) / 2 + 1 = 3; with dilation 2
    // the span is 5 and the output 2.
    const int64_t span = d * (k - 1) + 1;
    const int64_t padded = len + p0 + p1;
    // A filter wider than the padded input has no position. The test is needed because integer
    // division truncates towards zero: a shortfall of 1 with stride 2 would otherwise give 0 + 1 =
    // 1 position.
    return padded < span ? int64_t{0} : (padded - span) / s + 1;
  };
  const int64_t OH = out_len(H, kh, sh, dh, ph0, ph1);
  const int64_t OW = out_len(W, kw, sw, dw, pw0, pw1);
  std::vector<int64_t> shape{static_cast<int64_t>(n), static_cast<int64_t>(m)};
  if (two_d) shape.push_back(OH);
  shape.push_back(OW);
  Tensor out = TRY(make_output("ConvInteger", ElementType::Int32, shape));
  const auto zx = TRY(zero_points("ConvInteger", in.size() > 2 ? in[2] : nullptr, x.type(), 1));
  const auto zw = TRY(zero_points("ConvInteger", in.size() > 3 ? in[3] : nullptr, w.type(), m));
  const size_t patch = cg * static_cast<size_t>(kh * kw);
  // Padding holds the input's zero point, which counts as 0 once it is taken off.
  const std::vector<int16_t> xs = shifted(x, zx[0]);
  std::vector<int16_t> ws(m * patch);
  for (size_t oc = 0; oc < m; ++oc) {
    // Filters are stored one output channel after another, `patch` values each, so channel oc
    // takes its own zero point. When the model gives one value, zero_points has repeated it m
    // times.
    for (size_t i = 0; i < patch; ++i) ws[oc * patch + i] = static_cast<int16_t>(int_at(w, oc * patch + i) - zw[oc]);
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
  geo.sh = sh;
  geo.sw = sw;
  geo.dh = dh;
  geo.dw = dw;
  // Only the leading pads are handed on; the trailing ones have done their work in the output
  // sizes OH and OW.
  geo.ph = ph0;
  geo.pw = pw0;
  geo.oh = static_cast<size_t>(OH);
  geo.ow = static_cast<size_t>(OW);
  conv_forward_s16(geo, xs.data(), ws.data(), out.int32_data().data());
  return one(std::move(out));
}

// Runs when the node is loaded. The kernel computes its padding from `pads` alone, so a model that
// asks for automatic padding has to be refused here rather than run with different pads.
core::Status check_conv_integer(std::string_view, const NodeAttrs& attrs) {
  const auto pad = attrs.get_string("auto_pad", "NOTSET");
  if (pad != "NOTSET") return core::fail(fmt::format("unsupported value '{}' of attribute 'auto_pad' of ConvInteger", pad));
  return {};
}

// Weights [dirs, n, 4h] of the quantised LSTM, dequantised per direction (scale and zero point one
// per direction or one per gate column): already the runner's [n][4h] layout.
core::Result<std::vector<float>> dequantized_lstm_weights(const Tensor& w, const Tensor& scale, const Tensor& zp,
                                                          size_t dirs, size_t rows, size_t cols) {
  if (!is_quantized(w.type()) || zp.type() != w.type()) {
    return core::fail("DynamicQuantizeLSTM: weights and zero points must share a uint8 or int8 type");
  }
  if (scale.type() != ElementType::Float) return core::fail("DynamicQuantizeLSTM: scales must be float32");
  // The number of scales tells the two layouts apart. With 2 directions and hidden size 8 there
  // are 32 columns, so 64 scales mean one per column and 2 mean one per direction.
  const bool per_column = scale.size() == dirs * cols;
  if ((!per_column && scale.size() != dirs) || zp.size() != scale.size() || w.size() != dirs * rows * cols) {
    return core::fail("DynamicQuantizeLSTM: inconsistent weight shapes");
  }
  std::vector<float> out(w.size());
  for (size_t d = 0; d < dirs; ++d) {
    for (size_t r = 0; r < rows; ++r) {
      for (size_t c = 0; c < cols; ++c) {
        // The parameters of direction d start at d * cols in the per-column layout; they depend on
        // the column and not on the row r.
        const size_t p = per_column ? d * cols + c : d;
        const size_t k = (d * rows + r) * cols + c;
        out[k] = static_cast<float>(int_at(w, k) - int_at(zp, p)) * scale.float_data()[p];
      }
    }
  }
  return out;
}

// The contrib-domain LSTM whose weights are stored quantised: X, W, R, B, sequence_lens,
// initial_h, initial_c, P, W_scale, W_zero_point, R_scale, R_zero_point. The weights are taken
// back to float and the float recurrence runs; the reference runtime quantises the inputs of each
// step too, so the two agree within that rounding.
Outputs run_dynamic_quantize_lstm(const NodeAttrs& attrs, KernelInputs in) {
  // The inputs come as a list of twelve with null for those a node leaves out. The four scale and
  // zero point entries are dereferenced below, so null is refused for them, while the bias and
  // initial states may be null.
  if (in.size() < 12 || in[8] == nullptr || in[9] == nullptr || in[10] == nullptr || in[11] == nullptr) {
    return core::fail("DynamicQuantizeLSTM: the weight scales and zero points are required");
  }
  const Tensor& x = *in[0];
  const Tensor& w = *in[1];
  const Tensor& r = *in[2];
  const Tensor* bias = in[3];
  const Tensor* h0 = in[5];
  const Tensor* c0 = in[6];
  TRY(require_type("DynamicQuantizeLSTM", x, ElementType::Float));
  for (const Tensor* t : {bias, h0, c0}) {
    if (t != nullptr) TRY(require_type("DynamicQuantizeLSTM", *t, ElementType::Float));
  }
  // A negative size becomes a huge unsigned value here and is caught by the upper bound on the
  // next line. That bound also comes before hidden is multiplied by 4.
  const auto hidden = static_cast<size_t>(attrs.get_int("hidden_size", 0));
  if (hidden == 0 || hidden > max_tensor_elements()) return core::fail("DynamicQuantizeLSTM: bad hidden_size");
  if (x.rank() != 3 || w.rank() != 3 || r.rank() != 3) return core::fail("DynamicQuantizeLSTM: inputs must be 3-D");
  const std::string direction = attrs.get_string("direction", "forward");
  const size_t dirs = direction == "bidirectional" ? 2 : 1;
  const auto batch = static_cast<size_t>(x.shape()[1]);
  const auto isz = static_cast<size_t>(x.shape()[2]);
  const size_t h4 = 4 * hidden;
  // These checks must precede the call at the end, which receives the weights as bare pointers
  // without sizes. The bias holds 8 * hidden values per direction, and each initial state one row
  // of hidden values per batch entry and direction.
  if (static_cast<size_t>(w.shape()[0]) != dirs || static_cast<size_t>(w.shape()[1]) != isz ||
      static_cast<size_t>(w.shape()[2]) != h4 || static_cast<size_t>(r.shape()[0]) != dirs ||
      static_cast<size_t>(r.shape()[1]) != hidden || static_cast<size_t>(r.shape()[2]) != h4 ||
      (bias != nullptr && bias->size() != dirs * 2 * h4) || (h0 != nullptr && h0->size() != dirs * batch * hidden) ||
      (c0 != nullptr && c0->size() != dirs * batch * hidden)) {
    return core::fail("DynamicQuantizeLSTM: inconsistent shapes");
  }
  // Constant weights are dequantised once at load.
  const TensorPtr prepared_w = attrs.get_tensor(kPreparedInputWeights);
  const TensorPtr prepared_r = attrs.get_tensor(kPreparedRecurrentWeights);
  // Storage for weights that were not prepared at load, for example because they are computed by
  // the graph. It has to outlive the call below, which is given pointers into it.
  std::vector<float> own_w, own_r;
  if (!prepared_w) own_w = TRY(dequantized_lstm_weights(w, *in[8], *in[9], dirs, isz, h4));
  if (!prepared_r) own_r = TRY(dequantized_lstm_weights(r, *in[10], *in[11], dirs, hidden, h4));
  return lstm_with_weights(x, prepared_w ? prepared_w->float_data().data() : own_w.data(),
                           prepared_r ? prepared_r->float_data().data() : own_r.data(), bias, h0, c0, hidden,
                           direction);
}

// Rejects at load what the kernel would not notice: an unknown direction would be counted there as
// a single one, and input_forget is not read by it.
core::Status check_quantized_lstm(std::string_view, const NodeAttrs& attrs) {
  const auto direction = attrs.get_string("direction", "forward");
  if (direction != "forward" && direction != "reverse" && direction != "bidirectional") {
    return core::fail(fmt::format("unsupported value '{}' of attribute 'direction' of DynamicQuantizeLSTM", direction));
  }
  if (attrs.get_int("hidden_size", 0) <= 0) return core::fail("DynamicQuantizeLSTM needs a positive hidden_size");
  if (attrs.get_int("input_forget", 0) != 0) return core::fail("unsupported value of attribute 'input_forget' of DynamicQuantizeLSTM");
  return {};
}

}  // namespace

// The entry the loader uses for constant weights. Rows and columns come from the tensor's own
// shape, hence the rank check first; a tensor whose direction count differs from `dirs` fails the
// size check inside. Agreement with the input size and hidden size is left to the kernel.
core::Result<std::vector<float>> prepared_quantized_lstm_weights(const Tensor& w, const Tensor& scale, const Tensor& zp,
                                                                 size_t dirs) {
  if (w.rank() != 3) return core::fail("DynamicQuantizeLSTM: weights must be 3-D");
  return dequantized_lstm_weights(w, scale, zp, dirs, static_cast<size_t>(w.shape()[1]),
                                  static_cast<size_t>(w.shape()[2]));
}

const std::vector<OpKernel>& quant_op_table() {
  // An entry gives the name, the fewest and most inputs, the most outputs, the accepted
  // attributes, the kernel and an optional load-time check. An attribute missing from the list
  // makes a model that uses it fail to load, so a kernel that starts reading a new one must list
  // it here. The contrib operator is keyed by "domain:name". The table is static, so pointers to
  // its entries stay valid.
  static const std::vector<OpKernel> table = {
      {"ConvInteger", 2, 4, 1,
       {{"auto_pad", Kind::String}, {"dilations", Kind::Ints}, {"group", Kind::Int}, {"kernel_shape", Kind::Ints},
        {"pads", Kind::Ints}, {"strides", Kind::Ints}},
       run_conv_integer, check_conv_integer},
      {"DequantizeLinear", 2, 3, 1, {{"axis", Kind::Int}}, run_dequantize_linear, nullptr},
      {"DynamicQuantizeLinear", 1, 1, 3, {}, run_dynamic_quantize_linear, nullptr},
      {"MatMulInteger", 2, 4, 1, {}, run_matmul_integer, nullptr},
      {"QuantizeLinear", 2, 3, 1, {{"axis", Kind::Int}}, run_quantize_linear, nullptr},
      {"com.microsoft:DynamicQuantizeLSTM", 12, 12, 3, {{"direction", Kind::String}, {"hidden_size", Kind::Int}, {"input_forget", Kind::Int}},
       run_dynamic_quantize_lstm, check_quantized_lstm},
  };
  return table;
}

}  // namespace onnx_runner
