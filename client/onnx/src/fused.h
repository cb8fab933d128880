#pragma once
// Steps the load puts in place of element-wise chains (model.cc): one pass over memory each, with
// the chain's bits. Not operators a model can name.
#include <span>
#include <vector>

#include "kernels.h"

namespace onnx_runner {

// Inputs t, p, q and scalar constants c1, c2: p * (t + c1) + q * (c2 - (t + c1)), through a Relu
// when the step has kFusedRelu.
const OpKernel& gated_blend_kernel();
// o[k] = p[k] * (t[k] + c1) + q[k] * (c2 - (t[k] + c1)), through a Relu if `relu`: the bits of the
// chain GatedBlend stands for. o may be any of t, p and q (each element is read before it is written).
void gated_blend_into(float* o, const float* t, const float* p, const float* q, size_t n, float c1, float c2,
                      bool relu);
// The same on one path (the vector paths run the AVX2 form).
void gated_blend_into_with(MathPath path, float* o, const float* t, const float* p, const float* q, size_t n, float c1,
                           float c2, bool relu);
// Input a: a * sigmoid(a).
const OpKernel& silu_kernel();
// v[k] = v[k] * sigmoid(v[k]): the bits of Mul(v, Sigmoid(v)).
void silu_in_place(float* v, size_t n);
// Inputs h, mean and ReduceSum's axes, with ReduceSum's attributes: ReduceSum((h - mean)^2).
const OpKernel& squared_deviation_sum_kernel();

// The reduced dimensions of a reduction as one stretch [first, last), when `contiguous`.
struct ReducedSpan {
  size_t first = 0, last = 0;
  bool contiguous = false;
};
ReducedSpan reduced_span(const std::vector<bool>& reduce);
// The elements before, inside and after that stretch.
struct ReductionExtents {
  size_t outer = 1, span = 1, inner = 1;
};
ReductionExtents reduction_extents(std::span<const int64_t> shape, const ReducedSpan& s);

}  // namespace onnx_runner
