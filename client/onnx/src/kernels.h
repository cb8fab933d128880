#pragma once
// The operator kernels: what each operator accepts (inputs, attributes and their values) and its
// float32 CPU implementation. Anything outside these tables is refused by name at load.
#include <span>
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

struct OpSpec {
  std::string_view name;
  size_t min_inputs;
  size_t max_inputs;
  size_t max_outputs;
  std::vector<AttrSpec> attributes;
  KernelFn run;
  AttrCheck check;  // may be null
};

// The operator of that name, or null when the runner does not implement it.
const OpSpec* find_op(std::string_view name);

}  // namespace onnx_runner
