#pragma once
// The reference runs of the voice-activity model through ONNX Runtime (onnxruntime-node, installed
// by scripts/install-deps for the tests only), driven by oracle/silero_oracle.js as a child.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace vad_test {

struct OracleFrame {
  float probability = 0.0F;
  std::vector<float> state;  // 256 values
};

// Where the reference runner is; nothing when it is not installed (the reason in `why`).
std::optional<std::filesystem::path> oracle_modules(std::string* why);

// Every frame of every signal, in order.
core::Result<std::vector<std::vector<OracleFrame>>> oracle_frames(const std::vector<std::vector<float>>& signals);
// Seconds the reference took to scan the signals (one intra-op thread), session creation excluded.
core::Result<double> oracle_scan_seconds(const std::vector<std::vector<float>>& signals);

}  // namespace vad_test
