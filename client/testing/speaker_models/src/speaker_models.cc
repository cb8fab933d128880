// The two test-only speaker model graphs, built with the ONNX protobuf classes.
#include "testing/speaker_models.h"

#include <onnx/onnx_pb.h>

#include <cmath>
#include <fstream>

namespace vtest::speaker_models {
namespace {

// xorshift32: the same numbers on every platform and standard library.
struct Random {
  uint32_t state;
  // Xorshift maps a zero state to zero forever, so seed 0 is replaced by a nonzero constant.
  explicit Random(uint32_t seed) : state(seed == 0 ? 0x9e3779b9U : seed) {}
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  // Uniform in [-1, 1).
  float uniform() { return static_cast<float>(next() >> 8) / static_cast<float>(1U << 23) - 1.0F; }
  // Shifts [-1, 1) onto the range from lo to hi: with 0.5 and 1.5, a draw of 0 gives 1.0.
  float between(float lo, float hi) { return lo + (uniform() + 1.0F) * 0.5F * (hi - lo); }
};

// Builds a graph by appending nodes, with each layer helper returning the name of its output for
// the next one to consume. Arguments are evaluated before the node that uses them is added, so
// nodes land in the topological order ONNX requires. Weights are drawn from one generator as the
// helpers run, so reordering, adding or removing a draw changes all weights after it for the same
// seed.
class Builder {
 public:
  onnx::ModelProto model;
  Random rng;
  int counter = 0;

  explicit Builder(uint32_t seed) : rng(seed) {
    model.set_ir_version(8);
    model.set_producer_name("vesperlyn-test-speaker-models");
    auto* opset = model.add_opset_import();
    opset->set_domain("");
    // The operator forms used below depend on this version: Squeeze, Unsqueeze and ReduceSum take
    // their axes as an input, while ReduceMean still takes them as an attribute.
    opset->set_version(13);
  }
  onnx::GraphProto& graph() { return *model.mutable_graph(); }

  // One counter serves all stems, so a name never repeats within a model. In a new builder,
  // op("Abs", ...) makes the value "Abs_out_1" and the node "Abs_2".
  std::string fresh(const std::string& stem) { return stem + "_" + std::to_string(++counter); }

  void io(onnx::ValueInfoProto* v, const std::string& name, const std::vector<int64_t>& dims) {
    v->set_name(name);
    auto* tt = v->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(onnx::TensorProto::FLOAT);
    auto* shape = tt->mutable_shape();
    for (int64_t d : dims) {
      auto* dim = shape->add_dim();
      if (d >= 0) {
        dim->set_dim_value(d);
      } else {
        // A negative size becomes a symbolic dimension with its own name, so two free dimensions
        // are not tied to each other. {-1, 1, -1} in a new builder becomes d_1, 1, d_2.
        dim->set_dim_param(fresh("d"));
      }
    }
  }
  void input(const std::string& name, const std::vector<int64_t>& dims) { io(graph().add_input(), name, dims); }
  void output(const std::string& name, const std::vector<int64_t>& dims) { io(graph().add_output(), name, dims); }

  onnx::NodeProto& node(const std::string& op, const std::vector<std::string>& in, const std::vector<std::string>& out,
                        const std::string& domain = "") {
    auto* n = graph().add_node();
    n->set_op_type(op);
    n->set_name(fresh(op));
    if (!domain.empty()) n->set_domain(domain);
    for (const auto& s : in) n->add_input(s);
    for (const auto& s : out) n->add_output(s);
    return *n;
  }
  // One output, named after the operator.
  std::string op(const std::string& op_type, const std::vector<std::string>& in) {
    const std::string out = fresh(op_type + "_out");
    node(op_type, in, {out});
    return out;
  }

  // The type code must describe T, and the product of dims must equal the number of values;
  // neither is checked. Empty dims make a scalar. The elements are copied as they lie in memory,
  // and ONNX defines raw data as little-endian, so this relies on a little-endian host.
  template <class T>
  std::string init(const std::string& stem, int type, const std::vector<int64_t>& dims, const std::vector<T>& values) {
    auto* t = graph().add_initializer();
    const std::string name = fresh(stem);
    t->set_name(name);
    t->set_data_type(type);
    for (int64_t d : dims) t->add_dims(d);
    t->set_raw_data(std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T)));
    return name;
  }
  std::string floats(const std::string& stem, const std::vector<int64_t>& dims, const std::vector<float>& v) {
    return init(stem, onnx::TensorProto::FLOAT, dims, v);
  }
  std::string ints(const std::string& stem, const std::vector<int64_t>& v) {
    return init(stem, onnx::TensorProto::INT64, {static_cast<int64_t>(v.size())}, v);
  }
  std::string scalar(float v) { return init("c", onnx::TensorProto::FLOAT, {}, std::vector<float>{v}); }
  // Draws one number per element, uniform in [-scale, scale), in row-major order.
  std::string random(const std::string& stem, const std::vector<int64_t>& dims, float scale) {
    size_t n = 1;
    for (int64_t d : dims) n *= static_cast<size_t>(d);
    std::vector<float> v(n);
    for (float& x : v) x = rng.uniform() * scale;
    return floats(stem, dims, v);
  }
  // For scales and variances, which must stay above zero for the normalisation layers to behave;
  // callers pass a lo of 0.5.
  std::string positive(const std::string& stem, int64_t n, float lo, float hi) {
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = rng.between(lo, hi);
    return floats(stem, {n}, v);
  }

  // The overloads differ by value type, so integer attributes are written as int64_t{1}: a plain 1
  // would convert equally well to int64_t and float and be ambiguous.
  static void attr(onnx::NodeProto& n, const std::string& name, int64_t v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(v);
  }
  static void attr(onnx::NodeProto& n, const std::string& name, float v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::FLOAT);
    a->set_f(v);
  }
  static void attr(onnx::NodeProto& n, const std::string& name, const std::vector<int64_t>& v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INTS);
    for (int64_t x : v) a->add_ints(x);
  }
  static void attr(onnx::NodeProto& n, const std::string& name, const std::string& v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::STRING);
    a->set_s(v);
  }

  std::vector<uint8_t> bytes() const {
    std::string s;
    model.SerializeToString(&s);
    return {s.begin(), s.end()};
  }

  // ---- layers ----

  std::string instance_norm(const std::string& x, int64_t channels) {
    // The scale and bias hold one value per channel, so channels must match axis 1 of x.
    const std::string out = fresh("inorm");
    auto& n = node("InstanceNormalization", {x, positive("in_scale", channels, 0.5F, 1.5F), random("in_bias", {channels}, 0.1F)}, {out});
    attr(n, "epsilon", 1e-5F);
    return out;
  }
  std::string leaky(const std::string& x) {
    const std::string out = fresh("lrelu");
    attr(node("LeakyRelu", {x}, {out}), "alpha", 0.01F);
    return out;
  }
  std::string max_pool(const std::string& x, std::vector<int64_t> k) {
    const std::string out = fresh("pool");
    auto& n = node("MaxPool", {x}, {out});
    attr(n, "kernel_shape", k);
    // The stride equals the kernel, so windows do not overlap, and an incomplete one at the end is
    // discarded: 5321 steps pooled by 3 give 1773.
    attr(n, "strides", k);
    return out;
  }
  // The length of k decides between a 1-D and a 2-D convolution. strides needs one entry per axis,
  // and pads needs two, all the starts before all the ends.
  std::string conv(const std::string& x, int64_t in, int64_t out_c, std::vector<int64_t> k, std::vector<int64_t> strides,
                   std::vector<int64_t> pads, bool bias) {
    std::vector<int64_t> dims{out_c, in};
    int64_t fan = in;
    for (int64_t d : k) {
      dims.push_back(d);
      fan *= d;
    }
    // Dividing by the square root of the inputs per output value keeps activations at a similar
    // size whatever the widths. One input channel with a kernel of 251 gives a scale of about
    // 0.063.
    std::vector<std::string> inputs{x, random("conv_w", dims, 1.0F / std::sqrt(static_cast<float>(fan)))};
    if (bias) inputs.push_back(random("conv_b", {out_c}, 0.1F));
    const std::string out = fresh("conv");
    auto& n = node("Conv", inputs, {out});
    attr(n, "kernel_shape", k);
    attr(n, "strides", strides);
    attr(n, "pads", pads);
    return out;
  }
  // Conv of a dynamically quantised graph: the input quantised at run time, uint8 filters.
  std::string conv_integer(const std::string& x, int64_t in, int64_t out_c, int64_t k) {
    // The three names follow the operator's output order: quantised values, scale, zero point. The
    // zero point goes into the integer convolution, and the scale is needed only when converting
    // back to float.
    const std::string q = fresh("q"), qs = fresh("qs"), qz = fresh("qz");
    node("DynamicQuantizeLinear", {x}, {q, qs, qz});
    std::vector<uint8_t> w(static_cast<size_t>(out_c * in * k));
    for (auto& v : w) v = static_cast<uint8_t>(rng.next() & 0xFF);
    const std::string wq = init("convq_w", onnx::TensorProto::UINT8, {out_c, in, k}, w);
    // Filter bytes span 0 to 255, so a zero point of 128 makes them stand for -128 to 127.
    const std::string wz = init("convq_zp", onnx::TensorProto::UINT8, {}, std::vector<uint8_t>{128});
    const std::string ci = fresh("convq");
    auto& n = node("ConvInteger", {q, wq, qz, wz}, {ci});
    attr(n, "kernel_shape", std::vector<int64_t>{k});
    const std::string cf = fresh("convq_f");
    attr(node("Cast", {ci}, {cf}), "to", int64_t{1});
    // Makes the largest filter value about 1 / sqrt(in * k), the same range conv() uses. The int32
    // result is then multiplied by the input scale times this scale to get real values back.
    const float wscale = 1.0F / (128.0F * std::sqrt(static_cast<float>(in * k)));
    const std::string s = op("Mul", {qs, scalar(wscale)});
    const std::string scaled = op("Mul", {cf, s});
    // The trailing dimension of 1 lets the bias broadcast over time in [n, out_c, t].
    return op("Add", {scaled, random("convq_b", {out_c, 1}, 0.1F)});
  }
  // MatMul of a dynamically quantised graph: int8 weights [k, n], per-tensor scale.
  std::string linear_integer(const std::string& x, int64_t in, int64_t out_n) {
    const std::string q = fresh("q"), qs = fresh("qs"), qz = fresh("qz");
    node("DynamicQuantizeLinear", {x}, {q, qs, qz});
    std::vector<int8_t> w(static_cast<size_t>(in * out_n));
    // Gives -127 to 127, symmetric around the zero point of 0. The remainder is made signed before
    // the subtraction, which would otherwise wrap around in unsigned arithmetic.
    for (auto& v : w) v = static_cast<int8_t>(static_cast<int32_t>(rng.next() % 255U) - 127);
    const std::string wq = init("mmq_w", onnx::TensorProto::INT8, {in, out_n}, w);
    const std::string wz = init("mmq_zp", onnx::TensorProto::INT8, {}, std::vector<int8_t>{0});
    const std::string mi = op("MatMulInteger", {q, wq, qz, wz});
    const std::string mf = fresh("mmq_f");
    attr(node("Cast", {mi}, {mf}), "to", int64_t{1});
    const float wscale = 1.0F / (127.0F * std::sqrt(static_cast<float>(in)));
    const std::string s = op("Mul", {qs, scalar(wscale)});
    return op("Add", {op("Mul", {mf, s}), random("mmq_b", {out_n}, 0.1F)});
  }
  // MatMul works on the last axis, so any leading axes such as batch and frames pass through
  // unchanged.
  std::string linear(const std::string& x, int64_t in, int64_t out_n) {
    const std::string w = random("mm_w", {in, out_n}, 1.0F / std::sqrt(static_cast<float>(in)));
    return op("Add", {op("MatMul", {x, w}), random("mm_b", {out_n}, 0.1F)});
  }
  // Bidirectional LSTM of [seq, n, in] -> [seq, n, 2h] (the time-major layout the operator uses).
  std::string lstm(const std::string& x, int64_t in, int64_t h, bool quantized) {
    const float scale = 1.0F / std::sqrt(static_cast<float>(h));
    const std::string y = fresh("lstm_y");
    // Two directions, each with an input bias and a recurrent bias for the four gates of h units:
    // 2 * 4 * h values.
    const std::string b = random("lstm_b", {2, 8 * h}, scale);
    if (quantized) {
      // The quantised operator wants weights as [directions, inputs, 4h], with the last two axes
      // swapped compared with the plain LSTM below.
      auto qweights = [&](int64_t rows) {
        std::vector<int8_t> w(static_cast<size_t>(2 * rows * 4 * h));
        for (auto& v : w) v = static_cast<int8_t>(static_cast<int32_t>(rng.next() % 255U) - 127);
        return init("lstmq_w", onnx::TensorProto::INT8, {2, rows, 4 * h}, w);
      };
      const std::string w = qweights(in);
      const std::string r = qweights(h);
      // One scale per direction. Weights up to 127 times scale / 127 cover the same range as the
      // float weights of the other branch.
      const std::string ws = floats("lstmq_ws", {2}, {scale / 127.0F, scale / 127.0F});
      const std::string rs = floats("lstmq_rs", {2}, {scale / 127.0F, scale / 127.0F});
      const std::string zp = init("lstmq_zp", onnx::TensorProto::INT8, {2}, std::vector<int8_t>{0, 0});
      auto& n = node("DynamicQuantizeLSTM", {x, w, r, b, "", "", "", "", ws, zp, rs, zp}, {y}, "com.microsoft");
      attr(n, "direction", std::string("bidirectional"));
      attr(n, "hidden_size", h);
    } else {
      const std::string w = random("lstm_w", {2, 4 * h, in}, scale);
      const std::string r = random("lstm_r", {2, 4 * h, h}, scale);
      auto& n = node("LSTM", {x, w, r, b}, {y});
      attr(n, "direction", std::string("bidirectional"));
      attr(n, "hidden_size", h);
    }
    const std::string t = fresh("lstm_t");
    // The operator returns [seq, 2, n, h]. The directions must move next to the units before the
    // reshape, whose zeros keep the first two axes and whose -1 merges the rest into 2h.
    attr(node("Transpose", {y}, {t}), "perm", std::vector<int64_t>{0, 2, 1, 3});
    return op("Reshape", {t, ints("shape", {0, 0, -1})});
  }
  std::string batch_norm(const std::string& x, int64_t c) {
    const std::string out = fresh("bn");
    // Inputs are scale, bias, mean and variance in that order. With a single output and no
    // training attribute, the stored mean and variance are used, not those of the batch.
    auto& n = node("BatchNormalization",
                   {x, positive("bn_scale", c, 0.5F, 1.5F), random("bn_bias", {c}, 0.1F), random("bn_mean", {c}, 0.1F),
                    positive("bn_var", c, 0.5F, 1.5F)},
                   {out});
    attr(n, "epsilon", 1e-5F);
    return out;
  }
  std::string conv_bn(const std::string& x, int64_t in, int64_t out_c, int64_t k, int64_t stride, bool relu) {
    // For an odd kernel this padding keeps the size at stride 1. With kernel 3 and stride 2, 80
    // becomes (80 + 2 - 3) / 2 + 1 = 40. The convolution has no bias because the normalisation
    // adds one.
    const int64_t p = k / 2;
    std::string y = batch_norm(conv(x, in, out_c, {k, k}, {stride, stride}, {p, p, p, p}, false), out_c);
    return relu ? op("Relu", {y}) : y;
  }
  // A residual block of two-way split convolutions whose output and shortcut are fused by
  // attention (1 + tanh of a small bottleneck), as in ERes2Net.
  std::string res2_block(const std::string& x, int64_t c) {
    // The block returns the shape it was given, so blocks can be stacked. c must be even, because
    // the channels are split into two halves of c / 2.
    const std::string u = conv_bn(x, c, c, 1, 1, true);
    const std::string u1 = fresh("split"), u2 = fresh("split");
    auto& s = node("Split", {u}, {u1, u2});
    attr(s, "axis", int64_t{1});
    // Only the second half is convolved, after the first is added to it; the first half passes
    // directly to the concatenation.
    const std::string v2 = conv_bn(op("Add", {u2, u1}), c / 2, c / 2, 3, 1, true);
    const std::string cat = fresh("cat");
    attr(node("Concat", {u1, v2}, {cat}), "axis", int64_t{1});
    const std::string w = conv_bn(cat, c, c, 1, 1, false);
    const std::string both = fresh("cat");
    attr(node("Concat", {w, x}, {both}), "axis", int64_t{1});
    // The division gives zero for c below 4, so the bottleneck is kept at one channel or more.
    // With c = 8 it has 2.
    const int64_t inner = std::max<int64_t>(c / 4, 1);
    const std::string a = conv_bn(both, 2 * c, inner, 1, 1, false);
    const std::string silu = op("Mul", {a, op("Sigmoid", {a})});
    const std::string att = op("Add", {op("Tanh", {conv_bn(silu, inner, c, 1, 1, false)}), scalar(1.0F)});
    // att lies between 0 and 2 and the two weights add up to 2. At att = 1 this is the plain
    // residual sum w + x; near 2 the convolved path takes over, near 0 the shortcut does.
    const std::string fused = op("Add", {op("Mul", {w, att}), op("Mul", {x, op("Sub", {scalar(2.0F), att})})});
    return op("Relu", {fused});
  }
};

}  // namespace

// Convolutions and pools shorten the samples to frames, recurrent layers add context, and linear
// layers end in 7 classes per frame. For 160000 samples the lengths are 15975 and 5325, then 5321
// and 1773, then 1769 and 589. Changing a kernel or stride changes that frame count.
std::vector<uint8_t> segmentation_model(const SegmentationShape& s, uint32_t seed) {
  Builder b(seed);
  // DynamicQuantizeLSTM belongs to this domain, and a model must import each domain whose
  // operators it uses.
  auto* ms = b.model.add_opset_import();
  ms->set_domain("com.microsoft");
  ms->set_version(1);
  b.input("x", {-1, 1, -1});
  std::string h = b.instance_norm("x", 1);
  h = b.conv(h, 1, s.sinc_filters, {251}, {10}, {0, 0}, false);
  h = b.leaky(b.instance_norm(b.max_pool(b.op("Abs", {h}), {3}), s.sinc_filters));
  h = b.conv_integer(h, s.sinc_filters, s.conv_channels, 5);
  h = b.leaky(b.instance_norm(b.max_pool(h, {3}), s.conv_channels));
  h = b.conv(h, s.conv_channels, s.conv_channels, {5}, {1}, {0, 0}, true);
  h = b.leaky(b.instance_norm(b.max_pool(h, {3}), s.conv_channels));
  const std::string seq = b.fresh("seq");
  // Turns [n, channels, frames] into [frames, n, channels], the layout lstm() expects.
  Builder::attr(b.node("Transpose", {h}, {seq}), "perm", std::vector<int64_t>{2, 0, 1});
  h = b.lstm(seq, s.conv_channels, s.hidden, true);
  // The first layer reads the convolution channels; later ones read 2 * hidden because each layer
  // joins both directions. With lstm_layers at 1 or less, only the quantised layer is built.
  for (int64_t layer = 1; layer < s.lstm_layers; ++layer) h = b.lstm(h, 2 * s.hidden, s.hidden, false);
  const std::string batch_major = b.fresh("bm");
  // Back to [n, frames, 2 * hidden], so that the output has the batch first.
  Builder::attr(b.node("Transpose", {h}, {batch_major}), "perm", std::vector<int64_t>{1, 0, 2});
  h = b.leaky(b.linear_integer(batch_major, 2 * s.hidden, s.linear));
  h = b.leaky(b.linear(h, s.linear, s.linear));
  h = b.linear(h, s.linear, 7);
  // The result is written straight to "y", since a graph output must carry the name of a value
  // some node produces.
  Builder::attr(b.node("LogSoftmax", {h}, {"y"}), "axis", int64_t{-1});
  b.output("y", {-1, -1, 7});
  return b.bytes();
}

// Treats the features as a one-channel image, runs residual blocks over it, then pools over time
// so that any number of frames gives one vector of s.dim values.
std::vector<uint8_t> embedding_model(const EmbeddingShape& s, uint32_t seed) {
  Builder b(seed);
  b.input("x", {-1, -1, 80});
  const std::string t = b.fresh("feat_t");
  Builder::attr(b.node("Transpose", {"x"}, {t}), "perm", std::vector<int64_t>{0, 2, 1});
  // [n, 80, frames] becomes [n, 1, 80, frames], with features as height and time as width.
  std::string h = b.op("Unsqueeze", {t, b.ints("axes", {1})});
  h = b.conv_bn(h, 1, s.channels, 3, 1, true);
  for (int64_t k = 0; k < s.blocks; ++k) h = b.res2_block(h, s.channels);
  // Stride 2 halves both the 80 features and the frames while the channels double. The 40 in the
  // pooling size below comes from this step.
  h = b.conv_bn(h, s.channels, 2 * s.channels, 3, 2, true);
  h = b.res2_block(h, 2 * s.channels);
  // [n, 2c, 40, t'] -> [n, t', 80c], then the mean and standard deviation over time.
  const std::string tm = b.fresh("time_major");
  Builder::attr(b.node("Transpose", {h}, {tm}), "perm", std::vector<int64_t>{0, 3, 1, 2});
  h = b.op("Reshape", {tm, b.ints("shape", {0, 0, -1})});
  const std::string mean = b.fresh("mean");
  // The time axis is kept with size 1 by default, so the mean broadcasts in the subtraction below.
  // It is squeezed out later, before the concatenation.
  auto& rm = b.node("ReduceMean", {h}, {mean});
  Builder::attr(rm, "axes", std::vector<int64_t>{1});
  const std::string d = b.op("Sub", {h, mean});
  const std::string ss = b.fresh("ss");
  auto& rs = b.node("ReduceSum", {b.op("Mul", {d, d}), b.ints("axes", {1})}, {ss});
  Builder::attr(rs, "keepdims", int64_t{0});
  // Reads the number of time steps from axis 1 at run time, since it depends on the input. It is
  // cast to float for the division.
  const std::string frames = b.op("Gather", {b.op("Shape", {h}), b.init("one", onnx::TensorProto::INT64, {}, std::vector<int64_t>{1})});
  const std::string nf = b.fresh("nf");
  Builder::attr(b.node("Cast", {frames}, {nf}), "to", int64_t{1});
  // Sample variance, dividing by the steps minus one. At least two steps must remain after the
  // stride, which means three or more input frames.
  const std::string var = b.op("Div", {ss, b.op("Sub", {nf, b.scalar(1.0F)})});
  const std::string sd = b.op("Sqrt", {b.op("Add", {var, b.scalar(1e-5F)})});
  const std::string m = b.op("Squeeze", {mean, b.ints("axes", {1})});
  const std::string stats = b.fresh("stats");
  Builder::attr(b.node("Concat", {m, sd}, {stats}), "axis", int64_t{1});
  // Mean and deviation, each 2c channels times 40 features: 5120 for 32 channels, 1280 for 8.
  const int64_t features = 2 * 2 * s.channels * 40;
  const std::string w = b.random("fc_w", {s.dim, features}, 1.0F / std::sqrt(static_cast<float>(features)));
  auto& g = b.node("Gemm", {stats, w, b.random("fc_b", {s.dim}, 0.1F)}, {"embedding"});
  // The weights are stored as [dim, features], so Gemm has to transpose them to multiply [n,
  // features].
  Builder::attr(g, "transB", int64_t{1});
  b.output("embedding", {-1, s.dim});
  return b.bytes();
}

core::Status write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the last buffered bytes, so the check must come after it to catch a failure
  // there. A file that could not be opened fails the same check.
  out.close();
  if (!out) return core::fail("cannot write " + path.string());
  return {};
}

}  // namespace vtest::speaker_models
