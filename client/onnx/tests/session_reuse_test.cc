// One session run window after window reuses the buffers of its earlier runs and leaves outputs
// it writes in full unset: each run must still give the bits of a fresh session, whatever the
// shapes and values before it.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "onnx_runner/model.h"
#include "testing/speaker_models.h"

namespace {

namespace sm = vtest::speaker_models;
using onnx_runner::Model;
using onnx_runner::NamedTensor;
using onnx_runner::Session;
using onnx_runner::Tensor;

Tensor noise_tensor(std::vector<int64_t> shape, uint32_t seed, float scale) {
  size_t n = 1;
  for (int64_t d : shape) n *= static_cast<size_t>(d);
  std::vector<float> v(n);
  uint32_t x = seed * 2654435761U + 1;
  for (float& f : v) {
    x = x * 1664525U + 1013904223U;
    f = scale * (static_cast<float>(x >> 8) / 8388608.0F - 1.0F);
  }
  return Tensor::floats(std::move(shape), std::move(v));
}

std::vector<Tensor> run_once(Session& session, const Tensor& x) {
  const NamedTensor input{"x", &x};
  auto out = session.run(std::span(&input, 1));
  EXPECT_TRUE(out) << out.error().message;
  return out ? std::move(*out) : std::vector<Tensor>{};
}

bool same_tensor_bits(const Tensor& a, const Tensor& b) {
  return a.shape() == b.shape() && a.float_data().size() == b.float_data().size() &&
         std::memcmp(a.float_data().data(), b.float_data().data(), a.float_data().size() * sizeof(float)) == 0;
}

struct ReuseCase {
  const char* name;
  std::vector<uint8_t> model;
  std::vector<std::vector<int64_t>> shapes;  // one run each, in this order
  float scale;
};

TEST(OnnxRunnerSessionReuse, EveryRunOfOneSessionGivesTheBitsOfAFreshSession) {
  const std::vector<ReuseCase> cases = {
      // Embedding windows of varying length: shorter after longer reuses larger buffers, longer
      // after shorter outgrows them.
      {"embedding", sm::embedding_model(sm::small_embedding(), 5),
       {{1, 150, 80}, {1, 400, 80}, {1, 90, 80}, {1, 401, 80}, {1, 150, 80}, {1, 37, 80}},
       2.0F},
      // Segmentation windows of one shape, then a shorter one, then the full one again.
      {"segmentation", sm::segmentation_model(sm::small_segmentation(), 5),
       {{1, 1, 160000}, {1, 1, 160000}, {1, 1, 48000}, {1, 1, 160000}},
       0.3F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = Model::load(c.model);
    ASSERT_TRUE(model) << model.error().message;
    Session reused(*model);
    reused.set_spare_buffer_cap(SIZE_MAX);  // every buffer kept, whatever the default
    for (size_t k = 0; k < c.shapes.size(); ++k) {
      SCOPED_TRACE(k);
      // Values of a different scale each run, so that a stale element would show.
      const Tensor x = noise_tensor(c.shapes[k], static_cast<uint32_t>(k + 1), c.scale * static_cast<float>(1 + k % 3));
      const auto got = run_once(reused, x);
      Session fresh(*model);
      const auto expected = run_once(fresh, x);
      ASSERT_EQ(got.size(), expected.size());
      for (size_t o = 0; o < got.size(); ++o) EXPECT_TRUE(same_tensor_bits(got[o], expected[o])) << "output " << o;
    }
  }
}

TEST(OnnxRunnerSessionReuse, UnsetFloatsHaveTheShapeAndZerosAreZero) {
  const Tensor unset = Tensor::unset_floats({3, 5});
  EXPECT_EQ(unset.shape(), (std::vector<int64_t>{3, 5}));
  EXPECT_EQ(unset.float_data().size(), 15U);
  const Tensor zeros = Tensor::zeros(onnx_runner::ElementType::Float, {4, 1025});
  for (float v : zeros.float_data()) ASSERT_EQ(v, 0.0F);
}

}  // namespace

namespace {

// Windows of one session under a byte cap on its idle buffers: they never hold more than the cap
// (the live values aside), whatever the order of shapes, and each run still gives the bits of a
// fresh session. Each case's runs would keep more than its cap without one.
TEST(OnnxRunnerSessionReuse, IdleBuffersStayWithinTheSessionsCap) {
  struct CapCase {
    const char* name;
    std::vector<uint8_t> model;
    std::vector<std::vector<int64_t>> shapes;
    size_t cap;
  };
  const std::vector<CapCase> cases = {
      {"embedding, small cap", sm::embedding_model(sm::small_embedding(), 5),
       {{1, 400, 80}, {1, 150, 80}, {1, 401, 80}, {1, 90, 80}, {1, 400, 80}}, size_t{256} << 10},
      {"segmentation, small cap", sm::segmentation_model(sm::small_segmentation(), 5),
       {{1, 1, 160000}, {1, 1, 48000}, {1, 1, 160000}, {1, 1, 160000}}, size_t{512} << 10},
      // The embedding network of the real width on windows up to 10 s keeps some 56 MiB uncapped.
      {"embedding, 8 MiB", sm::embedding_model({}, 5),
       {{1, 998, 80}, {1, 500, 80}, {1, 998, 80}, {1, 300, 80}}, size_t{8} << 20},
      // Windows of 20 s keep more than the default cap, which holds a 10 s window's buffers.
      {"embedding, default cap", sm::embedding_model({}, 5),
       {{1, 1996, 80}, {1, 998, 80}, {1, 1996, 80}}, Session::kSpareBufferBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = Model::load(c.model);
    ASSERT_TRUE(model) << model.error().message;
    Session capped(*model);
    capped.set_spare_buffer_cap(c.cap);
    Session unbounded(*model);
    unbounded.set_spare_buffer_cap(SIZE_MAX);
    for (size_t k = 0; k < c.shapes.size(); ++k) {
      SCOPED_TRACE(k);
      const Tensor x = noise_tensor(c.shapes[k], static_cast<uint32_t>(k + 7), 0.5F * static_cast<float>(1 + k % 2));
      const auto got = run_once(capped, x);
      EXPECT_LE(capped.spare_buffer_bytes(), c.cap);
      const auto expected = run_once(unbounded, x);
      ASSERT_EQ(got.size(), expected.size());
      for (size_t o = 0; o < got.size(); ++o) EXPECT_TRUE(same_tensor_bits(got[o], expected[o])) << "output " << o;
    }
    EXPECT_LE(capped.peak_spare_buffer_bytes(), c.cap);
    // The cap is what bounds it: without one the same runs keep more.
    EXPECT_GT(unbounded.peak_spare_buffer_bytes(), c.cap) << unbounded.peak_spare_buffer_bytes();
  }
}

// Lowering the cap of a session that already keeps buffers frees them down to it at once.
TEST(OnnxRunnerSessionReuse, LoweringTheCapFreesIdleBuffers) {
  auto model = Model::load(sm::embedding_model(sm::small_embedding(), 5));
  ASSERT_TRUE(model) << model.error().message;
  Session session(*model);
  session.set_spare_buffer_cap(SIZE_MAX);
  (void)run_once(session, noise_tensor({1, 400, 80}, 3, 1.0F));
  ASSERT_GT(session.spare_buffer_bytes(), 0U);
  const size_t half = session.spare_buffer_bytes() / 2;
  session.set_spare_buffer_cap(half);
  EXPECT_LE(session.spare_buffer_bytes(), half);
  session.set_spare_buffer_cap(0);
  EXPECT_EQ(session.spare_buffer_bytes(), 0U);
}

}  // namespace

namespace {

// The diarizer runs one session of each model per thread, window after window: under the default
// cap, once a session has run a window it runs the same one again, or any shorter one, on the
// buffers it kept, without making any anew (each new buffer is memory faulted in anew). Freeing
// the kept buffers gives them all back at once.
TEST(OnnxRunnerSessionReuse, WindowsOfTheSameShapeRunOnTheKeptBuffersUnderTheDefaultCap) {
  struct WindowCase {
    const char* name;
    std::vector<uint8_t> model;
    std::vector<int64_t> window;
    std::vector<int64_t> shorter;
  };
  const std::vector<WindowCase> cases = {
      {"segmentation", sm::segmentation_model({}, 5), {1, 1, 160000}, {1, 1, 120000}},
      {"embedding", sm::embedding_model({}, 5), {1, 998, 80}, {1, 700, 80}},
      // A recording's embeddings come in any length: a far shorter one runs on the long one's
      // buffers too, and leaves them kept for the next long one.
      {"embedding, a tenth", sm::embedding_model({}, 5), {1, 998, 80}, {1, 100, 80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = Model::load(c.model);
    ASSERT_TRUE(model) << model.error().message;
    Session session(*model);
    (void)run_once(session, noise_tensor(c.window, 1, 0.5F));
    (void)run_once(session, noise_tensor(c.window, 2, 0.5F));
    const size_t made = session.made_buffer_bytes();
    EXPECT_GT(made, 0U);
    EXPECT_LE(session.spare_buffer_bytes(), Session::kSpareBufferBytes);
    for (const auto& shape : {c.window, c.shorter, c.window}) {
      (void)run_once(session, noise_tensor(shape, 3, 1.0F));
      EXPECT_EQ(session.made_buffer_bytes(), made) << shape[1] * shape[2];
    }
    ASSERT_GT(session.spare_buffer_bytes(), 0U);
    session.free_spare_buffers();
    EXPECT_EQ(session.spare_buffer_bytes(), 0U);
    (void)run_once(session, noise_tensor(c.window, 4, 1.0F));
    EXPECT_GT(session.made_buffer_bytes(), made);
  }
}

}  // namespace
