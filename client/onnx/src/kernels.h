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

// The operator of that name, or null when the runner does not implement it.
const OpKernel* find_op(std::string_view name);

// Conv filters [m, c/group, k] laid out per group as [c/group x k][m/group], the order the
// convolution kernel reads them in. The load prepares constant filters once and keeps them in the
// step's attributes under kPreparedFilters (a name no model attribute can take: it is checked).
inline constexpr std::string_view kPreparedFilters = "\x01prepared_filters";
std::vector<float> transposed_filters(const Tensor& w, size_t group);
// The same for LSTM weights [1, 4h, n] of one direction: [n][4h].
inline constexpr std::string_view kPreparedInputWeights = "\x01prepared_w";
inline constexpr std::string_view kPreparedRecurrentWeights = "\x01prepared_r";
std::vector<float> transposed_matrix(const float* m, size_t rows, size_t cols);

// "[2, 3]".
std::string shape_text(std::span<const int64_t> shape);

}  // namespace onnx_runner
