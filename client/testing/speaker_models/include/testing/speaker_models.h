#pragma once
// Test-only speaker models: ONNX files with the architectures of the two speaker models (a
// pyannote-style segmentation network with dynamically quantised layers, an ERes2Net-style
// embedding network) and seeded random weights, so the runner and the diarisation pipeline can be
// checked end to end without the published files. The same seed gives the same bytes.
//
// The reference: `Oracle` keeps one ONNX Runtime process (onnxruntime-node) with the given models
// loaded and answers runs over pipes, so a test can call it per inference.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/process.h"
#include "onnx_runner/tensor.h"

namespace vtest::speaker_models {

// Segmentation: input "x" [n, 1, samples] at 16 kHz, output "y" [n, frames, 7] powerset
// log-probabilities. Kernel sizes and strides are those of the real network (a 10 s window gives
// 589 frames); widths are free so tests stay quick.
struct SegmentationShape {
  int64_t sinc_filters = 80;
  int64_t conv_channels = 60;
  int64_t hidden = 128;
  int64_t lstm_layers = 4;  // the first one quantised
  int64_t linear = 128;
};
inline SegmentationShape small_segmentation() { return {16, 12, 16, 2, 16}; }

// Embedding: input "x" [n, frames, 80] log-mel features, output "embedding" [n, dim].
struct EmbeddingShape {
  int64_t channels = 32;
  int64_t blocks = 3;
  int64_t dim = 192;
};
inline EmbeddingShape small_embedding() { return {8, 1, 32}; }

std::vector<uint8_t> segmentation_model(const SegmentationShape& shape, uint32_t seed);
std::vector<uint8_t> embedding_model(const EmbeddingShape& shape, uint32_t seed);

// Writes bytes to a file (whole, or the test fails on the returned error).
core::Status write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// Why the reference cannot run here (node or onnxruntime-node missing), or nothing.
std::optional<std::string> oracle_unavailable();

using Inputs = std::vector<std::pair<std::string, onnx_runner::Tensor>>;

class Oracle {
 public:
  // Starts the reference with the models loaded, one session each (single-threaded).
  static core::Result<std::unique_ptr<Oracle>> start(const std::vector<std::filesystem::path>& models);
  ~Oracle();
  // Runs model `index` on the inputs; the outputs in the model's order.
  core::Result<std::vector<onnx_runner::Tensor>> run(size_t index, const Inputs& inputs);
  // Seconds the reference spent in its last run (measured inside it).
  double last_seconds() const { return last_seconds_; }

 private:
  explicit Oracle(core::process::Child child) : child_(std::move(child)) {}
  core::Status read_exact(std::string& out, size_t n);
  core::process::Child child_;
  double last_seconds_ = 0;
};

}  // namespace vtest::speaker_models
