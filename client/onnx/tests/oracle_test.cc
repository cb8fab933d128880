// Each kernel the speaker models use, and both generated speaker models whole, against ONNX
// Runtime (onnxruntime-node) on the same graphs and inputs, where the reference's own arithmetic
// is exact; and MatMulInteger over the whole int8 range against its definition, on every path.
#include <onnx/onnx_pb.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gemm_internal.h"
#include "math_paths.h"
#include "onnx_runner/model.h"
#include "testing/speaker_models.h"
#include "testing/temp_dir.h"

namespace {

namespace sm = vtest::speaker_models;
using onnx_runner::Model;
using onnx_runner::NamedTensor;
using onnx_runner::Session;
using onnx_runner::Tensor;

using Rng = onnx_paths::Xorshift;

// Values lie in [-scale, scale): a scale of 0.1 gives [-0.1, 0.1). Every element takes one draw
// from `rng`, so a tensor's contents depend on all the draws made before it; a tensor added or
// resized earlier changes the later ones.
Tensor random_floats(Rng& rng, std::vector<int64_t> shape, float scale = 1.0F) {
  std::vector<float> v(onnx_runner::element_count(shape));
  for (float& x : v) x = rng.next() * scale;
  return Tensor::floats(std::move(shape), std::move(v));
}

// A one-graph model whose inputs are the given tensors and whose outputs are named.
struct OpGraph {
  onnx::ModelProto model;
  // The tensors fed at run time, in the order of the in() calls. Constants are not listed here, as
  // they travel inside the model.
  sm::Inputs inputs;
  // Names of the graph outputs, in the order node() declared them, so index k here names result k
  // in a failure message.
  std::vector<std::string> outputs;

  // Opset 13 fixes the forms the cases rely on: Split takes its sizes and ReduceSum its axes as
  // inputs, and Softmax works along a single axis. The second import is needed for nodes of the
  // com.microsoft domain, such as DynamicQuantizeLSTM.
  OpGraph() {
    model.set_ir_version(8);
    auto* opset = model.add_opset_import();
    opset->set_version(13);
    auto* ms = model.add_opset_import();
    ms->set_domain("com.microsoft");
    ms->set_version(1);
  }
  static int code(onnx_runner::ElementType t) {
    switch (t) {
      case onnx_runner::ElementType::Float: return onnx::TensorProto::FLOAT;
      case onnx_runner::ElementType::Int64: return onnx::TensorProto::INT64;
      case onnx_runner::ElementType::Bool: return onnx::TensorProto::BOOL;
      case onnx_runner::ElementType::UInt8: return onnx::TensorProto::UINT8;
      case onnx_runner::ElementType::Int8: return onnx::TensorProto::INT8;
      case onnx_runner::ElementType::Int32: return onnx::TensorProto::INT32;
    }
    // 0 is ONNX's UNDEFINED. The switch has no default, so a compiler can warn when an element
    // type is added without a code here.
    return 0;
  }
  void in(const std::string& name, Tensor t) {
    auto* v = model.mutable_graph()->add_input();
    v->set_name(name);
    auto* tt = v->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(code(t.type()));
    // For a scalar the loop does not run, so the input is declared with an element type and no
    // shape field at all.
    for (int64_t d : t.shape()) tt->mutable_shape()->add_dim()->set_dim_value(d);
    // The move comes last because the declaration above still reads the tensor's type and shape.
    inputs.emplace_back(name, std::move(t));
  }
  // A constant input (an initializer), as the models hold their weights.
  void constant(const std::string& name, const Tensor& t) {
    auto* init = model.mutable_graph()->add_initializer();
    init->set_name(name);
    init->set_data_type(code(t.type()));
    for (int64_t d : t.shape()) init->add_dims(d);
    // ONNX defines raw_data as fixed-width little-endian values, and this copies the tensor's
    // memory as it stands, which matches on a little-endian processor. The string owns its copy,
    // so `t` need not outlive the call.
    auto raw = [&](auto span) { init->set_raw_data(std::string(reinterpret_cast<const char*>(span.data()), span.size_bytes())); };
    switch (t.type()) {
      case onnx_runner::ElementType::Float: raw(t.float_data()); break;
      case onnx_runner::ElementType::Int64: raw(t.int64_data()); break;
      case onnx_runner::ElementType::Bool: raw(t.bool_data()); break;
      case onnx_runner::ElementType::UInt8: raw(t.uint8_data()); break;
      case onnx_runner::ElementType::Int8: raw(t.int8_data()); break;
      case onnx_runner::ElementType::Int32: raw(t.int32_data()); break;
    }
  }
  // Adds a node and makes every output of it a graph output, so each one gets compared. `types`
  // gives the element types by position, and an output past its end is declared float. The
  // returned reference points into `model`, and callers use it to attach attributes with set().
  onnx::NodeProto& node(const std::string& op, std::vector<std::string> ins, std::vector<std::string> outs,
                        const std::string& domain = "", std::vector<int> types = {}) {
    auto* n = model.mutable_graph()->add_node();
    n->set_op_type(op);
    // The node is already counted here, so the first one, if a Conv, is named Conv_1. The count
    // grows with each node, which keeps the names distinct within a graph.
    n->set_name(op + "_" + std::to_string(model.graph().node_size()));
    if (!domain.empty()) n->set_domain(domain);
    // An empty name keeps its place in the list: ONNX reads it as an optional input left out, and
    // the inputs after it keep their positions.
    for (auto& s : ins) n->add_input(s);
    for (size_t k = 0; k < outs.size(); ++k) {
      n->add_output(outs[k]);
      auto* v = model.mutable_graph()->add_output();
      v->set_name(outs[k]);
      v->mutable_type()->mutable_tensor_type()->set_elem_type(k < types.size() ? types[k] : onnx::TensorProto::FLOAT);
      outputs.push_back(outs[k]);
    }
    return *n;
  }
  // A node whose outputs only other nodes read (as inside a model, where the runner may fold it).
  onnx::NodeProto& inner_node(const std::string& op, std::vector<std::string> ins, std::vector<std::string> outs) {
    // Unlike node(), this declares no graph output. A value that is also a graph output has to be
    // delivered to the caller, which would prevent the step producing it from being folded away.
    auto* n = model.mutable_graph()->add_node();
    n->set_op_type(op);
    n->set_name(op + "_" + std::to_string(model.graph().node_size()));
    for (auto& s : ins) n->add_input(s);
    for (auto& s : outs) n->add_output(s);
    return *n;
  }
  std::vector<uint8_t> bytes() const {
    std::string s;
    model.SerializeToString(&s);
    return {s.begin(), s.end()};
  }
};

// Codes for the `types` argument of node(), needed where an output is not float: without them an
// int32 result would be declared as FLOAT.
constexpr int kF32 = onnx::TensorProto::FLOAT;
constexpr int kU8 = onnx::TensorProto::UINT8;
constexpr int kI32 = onnx::TensorProto::INT32;

// The type of `v` picks the overload and with it the attribute's kind, so callers spell it out:
// int64_t{2}, 0.2F. A bare 2 or 0.2 would convert equally well to int64_t and to float and would
// not compile. The kind must be set beside the value, because it tells a reader which field to
// use.
void set(onnx::NodeProto& n, const std::string& name, int64_t v) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(v);
}
void set(onnx::NodeProto& n, const std::string& name, float v) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::FLOAT);
  a->set_f(v);
}
void set(onnx::NodeProto& n, const std::string& name, std::vector<int64_t> v) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t x : v) a->add_ints(x);
}
void set(onnx::NodeProto& n, const std::string& name, const std::string& v) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::STRING);
  a->set_s(v);
}

// The graph's outputs of our runner, with the model typed from the graph's own inputs.
core::Result<std::vector<Tensor>> ours(const std::vector<uint8_t>& bytes, const sm::Inputs& inputs) {
  auto model = TRY(Model::load(bytes));
  Session session(model);
  std::vector<NamedTensor> named;
  // The binding is a reference, so &t points at the caller's tensor and not at a copy in the loop.
  // `inputs` therefore has to live until run() returns.
  for (const auto& [name, t] : inputs) named.push_back({name, &t});
  return session.run(named);
}

// Largest difference between two tensors of one type and shape, as a double; integer types must
// agree within `int_slack`.
double difference(const Tensor& a, const Tensor& b) {
  // Infinity exceeds any finite tolerance, so a wrong type or shape fails the comparison without a
  // separate check. It also guards the indexing below, which relies on equal sizes.
  if (a.type() != b.type() || a.shape() != b.shape()) return INFINITY;
  double worst = 0;
  for (size_t k = 0; k < a.size(); ++k) {
    double x = 0, y = 0;
    switch (a.type()) {
      case onnx_runner::ElementType::Float: x = a.float_data()[k], y = b.float_data()[k]; break;
      case onnx_runner::ElementType::Int64: x = static_cast<double>(a.int64_data()[k]), y = static_cast<double>(b.int64_data()[k]); break;
      case onnx_runner::ElementType::Bool: x = a.bool_data()[k], y = b.bool_data()[k]; break;
      case onnx_runner::ElementType::UInt8: x = a.uint8_data()[k], y = b.uint8_data()[k]; break;
      case onnx_runner::ElementType::Int8: x = a.int8_data()[k], y = b.int8_data()[k]; break;
      case onnx_runner::ElementType::Int32: x = a.int32_data()[k], y = b.int32_data()[k]; break;
    }
    // A NaN on one side is a mismatch, while a NaN on both sides counts as agreement.
    if (std::isnan(x) != std::isnan(y)) return INFINITY;
    // The order of the arguments matters. std::max returns its first argument when the comparison
    // is false, as it is with NaN, so two NaNs, or two infinities of one sign, leave `worst` as it
    // was. With the arguments swapped the NaN would replace it.
    worst = std::max(worst, std::fabs(x - y));
  }
  return worst;
}

// Runs a graph in the reference and in the runner and compares the results. GoogleTest builds a
// new fixture for each test, so every test starts with its own directory and with the generator at
// the same seed, whichever tests ran before it.
class OnnxOracle : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so the tests can assume the reference
  // is there.
  void SetUp() override {
    if (auto why = sm::oracle_unavailable()) GTEST_SKIP() << *why;
  }

  // Runs the graph in both runtimes and expects every output within `tolerance`.
  void expect_same(const std::string& what, const OpGraph& g, double tolerance) {
    // Serialised once, so both runtimes read the same bytes.
    const auto bytes = g.bytes();
    // The case name becomes a file name, so it must hold characters that a path allows.
    const auto path = dir.file(what + ".onnx");
    // A failed ASSERT leaves this function and not the test that called it: the caller's loop goes
    // on to the next case, and one broken graph does not hide the others.
    ASSERT_TRUE(sm::write_file(path, bytes));
    auto oracle = sm::Oracle::start({path});
    ASSERT_TRUE(oracle) << oracle.error().message;
    auto expected = (*oracle)->run(0, g.inputs);
    ASSERT_TRUE(expected) << what << ": " << expected.error().message;
    auto got = ours(bytes, g.inputs);
    ASSERT_TRUE(got) << what << ": " << got.error().message;
    // Must come before the loop, which indexes both lists by the same k.
    ASSERT_EQ(got->size(), expected->size()) << what;
    for (size_t k = 0; k < got->size(); ++k) {
      EXPECT_LE(difference((*got)[k], (*expected)[k]), tolerance) << what << ", output " << g.outputs[k];
    }
  }

  vtest::TempDir dir;
  // The seed must not be 0, since a xorshift at 0 yields 0 forever. The cases of a test share this
  // generator, so inserting one changes the data of those after it.
  Rng rng{12345};
};

TEST_F(OnnxOracle, FloatKernelsOfTheSpeakerModelsMatchTheReference) {
  struct Case {
    std::string name;
    std::function<void(OpGraph&, Rng&)> build;
  };
  const std::vector<Case> cases = {
      {"conv2d_stride_pad", [](OpGraph& g, Rng& r) {
         // With a padding of 1 on each side, the output is (9 + 2 - 3) / 2 + 1 = 5 high and (11 +
         // 2 - 3) / 2 + 1 = 6 wide.
         g.in("x", random_floats(r, {2, 3, 9, 11}));
         g.constant("w", random_floats(r, {8, 3, 3, 3}));
         g.constant("b", random_floats(r, {8}));
         auto& n = g.node("Conv", {"x", "w", "b"}, {"y"});
         set(n, "strides", std::vector<int64_t>{2, 2});
         set(n, "pads", std::vector<int64_t>{1, 1, 1, 1});
       }},
      {"conv2d_group_dilation_runtime_weights", [](OpGraph& g, Rng& r) {
         g.in("x", random_floats(r, {1, 4, 10, 7}));
         // The weights are a graph input here, so their values are unknown when the model loads.
         // With two groups each filter reads 4 / 2 = 2 channels, hence the 2 in the shape.
         // Dilation 2 stretches the 3 kernel rows over 5, so the output is 10 + 2 - 5 + 1 = 8
         // high.
         g.in("w", random_floats(r, {6, 2, 3, 2}));
         auto& n = g.node("Conv", {"x", "w"}, {"y"});
         set(n, "group", int64_t{2});
         set(n, "dilations", std::vector<int64_t>{2, 1});
         set(n, "pads", std::vector<int64_t>{0, 1, 2, 0});
       }},
      {"conv1d_sinc_shape", [](OpGraph& g, Rng& r) {
         g.in("x", random_floats(r, {1, 1, 3000}));
         // Weights within 0.1 bound the sum of 251 products by 25.1, which keeps float rounding
         // small beside the absolute tolerance. The output has (3000 - 251) / 10 + 1 = 275 steps,
         // the division rounding down.
         g.constant("w", random_floats(r, {4, 1, 251}, 0.1F));
         set(g.node("Conv", {"x", "w"}, {"y"}), "strides", std::vector<int64_t>{10});
       }},
      {"batch_norm", [](OpGraph& g, Rng& r) {
         g.in("x", random_floats(r, {2, 3, 4, 5}));
         g.constant("s", random_floats(r, {3}));
         g.constant("b", random_floats(r, {3}));
         g.constant("m", random_floats(r, {3}));
         // Written out and not drawn: the normalisation divides by sqrt(v + epsilon), and a random
         // variance could be negative and give NaN.
         g.constant("v", Tensor::floats({3}, {0.5F, 1.0F, 2.0F}));
         set(g.node("BatchNormalization", {"x", "s", "b", "m", "v"}, {"y"}), "epsilon", 1e-3F);
       }},
      {"instance_norm", [](OpGraph& g, Rng& r) {
         g.in("x", random_floats(r, {2, 3, 50}, 3.0F));
         g.constant("s", random_floats(r, {3}));
         g.constant("b", random_floats(r, {3}));
         g.node("InstanceNormalization", {"x", "s", "b"}, {"y"});
       }},
      {"max_pool_1d", [](OpGraph& g, Rng& r) {
         // (20 - 3) / 3 + 1 = 6 windows, rounding down; the last two values fall in none of them.
         g.in("x", random_floats(r, {1, 2, 20}));
         auto& n = g.node("MaxPool", {"x"}, {"y"});
         set(n, "kernel_shape", std::vector<int64_t>{3});
         set(n, "strides", std::vector<int64_t>{3});
       }},
      {"max_pool_1d_overlapping", [](OpGraph& g, Rng& r) {
         // The stride is shorter than the window, so neighbours share two values. There are (23 -
         // 4) / 2 + 1 = 10 windows, and the last value is in none.
         g.in("x", random_floats(r, {2, 3, 23}));
         auto& n = g.node("MaxPool", {"x"}, {"y"});
         set(n, "kernel_shape", std::vector<int64_t>{4});
         set(n, "strides", std::vector<int64_t>{2});
       }},
      {"max_pool_2d_ceil_pads", [](OpGraph& g, Rng& r) {
         // ONNX lists the pads of all axes' starts first, then those of the ends: 1 above, 0 left,
         // 1 below, 1 right. The output is (7 + 2 - 3) / 2 + 1 = 4 high and (9 + 1 - 2) / 2 + 1 =
         // 5 wide.
         g.in("x", random_floats(r, {1, 2, 7, 9}));
         auto& n = g.node("MaxPool", {"x"}, {"y"});
         set(n, "kernel_shape", std::vector<int64_t>{3, 2});
         set(n, "strides", std::vector<int64_t>{2, 2});
         set(n, "pads", std::vector<int64_t>{1, 0, 1, 1});
         set(n, "ceil_mode", int64_t{1});
       }},
      {"element_wise", [](OpGraph& g, Rng& r) {
         g.in("a", random_floats(r, {2, 3, 4}));
         // Shape {3, 1} broadcasts against {2, 3, 4}: one value of `b` serves a whole row of four,
         // and the same three values serve both blocks.
         g.in("b", random_floats(r, {3, 1}));
         g.node("Sub", {"a", "b"}, {"sub"});
         g.node("Mul", {"a", "b"}, {"mul"});
         g.node("Div", {"a", "b"}, {"div"});
         g.node("Abs", {"a"}, {"abs"});
         g.node("Tanh", {"a"}, {"tanh"});
         set(g.node("LeakyRelu", {"a"}, {"lrelu"}), "alpha", 0.2F);
       }},
      {"softmax_forms", [](OpGraph& g, Rng& r) {
         g.in("x", random_floats(r, {2, 5, 7}, 4.0F));
         // With no axis given it works along the last one, 7 adjacent values at a time. The
         // Softmax below works along axis 1, whose 5 values lie 7 apart in memory.
         g.node("LogSoftmax", {"x"}, {"log"});
         set(g.node("Softmax", {"x"}, {"soft"}), "axis", int64_t{1});
       }},
      {"matmul_gemm", [](OpGraph& g, Rng& r) {
         g.in("a", random_floats(r, {2, 3, 6}));
         g.constant("b", random_floats(r, {6, 5}));
         g.node("MatMul", {"a", "b"}, {"mm"});
         g.in("c", random_floats(r, {3, 6}));
         g.constant("w", random_floats(r, {4, 6}));
         g.constant("bias", random_floats(r, {4}));
         // transB reads `w` {4, 6} as {6, 4}, giving a {3, 4} result. The bias is broadcast over
         // the three rows, and alpha scales the product but not the bias.
         auto& n = g.node("Gemm", {"c", "w", "bias"}, {"gemm"});
         set(n, "transB", int64_t{1});
         set(n, "alpha", 0.5F);
       }},
      {"split_flatten_reduce", [](OpGraph& g, Rng& r) {
         g.in("x", random_floats(r, {2, 6, 3}));
         set(g.node("Split", {"x"}, {"s0", "s1"}), "axis", int64_t{1});
         // The sizes must add up to the axis: 1 + 3 + 2 = 6. The Split above has no sizes and cuts
         // the 6 evenly over its two outputs, 3 and 3.
         g.constant("sizes", Tensor::int64s({3}, {1, 3, 2}));
         set(g.node("Split", {"x", "sizes"}, {"t0", "t1", "t2"}), "axis", int64_t{1});
         set(g.node("Flatten", {"x"}, {"flat"}), "axis", int64_t{2});
         g.constant("axes", Tensor::int64s({1}, {1}));
         set(g.node("ReduceSum", {"x", "axes"}, {"sum"}), "keepdims", int64_t{0});
       }},
      {"lstm_bidirectional", [](OpGraph& g, Rng& r) {
         g.in("x", random_floats(r, {7, 2, 5}));
         // The shapes follow from hidden size 6: two directions, 4 * 6 = 24 rows for the three
         // gates and the cell, and in `b` 8 * 6 = 48 values, as input and recurrent biases are
         // kept apart.
         g.constant("w", random_floats(r, {2, 24, 5}, 0.5F));
         g.constant("r", random_floats(r, {2, 24, 6}, 0.5F));
         g.constant("b", random_floats(r, {2, 48}, 0.5F));
         g.in("h0", random_floats(r, {2, 2, 6}));
         g.in("c0", random_floats(r, {2, 2, 6}));
         // The empty fifth name leaves out the sequence lengths, so both batch entries run all 7
         // steps.
         auto& n = g.node("LSTM", {"x", "w", "r", "b", "", "h0", "c0"}, {"y", "yh", "yc"});
         set(n, "direction", std::string("bidirectional"));
         set(n, "hidden_size", int64_t{6});
       }},
      {"conv2d_batch_norm_relu_folded", [](OpGraph& g, Rng& r) {
         g.in("x", random_floats(r, {1, 8, 12, 70}));
         g.constant("w", random_floats(r, {16, 8, 3, 3}, 0.3F));
         g.constant("cb", random_floats(r, {16}));
         g.constant("s", random_floats(r, {16}));
         g.constant("b", random_floats(r, {16}));
         g.constant("m", random_floats(r, {16}));
         g.constant("v", Tensor::floats({16}, std::vector<float>(16, 0.7F)));
         set(g.inner_node("Conv", {"x", "w", "cb"}, {"c"}), "pads", std::vector<int64_t>{1, 1, 1, 1});
         set(g.inner_node("BatchNormalization", {"c", "s", "b", "m", "v"}, {"n"}), "epsilon", 1e-3F);
         // `c` and `n` each have a single reader and are not graph outputs, so the three steps can
         // run as one and still give everything the graph asks for.
         g.node("Relu", {"n"}, {"y"});
         // A convolution whose output is read twice keeps its normalisation apart.
         g.inner_node("Conv", {"x", "w"}, {"c2"});
         g.node("BatchNormalization", {"c2", "s", "b", "m", "v"}, {"n2"});
         // This Relu needs `c2` before normalisation, so a convolution that wrote normalised
         // values in its place would give a wrong `r2`.
         g.node("Relu", {"c2"}, {"r2"});
       }},
      {"conv1x1_and_1d_without_bias_fold", [](OpGraph& g, Rng& r) {
         g.in("x", random_floats(r, {2, 16, 5, 33}));
         g.constant("w", random_floats(r, {24, 16, 1, 1}, 0.3F));
         g.inner_node("Conv", {"x", "w"}, {"c"});
         g.node("Relu", {"c"}, {"y"});
         g.in("x1", random_floats(r, {1, 3, 500}));
         g.constant("w1", random_floats(r, {7, 3, 9}, 0.3F));
         g.constant("s", random_floats(r, {7}));
         g.constant("b", random_floats(r, {7}));
         g.constant("m", random_floats(r, {7}));
         g.constant("v", Tensor::floats({7}, std::vector<float>(7, 1.3F)));
         // Here normalisation follows with no activation, the reverse of the Relu without
         // normalisation above. The uneven pads give (500 + 4 + 2 - 9) / 3 + 1 = 166 steps.
         auto& c = g.inner_node("Conv", {"x1", "w1"}, {"c1"});
         set(c, "strides", std::vector<int64_t>{3});
         set(c, "pads", std::vector<int64_t>{4, 2});
         g.node("BatchNormalization", {"c1", "s", "b", "m", "v"}, {"y1"});
       }},
      {"concat_read_in_parts_by_convolutions", [](OpGraph& g, Rng& r) {
         g.in("a", random_floats(r, {2, 3, 6, 40}));
         g.in("b", random_floats(r, {2, 5, 6, 40}));
         g.constant("w1", random_floats(r, {4, 8, 1, 1}, 0.3F));
         // The filters span 11 channels, 5 + 3 + 3, because the second Concat lists `a` twice; the
         // same input then has to be read at two channel offsets.
         g.constant("w3", random_floats(r, {6, 11, 3, 3}, 0.3F));
         g.constant("bias", random_floats(r, {6}));
         set(g.inner_node("Concat", {"a", "b"}, {"ab"}), "axis", int64_t{1});
         g.node("Conv", {"ab", "w1"}, {"y1"});
         set(g.inner_node("Concat", {"b", "a", "a"}, {"baa"}), "axis", int64_t{1});
         set(g.node("Conv", {"baa", "w3", "bias"}, {"y3"}), "pads", std::vector<int64_t>{1, 0, 1, 2});
       }},
      {"matmul_gemm_past_one_block", [](OpGraph& g, Rng& r) {
         // More terms than one packed block, and edge tiles on both sides.
         g.in("a", random_floats(r, {1, 70, 300}, 0.2F));
         g.constant("b", random_floats(r, {300, 150}, 0.2F));
         g.node("MatMul", {"a", "b"}, {"mm"});
         g.in("c", random_floats(r, {9, 300}, 0.2F));
         g.constant("w", random_floats(r, {40, 300}, 0.2F));
         set(g.node("Gemm", {"c", "w"}, {"gemm"}), "transB", int64_t{1});
         g.in("t", random_floats(r, {300, 9}, 0.2F));
         // Both operands are transposed: `t` {300, 9} is read as {9, 300} and `w` {40, 300} as
         // {300, 40}, so the result is {9, 40}.
         auto& n = g.node("Gemm", {"t", "w"}, {"gemm_ta"});
         set(n, "transA", int64_t{1});
         set(n, "transB", int64_t{1});
       }},
      {"tanh_sigmoid_wide_range", [](OpGraph& g, Rng& r) {
         // Inputs up to 12 in size reach the flat ends, where tanh rounds to 1 in float. A total
         // of 3003 values is not a multiple of 8 or 16, so a vector loop of either width has a
         // tail.
         g.in("x", random_floats(r, {3, 1001}, 12.0F));
         g.node("Tanh", {"x"}, {"tanh"});
         g.node("Sigmoid", {"x"}, {"sigmoid"});
       }},
      {"lstm_reverse", [](OpGraph& g, Rng& r) {
         g.in("x", random_floats(r, {5, 1, 3}));
         g.constant("w", random_floats(r, {1, 16, 3}, 0.5F));
         g.constant("r", random_floats(r, {1, 16, 4}, 0.5F));
         // Bias and initial states are left out and count as 0. The reverse pass starts at the
         // last step but writes `y` in input order, so `yh` equals the first step of `y`.
         auto& n = g.node("LSTM", {"x", "w", "r"}, {"y", "yh"});
         set(n, "direction", std::string("reverse"));
         set(n, "hidden_size", int64_t{4});
       }},
  };
  for (const auto& c : cases) {
    OpGraph g;
    c.build(g, rng);
    expect_same(c.name, g, 2e-5);
  }
}

Tensor random_uint8(Rng& r, std::vector<int64_t> shape) {
  std::vector<uint8_t> v(onnx_runner::element_count(shape));
  for (auto& x : v) x = static_cast<uint8_t>(r.bits() & 0xFF);
  return Tensor::uint8s(std::move(shape), std::move(v));
}
// The remainder 0 to 254 less 127 gives -127 to 127, so -128 is not drawn. The cast to a signed
// type comes before the subtraction, which would wrap in unsigned arithmetic.
Tensor random_int8(Rng& r, std::vector<int64_t> shape) {
  std::vector<int8_t> v(onnx_runner::element_count(shape));
  for (auto& x : v) x = static_cast<int8_t>(static_cast<int32_t>(r.bits() % 255U) - 127);
  return Tensor::int8s(std::move(shape), std::move(v));
}
// On processors without VNNI the reference sums uint8-by-int8 products in pairs saturated to 16
// bits: [255, 255] by [127, 127] gives it 32,767, not 64,770. With int8 values within +-64 a pair
// stays within 2 * 255 * 64 = 32,640, so its sums are exact and it can be compared with.
Tensor random_int8_within_pair_range(Rng& r, std::vector<int64_t> shape) {
  std::vector<int8_t> v(onnx_runner::element_count(shape));
  for (auto& x : v) x = static_cast<int8_t>(static_cast<int32_t>(r.bits() % 129U) - 64);
  return Tensor::int8s(std::move(shape), std::move(v));
}

// Products of uint8 by uint8, and by int8 within the pair range, where the reference's sums are
// exact; IntegerProducts below holds the whole int8 range against the definition.
TEST_F(OnnxOracle, IntegerKernelsAgreeExactly) {
  struct Case {
    std::string name;
    std::function<void(OpGraph&, Rng&)> build;
  };
  const std::vector<Case> cases = {
      {"dynamic_quantize", [](OpGraph& g, Rng& r) {
         g.in("x", random_floats(r, {3, 40}, 2.0F));
         g.node("DynamicQuantizeLinear", {"x"}, {"q", "s", "z"}, "", {kU8, kF32, kU8});
       }},
      {"dynamic_quantize_positive", [](OpGraph& g, Rng&) {
         // The quantised range is widened to include 0, so it is 0 to 3 and not 0.5 to 3: the
         // scale is 3 / 255, the zero point 0, and 1.0 becomes 85.
         g.in("x", Tensor::floats({4}, {0.5F, 1.0F, 2.0F, 3.0F}));
         g.node("DynamicQuantizeLinear", {"x"}, {"q", "s", "z"}, "", {kU8, kF32, kU8});
       }},
      {"matmul_integer", [](OpGraph& g, Rng& r) {
         g.in("a", random_uint8(r, {2, 3, 17}));
         // 17 terms are an odd count, so a kernel that sums in pairs has one left over.
         g.constant("b", random_int8_within_pair_range(r, {17, 5}));
         g.in("az", Tensor::uint8s({}, {131}));
         g.constant("bz", Tensor::int8s({}, {-3}));
         g.node("MatMulInteger", {"a", "b", "az", "bz"}, {"y"}, "", {kI32});
       }},
      {"conv_integer_1d", [](OpGraph& g, Rng& r) {
         g.in("x", random_uint8(r, {1, 4, 30}));
         g.constant("w", random_uint8(r, {5, 4, 5}));
         g.in("xz", Tensor::uint8s({}, {77}));
         g.constant("wz", Tensor::uint8s({}, {128}));
         set(g.node("ConvInteger", {"x", "w", "xz", "wz"}, {"y"}, "", {kI32}), "kernel_shape", std::vector<int64_t>{5});
       }},
      {"conv_integer_2d_pads", [](OpGraph& g, Rng& r) {
         g.in("x", random_uint8(r, {1, 2, 6, 5}));
         g.constant("w", random_uint8(r, {3, 2, 3, 3}));
         // A padded position counts as the zero point, that is as 0 once the 10 is taken away.
         // Padding with a raw 0 would add -10 times each weight it meets.
         g.in("xz", Tensor::uint8s({}, {10}));
         g.constant("wz", Tensor::uint8s({}, {120}));
         auto& n = g.node("ConvInteger", {"x", "w", "xz", "wz"}, {"y"}, "", {kI32});
         set(n, "pads", std::vector<int64_t>{1, 1, 1, 1});
         set(n, "strides", std::vector<int64_t>{2, 1});
       }},
      {"conv_integer_wide_sums", [](OpGraph& g, Rng& r) {
         // Sums past 2^24: the exact 32-bit path.
         g.in("x", random_uint8(r, {1, 80, 12}));
         // A sum has 80 * 5 = 400 products of at most 255 * 255, so it can reach 26,010,000. Float
         // holds every integer only up to 2^24 = 16,777,216.
         g.constant("w", random_uint8(r, {3, 80, 5}));
         g.node("ConvInteger", {"x", "w"}, {"y"}, "", {kI32});
       }},
      {"integer_products_odd_terms_and_wide_tiles", [](OpGraph& g, Rng& r) {
         g.in("a", random_uint8(r, {1, 37, 301}));
         g.constant("b", random_int8_within_pair_range(r, {301, 45}));
         g.in("az", Tensor::uint8s({}, {3}));
         g.node("MatMulInteger", {"a", "b", "az"}, {"y"}, "", {kI32});
         g.in("x", random_uint8(r, {1, 80, 700}));
         g.constant("w", random_uint8(r, {13, 80, 5}));
         // With a zero point of 255 the inputs become -255 to 0, while the weights keep 0 to 255,
         // so no sum is positive and they can go down to -26,010,000.
         g.in("xz", Tensor::uint8s({}, {255}));
         g.constant("wz", Tensor::uint8s({}, {0}));
         g.node("ConvInteger", {"x", "w", "xz", "wz"}, {"cy"}, "", {kI32});
       }},
      {"quantize_dequantize", [](OpGraph& g, Rng& r) {
         g.in("x", random_floats(r, {2, 10}, 3.0F));
         g.constant("s", Tensor::floats({}, {0.02F}));
         // With scale 0.02, 1.0 becomes 50 + 128 = 178. Inputs reach 3 in size, where -3 would
         // give -22 and 3 would give 278, so the clamping to 0 and 255 is covered too.
         g.constant("z", Tensor::uint8s({}, {128}));
         g.node("QuantizeLinear", {"x", "s", "z"}, {"q"}, "", {kU8});
         g.in("qi", random_int8(r, {2, 3}));
         g.constant("sa", Tensor::floats({3}, {0.1F, 0.2F, 0.3F}));
         // One scale and zero point per column, as the default axis is 1: a value q in the middle
         // column becomes (q - 1) * 0.2.
         g.constant("za", Tensor::int8s({3}, {0, 1, -1}));
         g.node("DequantizeLinear", {"qi", "sa", "za"}, {"d"});
       }},
  };
  for (const auto& c : cases) {
    OpGraph g;
    c.build(g, rng);
    // Below 1, so integer outputs must be equal; the margin is left to the float ones, the scale
    // and the dequantised values.
    expect_same(c.name, g, 1e-6);
  }
}

// Values k / 128 from -1 to 127 / 128, each row holding both ends: the reference's dynamic
// quantisation of them (scale range / 255 = 1 / 128, zero point 128), whether per row, per step or
// over the whole tensor, rounds nothing.
Tensor on_quantisation_grid(Rng& r, std::vector<int64_t> shape) {
  std::vector<float> v(onnx_runner::element_count(shape));
  const auto row = static_cast<size_t>(shape.back());
  for (size_t k = 0; k < v.size(); ++k) {
    // Rows need at least two values, or 127 is never placed and the range shrinks. With both ends
    // the range is 255 / 128, and step s is quantised to exactly s + 128: -128 to 0, 127 to 255.
    const int32_t step = k % row == 0 ? -128 : k % row == 1 ? 127 : static_cast<int32_t>(r.bits() % 256U) - 128;
    v[k] = static_cast<float>(step) / 128.0F;
  }
  return Tensor::floats(std::move(shape), std::move(v));
}

TEST_F(OnnxOracle, QuantisedLstmMatchesTheReferenceWhereItsArithmeticIsExact) {
  // The reference quantises each step's input and hidden state to uint8 and sums their products
  // with the int8 weights; the runner runs the float LSTM on the weights taken back to float. On
  // inputs of the quantisation grid and weights within the pair range, the reference neither
  // rounds nor saturates, so the two agree as the float LSTMs do. The initial state is on the grid,
  // the later ones are not: one step holds the recurrent weights, nine steps hold them at 0.
  struct Case {
    std::string name;
    int64_t steps;
    bool recurrent;
  };
  for (const Case& c : {Case{"quantized_lstm_one_step", 1, true}, Case{"quantized_lstm_nine_steps", 9, false}}) {
    OpGraph g;
    g.in("x", on_quantisation_grid(rng, {c.steps, 2, 6}));
    // This operator takes its weights transposed compared with LSTM: {directions, input, 4 *
    // hidden}, here {2, 6, 4 * 8}.
    g.constant("w", random_int8_within_pair_range(rng, {2, 6, 32}));
    g.constant("r", c.recurrent ? random_int8_within_pair_range(rng, {2, 8, 32}) : Tensor::zeros(onnx_runner::ElementType::Int8, {2, 8, 32}));
    g.constant("b", random_floats(rng, {2, 64}, 0.3F));
    g.in("h0", on_quantisation_grid(rng, {2, 2, 8}));
    g.in("c0", random_floats(rng, {2, 2, 8}));
    // One scale per direction. The zero points are 0, so a weight of 64 in the first direction
    // stands for 64 * 0.008 = 0.512.
    g.constant("ws", Tensor::floats({2}, {0.008F, 0.006F}));
    g.constant("wz", Tensor::int8s({2}, {0, 0}));
    g.constant("rs", Tensor::floats({2}, {0.01F, 0.008F}));
    g.constant("rz", Tensor::int8s({2}, {0, 0}));
    // The two empty names leave out the sequence lengths and the peephole weights; without them
    // the scales would land in the wrong places.
    auto& n = g.node("DynamicQuantizeLSTM", {"x", "w", "r", "b", "", "h0", "c0", "", "ws", "wz", "rs", "rz"},
                     {"y", "yh", "yc"}, "com.microsoft");
    set(n, "direction", std::string("bidirectional"));
    set(n, "hidden_size", int64_t{8});
    expect_same(c.name, g, 2e-5);
  }
}

TEST_F(OnnxOracle, GeneratedSpeakerModelsMatchTheReferenceWhole) {
  const auto seg = sm::segmentation_model(sm::small_segmentation(), 7);
  const auto emb = sm::embedding_model(sm::small_embedding(), 7);
  const auto seg_path = dir.file("segmentation.onnx");
  const auto emb_path = dir.file("embedding.onnx");
  ASSERT_TRUE(sm::write_file(seg_path, seg));
  ASSERT_TRUE(sm::write_file(emb_path, emb));
  // One oracle serves both models, and the first argument of run() picks one by its place in this
  // list: 0 is the segmentation model, 1 the embedding model.
  auto oracle = sm::Oracle::start({seg_path, emb_path});
  ASSERT_TRUE(oracle) << oracle.error().message;

  const sm::Inputs window = {{"x", random_floats(rng, {1, 1, 160000}, 0.3F)}};
  auto expected = (*oracle)->run(0, window);
  ASSERT_TRUE(expected) << expected.error().message;
  auto got = ours(seg, window);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ((*got)[0].shape(), (std::vector<int64_t>{1, 589, 7}));
  EXPECT_LE(difference((*got)[0], (*expected)[0]), 5e-2);

  const sm::Inputs features = {{"x", random_floats(rng, {1, 150, 80}, 2.0F)}};
  expected = (*oracle)->run(1, features);
  ASSERT_TRUE(expected) << expected.error().message;
  got = ours(emb, features);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ((*got)[0].shape(), (std::vector<int64_t>{1, 32}));
  EXPECT_LE(difference((*got)[0], (*expected)[0]), 1e-3);
}

// MatMulInteger by its definition, summed plainly in 64 bits: A [..., m, k] (uint8) less its zero
// point by B [k, n] (int8) less its zero point.
Tensor exact_matmul_integer(const Tensor& a, const Tensor& b, int32_t az, int32_t bz) {
  const auto k = static_cast<size_t>(a.shape().back());
  const auto n = static_cast<size_t>(b.shape()[1]);
  // All the leading dimensions are taken as one run of rows: {2, 3, 17} has 102 / 17 = 6 rows, and
  // with 5 columns the result is shaped back to {2, 3, 5}.
  const size_t rows = a.size() / k;
  std::vector<int32_t> out(rows * n);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t j = 0; j < n; ++j) {
      int64_t sum = 0;
      // Both factors are widened before their zero points are taken away, so neither the
      // differences nor the products can wrap.
      for (size_t i = 0; i < k; ++i) sum += (int64_t{a.uint8_data()[r * k + i]} - az) * (int64_t{b.int8_data()[i * n + j]} - bz);
      out[r * n + j] = static_cast<int32_t>(sum);  // these sizes stay far within 32 bits
    }
  }
  std::vector<int64_t> shape(a.shape().begin(), a.shape().end() - 1);
  shape.push_back(static_cast<int64_t>(n));
  return Tensor::int32s(std::move(shape), std::move(out));
}

// Checks against exact_matmul_integer() and not against the reference, so these tests also run
// where OnnxOracle skips.
class IntegerProducts : public onnx_paths::OnEachPath {};
INSTANTIATE_TEST_SUITE_P(EveryPath, IntegerProducts, ::testing::ValuesIn(onnx_paths::kEveryPath), onnx_paths::param_name);

// Where the reference's pair sums saturate, the runner's stay exact.
TEST_P(IntegerProducts, MatMulIntegerGivesTheExactSumsOverTheWholeInt8Range) {
  struct Case {
    std::string name;
    Tensor a, b;
    uint8_t az;
    int8_t bz;
  };
  // Declared ahead of the list, whose entries draw from it. Braced initialisers are evaluated left
  // to right, so the draws come in the same order with every compiler.
  Rng rng{12345};
  const std::vector<Case> cases = {
      {"a pair past 16 bits", Tensor::uint8s({1, 2}, {255, 255}), Tensor::int8s({2, 1}, {127, 127}), 0, 0},
      {"a pair past 16 bits below 0", Tensor::uint8s({1, 2}, {255, 255}), Tensor::int8s({2, 1}, {-128, -128}), 0, 0},
      {"zero points", random_uint8(rng, {2, 3, 17}), random_int8(rng, {17, 5}), 131, -3},
      {"odd terms and wide tiles", random_uint8(rng, {1, 37, 301}), random_int8(rng, {301, 45}), 3, 0},
  };
  // ours() takes no path argument, so this pin is what selects the path for the graph's kernels.
  // It has to stay alive through the whole loop.
  const onnx_runner::MathPathPin pin(path());
  for (const Case& c : cases) {
    OpGraph g;
    g.in("a", c.a);
    g.constant("b", c.b);
    g.in("az", Tensor::uint8s({}, {c.az}));
    g.constant("bz", Tensor::int8s({}, {c.bz}));
    g.node("MatMulInteger", {"a", "b", "az", "bz"}, {"y"}, "", {kI32});
    auto got = ours(g.bytes(), g.inputs);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    // difference() is infinite for a wrong type or shape, so this one check also holds the result
    // to int32 and to the expected shape.
    EXPECT_EQ(difference((*got)[0], exact_matmul_integer(c.a, c.b, c.az, c.bz)), 0.0) << c.name;
  }
}

TEST(SpeakerModels, TheSameSeedWritesTheSameBytes) {
  EXPECT_EQ(sm::segmentation_model(sm::small_segmentation(), 3), sm::segmentation_model(sm::small_segmentation(), 3));
  // Guards the equalities around it: a generator that ignored its seed would pass those and fail
  // here.
  EXPECT_NE(sm::segmentation_model(sm::small_segmentation(), 3), sm::segmentation_model(sm::small_segmentation(), 4));
  EXPECT_EQ(sm::embedding_model(sm::small_embedding(), 3), sm::embedding_model(sm::small_embedding(), 3));
}

}  // namespace
