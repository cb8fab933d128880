#pragma once
// The operator kernels: what each operator accepts (inputs, attributes and their values) and its
// float32 CPU implementation. Anything outside these tables is refused by name at load.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "graph.h"

namespace onnx_runner {

enum class MathPath;  // gemm_internal.h

using KernelInputs = std::span<const Tensor* const>;  // null for an omitted optional input
using KernelFn = core::Result<std::vector<Tensor>> (*)(const NodeAttrs&, KernelInputs);
using AttrCheck = core::Status (*)(std::string_view op, const NodeAttrs&);

struct AttrSpec {
  std::string_view name;
  AttrValue::Kind kind;
};

struct OpKernel {
  std::string_view name;
  size_t min_inputs;
  size_t max_inputs;
  size_t max_outputs;
  std::vector<AttrSpec> attributes;
  KernelFn run;
  AttrCheck check;  // may be null
};

// Inputs of the running step that its kernel may write into instead of copying: the session
// offers a value that only it holds and that no later step reads. Null outside a session's run.
struct Donations {
  const Tensor* inputs[4] = {nullptr, nullptr, nullptr, nullptr};
};
void set_donations(const Donations* offered);
// `t` itself, to be written into and returned, when it is offered; else null.
Tensor* donated(const Tensor* t);
// A tensor with the elements of `t` to write the output into: `t` itself when offered, else a copy.
Tensor take_or_copy(const Tensor& t);

// Storage of n floats, left unset, for an output its kernel writes in full: within a session's run
// a buffer an earlier step let go of (kept across the session's runs), so that a model run window
// after window neither zeroes nor faults in fresh memory; outside a run a new one.
FloatStorage unset_float_storage(size_t n);

// The operator of that name, or null when the runner does not implement it.
const OpKernel* find_op(std::string_view name);

// LSTM weights [dirs, 4h, n], prepared at load: per direction [n][4h].
inline constexpr std::string_view kPreparedInputWeights = "\x01prepared_w";
inline constexpr std::string_view kPreparedRecurrentWeights = "\x01prepared_r";
// A constant B of Gemm with transB, transposed at load to [k][n].
inline constexpr std::string_view kPreparedGemmB = "\x01prepared_b";
// The number of outputs of a Split node, recorded at load.
inline constexpr std::string_view kSplitOutputs = "\x01split_outputs";
std::vector<float> transposed_matrix(const float* m, size_t rows, size_t cols);
// Weights [dirs, rows, cols], each direction transposed, one after the other.
std::vector<float> transposed_directions(const float* m, size_t dirs, size_t rows, size_t cols);

// The LSTM recurrence over weights already in the runner's layout: per direction [n][4h] input
// weights and [h][4h] recurrent ones. X [seq, batch, n]; bias [dirs, 8h]; the outputs Y, Y_h, Y_c.
core::Result<std::vector<Tensor>> lstm_with_weights(const Tensor& x, const float* w_all, const float* r_all,
                                                    const Tensor* bias, const Tensor* h0, const Tensor* c0,
                                                    size_t hidden, std::string_view direction);

// Quantised LSTM weights [dirs, n, 4h] with their scales and zero points, in float: the layout the
// recurrence reads (the load prepares constant ones under the LSTM keys).
core::Result<std::vector<float>> prepared_quantized_lstm_weights(const Tensor& w, const Tensor& scale, const Tensor& zp,
                                                                 size_t dirs);

// A convolution's shape: input [n, c, h, w], filters [m, cg, kh, kw] in `group` groups, output
// [n, m, oh, ow]; a 1-D one has h = kh = oh = 1.
struct ConvGeometry {
  size_t n = 0, c = 0, h = 1, w = 0;
  size_t m = 0, cg = 0, kh = 1, kw = 0;
  size_t group = 1;
  int64_t sh = 1, sw = 1, dh = 1, dw = 1, ph = 0, pw = 0;  // strides, dilations, leading pads
  size_t oh = 1, ow = 0;
};
// What a convolution applies to its sums as it writes them (folded in at load).
enum class ConvActivation { None, Relu, Tanh, Silu };
// What a convolution does with each activated value t after it (folded in at load from a
// GatedBlend that only it fed): p * (t + c1) + q * (c2 - (t + c1)), through a Relu if `relu`, with
// p and q of the output's shape, read at the output's index.
struct ConvBlend {
  const float* p = nullptr;
  const float* q = nullptr;
  float c1 = 0.0F, c2 = 0.0F;
  bool relu = false;
};
// y = conv(x, w) + bias (may be null), through the activation (conv.cc), then the blend if given.
// The input by plane: planes[b * c + ic] points at the h x w values of channel ic of batch b.
void conv_forward(const ConvGeometry& g, const float* const* planes, const float* w, const float* bias,
                  ConvActivation activation, float* y, const ConvBlend* blend = nullptr);
// Set at load on a 2-D Conv that took in the GatedBlend reading its output: the index of the
// blend's operands p, q, c1, c2 among its inputs; kBlendRelu when the blend had a Relu.
inline constexpr std::string_view kBlendOperands = "\x01blend_operands";
inline constexpr std::string_view kBlendRelu = "\x01blend_relu";
// Set at load on a Conv whose input was a Concat along channels that only it read: the parts are
// its inputs 0 and 3, 4, ... (this many in all), read where they are instead of copied together.
inline constexpr std::string_view kConcatSources = "\x01concat_sources";
// The planes of a Conv's input (its parts, with kConcatSources) and its channel count; every part
// a float tensor of the given rank, alike but in dimension 1.
struct ConvInput {
  std::vector<const float*> planes;
  size_t channels = 0;
};
core::Result<ConvInput> conv_input(const NodeAttrs& attrs, KernelInputs in, size_t rank);
// The same in exact integer sums of 16-bit values (ConvInteger, its zero points taken off).
void conv_forward_s16(const ConvGeometry& g, const int16_t* x, const int16_t* w, int32_t* y);
// Set at load on a Conv whose Relu or Tanh was folded into it (names no model attribute can take).
inline constexpr std::string_view kFusedRelu = "\x01relu";
inline constexpr std::string_view kFusedTanh = "\x01tanh";
// Set at load on a 2-D Conv of one group whose only reader split its channels: the sizes of the
// parts, which the Conv writes as its outputs, each from its own filters.
inline constexpr std::string_view kSplitChannels = "\x01split_channels";
// Set at load on a Conv whose output x was read only as x * Sigmoid(x) (model.cc, fuse_elementwise).
inline constexpr std::string_view kFusedSilu = "\x01silu";
// The activation those attributes give.
ConvActivation fused_activation(const NodeAttrs& attrs);

// A 1-D convolution of one group with few output positions (at most kNarrowConvPositions), over
// filters prepared at load by narrow_conv_filters (stored under kNarrowConvFilters): the bits of
// conv_forward, without packing the filters on every run.
inline constexpr size_t kNarrowConvPositions = 8;
inline constexpr std::string_view kNarrowConvFilters = "\x01narrow_filters";
std::vector<float> narrow_conv_filters(const float* w, size_t m, size_t patch);
void conv_forward_narrow(const ConvGeometry& g, const float* const* planes, const float* prepared, const float* bias,
                         ConvActivation activation, float* y);
void conv_forward_narrow_with(MathPath path, const ConvGeometry& g, const float* const* planes, const float* prepared,
                              const float* bias, ConvActivation activation, float* y);

// 2-D convolution of Conv (kernels_nn.cc).
core::Result<std::vector<Tensor>> run_conv2d(const NodeAttrs& attrs, KernelInputs in);

// sums[o] += sum over i of weights[i] * rows[i * width + o], the terms of each sum added in the
// order of i; vector code where the processor has it, the same bits either way.
void multiply_add_rows(float* __restrict sums, const float* __restrict rows, const float* __restrict weights,
                       size_t nrows, size_t width);
void multiply_add_rows_with(MathPath path, float* sums, const float* rows, const float* weights, size_t nrows,
                            size_t width);

// The same sums over the rows laid out by recurrent_panels: panels of kRecurrentPanel outputs (the
// last one narrower), each panel's rows one after another, so that the LSTM's step reads its
// recurrent weights as one stream and keeps a whole panel's sums in registers. The same bits.
inline constexpr size_t kRecurrentPanel = 64;
void recurrent_panels(const float* rows, size_t nrows, size_t width, float* out);
void multiply_add_panels_with(MathPath path, float* sums, const float* panels, const float* weights, size_t nrows,
                              size_t width);

// sums[o] = fma(weights[i], rows[i * width + o], sums[o]) for each i in order: the bits of gemm for
// one row of A, B read in place. The LSTM takes it for its input terms up to kFewLstmRows rows.
void fused_multiply_add_rows_with(MathPath path, float* sums, const float* rows, const float* weights, size_t nrows,
                                  size_t width);
inline constexpr size_t kFewLstmRows = 4;

// The operators of the speaker models (kernels_nn.cc, kernels_quant.cc), searched after the others.
const std::vector<OpKernel>& nn_op_table();
const std::vector<OpKernel>& quant_op_table();

// "[2, 3]".
std::string shape_text(std::span<const int64_t> shape);

}  // namespace onnx_runner
