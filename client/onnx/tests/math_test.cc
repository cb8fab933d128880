// The matrix products and vector functions under the kernels: every form the processor has gives
// the portable form's bits, and those are within rounding of the exact values; the load folds
// normalisation and Relu into convolutions where nothing else reads between them.
#include <onnx/onnx_pb.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "fused.h"
#include "gemm.h"
#include "gemm_internal.h"
#include "math_paths.h"
#include "onnx_runner/model.h"
#include "testing/speaker_models.h"

namespace {

using onnx_runner::MathPath;

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class MatrixProduct : public onnx_paths::OnEachPath {};
INSTANTIATE_TEST_SUITE_P(EveryPath, MatrixProduct, ::testing::ValuesIn(onnx_paths::kEveryPath), onnx_paths::param_name);

TEST_P(MatrixProduct, GivesThePortableBitsAndTheExactSumWithinRounding) {
  const MathPath p = path();
  // Sizes around the register tiles and past one packed block of terms (256) and columns (1024),
  // with row strides wider than the rows.
  struct Shape {
    size_t m, n, k;
  };
  onnx_paths::Xorshift rng{99};
  // Row counts that the AVX2 path's 4-row tile takes (1, 7, 13, 97, 16, 32, 8) and that its 6-row
  // tile takes (6), column counts with and without a narrower last panel of either tile.
  for (const Shape sh : {Shape{1, 1, 1}, Shape{7, 17, 5}, Shape{13, 37, 300}, Shape{6, 1030, 40}, Shape{97, 33, 513},
                         Shape{16, 64, 9}, Shape{32, 100, 288}, Shape{8, 48, 30}}) {
    const size_t lda = sh.k + 3, ldb = sh.n + 2, ldc = sh.n + 5;
    std::vector<float> a(sh.m * lda), b(sh.k * ldb), start(sh.m * ldc);
    for (float& v : a) v = rng.next();
    for (float& v : b) v = rng.next();
    for (float& v : start) v = rng.next();
    for (bool accumulate : {false, true}) {
      std::vector<float> want = start;
      onnx_runner::gemm_with(MathPath::Portable, sh.m, sh.n, sh.k, a.data(), lda, b.data(), ldb, want.data(), ldc,
                             accumulate);
      for (size_t r = 0; r < sh.m; ++r) {
        for (size_t j = 0; j < sh.n; ++j) {
          double exact = accumulate ? static_cast<double>(start[r * ldc + j]) : 0.0;
          for (size_t i = 0; i < sh.k; ++i) exact += static_cast<double>(a[r * lda + i]) * static_cast<double>(b[i * ldb + j]);
          ASSERT_NEAR(static_cast<double>(want[r * ldc + j]), exact, 1e-5 * static_cast<double>(sh.k)) << sh.m << "x" << sh.n << "x" << sh.k;
        }
        // Past each row's end the output is untouched.
        for (size_t j = sh.n; j < ldc; ++j) ASSERT_EQ(want[r * ldc + j], start[r * ldc + j]);
      }
      std::vector<float> got = start;
      onnx_runner::gemm_with(p, sh.m, sh.n, sh.k, a.data(), lda, b.data(), ldb, got.data(), ldc, accumulate);
      EXPECT_TRUE(same_bits(got, want)) << sh.m << "x" << sh.n << "x" << sh.k;
      // Operands packed once beforehand (as the convolutions do): the same bits.
      const auto ps = onnx_runner::panel_shape(p);
      std::vector<float> pa((sh.m + ps.mr - 1) / ps.mr * ps.mr * sh.k), pb(sh.k * ((sh.n + ps.nr - 1) / ps.nr * ps.nr));
      onnx_runner::pack_a_panels(p, sh.m, sh.k, a.data(), lda, pa.data());
      onnx_runner::pack_b_panels(p, sh.k, sh.n, b.data(), ldb, pb.data());
      std::vector<float> packed = start;
      onnx_runner::gemm_packed(p, sh.m, sh.n, sh.k, pa.data(), pb.data(), packed.data(), ldc, accumulate);
      EXPECT_TRUE(same_bits(packed, want)) << "packed, " << sh.m << "x" << sh.n << "x" << sh.k;
      // B read in place through row pointers, each row an allocation of exactly n values (so the
      // sanitizers see any read past a row's end): the same bits.
      std::vector<std::vector<float>> own_rows(sh.k);
      std::vector<const float*> rows(sh.k);
      for (size_t i = 0; i < sh.k; ++i) {
        own_rows[i].assign(b.begin() + static_cast<std::ptrdiff_t>(i * ldb), b.begin() + static_cast<std::ptrdiff_t>(i * ldb + sh.n));
        rows[i] = own_rows[i].data();
      }
      // A packed in the panels of the tile the rows product takes for m rows.
      const auto rs = onnx_runner::rows_panel_shape(p, sh.m);
      pa.assign((sh.m + rs.mr - 1) / rs.mr * rs.mr * sh.k, 0.0F);
      onnx_runner::pack_a_rows_panels(p, sh.m, sh.k, a.data(), lda, pa.data());
      std::vector<float> in_place = start;
      onnx_runner::gemm_packed_rows(p, sh.m, sh.n, sh.k, pa.data(), rows.data(), in_place.data(), ldc, accumulate);
      EXPECT_TRUE(same_bits(in_place, want)) << "rows, " << sh.m << "x" << sh.n << "x" << sh.k;
      // The form that prefetches rows far apart: the same bits.
      std::vector<float> far = start;
      onnx_runner::gemm_packed_rows(p, sh.m, sh.n, sh.k, pa.data(), rows.data(), far.data(), ldc, accumulate, {},
                                    true);
      EXPECT_TRUE(same_bits(far, want)) << "far rows, " << sh.m << "x" << sh.n << "x" << sh.k;
      // With bias and Relu applied as the tiles are written: the bits of those steps done after.
      std::vector<float> bias(sh.m);
      for (float& v : bias) v = rng.next();
      std::vector<float> finished = want;
      for (size_t r = 0; r < sh.m; ++r) {
        for (size_t j = 0; j < sh.n; ++j) {
          const float v = finished[r * ldc + j] + bias[r];
          finished[r * ldc + j] = v > 0.0F ? v : 0.0F;
        }
      }
      std::vector<float> fused = start;
      onnx_runner::gemm_packed_rows(p, sh.m, sh.n, sh.k, pa.data(), rows.data(), fused.data(), ldc, accumulate,
                                    {bias.data(), true});
      EXPECT_TRUE(same_bits(fused, finished)) << "rows with bias and Relu, " << sh.m << "x" << sh.n << "x" << sh.k;
    }
  }
}

TEST_P(MatrixProduct, IntegerSumsAreExactAndWrapPast32Bits) {
  struct Shape {
    size_t m, n, k;
  };
  onnx_paths::Xorshift rng{99};
  for (const Shape sh : {Shape{1, 1, 1}, Shape{7, 19, 301}, Shape{13, 40, 1025}, Shape{3, 1100, 6}}) {
    std::vector<int16_t> a(sh.m * sh.k), b(sh.k * sh.n);
    for (auto& v : a) v = static_cast<int16_t>(static_cast<int32_t>(rng.bits() % 511U) - 255);
    for (auto& v : b) v = static_cast<int16_t>(static_cast<int32_t>(rng.bits() % 511U) - 255);
    std::vector<int32_t> want(sh.m * sh.n);
    for (size_t r = 0; r < sh.m; ++r) {
      for (size_t j = 0; j < sh.n; ++j) {
        int64_t sum = 0;
        for (size_t i = 0; i < sh.k; ++i) sum += int64_t{a[r * sh.k + i]} * b[i * sh.n + j];
        want[r * sh.n + j] = static_cast<int32_t>(sum);
      }
    }
    std::vector<int32_t> got(sh.m * sh.n, -1);
    onnx_runner::gemm_s16_with(path(), sh.m, sh.n, sh.k, a.data(), sh.k, b.data(), sh.n, got.data(), sh.n);
    EXPECT_EQ(got, want) << sh.m << "x" << sh.n << "x" << sh.k;
  }
  // 40,000 terms of 255 * 255 pass 2^31: the sum wraps as two's complement does.
  const size_t k = 40000;
  const std::vector<int16_t> a(k, 255), b(k, 255);
  const auto wrapped = static_cast<int32_t>(static_cast<uint32_t>(int64_t{255} * 255 * static_cast<int64_t>(k)));
  int32_t got = 0;
  onnx_runner::gemm_s16_with(path(), 1, 1, k, a.data(), k, b.data(), 1, &got, 1);
  EXPECT_EQ(got, wrapped);
}

class VectorFunctions : public onnx_paths::OnEachPath {};
INSTANTIATE_TEST_SUITE_P(EveryPath, VectorFunctions, ::testing::ValuesIn(onnx_paths::kEveryPath), onnx_paths::param_name);

TEST_P(VectorFunctions, MatchTheLibraryWithinRoundingAndGiveThePortableBits) {
  std::vector<float> x = {0.0F, -0.0F, 1e-30F, -1e-30F, 0.624F, 0.625F, -0.626F, 1.0F, -3.0F, 9.0F, 20.0F, -44.0F,
                          88.0F, 89.0F, -87.0F, -104.0F, 1e6F, -1e6F,
                          std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()};
  onnx_paths::Xorshift rng{99};
  for (int k = 0; k < 3000; ++k) x.push_back(rng.next() * 30.0F);
  struct Fn {
    const char* name;
    void (*with)(MathPath, float*, size_t);
    double (*exact)(double);
    bool relative;
  };
  const Fn fns[] = {
      {"tanh", onnx_runner::tanh_in_place_with, [](double v) { return std::tanh(v); }, false},
      {"sigmoid", onnx_runner::sigmoid_in_place_with, [](double v) { return 1.0 / (1.0 + std::exp(-v)); }, false},
      {"exp", onnx_runner::exp_in_place_with, [](double v) { return std::exp(v); }, true},
  };
  for (const Fn& f : fns) {
    std::vector<float> want = x;
    f.with(MathPath::Portable, want.data(), want.size());
    for (size_t k = 0; k < x.size(); ++k) {
      if (std::isnan(x[k])) {
        EXPECT_TRUE(std::isnan(want[k])) << f.name;
        continue;
      }
      // e^x is held to the float range: it saturates at e^88 and e^-87.3.
      if (f.relative && (x[k] > 88.0F || x[k] < -87.0F)) continue;
      const double e = f.exact(static_cast<double>(x[k]));
      const double tolerance = f.relative ? 4e-7 * e : 4e-7;
      EXPECT_NEAR(static_cast<double>(want[k]), e, tolerance) << f.name << "(" << x[k] << ")";
    }
    std::vector<float> got = x;
    f.with(path(), got.data(), got.size());
    EXPECT_TRUE(same_bits(got, want)) << f.name;
  }
}

// LeakyRelu on every path: x where x >= 0 (-0 and +inf kept), the rounded alpha * x elsewhere, NaN
// staying NaN; signs that change from one element to the next, over lengths that leave a tail.
TEST_P(VectorFunctions, LeakyReluKeepsTheNonNegativeAndScalesTheRest) {
  std::vector<float> x = {0.0F, -0.0F, 1e-40F, -1e-40F, 3.5F, -3.5F, std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  onnx_paths::Xorshift rng{99};
  for (int k = 0; k < 1003; ++k) x.push_back(rng.next() * 10.0F);
  for (const float alpha : {0.01F, 0.3F, 0.0F}) {
    SCOPED_TRACE(alpha);
    std::vector<float> got = x;
    onnx_runner::leaky_relu_in_place_with(path(), got.data(), got.size(), alpha);
    for (size_t k = 0; k < x.size(); ++k) {
      if (std::isnan(x[k])) {
        EXPECT_TRUE(std::isnan(got[k]));
        continue;
      }
      const float want = x[k] >= 0.0F ? x[k] : alpha * x[k];
      EXPECT_TRUE(same_bits(std::vector<float>{got[k]}, std::vector<float>{want})) << x[k] << " gave " << got[k];
    }
  }
}

// The attention gate p * (t + c1) + q * (c2 - (t + c1)), with and without its Relu, on every path:
// the chain's bits element by element (each operation rounded on its own), in place over t too.
TEST_P(VectorFunctions, GatedBlendGivesTheChainsBits) {
  onnx_paths::Xorshift rng{99};
  const size_t n = 1003;
  std::vector<float> t(n), p(n), q(n);
  for (size_t k = 0; k < n; ++k) {
    t[k] = rng.next() * 3.0F;
    p[k] = rng.next() * 5.0F;
    q[k] = rng.next() * 5.0F;
  }
  t[0] = std::numeric_limits<float>::quiet_NaN();
  p[1] = 0.0F;
  q[1] = -0.0F;
  t[2] = -1.0F;  // t + c1 = 0: -0 and +0 products
  for (const bool relu : {false, true}) {
    std::vector<float> want(n);
    for (size_t k = 0; k < n; ++k) {
      const float att = t[k] + 1.0F;
      const float kept = p[k] * att;
      const float shortcut = q[k] * (2.0F - att);
      const float v = kept + shortcut;
      want[k] = relu ? (v > 0.0F ? v : 0.0F) : v;
    }
    std::vector<float> got(n);
    onnx_runner::gated_blend_into_with(path(), got.data(), t.data(), p.data(), q.data(), n, 1.0F, 2.0F, relu);
    std::vector<float> in_place = t;
    onnx_runner::gated_blend_into_with(path(), in_place.data(), in_place.data(), p.data(), q.data(), n, 1.0F, 2.0F, relu);
    for (size_t k = 0; k < n; ++k) {
      if (std::isnan(want[k])) {
        EXPECT_TRUE(std::isnan(got[k]) && std::isnan(in_place[k])) << k;
        want[k] = got[k] = in_place[k] = 0.0F;
      }
    }
    EXPECT_TRUE(same_bits(got, want)) << "relu " << relu;
    EXPECT_TRUE(same_bits(in_place, want)) << "relu " << relu;
  }
}

// Conv -> BatchNormalization -> `activation` (none if empty) with only the next step reading each value.
std::vector<uint8_t> conv_bn_relu_model(const std::string& activation = "Relu") {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(13);
  auto* g = model.mutable_graph();
  auto* in = g->add_input();
  in->set_name("x");
  auto* tt = in->mutable_type()->mutable_tensor_type();
  tt->set_elem_type(onnx::TensorProto::FLOAT);
  for (int64_t d : {1, 2, 4, 5}) tt->mutable_shape()->add_dim()->set_dim_value(d);
  auto init = [&](const std::string& name, std::vector<int64_t> dims, std::vector<float> v) {
    auto* t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::FLOAT);
    for (int64_t d : dims) t->add_dims(d);
    for (float f : v) t->add_float_data(f);
  };
  init("w", {3, 2, 1, 1}, {1, 0, 0, 1, 1, -1});
  init("s", {3}, {2, 1, 0.5F});
  init("b", {3}, {0, -1, 1});
  init("m", {3}, {0, 0, 1});
  init("v", {3}, {1, 4, 1});
  auto node = [&](const std::string& op, std::vector<std::string> ins, const std::string& out) {
    auto* n = g->add_node();
    n->set_op_type(op);
    n->set_name(op);
    for (auto& s : ins) n->add_input(s);
    n->add_output(out);
  };
  node("Conv", {"x", "w"}, "c");
  node("BatchNormalization", {"c", "s", "b", "m", "v"}, "n");
  if (!activation.empty()) node(activation, {"n"}, "y");
  auto* out = g->add_output();
  out->set_name(activation.empty() ? "n" : "y");
  out->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  std::string s;
  model.SerializeToString(&s);
  return {s.begin(), s.end()};
}

TEST(ConvolutionFolding, NormalisationAndReluRunInsideTheConvolution) {
  auto model = onnx_runner::Model::load(conv_bn_relu_model());
  ASSERT_TRUE(model) << model.error().message;
  std::vector<float> xv(40);
  for (size_t k = 0; k < xv.size(); ++k) xv[k] = static_cast<float>(k % 7) - 3.0F;
  const auto x = onnx_runner::Tensor::floats({1, 2, 4, 5}, xv);
  onnx_runner::Session session(*model);
  onnx_runner::reset_operator_profile();
  onnx_runner::set_operator_profiling(true);
  auto out = session.run(std::vector<onnx_runner::NamedTensor>{{"x", &x}});
  onnx_runner::set_operator_profiling(false);
  ASSERT_TRUE(out) << out.error().message;
  std::vector<std::string> ran;
  for (const auto& [op, seconds] : onnx_runner::operator_profile()) ran.push_back(op);
  EXPECT_EQ(ran, std::vector<std::string>{"Conv"});
  // The three channels (x0, x1, x0 - x1) normalised by hand, then Relu.
  const auto y = (*out)[0].float_data();
  ASSERT_EQ(y.size(), 60U);
  const float eps = 1e-5F;
  for (size_t p = 0; p < 20; ++p) {
    const float x0 = xv[p], x1 = xv[20 + p];
    const float c[3] = {x0 / std::sqrt(1.0F + eps) * 2.0F, x1 / std::sqrt(4.0F + eps) - 1.0F,
                        (x0 - x1 - 1.0F) / std::sqrt(1.0F + eps) * 0.5F + 1.0F};
    for (size_t ch = 0; ch < 3; ++ch) EXPECT_NEAR(y[ch * 20 + p], std::max(c[ch], 0.0F), 1e-5F) << ch << "," << p;
  }
}

}  // namespace

namespace {

// Values a step writes into in place (dropped after it) must be the session's own: the caller's
// inputs and the model's constants stay as they were, so a second run gives the same bits.
TEST(ConvolutionFolding, TanhRunsInsideTheConvolutionWithTheBitsOfItsOwnKernel) {
  auto fused = onnx_runner::Model::load(conv_bn_relu_model("Tanh"));
  auto plain = onnx_runner::Model::load(conv_bn_relu_model(""));
  ASSERT_TRUE(fused) << fused.error().message;
  ASSERT_TRUE(plain) << plain.error().message;
  std::vector<float> xv(40);
  for (size_t k = 0; k < xv.size(); ++k) xv[k] = 0.3F * static_cast<float>(k % 9) - 1.2F;
  const auto x = onnx_runner::Tensor::floats({1, 2, 4, 5}, xv);
  onnx_runner::Session session(*fused);
  onnx_runner::reset_operator_profile();
  onnx_runner::set_operator_profiling(true);
  auto out = session.run(std::vector<onnx_runner::NamedTensor>{{"x", &x}});
  onnx_runner::set_operator_profiling(false);
  ASSERT_TRUE(out) << out.error().message;
  std::vector<std::string> ran;
  for (const auto& [op, seconds] : onnx_runner::operator_profile()) ran.push_back(op);
  EXPECT_EQ(ran, std::vector<std::string>{"Conv"});
  onnx_runner::Session plain_session(*plain);
  auto normalised = plain_session.run(std::vector<onnx_runner::NamedTensor>{{"x", &x}});
  ASSERT_TRUE(normalised) << normalised.error().message;
  std::vector<float> want((*normalised)[0].float_data().begin(), (*normalised)[0].float_data().end());
  onnx_runner::tanh_in_place(want.data(), want.size());
  const auto y = (*out)[0].float_data();
  EXPECT_TRUE(same_bits(std::vector<float>(y.begin(), y.end()), want));
}

TEST(SessionReuse, RunsAgainWithTheSameBitsAndLeavesTheInputsAsTheyWere) {
  namespace sm = vtest::speaker_models;
  for (const auto& bytes : {sm::segmentation_model(sm::small_segmentation(), 5), sm::embedding_model(sm::small_embedding(), 5)}) {
    auto model = onnx_runner::Model::load(bytes);
    ASSERT_TRUE(model) << model.error().message;
    const bool segmentation = (*model)->inputs()[0].shape.size() == 3 && (*model)->inputs()[0].shape[1] == 1;
    const std::vector<int64_t> shape = segmentation ? std::vector<int64_t>{1, 1, 32000} : std::vector<int64_t>{1, 120, 80};
    std::vector<float> v(onnx_runner::element_count(shape));
    onnx_paths::Xorshift rng{99};
    for (float& f : v) f = rng.next();
    const auto x = onnx_runner::Tensor::floats(shape, v);
    onnx_runner::Session session(*model);
    const std::vector<onnx_runner::NamedTensor> named{{(*model)->inputs()[0].name, &x}};
    auto first = session.run(named);
    ASSERT_TRUE(first) << first.error().message;
    auto second = session.run(named);
    ASSERT_TRUE(second) << second.error().message;
    ASSERT_EQ(first->size(), second->size());
    for (size_t k = 0; k < first->size(); ++k) {
      const auto a = (*first)[k].float_data();
      const auto b = (*second)[k].float_data();
      ASSERT_EQ(a.size(), b.size());
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size_bytes()), 0) << k;
    }
    EXPECT_TRUE(same_bits(std::vector<float>(x.float_data().begin(), x.float_data().end()), v));
  }
}

}  // namespace
