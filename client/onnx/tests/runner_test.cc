// The runner against small graphs made here with the ONNX protobuf classes: what it refuses (by
// name), and what its kernels compute, checked against values worked out independently.
#include <onnx/onnx_pb.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "onnx_runner/model.h"

namespace {

using onnx_runner::Model;
using onnx_runner::NamedTensor;
using onnx_runner::Session;
using onnx_runner::Tensor;
using ::testing::HasSubstr;

// A model of one graph, grown by the helper verbs below.
struct ModelBuilder {
  onnx::ModelProto model;

  // Cases start from IR version 8 and operator set 16; the refusal table raises these to 9 and 18
  // to have them turned down. The operator set also fixes how operators take their parameters: at
  // 16 ReduceMean has its axes as an attribute, while Unsqueeze and Squeeze read theirs from an
  // input.
  ModelBuilder() {
    model.set_ir_version(8);
    auto* opset = model.add_opset_import();
    opset->set_domain("");
    opset->set_version(16);
  }
  onnx::GraphProto& graph() { return *model.mutable_graph(); }

  static void set_type(onnx::ValueInfoProto* v, const std::string& name, int elem, std::vector<int64_t> dims) {
    v->set_name(name);
    auto* tt = v->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(elem);
    auto* shape = tt->mutable_shape();
    for (int64_t d : dims) {
      auto* dim = shape->add_dim();
      // A negative size adds the dimension but leaves it without a value, so the rank is declared
      // and the length is open: {-1} is a vector of any length, {} a scalar.
      if (d >= 0) dim->set_dim_value(d);
    }
  }
  ModelBuilder& input(const std::string& name, int elem = onnx::TensorProto::FLOAT, std::vector<int64_t> dims = {-1}) {
    set_type(graph().add_input(), name, elem, std::move(dims));
    return *this;
  }
  ModelBuilder& output(const std::string& name, int elem = onnx::TensorProto::FLOAT) {
    set_type(graph().add_output(), name, elem, {});
    // set_type has already created a shape, and one without dimensions would declare a scalar.
    // Clearing it leaves the output's rank undeclared. The last output is the one added just
    // above.
    graph().mutable_output()->rbegin()->mutable_type()->mutable_tensor_type()->clear_shape();
    return *this;
  }
  // Takes the graph as a parameter so that the branch graphs of an If can be filled too, not just
  // the main graph. The returned reference points into the graph, so attributes can be added to
  // the node afterwards.
  static onnx::NodeProto& add_node(onnx::GraphProto& g, const std::string& op, std::vector<std::string> in,
                                   std::vector<std::string> out) {
    auto* n = g.add_node();
    n->set_op_type(op);
    // The new node is already counted here, so the first Relu of a graph is 'Relu_1'. Expected
    // error messages spell these names out, and adding a node ahead of another changes its number.
    n->set_name(op + "_" + std::to_string(g.node_size()));
    for (auto& s : in) n->add_input(s);
    for (auto& s : out) n->add_output(s);
    return *n;
  }
  onnx::NodeProto& node(const std::string& op, std::vector<std::string> in, std::vector<std::string> out) {
    return add_node(graph(), op, std::move(in), std::move(out));
  }
  // Writes the values to the typed field, not to raw_data, and does not compare their number with
  // dims; the caller keeps the two in step. Empty dims make a scalar, which still needs one value.
  static void fill(onnx::TensorProto* t, const std::string& name, std::vector<int64_t> dims, const std::vector<float>& v) {
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::FLOAT);
    for (int64_t d : dims) t->add_dims(d);
    for (float x : v) t->add_float_data(x);
  }
  static void fill(onnx::TensorProto* t, const std::string& name, std::vector<int64_t> dims,
                   const std::vector<int64_t>& v) {
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::INT64);
    for (int64_t d : dims) t->add_dims(d);
    for (int64_t x : v) t->add_int64_data(x);
  }
  // The element type of v picks the fill overload, so float and int64_t are the types that work.
  // Callers spell out std::vector<float> or std::vector<int64_t> because T cannot be deduced from
  // a bare braced list.
  template <class T>
  ModelBuilder& init(const std::string& name, std::vector<int64_t> dims, const std::vector<T>& v) {
    fill(graph().add_initializer(), name, std::move(dims), v);
    return *this;
  }
  // Tests hand over serialized bytes, so a graph built here goes through the loader's own parsing.
  std::vector<uint8_t> bytes() const {
    std::string s;
    model.SerializeToString(&s);
    return {s.begin(), s.end()};
  }
};

// The overloads set the type tag together with the matching value field. The 'attribute type' case
// relies on this: it gives Concat its axis through the string overload, and the tag is what gets
// refused.
void attr(onnx::NodeProto& n, const std::string& name, int64_t v) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(v);
}
void attr(onnx::NodeProto& n, const std::string& name, std::vector<int64_t> v) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t x : v) a->add_ints(x);
}
void attr(onnx::NodeProto& n, const std::string& name, const std::string& v) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::STRING);
  a->set_s(v);
}

// A model that loads gives the text "loaded", so a case that should have been refused fails with a
// readable mismatch and error() is not read on a success.
std::string load_error(const ModelBuilder& b) {
  auto bytes = b.bytes();
  auto model = Model::load(bytes);
  return model ? std::string("loaded") : model.error().message;
}

// Loads and runs in one go. TRY returns a load error to the caller at once, so a failed result can
// come from either stage.
core::Result<std::vector<Tensor>> run(const ModelBuilder& b, const std::vector<std::pair<std::string, Tensor>>& inputs) {
  auto bytes = b.bytes();
  auto model = TRY(Model::load(bytes));
  Session session(model);
  std::vector<NamedTensor> named;
  // NamedTensor is given the address of the tensor, so t has to be a reference to the element of
  // inputs. With a copy per iteration the pointers would dangle by the time session.run reads
  // them.
  for (const auto& [name, t] : inputs) named.push_back({name, &t});
  return session.run(named);
}

std::vector<float> floats_of(const Tensor& t) { return {t.float_data().begin(), t.float_data().end()}; }

// ---- refusals ----

struct Refusal {
  const char* name;
  // Runs on a builder that already has the input 'x'; the output 'y' is declared after it returns.
  std::function<void(ModelBuilder&)> edit;
  const char* message;
};

// The expected text is matched as a substring, so the loader may put more around it, but the
// operator, attribute, value or version at fault has to appear by name.
TEST(OnnxRunnerLoad, RefusesWhatItDoesNotImplementByName) {
  const std::vector<Refusal> cases = {
      {"operator", [](ModelBuilder& b) { b.node("Erf", {"x"}, {"y"}); }, "unsupported operator 'Erf'"},
      {"domain",
       [](ModelBuilder& b) { b.node("Relu", {"x"}, {"y"}).set_domain("com.example"); },
       "unsupported operator 'Relu' of domain 'com.example'"},
      {"attribute", [](ModelBuilder& b) { attr(b.node("Relu", {"x"}, {"y"}), "alpha", int64_t{1}); },
       "unsupported attribute 'alpha' of Relu"},
      {"attribute type", [](ModelBuilder& b) { attr(b.node("Concat", {"x"}, {"y"}), "axis", std::string("0")); },
       "attribute 'axis' of Concat has an unsupported type"},
      {"attribute value",
       [](ModelBuilder& b) {
         // Shapes for one direction, hidden size 1 and input size 1: four gates by 1. With the
         // weights in order, the direction is what is left to refuse.
         b.init("w", {1, 4, 1}, std::vector<float>(4, 0.0F)).init("r", {1, 4, 1}, std::vector<float>(4, 0.0F));
         auto& n = b.node("LSTM", {"x", "w", "r"}, {"y"});
         attr(n, "hidden_size", int64_t{1});
         attr(n, "direction", std::string("sideways"));
       },
       "unsupported value 'sideways' of attribute 'direction' of LSTM"},
      {"lstm lengths",
       [](ModelBuilder& b) {
         b.init("w", {1, 4, 1}, std::vector<float>(4, 0.0F)).init("r", {1, 4, 1}, std::vector<float>(4, 0.0F));
         b.init("lens", {1}, std::vector<int64_t>{1});
         // 'lens' stands in the fifth place, where the ONNX LSTM takes sequence_lens. Its mere
         // presence is refused, whatever length it holds.
         attr(b.node("LSTM", {"x", "w", "r", "", "lens"}, {"y"}), "hidden_size", int64_t{1});
       },
       "unsupported input 'sequence_lens' of LSTM"},
      {"pad mode", [](ModelBuilder& b) {
         b.init("p", {2}, std::vector<int64_t>{1, 1});
         attr(b.node("Pad", {"x", "p"}, {"y"}), "mode", std::string("edge"));
       },
       "unsupported value 'edge' of attribute 'mode' of Pad"},
      {"cast target", [](ModelBuilder& b) { attr(b.node("Cast", {"x"}, {"y"}), "to", int64_t{11}); },
       "unsupported element type 11 in attribute 'to' of Cast"},
      {"input type",
       [](ModelBuilder& b) {
         // Input 0 is the 'x' the loop declared before calling the edit. DOUBLE has the number 11
         // in TensorProto, which is the number the message shows.
         b.graph().mutable_input(0)->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::DOUBLE);
         b.node("Relu", {"x"}, {"y"});
       },
       "unsupported element type 11 of value 'x'"},
      {"ir version", [](ModelBuilder& b) { b.model.set_ir_version(9); b.node("Relu", {"x"}, {"y"}); },
       "unsupported IR version 9"},
      {"opset", [](ModelBuilder& b) { b.model.mutable_opset_import(0)->set_version(18); b.node("Relu", {"x"}, {"y"}); },
       "unsupported operator set version 18"},
      {"undefined value", [](ModelBuilder& b) { b.node("Relu", {"z"}, {"y"}); },
       "value 'z' used by Relu node 'Relu_1' is not defined before it"},
      {"defined twice", [](ModelBuilder& b) { b.node("Relu", {"x"}, {"y"}); b.node("Relu", {"x"}, {"y"}); },
       "value 'y' is defined twice"},
      {"short initializer",
       [](ModelBuilder& b) {
         // Built by hand because fill writes float_data, and the byte count is checked on
         // raw_data. Four floats need 4 * 4 = 16 bytes and 12 are given.
         auto* t = b.graph().add_initializer();
         t->set_name("w");
         t->set_data_type(onnx::TensorProto::FLOAT);
         t->add_dims(4);
         t->set_raw_data(std::string(12, '\0'));
         b.node("Add", {"x", "w"}, {"y"});
       },
       "initializer 'w' holds 12 bytes where its shape needs 16"},
      {"external data",
       [](ModelBuilder& b) {
         auto* t = b.graph().add_initializer();
         t->set_name("w");
         t->set_data_type(onnx::TensorProto::FLOAT);
         // The tensor has neither dims nor data, so as a scalar it would also be short of bytes.
         // The expected message requires the outside location to be reported ahead of that.
         t->set_data_location(onnx::TensorProto::EXTERNAL);
         b.node("Add", {"x", "w"}, {"y"});
       },
       "initializer 'w' keeps its data outside the model"},
  };
  for (const auto& c : cases) {
    // A fresh builder per case keeps faults apart and restarts the node numbers that the messages
    // quote.
    ModelBuilder b;
    b.input("x");
    c.edit(b);
    b.output("y");
    EXPECT_THAT(load_error(b), HasSubstr(c.message)) << c.name;
  }
}

TEST(OnnxRunnerLoad, RefusesBytesThatAreNoModel) {
  const std::vector<uint8_t> junk = {0xff, 0xff, 0xff, 0x01, 0x02};
  auto model = Model::load(junk);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().message, "the model is not a readable ONNX file");
}

// ---- kernels ----

TEST(OnnxRunnerKernels, ShapeOperatorsFollowTheirDefinitions) {
  // The rows are 0 1 2 and 3 4 5. The cases share this input, and their expected values are listed
  // row by row.
  const Tensor x = Tensor::floats({2, 3}, {0, 1, 2, 3, 4, 5});
  struct Case {
    const char* name;
    std::function<void(ModelBuilder&)> build;
    std::vector<int64_t> shape;
    // Compared for exact equality, which works because the expected results are small whole
    // numbers that a float holds exactly.
    std::vector<float> values;
  };
  const std::vector<Case> cases = {
      {"slice with a negative step",
       [](ModelBuilder& b) {
         // Start -1 is column 2. An end of -1 would also mean the last column, so going backwards
         // through column 0 takes an end far below the range, which is clamped to just before the
         // first element: columns 2, 1, 0.
         b.init("s", {1}, std::vector<int64_t>{-1}).init("e", {1}, std::vector<int64_t>{-9223372036854775807});
         b.init("a", {1}, std::vector<int64_t>{1}).init("st", {1}, std::vector<int64_t>{-1});
         b.node("Slice", {"x", "s", "e", "a", "st"}, {"y"});
       },
       {2, 3},
       {2, 1, 0, 5, 4, 3}},
      {"slice clamps its ends",
       [](ModelBuilder& b) {
         // The end 100 is cut to the axis length 3, and axis -1 is the last one, so columns 1 and
         // 2 remain. Without a steps input the step is 1.
         b.init("s", {1}, std::vector<int64_t>{1}).init("e", {1}, std::vector<int64_t>{100});
         b.init("a", {1}, std::vector<int64_t>{-1});
         b.node("Slice", {"x", "s", "e", "a"}, {"y"});
       },
       {2, 2},
       {1, 2, 4, 5}},
      {"slice of every second column of one row",
       [](ModelBuilder& b) {
         // Two axes at once: row 1 alone, then columns 0 and 2 of it, which leaves 3 and 5.
         b.init("s", {2}, std::vector<int64_t>{1, 0}).init("e", {2}, std::vector<int64_t>{2, 3});
         b.init("a", {2}, std::vector<int64_t>{0, 1}).init("st", {2}, std::vector<int64_t>{1, 2});
         b.node("Slice", {"x", "s", "e", "a", "st"}, {"y"});
       },
       {1, 2},
       {3, 5}},
      {"slice of whole rows in reverse",
       [](ModelBuilder& b) {
         // With two rows, start -1 is row 1 and end -3 becomes -3 + 2 = -1, just before row 0. Row
         // 0 is therefore still taken, after row 1.
         b.init("s", {1}, std::vector<int64_t>{-1}).init("e", {1}, std::vector<int64_t>{-3});
         b.init("a", {1}, std::vector<int64_t>{0}).init("st", {1}, std::vector<int64_t>{-1});
         b.node("Slice", {"x", "s", "e", "a", "st"}, {"y"});
       },
       {2, 3},
       {3, 4, 5, 0, 1, 2}},
      {"slice of rows taken whole",
       [](ModelBuilder& b) {
         b.init("s", {1}, std::vector<int64_t>{1}).init("e", {1}, std::vector<int64_t>{2});
         b.init("a", {1}, std::vector<int64_t>{0});
         b.node("Slice", {"x", "s", "e", "a"}, {"y"});
       },
       {1, 3},
       {3, 4, 5}},
      {"reflect padding",
       [](ModelBuilder& b) {
         // Pads list the starts of all axes first, then the ends: here two columns before and one
         // after, so the width is 2 + 3 + 1 = 6. Reflection does not repeat the edge value: 0 1 2
         // becomes 2 1 0 1 2 1.
         b.init("p", {4}, std::vector<int64_t>{0, 2, 0, 1});
         attr(b.node("Pad", {"x", "p"}, {"y"}), "mode", std::string("reflect"));
       },
       {2, 6},
       {2, 1, 0, 1, 2, 1, 5, 4, 3, 4, 5, 4}},
      {"reflect padding of rows and columns",
       [](ModelBuilder& b) {
         // One row before, two columns before and one after. The added row mirrors around row 0
         // and is thus a copy of row 1, itself padded by columns, so the corners are reflected
         // along both axes.
         b.init("p", {4}, std::vector<int64_t>{1, 2, 0, 1});
         attr(b.node("Pad", {"x", "p"}, {"y"}), "mode", std::string("reflect"));
       },
       {3, 6},
       {5, 4, 3, 4, 5, 4, 2, 1, 0, 1, 2, 1, 5, 4, 3, 4, 5, 4}},
      {"constant padding", [](ModelBuilder& b) {
         // One row above and one column to the right. No mode and no fill value are given, so the
         // defaults apply: constant padding with 0.
         b.init("p", {4}, std::vector<int64_t>{1, 0, 0, 1});
         b.node("Pad", {"x", "p"}, {"y"});
       },
       {3, 4},
       {0, 0, 0, 0, 0, 1, 2, 0, 3, 4, 5, 0}},
      {"transpose", [](ModelBuilder& b) { attr(b.node("Transpose", {"x"}, {"y"}), "perm", std::vector<int64_t>{1, 0}); },
       {3, 2},
       {0, 3, 1, 4, 2, 5}},
      {"gather of a scalar index drops the axis",
       [](ModelBuilder& b) {
         // Index -1 picks the last column, 2 and 5. The index has no dimensions, so the result is
         // {2}; an index of shape {1} would give {2, 1}.
         b.init("i", {}, std::vector<int64_t>{-1});
         attr(b.node("Gather", {"x", "i"}, {"y"}), "axis", int64_t{1});
       },
       {2},
       {2, 5}},
      {"reshape keeps a 0 and infers a -1",
       [](ModelBuilder& b) {
         // The 0 copies the input's size at the same place, 2, and the -1 takes what is left: 6 /
         // (2 * 1) = 3.
         b.init("s", {3}, std::vector<int64_t>{0, -1, 1});
         b.node("Reshape", {"x", "s"}, {"y"});
       },
       {2, 3, 1},
       {0, 1, 2, 3, 4, 5}},
      {"concat on the last axis", [](ModelBuilder& b) { attr(b.node("Concat", {"x", "x"}, {"y"}), "axis", int64_t{-1}); },
       {2, 6},
       {0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}},
      {"mean over an axis",
       [](ModelBuilder& b) {
         auto& n = b.node("ReduceMean", {"x"}, {"y"});
         attr(n, "axes", std::vector<int64_t>{1});
         attr(n, "keepdims", int64_t{0});
       },
       {2},
       {1, 4}},
      {"unsqueeze then squeeze",
       [](ModelBuilder& b) {
         // Unsqueeze counts its axes in the output's rank, here 4, so 0 and -1 give {1, 2, 3, 1}.
         // Squeeze then drops the leading 1.
         b.init("a", {2}, std::vector<int64_t>{0, -1});
         b.node("Unsqueeze", {"x", "a"}, {"u"});
         b.init("b", {1}, std::vector<int64_t>{0});
         b.node("Squeeze", {"u", "b"}, {"y"});
       },
       {2, 3, 1},
       {0, 1, 2, 3, 4, 5}},
      {"broadcast add, pow, sqrt",
       [](ModelBuilder& b) {
         // The three values are added to both rows, giving 1 1 3 and 4 4 6. Squaring and taking
         // the root returns the same numbers, since none is negative.
         b.init("c", {3}, std::vector<float>{1, 0, 1});
         b.node("Add", {"x", "c"}, {"a"});
         b.init("two", {}, std::vector<float>{2});
         b.node("Pow", {"a", "two"}, {"p"});
         b.node("Sqrt", {"p"}, {"y"});
       },
       {2, 3},
       {1, 1, 3, 4, 4, 6}},
  };
  for (const auto& c : cases) {
    ModelBuilder b;
    b.input("x", onnx::TensorProto::FLOAT, {2, 3});
    c.build(b);
    b.output("y");
    auto out = run(b, {{"x", x}});
    ASSERT_TRUE(out) << c.name << ": " << out.error().message;
    EXPECT_EQ((*out)[0].shape(), c.shape) << c.name;
    EXPECT_EQ(floats_of((*out)[0]), c.values) << c.name;
  }
}

TEST(OnnxRunnerKernels, ConvWithStrideAndPadsMatchesADirectSum) {
  // x: 1 batch, 2 channels, 5 samples; w: 3 outputs, 2 inputs, kernel 3; stride 2, pads 1/1.
  const std::vector<float> xv = {1, 2, 3, 4, 5, -1, 0.5F, 2, -2, 1};
  // The weights climb from -0.7 to 1.0 in steps of 0.1, all different, so a mix-up of output,
  // channel or kernel index changes the sums.
  std::vector<float> wv(18);
  for (size_t k = 0; k < wv.size(); ++k) wv[k] = 0.1F * static_cast<float>(k) - 0.7F;
  const std::vector<float> bv = {0.5F, -1.0F, 0.25F};
  // Constant filters (prepared at load) and filters given at run time.
  for (bool filters_given : {false, true}) {
    ModelBuilder b;
    b.input("x", onnx::TensorProto::FLOAT, {1, 2, 5});
    std::vector<std::pair<std::string, Tensor>> inputs = {{"x", Tensor::floats({1, 2, 5}, xv)}};
    // Both ways must agree with the same direct sum. The bias stays an initializer in either case.
    if (filters_given) {
      b.input("w", onnx::TensorProto::FLOAT, {3, 2, 3});
      inputs.push_back({"w", Tensor::floats({3, 2, 3}, wv)});
    } else {
      b.init("w", {3, 2, 3}, wv);
    }
    b.init("b", {3}, bv);
    auto& n = b.node("Conv", {"x", "w", "b"}, {"y"});
    attr(n, "strides", std::vector<int64_t>{2});
    attr(n, "pads", std::vector<int64_t>{1, 1});
    attr(n, "kernel_shape", std::vector<int64_t>{3});
    b.output("y");
    auto out = run(b, inputs);
    ASSERT_TRUE(out) << out.error().message;
    // Output length: (5 + 1 + 1 - 3) / 2 + 1 = 3.
    ASSERT_EQ((*out)[0].shape(), (std::vector<int64_t>{1, 3, 3}));
    for (int m = 0; m < 3; ++m) {
      for (int t = 0; t < 3; ++t) {
        double want = bv[static_cast<size_t>(m)];
        for (int c = 0; c < 2; ++c) {
          for (int k = 0; k < 3; ++k) {
            // The sample under kernel tap k, shifted by the one padded sample in front. At t = 0,
            // k = 0 it is -1 and at t = 2, k = 2 it is 5; both lie in the padding, count as zero
            // and are skipped below.
            const int pos = t * 2 + k - 1;
            if (pos >= 0 && pos < 5) {
              want += static_cast<double>(xv[static_cast<size_t>(c * 5 + pos)]) *
                      static_cast<double>(wv[static_cast<size_t>((m * 2 + c) * 3 + k)]);
            }
          }
        }
        // The reference sums in double and the kernel returns float32, hence a tolerance and not
        // equality.
        EXPECT_NEAR((*out)[0].float_data()[static_cast<size_t>(m * 3 + t)], want, 1e-5) << m << "," << t;
      }
    }
  }
}

double sig(double v) { return 1.0 / (1.0 + std::exp(-v)); }

TEST(OnnxRunnerKernels, LstmStepsMatchTheGateEquations) {
  // Two steps, input 2, hidden 2, gate order i, o, f, c; biases Wb + Rb.
  const int H = 2, I = 2;
  // Rows run over the four gates times H in both weight matrices. The bias holds 4 * H values for
  // the input side, then 4 * H for the recurrent side.
  std::vector<float> w(4 * H * I), r(4 * H * H), bias(8 * H);
  for (size_t k = 0; k < w.size(); ++k) w[k] = 0.05F * static_cast<float>(k) - 0.3F;
  for (size_t k = 0; k < r.size(); ++k) r[k] = 0.3F - 0.04F * static_cast<float>(k);
  for (size_t k = 0; k < bias.size(); ++k) bias[k] = 0.01F * static_cast<float>(k);
  const std::vector<float> xs = {0.5F, -1.0F, 1.5F, 0.25F};
  // Starting states that are not all zero, so a kernel that ignored them would miss the expected
  // values.
  const std::vector<float> h0 = {0.1F, -0.2F}, c0 = {0.3F, 0.0F};

  // Constant weights (prepared at load) and weights given at run time.
  for (bool weights_given : {false, true}) {
    ModelBuilder b;
    b.input("x", onnx::TensorProto::FLOAT, {2, 1, 2});
    std::vector<std::pair<std::string, Tensor>> inputs = {{"x", Tensor::floats({2, 1, 2}, xs)}};
    if (weights_given) {
      b.input("w", onnx::TensorProto::FLOAT, {1, 4 * H, I}).input("r", onnx::TensorProto::FLOAT, {1, 4 * H, H});
      inputs.push_back({"w", Tensor::floats({1, 4 * H, I}, w)});
      inputs.push_back({"r", Tensor::floats({1, 4 * H, H}, r)});
    } else {
      b.init("w", {1, 4 * H, I}, w).init("r", {1, 4 * H, H}, r);
    }
    b.init("b", {1, 8 * H}, bias);
    b.init("h0", {1, 1, H}, h0).init("c0", {1, 1, H}, c0);
    // The initial states are the sixth and seventh inputs, after the place of sequence_lens. The
    // outputs are all hidden states, the last hidden state and the last cell state.
    attr(b.node("LSTM", {"x", "w", "r", "b", "", "h0", "c0"}, {"y", "yh", "yc"}), "hidden_size", int64_t{H});
    b.output("y").output("yh").output("yc");
    auto out = run(b, inputs);
    ASSERT_TRUE(out) << out.error().message;

    std::vector<double> h(h0.begin(), h0.end()), c(c0.begin(), c0.end());
    std::vector<double> ys;
    for (int t = 0; t < 2; ++t) {
      // The sums for all gates are finished before any state changes, because a gate row reads the
      // whole previous h. Merging this with the update loop would let the second unit see the
      // first unit's new h.
      std::vector<double> g(4 * H);
      for (int gi = 0; gi < 4 * H; ++gi) {
        double acc = static_cast<double>(bias[static_cast<size_t>(gi)]) + static_cast<double>(bias[static_cast<size_t>(4 * H + gi)]);
        for (int j = 0; j < I; ++j) acc += static_cast<double>(w[static_cast<size_t>(gi * I + j)]) * static_cast<double>(xs[static_cast<size_t>(t * I + j)]);
        for (int j = 0; j < H; ++j) acc += static_cast<double>(r[static_cast<size_t>(gi * H + j)]) * h[static_cast<size_t>(j)];
        g[static_cast<size_t>(gi)] = acc;
      }
      for (int j = 0; j < H; ++j) {
        const auto u = static_cast<size_t>(j);
        const double ig = sig(g[u]), og = sig(g[H + u]), fg = sig(g[2 * H + u]), cg = std::tanh(g[3 * H + u]);
        // The cell has to be updated before h, which is computed from the new cell value.
        c[u] = fg * c[u] + ig * cg;
        h[u] = og * std::tanh(c[u]);
        ys.push_back(h[u]);
      }
    }
    // The axes are step, direction, batch and hidden unit. With one direction and one batch, the
    // flat order equals the order in which ys was filled.
    EXPECT_EQ((*out)[0].shape(), (std::vector<int64_t>{2, 1, 1, 2}));
    for (size_t k = 0; k < ys.size(); ++k) EXPECT_NEAR((*out)[0].float_data()[k], ys[k], 1e-6);
    // After the loop h and c hold the state of the last step, which the second and third outputs
    // must return.
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_NEAR((*out)[1].float_data()[k], h[k], 1e-6);
      EXPECT_NEAR((*out)[2].float_data()[k], c[k], 1e-6);
    }
  }
}

TEST(OnnxRunnerKernels, IfRunsTheChosenBranchWithOuterValues) {
  ModelBuilder b;
  b.input("x", onnx::TensorProto::FLOAT, {2}).input("k", onnx::TensorProto::INT64, {});
  b.init("one", {}, std::vector<int64_t>{1});
  b.node("Equal", {"k", "one"}, {"cond"});
  auto& n = b.node("If", {"cond"}, {"y"});
  for (auto [name, op] : {std::pair{"then_branch", "Relu"}, std::pair{"else_branch", "Sigmoid"}}) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::GRAPH);
    auto* g = a->mutable_g();
    // The branch graph declares no inputs: its node reads 'x' from the enclosing graph by name.
    // The branch result reaches 'y' by position, as the two names differ.
    ModelBuilder::add_node(*g, op, {"x"}, {std::string(name) + "_out"});
    ModelBuilder::set_type(g->add_output(), std::string(name) + "_out", onnx::TensorProto::FLOAT, {});
  }
  b.output("y");
  const Tensor x = Tensor::floats({2}, {-1.0F, 2.0F});
  // k = 1 equals 'one' and picks the Relu branch, which turns -1 into 0. With k = 0 below, the
  // Sigmoid branch gives about 0.269 for the same -1, so the first value tells the branches apart.
  auto relu = run(b, {{"x", x}, {"k", Tensor::int64s({}, {1})}});
  ASSERT_TRUE(relu) << relu.error().message;
  EXPECT_EQ(floats_of((*relu)[0]), (std::vector<float>{0.0F, 2.0F}));
  auto sigmoid = run(b, {{"x", x}, {"k", Tensor::int64s({}, {0})}});
  ASSERT_TRUE(sigmoid) << sigmoid.error().message;
  EXPECT_NEAR((*sigmoid)[0].float_data()[0], sig(-1.0), 1e-6);
}

TEST(OnnxRunnerSession, RefusesInputsThatDoNotFitTheDeclaration) {
  ModelBuilder b;
  b.input("x", onnx::TensorProto::FLOAT, {1, 3});
  b.node("Relu", {"x"}, {"y"});
  b.output("y");
  // Messages are compared in full. In the second case 'x' is missing as well, so an unknown name
  // has to be reported ahead of a missing input.
  const std::vector<std::pair<std::vector<std::pair<std::string, Tensor>>, std::string>> cases = {
      {{}, "input 'x' is missing"},
      {{{"z", Tensor::floats({1, 3}, {0, 0, 0})}}, "the model has no input 'z'"},
      {{{"x", Tensor::int64s({1, 3}, {0, 0, 0})}}, "input 'x' must be a float32 tensor"},
      {{{"x", Tensor::floats({1, 2}, {0, 0})}}, "input 'x' has shape [1, 2] where the model declares [1, 3]"},
  };
  for (const auto& [inputs, message] : cases) {
    auto out = run(b, inputs);
    ASSERT_FALSE(out) << message;
    EXPECT_EQ(out.error().message, message);
  }
}

TEST(OnnxRunnerSession, RefusesToMakeATensorLargerThanTheLimit) {
  ModelBuilder b;
  b.input("x", onnx::TensorProto::FLOAT, {1});
  // 2^20 * 2^20 = 2^40 elements, or 4 TiB as floats, so the refusal must come from the shape,
  // before storage is requested.
  b.init("shape", {2}, std::vector<int64_t>{1 << 20, 1 << 20});
  b.node("ConstantOfShape", {"shape"}, {"big"});
  b.node("Add", {"x", "big"}, {"y"});
  b.output("y");
  auto out = run(b, {{"x", Tensor::floats({1}, {1.0F})}});
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().message, HasSubstr("output shape [1048576, 1048576] is larger than the runner allows"));
}

// Found by the fuzz target: dimension arithmetic on values near the int64 limits overflowed.
TEST(OnnxRunnerSession, ExtremePadsAndStepsAreRefusedOrClampedWithoutOverflow) {
  ModelBuilder pad;
  pad.input("x", onnx::TensorProto::FLOAT, {2});
  // No padding before and the largest int64 after: adding the input length 2 to it would overflow.
  pad.init("p", {2}, std::vector<int64_t>{0, 9223372036854775807});
  pad.node("Pad", {"x", "p"}, {"y"});
  pad.output("y");
  auto padded = run(pad, {{"x", Tensor::floats({2}, {1, 2})}});
  ASSERT_FALSE(padded);
  EXPECT_THAT(padded.error().message, HasSubstr("Pad: pads larger than the runner allows"));

  ModelBuilder slice;
  slice.input("x", onnx::TensorProto::FLOAT, {3});
  // Both end and step are the smallest int64, written as a subtraction because its magnitude does
  // not fit a signed literal. Negating such a step would overflow too. The slice starts at index 2
  // and its first step leaves the range, so the value 3 alone remains.
  slice.init("s", {1}, std::vector<int64_t>{-1}).init("e", {1}, std::vector<int64_t>{-9223372036854775807 - 1});
  slice.init("a", {1}, std::vector<int64_t>{0}).init("st", {1}, std::vector<int64_t>{-9223372036854775807 - 1});
  slice.node("Slice", {"x", "s", "e", "a", "st"}, {"y"});
  slice.output("y");
  auto sliced = run(slice, {{"x", Tensor::floats({3}, {1, 2, 3})}});
  ASSERT_TRUE(sliced) << sliced.error().message;
  EXPECT_EQ(floats_of((*sliced)[0]), (std::vector<float>{3}));
}

TEST(OnnxRunnerSession, ARunTimeFaultNamesTheNode) {
  ModelBuilder b;
  b.input("x", onnx::TensorProto::FLOAT, {-1});
  // The target shape is an input, so its value is unknown at load and the fault can show up only
  // in the run. Three elements do not fit shape [2], and the message starts with the operator and
  // node name.
  b.input("s", onnx::TensorProto::INT64, {1});
  b.node("Reshape", {"x", "s"}, {"y"});
  b.output("y");
  auto out = run(b, {{"x", Tensor::floats({3}, {1, 2, 3})}, {"s", Tensor::int64s({1}, {2})}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Reshape node 'Reshape_1': Reshape: 3 elements cannot take shape [2]");
}

}  // namespace
