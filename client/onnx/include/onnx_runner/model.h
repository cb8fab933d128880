#pragma once
// A small ONNX graph runner: float32 CPU kernels for the operators our shipped models use.
//
// `Model::load` parses the model bytes, checks the graph (opset, element types, every operator
// and attribute known, every value defined before use) and folds what depends only on constants.
// A loaded model is immutable and may be shared by any number of sessions on any threads.
// A `Session` holds the values of one run; it is used by one thread at a time.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "onnx_runner/tensor.h"

namespace onnx_runner {

struct ValueInfo {
  std::string name;
  ElementType type = ElementType::Float;
  // Declared dimensions; -1 where the model leaves a dimension free. Empty for a scalar.
  std::vector<int64_t> shape;
};

struct CompiledGraph;

class Model {
 public:
  static core::Result<std::shared_ptr<const Model>> load(std::span<const uint8_t> bytes);
  ~Model();

  const std::vector<ValueInfo>& inputs() const;
  const std::vector<ValueInfo>& outputs() const;
  // Operators the model uses (outer graph and subgraphs), sorted, each once.
  const std::vector<std::string>& operators() const;
  int64_t ir_version() const;

  const CompiledGraph& graph() const { return *graph_; }

 private:
  explicit Model(std::unique_ptr<CompiledGraph> graph);
  std::unique_ptr<CompiledGraph> graph_;
};

struct NamedTensor {
  std::string_view name;
  const Tensor* tensor = nullptr;
};

class Session {
 public:
  explicit Session(std::shared_ptr<const Model> model);
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  // Runs the graph on the inputs (each graph input exactly once) and returns the graph's outputs
  // in their declared order.
  core::Result<std::vector<Tensor>> run(std::span<const NamedTensor> inputs);

  // The float buffers a run lets go of are kept for the next outputs up to this many bytes
  // together, beyond the values the run still holds; past it the oldest and largest are freed.
  // Runs of the same shapes then neither allocate nor fault in memory anew (a speaker window's
  // buffers, some 45 MiB for the embedding network on 10 s, would be faulted in on every run). A
  // value that finds no kept buffer first frees kept ones too small for it, at least its size.
  static constexpr size_t kSpareBufferBytes = size_t{64} << 20;
  void set_spare_buffer_cap(size_t bytes);
  // Frees the idle buffers now (a session that will not run for a while); the cap stays.
  void free_spare_buffers();
  // What the idle buffers hold now, the most they ever held, and the bytes of the buffers made
  // anew over all runs (for tests and benchmarks).
  size_t spare_buffer_bytes() const;
  size_t peak_spare_buffer_bytes() const;
  size_t made_buffer_bytes() const;

  struct State;  // the values of a run (defined by the runner)

 private:
  std::shared_ptr<const Model> model_;
  std::unique_ptr<State> state_;
};

// Seconds spent per operator by every session of the process while profiling is on (for the
// benchmarks; off by default, when it costs one relaxed load per step).
void set_operator_profiling(bool on);
std::vector<std::pair<std::string, double>> operator_profile();  // by operator name
void reset_operator_profile();

}  // namespace onnx_runner
