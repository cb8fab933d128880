// Kernels for chains of element-wise steps that the load rewrites into one step (model.cc,
// fuse_elementwise): each makes one pass over memory where the chain made one per step, and
// writes one buffer where it wrote one per step. Every fused kernel gives the bits of the chain
// it stands for: the same float operations on each element in the same order (x + y and x * y
// round alike either way round). Operands of other shapes than the fast path takes run the
// chain's own kernels one after the other.
#include <immintrin.h>

#include <array>

#include "fused.h"
#include "gemm.h"
#include "gemm_internal.h"
#include "kernel_util.h"

namespace onnx_runner {
namespace {

using namespace kernel_util;

// The output of a fused step whose operands all have `shape`: the first operand the session
// offers, else a new buffer. The operands' element pointers stay valid, as a moved buffer keeps
// its place; an element is read before the same index is written.
Tensor fused_output_over(std::initializer_list<const Tensor*> operands) {
  for (const Tensor* t : operands) {
    if (Tensor* d = donated(t)) return std::move(*d);
  }
  const Tensor& first = **operands.begin();
  return Tensor::floats_in(first.shape(), unset_float_storage(first.size()));
}

core::Result<Tensor> run_chain_kernel(std::string_view op, const NodeAttrs& attrs, std::initializer_list<const Tensor*> in) {
  const OpKernel* kernel = find_op(op);
  const std::vector<const Tensor*> inputs(in);
  auto out = kernel->run(attrs, inputs);
  if (!out) return std::unexpected(out.error());
  return std::move(out->front());
}

bool is_float_scalar_within(const Tensor& c, const Tensor& t) {
  return c.type() == ElementType::Float && c.size() == 1 && c.rank() <= t.rank();
}

// relu(p * (t + c1) + q * (c2 - (t + c1))) or without the Relu: the gate of an attention fusion
// between a block's output and its shortcut. Inputs t, p, q, c1, c2.
Outputs run_gated_blend(const NodeAttrs& attrs, KernelInputs in) {
  const Tensor& t = *in[0];
  const Tensor& p = *in[1];
  const Tensor& q = *in[2];
  const Tensor& c1 = *in[3];
  const Tensor& c2 = *in[4];
  for (const Tensor* x : {&t, &p, &q, &c1, &c2}) TRY(require_type("GatedBlend", *x, ElementType::Float));
  const bool relu = attrs.has(kFusedRelu);
  if (p.shape() == t.shape() && q.shape() == t.shape() && is_float_scalar_within(c1, t) && is_float_scalar_within(c2, t)) {
    const float one_c = c1.float_data()[0];
    const float two_c = c2.float_data()[0];
    const float* tp = t.float_data().data();
    const float* pp = p.float_data().data();
    const float* qp = q.float_data().data();
    Tensor out = fused_output_over({&t, &p, &q});
    float* o = out.float_data().data();
    const size_t n = out.size();
    gated_blend_into(o, tp, pp, qp, n, one_c, two_c, relu);
    return one(std::move(out));
  }
  const NodeAttrs none;
  const Tensor att = TRY(run_chain_kernel("Add", none, {&t, &c1}));
  const Tensor rest = TRY(run_chain_kernel("Sub", none, {&c2, &att}));
  const Tensor kept = TRY(run_chain_kernel("Mul", none, {&p, &att}));
  const Tensor shortcut = TRY(run_chain_kernel("Mul", none, {&q, &rest}));
  Tensor sum = TRY(run_chain_kernel("Add", none, {&kept, &shortcut}));
  if (!relu) return one(std::move(sum));
  return one(TRY(run_chain_kernel("Relu", none, {&sum})));
}

// a * sigmoid(a).
Outputs run_silu(const NodeAttrs&, KernelInputs in) {
  TRY(require_type("Silu", *in[0], ElementType::Float));
  Tensor out = take_or_copy(*in[0]);
  silu_in_place(out.float_data().data(), out.size());
  return one(std::move(out));
}

// The reduced dimensions as one stretch [first, last) of the shape, when they are one.
struct ContiguousAxes {
  size_t first = 0, last = 0;
  bool ok = false;
};
ContiguousAxes contiguous_axes_of(const std::vector<bool>& reduce) {
  ContiguousAxes c;
  size_t d = 0;
  while (d < reduce.size() && !reduce[d]) ++d;
  c.first = d;
  while (d < reduce.size() && reduce[d]) ++d;
  c.last = d;
  while (d < reduce.size() && !reduce[d]) ++d;
  c.ok = d == reduce.size();
  return c;
}

// ReduceSum((h - mean) * (h - mean), axes): the sum of squared deviations, without the two
// intermediate tensors. Inputs h, mean, axes (optional); ReduceSum's attributes.
Outputs run_squared_deviation_sum(const NodeAttrs& attrs, KernelInputs in) {
  const Tensor& h = *in[0];
  const Tensor& mean = *in[1];
  TRY(require_type("SquaredDeviationSum", h, ElementType::Float));
  TRY(require_type("SquaredDeviationSum", mean, ElementType::Float));
  const Tensor* axes_in = in.size() > 2 ? in[2] : nullptr;
  std::vector<int64_t> axes;
  if (axes_in != nullptr) axes = TRY(int_list("SquaredDeviationSum", *axes_in));
  const size_t rank = h.rank();
  std::vector<bool> reduce(rank, axes.empty());
  bool valid = !(axes.empty() && attrs.get_int("noop_with_empty_axes", 0) != 0);
  for (int64_t a : axes) {
    auto axis = normalize_axis("SquaredDeviationSum", a, rank);
    if (!axis) {
      valid = false;
      break;
    }
    reduce[*axis] = true;
  }
  const auto span = contiguous_axes_of(reduce);
  bool fast = valid && span.ok && mean.rank() == rank;
  for (size_t d = 0; fast && d < rank; ++d) fast = mean.shape()[d] == (reduce[d] ? 1 : h.shape()[d]);
  if (!fast) {
    const NodeAttrs none;
    const Tensor d = TRY(run_chain_kernel("Sub", none, {&h, &mean}));
    const Tensor sq = TRY(run_chain_kernel("Mul", none, {&d, &d}));
    return one(TRY(run_chain_kernel("ReduceSum", attrs, {&sq, axes_in})));
  }
  const bool keep = attrs.get_int("keepdims", 1) != 0;
  std::vector<int64_t> shape;
  size_t outer = 1, span_len = 1, inner = 1;
  for (size_t d = 0; d < rank; ++d) {
    const auto extent = static_cast<size_t>(h.shape()[d]);
    if (d < span.first) outer *= extent;
    else if (d < span.last) span_len *= extent;
    else inner *= extent;
    if (!reduce[d]) shape.push_back(h.shape()[d]);
    else if (keep) shape.push_back(1);
  }
  Tensor out = TRY(make_output("SquaredDeviationSum", ElementType::Float, shape));
  float* y = out.float_data().data();
  const float* x = h.float_data().data();
  const float* m = mean.float_data().data();
  for (size_t o = 0; o < outer; ++o) {
    float* acc = y + o * inner;
    const float* centre = m + o * inner;
    for (size_t r = 0; r < span_len; ++r) {
      const float* row = x + (o * span_len + r) * inner;
      for (size_t i = 0; i < inner; ++i) {
        const float dev = row[i] - centre[i];
        acc[i] += dev * dev;
      }
    }
  }
  return one(std::move(out));
}

}  // namespace

namespace {

// The chain's operations in eight lanes: an addition, a subtraction, two products and their sum,
// each rounded on its own (no fused multiply-add), and Relu as max(v, +0), which gives +0 for NaN
// and -0 as v > 0 ? v : 0 does.
__attribute__((target("avx2"))) size_t gated_blend_avx2(float* o, const float* t, const float* p, const float* q,
                                                         size_t n, float c1, float c2, bool relu) {
  const __m256 one_c = _mm256_set1_ps(c1);
  const __m256 two_c = _mm256_set1_ps(c2);
  const __m256 zero = _mm256_setzero_ps();
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 att = _mm256_add_ps(_mm256_loadu_ps(t + k), one_c);
    const __m256 kept = _mm256_mul_ps(_mm256_loadu_ps(p + k), att);
    const __m256 shortcut = _mm256_mul_ps(_mm256_loadu_ps(q + k), _mm256_sub_ps(two_c, att));
    __m256 v = _mm256_add_ps(kept, shortcut);
    if (relu) v = _mm256_max_ps(v, zero);
    _mm256_storeu_ps(o + k, v);
  }
  return k;
}

}  // namespace

void gated_blend_into_with(MathPath path, float* o, const float* t, const float* p, const float* q, size_t n, float c1,
                           float c2, bool relu) {
  const size_t done = path == MathPath::Portable ? 0 : gated_blend_avx2(o, t, p, q, n, c1, c2, relu);
  o += done;
  t += done;
  p += done;
  q += done;
  n -= done;
  if (relu) {
    for (size_t k = 0; k < n; ++k) {
      const float att = t[k] + c1;
      const float v = p[k] * att + q[k] * (c2 - att);
      o[k] = v > 0.0F ? v : 0.0F;
    }
  } else {
    for (size_t k = 0; k < n; ++k) {
      const float att = t[k] + c1;
      o[k] = p[k] * att + q[k] * (c2 - att);
    }
  }
}

void gated_blend_into(float* o, const float* t, const float* p, const float* q, size_t n, float c1, float c2,
                      bool relu) {
  gated_blend_into_with(math_path(), o, t, p, q, n, c1, c2, relu);
}

// A block at a time, so that the logistic's vector code runs over it as in Sigmoid.
void silu_in_place(float* v, size_t n) {
  std::array<float, 512> gate{};
  for (size_t at = 0; at < n; at += gate.size()) {
    const size_t len = std::min(gate.size(), n - at);
    std::copy(v + at, v + at + len, gate.begin());
    sigmoid_in_place(gate.data(), len);
    for (size_t k = 0; k < len; ++k) v[at + k] = v[at + k] * gate[k];
  }
}

ReducedSpan reduced_span(const std::vector<bool>& reduce) {
  const auto c = contiguous_axes_of(reduce);
  return ReducedSpan{c.first, c.last, c.ok};
}

ReductionExtents reduction_extents(std::span<const int64_t> shape, const ReducedSpan& s) {
  ReductionExtents e;
  for (size_t d = 0; d < shape.size(); ++d) {
    const auto extent = static_cast<size_t>(shape[d]);
    if (d < s.first) e.outer *= extent;
    else if (d < s.last) e.span *= extent;
    else e.inner *= extent;
  }
  return e;
}

const OpKernel& gated_blend_kernel() {
  static const OpKernel k{"GatedBlend", 5, 5, 1, {}, run_gated_blend, nullptr};
  return k;
}
const OpKernel& silu_kernel() {
  static const OpKernel k{"Silu", 1, 1, 1, {}, run_silu, nullptr};
  return k;
}
const OpKernel& squared_deviation_sum_kernel() {
  static const OpKernel k{"SquaredDeviationSum", 2, 3, 1, {}, run_squared_deviation_sum, nullptr};
  return k;
}

}  // namespace onnx_runner
