#pragma once
// The compiled form of a model: every value has a slot number, every node is a step with its
// parsed attributes and, for If, its two branch graphs. Values that depend only on constants are
// computed at load and kept in the constant table.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "onnx_runner/model.h"
#include "onnx_runner/tensor.h"

namespace onnx_runner {

using TensorPtr = std::shared_ptr<const Tensor>;

struct AttrValue {
  enum class Kind { Int, Ints, Float, String, Tensor, Graph };
  Kind kind = Kind::Int;
  int64_t i = 0;
  std::vector<int64_t> ints;
  float f = 0.0F;
  std::string s;
  TensorPtr t;
};

struct NodeAttrs {
  std::map<std::string, AttrValue, std::less<>> values;

  bool has(std::string_view name) const { return values.find(name) != values.end(); }
  int64_t get_int(std::string_view name, int64_t fallback) const;
  std::vector<int64_t> get_ints(std::string_view name, std::vector<int64_t> fallback) const;
  float get_float(std::string_view name, float fallback) const;
  std::string get_string(std::string_view name, std::string fallback) const;
  TensorPtr get_tensor(std::string_view name) const;
};

struct OpKernel;
struct Graph;

struct Step {
  std::string op;
  std::string name;
  const OpKernel* kernel = nullptr;  // null for If, which the session runs itself
  NodeAttrs attrs;
  std::vector<int> inputs;  // -1 for an omitted optional input
  std::vector<int> outputs;  // -1 for an omitted optional output
  std::unique_ptr<Graph> then_branch;
  std::unique_ptr<Graph> else_branch;
};

struct Graph {
  std::vector<Step> steps;
  std::vector<int> outputs;
  // Per step: the slots no later step reads, dropped after it (in a branch, only those it computes).
  std::vector<std::vector<int>> release;
};

struct CompiledGraph {
  Graph main;
  std::vector<ValueInfo> inputs;
  std::vector<int> input_slots;
  std::vector<ValueInfo> outputs;
  std::vector<TensorPtr> constants;  // by slot; null where the value is computed per run
  std::vector<std::string> operators;
  int64_t ir_version = 0;
};

}  // namespace onnx_runner
