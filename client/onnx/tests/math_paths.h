#pragma once
// Tests of one compute path each: every path the build has runs on every processor that has it,
// and one the processor lacks is skipped by name.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gemm_internal.h"

namespace onnx_paths {

inline std::string path_name(onnx_runner::MathPath path) {
  switch (path) {
    case onnx_runner::MathPath::Portable: return "Portable";
    case onnx_runner::MathPath::Avx2: return "Avx2";
    case onnx_runner::MathPath::Avx512: return "Avx512";
  }
  return "Unknown";
}

class OnEachPath : public ::testing::TestWithParam<onnx_runner::MathPath> {
 protected:
  void SetUp() override {
    if (!onnx_runner::math_path_supported(path())) GTEST_SKIP() << "this processor has no " << path_name(path()) << " path";
  }
  onnx_runner::MathPath path() const { return GetParam(); }
};

// Every path, the portable one included, and the vector paths (those a test holds against the
// portable one), for INSTANTIATE_TEST_SUITE_P with `param_name`.
inline const std::vector<onnx_runner::MathPath> kEveryPath = {onnx_runner::MathPath::Portable, onnx_runner::MathPath::Avx2,
                                                             onnx_runner::MathPath::Avx512};
inline const std::vector<onnx_runner::MathPath> kVectorPaths = {onnx_runner::MathPath::Avx2, onnx_runner::MathPath::Avx512};

inline std::string param_name(const ::testing::TestParamInfo<onnx_runner::MathPath>& info) {
  return path_name(info.param);
}

// The tests' seeded xorshift: the same numbers on every machine, floats in [-1, 1).
struct Xorshift {
  explicit Xorshift(uint32_t seed) : s(seed) {}
  uint32_t bits() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  float next() { return static_cast<float>(bits() >> 8) / static_cast<float>(1U << 23) - 1.0F; }
  uint32_t s;
};

}  // namespace onnx_paths
