// The choice of compute path: the kernels take the widest path the processor has unless a test
// pins one, and both speaker models run whole on each vector path give the portable path's bits.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gemm_internal.h"
#include "math_paths.h"
#include "onnx_runner/model.h"
#include "testing/speaker_models.h"

namespace {

using onnx_runner::MathPath;
using onnx_runner::MathPathPin;

TEST(MathPathPin, HoldsAPathTheProcessorHasWhileItLivesThenGivesTheWidestBack) {
  MathPath widest = MathPath::Portable;
  for (MathPath p : onnx_paths::kEveryPath) {
    if (onnx_runner::math_path_supported(p)) widest = p;
  }
  EXPECT_EQ(onnx_runner::math_path(), widest);
  {
    const MathPathPin portable(MathPath::Portable);
    EXPECT_EQ(onnx_runner::math_path(), MathPath::Portable);
    for (MathPath p : onnx_paths::kVectorPaths) {
      const MathPathPin vector(p);
      // A path the processor lacks is not pinned.
      EXPECT_EQ(onnx_runner::math_path(), onnx_runner::math_path_supported(p) ? p : MathPath::Portable)
          << onnx_paths::path_name(p);
    }
    EXPECT_EQ(onnx_runner::math_path(), MathPath::Portable);
  }
  EXPECT_EQ(onnx_runner::math_path(), widest);
}

// The outputs of one run with every kernel on `path`.
std::vector<std::vector<float>> run_on(MathPath path, const std::vector<uint8_t>& bytes, const onnx_runner::Tensor& x) {
  const MathPathPin pin(path);
  auto model = onnx_runner::Model::load(bytes);
  EXPECT_TRUE(model) << model.error().message;
  if (!model) return {};
  onnx_runner::Session session(*model);
  auto out = session.run(std::vector<onnx_runner::NamedTensor>{{(*model)->inputs()[0].name, &x}});
  EXPECT_TRUE(out) << out.error().message;
  if (!out) return {};
  std::vector<std::vector<float>> values;
  for (const auto& t : *out) values.emplace_back(t.float_data().begin(), t.float_data().end());
  return values;
}

class WholeModels : public onnx_paths::OnEachPath {};
INSTANTIATE_TEST_SUITE_P(EveryVectorPath, WholeModels, ::testing::ValuesIn(onnx_paths::kVectorPaths),
                         onnx_paths::param_name);

TEST_P(WholeModels, GiveThePortablePathsBits) {
  namespace sm = vtest::speaker_models;
  const auto segmentation = sm::segmentation_model(sm::small_segmentation(), 5);
  const auto embedding = sm::embedding_model(sm::small_embedding(), 5);
  struct Case {
    std::string name;
    const std::vector<uint8_t>& bytes;
    std::vector<int64_t> shape;
  };
  // A window long enough for the blocked products; one so short that the last convolution has
  // few positions and the LSTMs few rows (the frame-by-frame forms); the embedding network.
  const Case cases[] = {{"segmentation of 2 s", segmentation, {1, 1, 32000}},
                        {"segmentation of 1400 samples", segmentation, {1, 1, 1400}},
                        {"embedding", embedding, {1, 120, 80}}};
  uint32_t s = 31;
  for (const Case& c : cases) {
    std::vector<float> v(onnx_runner::element_count(c.shape));
    for (float& f : v) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      f = static_cast<float>(s >> 8) / static_cast<float>(1U << 23) - 1.0F;
    }
    const auto x = onnx_runner::Tensor::floats(c.shape, v);
    const auto want = run_on(MathPath::Portable, c.bytes, x);
    const auto got = run_on(path(), c.bytes, x);
    ASSERT_FALSE(want.empty()) << c.name;
    ASSERT_EQ(got.size(), want.size()) << c.name;
    for (size_t k = 0; k < got.size(); ++k) {
      ASSERT_EQ(got[k].size(), want[k].size()) << c.name;
      EXPECT_EQ(std::memcmp(got[k].data(), want[k].data(), got[k].size() * sizeof(float)), 0) << c.name << ", output " << k;
    }
  }
}

}  // namespace
