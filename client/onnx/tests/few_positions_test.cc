// A model run frame by frame: convolutions of a few output positions over filters laid out at
// load, and LSTM input terms of one row, give the bits of the panel product on every path, and the
// unfused row sums of few-row products the portable form's; the load folds Relu into a convolution inside a branch too, and a branch writes in place only
// into values of its own.
#include <onnx/onnx_pb.h>

#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gemm_internal.h"
#include "kernels.h"
#include "math_paths.h"
#include "onnx_runner/model.h"

namespace {

using onnx_runner::ConvActivation;
using onnx_runner::MathPath;

bool identical(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class FewPositionConvolution : public onnx_paths::OnEachPath {};
INSTANTIATE_TEST_SUITE_P(EveryPath, FewPositionConvolution, ::testing::ValuesIn(onnx_paths::kEveryPath),
                         onnx_paths::param_name);

TEST_P(FewPositionConvolution, GivesThePanelProductsBits) {
  // Output channels around the panel of 16, patches past one block of terms (256), strides,
  // dilations and pads that put taps in the padding, 1 to 8 positions.
  struct Case {
    size_t m, c, w, k;
    int64_t stride, dilation, pad;
  };
  const Case cases[] = {{258, 1, 640, 256, 128, 1, 0}, {128, 129, 4, 3, 1, 1, 1}, {64, 128, 4, 3, 2, 1, 1},
                        {1, 128, 1, 1, 1, 1, 0},        {17, 3, 8, 3, 1, 2, 2},    {33, 5, 2, 4, 1, 1, 3},
                        {16, 2, 30, 5, 4, 1, 0},        {5, 300, 3, 1, 1, 1, 0}};
  onnx_paths::Xorshift rng{7};
  for (const Case& t : cases) {
    onnx_runner::ConvGeometry g;
    g.n = 2;
    g.c = g.cg = t.c;
    g.w = t.w;
    g.m = t.m;
    g.kw = t.k;
    g.sw = t.stride;
    g.dw = t.dilation;
    g.pw = t.pad;
    const int64_t span = t.dilation * static_cast<int64_t>(t.k - 1) + 1;
    g.ow = static_cast<size_t>((static_cast<int64_t>(t.w) + 2 * t.pad - span) / t.stride + 1);
    ASSERT_LE(g.ow, onnx_runner::kNarrowConvPositions) << t.m << "x" << t.c;
    std::vector<float> x(g.n * t.c * t.w), w(t.m * t.c * t.k), bias(t.m);
    for (float& v : x) v = rng.next();
    for (float& v : w) v = rng.next();
    for (float& v : bias) v = rng.next();
    std::vector<const float*> planes;
    for (size_t p = 0; p < g.n * t.c; ++p) planes.push_back(x.data() + p * t.w);
    const auto prepared = onnx_runner::narrow_conv_filters(w.data(), t.m, t.c * t.k);
    for (const float* b : {static_cast<const float*>(nullptr), static_cast<const float*>(bias.data())}) {
      for (ConvActivation act : {ConvActivation::None, ConvActivation::Relu, ConvActivation::Tanh}) {
        std::vector<float> want(g.n * t.m * g.ow, -9.0F);
        onnx_runner::conv_forward(g, planes.data(), w.data(), b, act, want.data());
        std::vector<float> got(want.size(), -9.0F);
        onnx_runner::conv_forward_narrow_with(path(), g, planes.data(), prepared.data(), b, act, got.data());
        EXPECT_TRUE(identical(got, want)) << t.m << " outputs of " << t.c << "x" << t.k << ", bias " << (b != nullptr)
                                          << ", activation " << static_cast<int>(act);
      }
    }
  }
}

// One row of terms x [k] against the rows b [k x n], with start values: sizes around the blocks
// of 32 outputs and past one packed block of terms (256).
struct RowOperands {
  size_t k, n;
  std::vector<float> x, b, start;
};

std::vector<RowOperands> row_operands() {
  onnx_paths::Xorshift rng{7};
  std::vector<RowOperands> out;
  for (const auto& [k, n] : {std::pair<size_t, size_t>{1, 1}, {128, 512}, {300, 33}, {7, 31}, {64, 32}, {3, 65}, {5, 128}}) {
    RowOperands o{k, n, std::vector<float>(k), std::vector<float>(k * n), std::vector<float>(n)};
    for (auto* v : {&o.x, &o.b, &o.start}) {
      for (float& f : *v) f = rng.next();
    }
    out.push_back(std::move(o));
  }
  return out;
}

TEST_P(FewPositionConvolution, OneRowOfInputTermsGivesTheMatrixProductsBits) {
  for (const auto& [k, n, x, b, start] : row_operands()) {
    std::vector<float> want = start;
    onnx_runner::gemm_with(MathPath::Portable, 1, n, k, x.data(), k, b.data(), n, want.data(), n, true);
    std::vector<float> got = start;
    onnx_runner::fused_multiply_add_rows_with(path(), got.data(), b.data(), x.data(), k, n);
    EXPECT_TRUE(identical(got, want)) << k << "x" << n;
  }
}

// The unfused row sums (Gemm of a few rows, the LSTM's recurrent terms): the portable form within
// rounding of the exact sums (each term rounded, then added), and every path with its bits.
class RowSums : public onnx_paths::OnEachPath {};
INSTANTIATE_TEST_SUITE_P(EveryPath, RowSums, ::testing::ValuesIn(onnx_paths::kEveryPath), onnx_paths::param_name);

TEST_P(RowSums, GiveThePortableBitsAndTheExactSumsWithinRounding) {
  for (const auto& [k, n, x, b, start] : row_operands()) {
    std::vector<float> want = start;
    onnx_runner::multiply_add_rows_with(MathPath::Portable, want.data(), b.data(), x.data(), k, n);
    for (size_t j = 0; j < n; ++j) {
      double exact = static_cast<double>(start[j]);
      for (size_t i = 0; i < k; ++i) exact += static_cast<double>(x[i]) * static_cast<double>(b[i * n + j]);
      ASSERT_NEAR(static_cast<double>(want[j]), exact, 1e-5 * static_cast<double>(k)) << k << "x" << n;
    }
    std::vector<float> got = start;
    onnx_runner::multiply_add_rows_with(path(), got.data(), b.data(), x.data(), k, n);
    EXPECT_TRUE(identical(got, want)) << k << "x" << n;
    // The rows laid out in panels (the LSTM's recurrent weights), a narrower last panel or not.
    std::vector<float> panels(k * n);
    onnx_runner::recurrent_panels(b.data(), k, n, panels.data());
    std::vector<float> paneled = start;
    onnx_runner::multiply_add_panels_with(path(), paneled.data(), panels.data(), x.data(), k, n);
    EXPECT_TRUE(identical(paneled, want)) << "panels, " << k << "x" << n;
  }
}

// x [1, 2, 6] -> Abs -> a; If (cond): then Conv(a, w, b) -> Relu, else Sigmoid(a); then a + the
// branch's value. The branch must not write into a, which the graph reads after the If.
std::vector<uint8_t> branch_model() {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(16);
  auto* g = model.mutable_graph();
  auto value = [](onnx::ValueInfoProto* v, const std::string& name, int type, std::vector<int64_t> dims) {
    v->set_name(name);
    auto* tt = v->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(type);
    for (int64_t d : dims) tt->mutable_shape()->add_dim()->set_dim_value(d);
  };
  value(g->add_input(), "x", onnx::TensorProto::FLOAT, {1, 2, 6});
  value(g->add_input(), "cond", onnx::TensorProto::BOOL, {});
  auto add = [](onnx::GraphProto* graph, const std::string& op, std::vector<std::string> in, const std::string& out) {
    auto* n = graph->add_node();
    n->set_op_type(op);
    n->set_name(op + "_" + out);
    for (auto& s : in) n->add_input(s);
    n->add_output(out);
    return n;
  };
  auto* w = g->add_initializer();
  w->set_name("w");
  w->set_data_type(onnx::TensorProto::FLOAT);
  for (int64_t d : {2, 2, 3}) w->add_dims(d);
  for (float v : {0.5F, -1.0F, 0.25F, 1.0F, 0.0F, -0.5F, -0.25F, 0.75F, 1.0F, -1.0F, 0.5F, 0.5F}) w->add_float_data(v);
  auto* b = g->add_initializer();
  b->set_name("b");
  b->set_data_type(onnx::TensorProto::FLOAT);
  b->add_dims(2);
  b->add_float_data(0.1F);
  b->add_float_data(-0.2F);
  add(g, "Abs", {"x"}, "a");
  auto* node_if = add(g, "If", {"cond"}, "picked");
  for (const char* name : {"then_branch", "else_branch"}) {
    auto* attr = node_if->add_attribute();
    attr->set_name(name);
    attr->set_type(onnx::AttributeProto::GRAPH);
    auto* branch = attr->mutable_g();
    const std::string out = std::string(name) + "_out";
    if (std::string(name) == "then_branch") {
      auto* conv = add(branch, "Conv", {"a", "w", "b"}, "c");
      auto* pads = conv->add_attribute();
      pads->set_name("pads");
      pads->set_type(onnx::AttributeProto::INTS);
      pads->add_ints(1);
      pads->add_ints(1);
      add(branch, "Relu", {"c"}, out);
    } else {
      add(branch, "Sigmoid", {"a"}, out);
    }
    value(branch->add_output(), out, onnx::TensorProto::FLOAT, {1, 2, 6});
  }
  add(g, "Add", {"a", "picked"}, "y");
  value(g->add_output(), "y", onnx::TensorProto::FLOAT, {1, 2, 6});
  std::string s;
  model.SerializeToString(&s);
  return {s.begin(), s.end()};
}

TEST(BranchFolding, ReluRunsInsideTheBranchsConvolutionAndOuterValuesStayUnwritten) {
  auto model = onnx_runner::Model::load(branch_model());
  ASSERT_TRUE(model) << model.error().message;
  const std::vector<float> xv = {1, -2, 3, 0.5F, -1, 2, -0.5F, 1.5F, 2, -3, 0.25F, 1};
  const auto x = onnx_runner::Tensor::floats({1, 2, 6}, xv);
  std::vector<float> a(xv);
  for (float& v : a) v = std::fabs(v);
  const float wv[12] = {0.5F, -1.0F, 0.25F, 1.0F, 0.0F, -0.5F, -0.25F, 0.75F, 1.0F, -1.0F, 0.5F, 0.5F};
  const float bv[2] = {0.1F, -0.2F};
  for (bool cond : {true, false}) {
    const auto c = onnx_runner::Tensor::bools({}, {static_cast<uint8_t>(cond ? 1 : 0)});
    onnx_runner::Session session(*model);
    onnx_runner::reset_operator_profile();
    onnx_runner::set_operator_profiling(true);
    auto out = session.run(std::vector<onnx_runner::NamedTensor>{{"x", &x}, {"cond", &c}});
    onnx_runner::set_operator_profiling(false);
    ASSERT_TRUE(out) << out.error().message;
    std::vector<std::string> ran;
    for (const auto& [op, seconds] : onnx_runner::operator_profile()) ran.push_back(op);
    if (cond) {
      EXPECT_EQ(ran, (std::vector<std::string>{"Abs", "Add", "Conv"}));
    }
    const auto y = (*out)[0].float_data();
    ASSERT_EQ(y.size(), 12U);
    for (size_t oc = 0; oc < 2; ++oc) {
      for (size_t p = 0; p < 6; ++p) {
        double picked = 0.0;
        if (cond) {
          double sum = bv[oc];
          for (size_t ic = 0; ic < 2; ++ic) {
            for (size_t j = 0; j < 3; ++j) {
              const auto at = static_cast<int64_t>(p + j) - 1;
              if (at >= 0 && at < 6) sum += static_cast<double>(wv[(oc * 2 + ic) * 3 + j]) * static_cast<double>(a[ic * 6 + static_cast<size_t>(at)]);
            }
          }
          picked = sum > 0.0 ? sum : 0.0;
        } else {
          picked = 1.0 / (1.0 + std::exp(-static_cast<double>(a[oc * 6 + p])));
        }
        EXPECT_NEAR(static_cast<double>(y[oc * 6 + p]), static_cast<double>(a[oc * 6 + p]) + picked, 1e-5) << cond << ": " << oc << "," << p;
      }
    }
  }
}

}  // namespace

namespace {

// Outputs are moved out of the run where only it holds them: a value given out twice and a
// constant given out are still whole, run after run.
TEST(SessionOutputs, AValueGivenOutTwiceAndAConstantStayWholeRunAfterRun) {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(16);
  auto* g = model.mutable_graph();
  auto value = [](onnx::ValueInfoProto* v, const std::string& name) {
    v->set_name(name);
    auto* tt = v->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(onnx::TensorProto::FLOAT);
    tt->mutable_shape()->add_dim()->set_dim_value(3);
  };
  value(g->add_input(), "x");
  auto* k = g->add_initializer();
  k->set_name("k");
  k->set_data_type(onnx::TensorProto::FLOAT);
  k->add_dims(3);
  for (float v : {1.0F, 2.0F, 3.0F}) k->add_float_data(v);
  auto* n = g->add_node();
  n->set_op_type("Relu");
  n->set_name("relu");
  n->add_input("x");
  n->add_output("y");
  for (const char* out : {"y", "y", "k", "x"}) value(g->add_output(), out);
  std::string bytes;
  model.SerializeToString(&bytes);
  auto loaded = onnx_runner::Model::load(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(loaded) << loaded.error().message;
  onnx_runner::Session session(*loaded);
  const auto x = onnx_runner::Tensor::floats({3}, {-1.0F, 0.5F, 2.0F});
  for (int run = 0; run < 3; ++run) {
    auto out = session.run(std::vector<onnx_runner::NamedTensor>{{"x", &x}});
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->size(), 4U);
    const std::vector<float> relu = {0.0F, 0.5F, 2.0F};
    EXPECT_TRUE(identical(std::vector<float>((*out)[0].float_data().begin(), (*out)[0].float_data().end()), relu));
    EXPECT_TRUE(identical(std::vector<float>((*out)[1].float_data().begin(), (*out)[1].float_data().end()), relu));
    EXPECT_TRUE(identical(std::vector<float>((*out)[2].float_data().begin(), (*out)[2].float_data().end()),
                          std::vector<float>{1.0F, 2.0F, 3.0F}));
    EXPECT_TRUE(identical(std::vector<float>((*out)[3].float_data().begin(), (*out)[3].float_data().end()),
                          std::vector<float>{-1.0F, 0.5F, 2.0F}));
  }
  EXPECT_EQ(x.float_data()[0], -1.0F);
}

}  // namespace
