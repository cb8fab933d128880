// The element-wise chains the load fuses into one step: the fused graph against the same graph
// kept unfused (one of the chain's inner values is also a graph output, so nothing may be fused),
// bit for bit on random inputs, with the operator profile telling which form ran.
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "onnx_runner/model.h"

namespace onnx_fusion_test {

using onnx_runner::Model;
using onnx_runner::NamedTensor;
using onnx_runner::Session;
using onnx_runner::Tensor;

// Builds an ONNX model in memory, one call per graph element. Values are joined by name: a node
// reads what an input, an initializer or an earlier node wrote under that name. ONNX wants the
// nodes in topological order, so a test adds a node after those whose outputs it reads.
struct FusionGraph {
  onnx::ModelProto model;
  // Count of nodes added so far, used to give each node a name of its own.
  int nodes = 0;

  FusionGraph() {
    model.set_ir_version(8);
    // Opset 13 decides where the axes and sizes go: ReduceSum and Split take theirs as input
    // tensors, while ReduceMean still takes its axes as an attribute. The graphs below mix both
    // forms for that reason.
    model.add_opset_import()->set_version(13);
  }
  onnx::GraphProto& g() { return *model.mutable_graph(); }
  // Of the given rank, every dimension free.
  void input(const std::string& name, int rank) {
    auto* v = g().add_input();
    v->set_name(name);
    v->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
    // A dimension added without a value is unknown to the load, so one graph can be run with
    // inputs of various extents; the rank alone is fixed.
    for (int d = 0; d < rank; ++d) v->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim();
  }
  // Declares the element type but no shape. Outputs come back in the order of these calls, so the
  // tests declare the compared value first and the value that blocks the fusion last.
  void output(const std::string& name) {
    auto* v = g().add_output();
    v->set_name(name);
    v->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  }
  // Appends a node with a single output and returns it, so that the caller can add attributes or,
  // for Split, further outputs. The reference points into the model and is good for as long as
  // this graph lives.
  onnx::NodeProto& node(const std::string& op, std::vector<std::string> in, const std::string& out) {
    auto* n = g().add_node();
    n->set_op_type(op);
    // The counter goes up before it is used: the first two nodes of a blend graph are named Add1
    // and Sub2.
    n->set_name(op + std::to_string(++nodes));
    for (auto& s : in) n->add_input(s);
    n->add_output(out);
    return *n;
  }
  // Adds a constant of one element. Rank 0 leaves the dimensions out; rank 4 gives the shape {1,
  // 1, 1, 1}, which broadcasts to the same result but looks different to a matcher that reads the
  // shape.
  void scalar(const std::string& name, float v, int rank = 0) {
    auto* t = g().add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::FLOAT);
    for (int d = 0; d < rank; ++d) t->add_dims(1);
    t->add_float_data(v);
  }
  // Adds a one-dimensional INT64 constant, the form in which ReduceSum takes its axes and Split
  // its sizes.
  void ints(const std::string& name, const std::vector<int64_t>& v) {
    auto* t = g().add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::INT64);
    t->add_dims(static_cast<int64_t>(v.size()));
    for (int64_t x : v) t->add_int64_data(x);
  }
  static void ints_attr(onnx::NodeProto& n, const std::string& name, const std::vector<int64_t>& v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INTS);
    for (int64_t x : v) a->add_ints(x);
  }
  static void int_attr(onnx::NodeProto& n, const std::string& name, int64_t v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(v);
  }
};

// Gives the same values for the same seed and shape on each call. The tests rely on this: the
// fused and the plain graph are built separately, and their filters must be equal to the bit.
Tensor random_tensor(uint32_t seed, std::vector<int64_t> shape) {
  std::vector<float> v(onnx_runner::element_count(shape));
  // A xorshift state of zero would stay zero, and every element would be -3; the added 1 keeps
  // seed 0 away from that.
  uint32_t s = seed * 2654435761U + 1;
  for (float& x : v) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    // The upper 24 bits fit a float exactly. Divided by 2^23 they lie in [0, 2), so the result
    // lies in [-3, 3): s >> 8 of 0 gives -3, of 2^23 gives 0. Both signs occur, so Relu has
    // something to cut.
    x = 3.0F * (static_cast<float>(s >> 8) / static_cast<float>(1U << 23) - 1.0F);
  }
  return Tensor::floats(std::move(shape), std::move(v));
}

// What one run gave. Both lists stay empty when the load fails, which is why the tests check the
// outputs before they index them.
struct RunResult {
  std::vector<Tensor> outputs;
  std::vector<std::string> operators;  // those that ran
};

// Takes the model through its serialized bytes and Model::load, where the fusing happens, then
// runs it once with the profile on. The steps are thus judged by what ran, not by looking into the
// loaded graph.
RunResult run_graph(const FusionGraph& graph, const std::vector<std::pair<std::string, Tensor>>& inputs) {
  std::string bytes;
  graph.model.SerializeToString(&bytes);
  auto model = Model::load(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_TRUE(model.has_value()) << (model ? "" : model.error().message);
  // ASSERT needs a function returning void, so the failure is recorded with EXPECT and the
  // function leaves here by hand, before the missing model is used.
  if (!model) return {};
  Session session(*model);
  std::vector<NamedTensor> named;
  // The binding is a reference, so &t points at the tensor inside inputs, which outlives the run;
  // a copy made per loop turn would leave the pointer dangling.
  for (const auto& [name, t] : inputs) named.push_back({name, &t});
  // The profile is shared by all runs, not held by the session. Without the reset, steps of the
  // plain run could show up in the next fused run and break the checks that an operator did not
  // run.
  onnx_runner::reset_operator_profile();
  onnx_runner::set_operator_profiling(true);
  auto out = session.run(named);
  onnx_runner::set_operator_profiling(false);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  RunResult r;
  if (out) r.outputs = std::move(*out);
  for (const auto& [op, seconds] : onnx_runner::operator_profile()) r.operators.push_back(op);
  return r;
}

// Compares whole names, so "Mul" does not match a step whose name merely contains it.
bool ran(const RunResult& r, const std::string& op) {
  return std::find(r.operators.begin(), r.operators.end(), op) != r.operators.end();
}

// Compares the bytes, not the values: 0.0 and -0.0 count as different, and NaNs with equal bits as
// the same. A failed ASSERT leaves this helper only; the calling test goes on with its next case.
void expect_same_bits(const Tensor& fused, const Tensor& plain, const std::string& label) {
  ASSERT_EQ(fused.shape(), plain.shape()) << label;
  ASSERT_EQ(fused.size(), plain.size()) << label;
  // An empty part of a Split gets this far with nothing to compare. Its data pointer may be null,
  // which memcmp must not be given even for a length of zero.
  if (fused.size() == 0) return;
  EXPECT_EQ(std::memcmp(fused.float_data().data(), plain.float_data().data(), fused.size() * sizeof(float)), 0) << label;
}

// relu(p * (t + 1) + q * (2 - (t + 1))): the attention fusion of a residual block.
struct BlendCase {
  const char* label;
  bool relu;
  bool swapped;  // every commutative operand the other way round
  // Shape of p alone; t and q keep the full shape. With {1, 6, 1, 1}, p holds one value per
  // channel, stretched over batch and positions.
  std::vector<int64_t> p_shape;
  int scalar_rank;
};

// Builds the chain node by node. With t = 0.5, att is 1.5 and rest is 0.5, so the sum is 1.5 * p +
// 0.5 * q. With keep_unfused, att must be handed out as a value, so no step may swallow it.
FusionGraph blend_graph(const BlendCase& c, bool keep_unfused) {
  FusionGraph b;
  const int rank = 4;
  for (const char* name : {"t", "p", "q"}) b.input(name, rank);
  b.scalar("one", 1.0F, c.scalar_rank);
  b.scalar("two", 2.0F, c.scalar_rank);
  // Orders the operands of Add and Mul. Sub is written without it, since swapping its operands
  // changes the result.
  auto pair = [&](const std::string& x, const std::string& y) {
    return c.swapped ? std::vector<std::string>{y, x} : std::vector<std::string>{x, y};
  };
  b.node("Add", pair("t", "one"), "att");
  b.node("Sub", {"two", "att"}, "rest");
  b.node("Mul", pair("p", "att"), "kept");
  b.node("Mul", pair("rest", "q"), "shortcut");
  // The last node of the chain has to write y, so the name of the sum depends on whether a Relu
  // follows.
  b.node("Add", pair("kept", "shortcut"), c.relu ? "sum" : "y");
  if (c.relu) b.node("Relu", {"sum"}, "y");
  b.output("y");
  if (keep_unfused) b.output("att");
  return b;
}

TEST(OnnxFusion, GatedBlendGivesTheBitsOfItsChain) {
  const std::vector<BlendCase> cases = {
      {"with relu", true, false, {2, 6, 5, 7}, 0},
      {"without relu", false, false, {2, 6, 5, 7}, 0},
      {"operands swapped", true, true, {2, 6, 5, 7}, 0},
      {"scalars of rank 4", true, false, {2, 6, 5, 7}, 4},
      {"p broadcast over channels", true, false, {1, 6, 1, 1}, 0},
  };
  for (const auto& c : cases) {
    const std::vector<std::pair<std::string, Tensor>> inputs = {
        {"t", random_tensor(1, {2, 6, 5, 7})}, {"p", random_tensor(2, c.p_shape)}, {"q", random_tensor(3, {2, 6, 5, 7})}};
    const auto fused = run_graph(blend_graph(c, false), inputs);
    const auto plain = run_graph(blend_graph(c, true), inputs);
    ASSERT_FALSE(fused.outputs.empty()) << c.label;
    // The second output is att. Its presence shows that the plain graph really had to produce the
    // inner value.
    ASSERT_EQ(plain.outputs.size(), 2U) << c.label;
    EXPECT_TRUE(ran(fused, "GatedBlend")) << c.label;
    // The chain holds the graph's one Sub, so its absence shows that the chain was replaced and
    // not run beside the fused step.
    EXPECT_FALSE(ran(fused, "Sub")) << c.label;
    EXPECT_FALSE(ran(plain, "GatedBlend")) << c.label;
    expect_same_bits(fused.outputs[0], plain.outputs[0], c.label);
  }
}

TEST(OnnxFusion, ChainsThatDoNotMatchExactlyKeepTheirSteps) {
  // Sub takes its operands the other way round: c2 - att is what the fused step computes.
  FusionGraph b;
  const int rank = 2;
  for (const char* name : {"t", "p", "q"}) b.input(name, rank);
  b.scalar("one", 1.0F);
  b.scalar("two", 2.0F);
  b.node("Add", {"t", "one"}, "att");
  // For att = 1.5 this gives -0.5 where 2 - att gives 0.5. A match that ignored the operand order
  // would flip the sign of q's share.
  b.node("Sub", {"att", "two"}, "rest");
  b.node("Mul", {"p", "att"}, "kept");
  b.node("Mul", {"rest", "q"}, "shortcut");
  b.node("Add", {"kept", "shortcut"}, "y");
  b.output("y");
  const auto r = run_graph(b, {{"t", random_tensor(4, {3, 4})}, {"p", random_tensor(5, {3, 4})}, {"q", random_tensor(6, {3, 4})}});
  EXPECT_FALSE(ran(r, "GatedBlend"));
  EXPECT_TRUE(ran(r, "Sub"));
  // a * sigmoid(b) is no SiLU.
  FusionGraph s;
  s.input("a", 1);
  s.input("b", 1);
  s.node("Sigmoid", {"b"}, "g");
  // The Mul must read the very value the Sigmoid read. With a = 2 and b = 0 the product is 1,
  // while a SiLU of b would give 0 and a SiLU of a about 1.76.
  s.node("Mul", {"a", "g"}, "y");
  s.output("y");
  const auto r2 = run_graph(s, {{"a", random_tensor(7, {9})}, {"b", random_tensor(8, {9})}});
  EXPECT_FALSE(ran(r2, "Silu"));
  ASSERT_EQ(r2.outputs.size(), 1U);
}

TEST(OnnxFusion, SiluGivesTheBitsOfMulAndSigmoid) {
  for (bool swapped : {false, true}) {
    // With the leading dimension of 2 these are 14 and 3000 elements, a short run and a long one.
    for (int64_t n : {int64_t{7}, int64_t{1500}}) {
      auto graph = [&](bool keep_unfused) {
        FusionGraph b;
        b.input("a", 2);
        b.node("Sigmoid", {"a"}, "g");
        // Mul is commutative, so the load has to find the Sigmoid on either side.
        b.node("Mul", swapped ? std::vector<std::string>{"g", "a"} : std::vector<std::string>{"a", "g"}, "y");
        b.output("y");
        if (keep_unfused) b.output("g");
        return b;
      };
      const std::vector<std::pair<std::string, Tensor>> inputs = {{"a", random_tensor(9, {2, n})}};
      const auto fused = run_graph(graph(false), inputs);
      const auto plain = run_graph(graph(true), inputs);
      ASSERT_FALSE(fused.outputs.empty());
      EXPECT_TRUE(ran(fused, "Silu"));
      EXPECT_FALSE(ran(plain, "Silu"));
      expect_same_bits(fused.outputs[0], plain.outputs[0], swapped ? "swapped" : "in order");
    }
  }
}

// A convolution read only as x * sigmoid(x) applies it as it writes, in 1-D and 2-D, over few
// positions and many.
TEST(OnnxFusion, ConvolutionTakesInTheSiluOfItsOutput) {
  struct ConvCase {
    const char* label;
    std::vector<int64_t> input;
    // Laid out as output channels, input channels, then the kernel extents.
    std::vector<int64_t> filters;
  };
  const std::vector<ConvCase> cases = {
      {"1-D, few positions", {1, 3, 6}, {5, 3, 1}},
      {"1-D", {2, 3, 300}, {5, 3, 3}},
      {"2-D 1x1", {1, 8, 10, 70}, {4, 8, 1, 1}},
      {"2-D 3x3", {1, 4, 9, 33}, {6, 4, 3, 3}},
  };
  for (const auto& c : cases) {
    auto graph = [&](bool keep_unfused) {
      FusionGraph b;
      b.input("x", static_cast<int>(c.input.size()));
      // The fixed seed gives both builds of the graph the same filters, so a difference in the
      // outputs can come only from how the steps ran.
      const Tensor w = random_tensor(12, c.filters);
      auto* t = b.g().add_initializer();
      t->set_name("w");
      t->set_data_type(onnx::TensorProto::FLOAT);
      for (int64_t d : c.filters) t->add_dims(d);
      for (float v : w.float_data()) t->add_float_data(v);
      auto& conv = b.node("Conv", {"x", "w"}, "a");
      // Drops the two channel counts: {5, 3, 3} leaves a kernel of {3}, {6, 4, 3, 3} leaves {3,
      // 3}. No pads are given, so a length of 300 under a kernel of 3 gives 298 positions.
      FusionGraph::ints_attr(conv, "kernel_shape", std::vector<int64_t>(c.filters.begin() + 2, c.filters.end()));
      b.node("Sigmoid", {"a"}, "g");
      b.node("Mul", {"a", "g"}, "y");
      b.output("y");
      // With a and g both handed out, neither the convolution's own result nor the sigmoid may
      // vanish into another step.
      if (keep_unfused) {
        b.output("a");
        b.output("g");
      }
      return b;
    };
    const std::vector<std::pair<std::string, Tensor>> inputs = {{"x", random_tensor(13, c.input)}};
    const auto fused = run_graph(graph(false), inputs);
    const auto plain = run_graph(graph(true), inputs);
    ASSERT_FALSE(fused.outputs.empty()) << c.label;
    // No Silu step and, below, no Sigmoid or Mul either: together they show that the work went
    // into the convolution and was not just fused beside it.
    EXPECT_FALSE(ran(fused, "Silu")) << c.label;
    EXPECT_FALSE(ran(fused, "Sigmoid")) << c.label;
    EXPECT_FALSE(ran(fused, "Mul")) << c.label;
    EXPECT_TRUE(ran(plain, "Sigmoid")) << c.label;
    expect_same_bits(fused.outputs[0], plain.outputs[0], c.label);
  }
}

// A 2-D convolution (with its Tanh) that alone feeds the gate applies the gate as it writes.
TEST(OnnxFusion, ConvolutionTakesInTheGateItAloneFeeds) {
  struct GateCase {
    const char* label;
    bool relu;
    std::vector<int64_t> p_shape;
    std::vector<int64_t> filters;
  };
  const std::vector<GateCase> cases = {
      {"1x1 with relu", true, {1, 6, 9, 40}, {6, 4, 1, 1}},
      {"3x3 without relu", false, {1, 6, 9, 40}, {6, 4, 3, 3}},
      {"p broadcast over channels", true, {1, 6, 1, 1}, {6, 4, 1, 1}},
  };
  for (const auto& c : cases) {
    auto graph = [&](bool keep_unfused) {
      FusionGraph b;
      b.input("x", 4);
      b.input("p", 4);
      b.input("q", 4);
      const Tensor w = random_tensor(17, c.filters);
      auto* init = b.g().add_initializer();
      init->set_name("w");
      init->set_data_type(onnx::TensorProto::FLOAT);
      for (int64_t d : c.filters) init->add_dims(d);
      for (float v : w.float_data()) init->add_float_data(v);
      b.scalar("one", 1.0F);
      b.scalar("two", 2.0F);
      auto& conv = b.node("Conv", {"x", "w"}, "pre");
      // Keeps the 9 x 40 positions so that t fits q: a kernel of 1 needs no padding (1 / 2 is 0),
      // a kernel of 3 needs 1, as 9 + 2 - 3 + 1 = 9.
      const int64_t pad = c.filters[2] / 2;
      FusionGraph::ints_attr(conv, "pads", {pad, pad, pad, pad});
      b.node("Tanh", {"pre"}, "t");
      b.node("Add", {"t", "one"}, "att");
      b.node("Sub", {"two", "att"}, "rest");
      b.node("Mul", {"p", "att"}, "kept");
      // The operands stand the other way round than in blend_graph, so this order is matched here
      // too.
      b.node("Mul", {"q", "rest"}, "shortcut");
      b.node("Add", {"kept", "shortcut"}, c.relu ? "sum" : "y");
      if (c.relu) b.node("Relu", {"sum"}, "y");
      b.output("y");
      // Only att is held back, which blocks the gate. The plain run's Tanh is not checked below,
      // because t itself is not an output.
      if (keep_unfused) b.output("att");
      return b;
    };
    const std::vector<std::pair<std::string, Tensor>> inputs = {
        {"x", random_tensor(18, {1, 4, 9, 40})}, {"p", random_tensor(19, c.p_shape)}, {"q", random_tensor(20, {1, 6, 9, 40})}};
    const auto fused = run_graph(graph(false), inputs);
    const auto plain = run_graph(graph(true), inputs);
    ASSERT_FALSE(fused.outputs.empty()) << c.label;
    // The gate must not remain as a step of its own here, unlike in
    // GatedBlendGivesTheBitsOfItsChain, where no convolution feeds it.
    EXPECT_FALSE(ran(fused, "GatedBlend")) << c.label;
    EXPECT_FALSE(ran(fused, "Tanh")) << c.label;
    EXPECT_FALSE(ran(plain, "GatedBlend")) << c.label;
    expect_same_bits(fused.outputs[0], plain.outputs[0], c.label);
  }
}

// A SiLU of the gated output stays after the gate: the convolution that applies the gate
// must not take the SiLU in as its activation, which comes before the gate.
TEST(OnnxFusion, SiluOfAGatedConvolutionComesAfterTheGate) {
  auto graph = [](bool keep_unfused) {
    FusionGraph b;
    for (const char* name : {"x", "p", "q"}) b.input(name, 4);
    const Tensor w = random_tensor(21, {5, 3, 1, 1});
    auto* init = b.g().add_initializer();
    init->set_name("w");
    init->set_data_type(onnx::TensorProto::FLOAT);
    for (int64_t d : w.shape()) init->add_dims(d);
    for (float v : w.float_data()) init->add_float_data(v);
    b.scalar("one", 1.0F);
    b.scalar("two", 2.0F);
    b.node("Conv", {"x", "w"}, "t");
    b.node("Add", {"t", "one"}, "att");
    b.node("Sub", {"two", "att"}, "rest");
    b.node("Mul", {"p", "att"}, "kept");
    b.node("Mul", {"q", "rest"}, "shortcut");
    b.node("Add", {"kept", "shortcut"}, "sum");
    b.node("Relu", {"sum"}, "g");
    b.node("Sigmoid", {"g"}, "s");
    // The order shows in the numbers: for t = 0, p = 1, q = 0 the gate gives 1 and y is
    // sigmoid(1), about 0.73. A SiLU applied to t before the gate would leave t at 0 and give y =
    // 1.
    b.node("Mul", {"g", "s"}, "y");
    b.output("y");
    if (keep_unfused) b.output("att");
    return b;
  };
  const std::vector<std::pair<std::string, Tensor>> inputs = {
      {"x", random_tensor(22, {1, 3, 4, 30})}, {"p", random_tensor(23, {1, 5, 4, 30})}, {"q", random_tensor(24, {1, 5, 4, 30})}};
  const auto fused = run_graph(graph(false), inputs);
  const auto plain = run_graph(graph(true), inputs);
  ASSERT_FALSE(fused.outputs.empty());
  // Says only that the gate is no separate step. Whether the SiLU ran in the right place is
  // settled by comparing the bits.
  EXPECT_FALSE(ran(fused, "GatedBlend"));
  expect_same_bits(fused.outputs[0], plain.outputs[0], "silu after the gate");
}

// A 2-D convolution whose channels a Split takes apart writes the parts itself.
TEST(OnnxFusion, ConvolutionWritesTheChannelPartsOfItsSplit) {
  struct SplitCase {
    const char* label;
    std::vector<int64_t> sizes;  // empty: equal parts, this many outputs in `parts`
    // Must equal the number of sizes where sizes are given, since it sets how many outputs the
    // Split gets.
    int parts;
    bool relu;
  };
  const std::vector<SplitCase> cases = {
      {"halves", {}, 2, true},
      {"given sizes", {1, 3, 2}, 3, false},
      {"an empty part", {0, 6}, 2, true},
  };
  for (const auto& c : cases) {
    auto graph = [&](bool keep_unfused) {
      FusionGraph b;
      b.input("x", 4);
      const Tensor w = random_tensor(14, {6, 3, 3, 3});
      const Tensor bias = random_tensor(15, {6});
      for (const auto& [name, t] : {std::pair<const char*, const Tensor*>{"w", &w}, {"b", &bias}}) {
        auto* init = b.g().add_initializer();
        init->set_name(name);
        init->set_data_type(onnx::TensorProto::FLOAT);
        for (int64_t d : t->shape()) init->add_dims(d);
        for (float v : t->float_data()) init->add_float_data(v);
      }
      // Whichever node comes last writes a, so the Split reads the same name with or without the
      // Relu.
      auto& conv = b.node("Conv", {"x", "w", "b"}, c.relu ? "pre" : "a");
      FusionGraph::ints_attr(conv, "kernel_shape", {3, 3});
      FusionGraph::ints_attr(conv, "pads", {1, 1, 1, 1});
      if (c.relu) b.node("Relu", {"pre"}, "a");
      std::vector<std::string> in{"a"};
      // Without the second input, Split divides the 6 channels evenly over its outputs, here 3 and
      // 3. With {1, 3, 2} the parts are channel 0, channels 1 to 3 and channels 4 to 5.
      if (!c.sizes.empty()) {
        b.ints("sizes", c.sizes);
        in.push_back("sizes");
      }
      auto& split = b.node("Split", in, "part0");
      for (int k = 1; k < c.parts; ++k) split.add_output("part" + std::to_string(k));
      FusionGraph::int_attr(split, "axis", 1);
      for (int k = 0; k < c.parts; ++k) b.output("part" + std::to_string(k));
      // Declared after the parts, so that output k is the same part in both graphs.
      if (keep_unfused) b.output("a");
      return b;
    };
    // A batch of 2 matters: in the joined result a part's channels lie in two separate stretches,
    // one per batch entry, but in the part itself they follow each other.
    const std::vector<std::pair<std::string, Tensor>> inputs = {{"x", random_tensor(16, {2, 3, 7, 45})}};
    const auto fused = run_graph(graph(false), inputs);
    const auto plain = run_graph(graph(true), inputs);
    ASSERT_EQ(fused.outputs.size(), static_cast<size_t>(c.parts)) << c.label;
    ASSERT_EQ(plain.outputs.size(), static_cast<size_t>(c.parts) + 1) << c.label;
    EXPECT_FALSE(ran(fused, "Split")) << c.label;
    EXPECT_TRUE(ran(plain, "Split")) << c.label;
    for (int k = 0; k < c.parts; ++k) expect_same_bits(fused.outputs[static_cast<size_t>(k)], plain.outputs[static_cast<size_t>(k)], c.label);
  }
}

// ReduceSum((h - mean)^2) over the axes the mean took: the spread of a statistics pooling.
struct DeviationCase {
  const char* label;
  std::vector<int64_t> mean_axes;
  std::vector<int64_t> sum_axes;
  // Applies to the sum alone. The mean keeps its reduced dimensions, the ONNX default, as it must
  // to broadcast against h.
  int64_t keepdims;
};

TEST(OnnxFusion, SquaredDeviationSumGivesTheBitsOfItsChain) {
  const std::vector<DeviationCase> cases = {
      {"over time", {1}, {1}, 0},
      {"kept dimensions", {1}, {1}, 1},
      {"two adjacent axes", {1, 2}, {1, 2}, 0},
      {"axes apart", {0, 2}, {0, 2}, 1},
      {"mean over other axes than the sum", {2}, {1}, 0},
  };
  for (const auto& c : cases) {
    auto graph = [&](bool keep_unfused) {
      FusionGraph b;
      b.input("h", 4);
      b.ints("sum_axes", c.sum_axes);
      FusionGraph::ints_attr(b.node("ReduceMean", {"h"}, "mean"), "axes", c.mean_axes);
      b.node("Sub", {"h", "mean"}, "d");
      // Both operands are the same value d, which makes this a square; the matcher has to accept
      // one value read twice by one node.
      b.node("Mul", {"d", "d"}, "sq");
      FusionGraph::int_attr(b.node("ReduceSum", {"sq", "sum_axes"}, "y"), "keepdims", c.keepdims);
      b.output("y");
      if (keep_unfused) b.output("d");
      return b;
    };
    const std::vector<std::pair<std::string, Tensor>> inputs = {{"h", random_tensor(10, {3, 37, 5, 4})}};
    const auto fused = run_graph(graph(false), inputs);
    const auto plain = run_graph(graph(true), inputs);
    ASSERT_FALSE(fused.outputs.empty()) << c.label;
    EXPECT_TRUE(ran(fused, "SquaredDeviationSum")) << c.label;
    EXPECT_FALSE(ran(plain, "SquaredDeviationSum")) << c.label;
    expect_same_bits(fused.outputs[0], plain.outputs[0], c.label);
  }
}

// The reductions read row by row where the reduced axes are adjacent: the same sums, in the order
// of the elements, as worked out here.
TEST(OnnxFusion, ReductionsOverAdjacentAndSeparateAxesSumInElementOrder) {
  const std::vector<std::vector<int64_t>> axis_sets = {{1}, {1, 2}, {0, 2}, {3}, {0, 1, 2, 3}};
  const Tensor h = random_tensor(11, {2, 3, 4, 5});
  for (const auto& axes : axis_sets) {
    FusionGraph b;
    b.input("h", 4);
    b.ints("axes", axes);
    FusionGraph::ints_attr(b.node("ReduceMean", {"h"}, "mean"), "axes", axes);
    b.node("ReduceSum", {"h", "axes"}, "sum");
    b.output("mean");
    b.output("sum");
    const auto r = run_graph(b, {{"h", h}});
    ASSERT_EQ(r.outputs.size(), 2U);
    // The mean is expected to add up in double and round once at the end, the sum to add in float.
    // Float sums depend on the order of the additions, so the exact comparison below also pins the
    // order.
    std::vector<double> mean_sums(r.outputs[0].size(), 0.0);
    std::vector<float> sums(r.outputs[1].size(), 0.0F);
    // Shape of the result with reduced dimensions set to 1. None of the input's extents is 1, so a
    // 1 here marks a reduced axis. For axes {1, 2} it becomes {2, 1, 1, 5} and count is 12.
    std::vector<int64_t> kept{2, 3, 4, 5};
    size_t count = 1;
    for (int64_t a : axes) {
      count *= static_cast<size_t>(kept[static_cast<size_t>(a)]);
      kept[static_cast<size_t>(a)] = 1;
    }
    size_t k = 0;
    for (int64_t i0 = 0; i0 < 2; ++i0) {
      for (int64_t i1 = 0; i1 < 3; ++i1) {
        for (int64_t i2 = 0; i2 < 4; ++i2) {
          // k is not reset by the inner loops: it runs from 0 to 119 through the input in storage
          // order.
          for (int64_t i3 = 0; i3 < 5; ++i3, ++k) {
            const int64_t idx[4] = {i0, i1, i2, i3};
            size_t to = 0;
            // Row-major index into the result, with reduced axes adding nothing. For axes {1, 2}
            // and element (1, 2, 3, 4) it goes 1, 1, 1, then 1 * 5 + 4 = 9, the last of the 10
            // results.
            for (size_t d = 0; d < 4; ++d) to = to * static_cast<size_t>(kept[d]) + (kept[d] == 1 ? 0 : static_cast<size_t>(idx[d]));
            mean_sums[to] += static_cast<double>(h.float_data()[k]);
            sums[to] += h.float_data()[k];
          }
        }
      }
    }
    for (size_t o = 0; o < sums.size(); ++o) {
      EXPECT_EQ(r.outputs[0].float_data()[o], static_cast<float>(mean_sums[o] / static_cast<double>(count))) << o;
      EXPECT_EQ(r.outputs[1].float_data()[o], sums[o]) << o;
    }
  }
}

}  // namespace onnx_fusion_test
