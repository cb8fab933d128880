// Loading: protobuf bytes -> checked, slot-numbered graph with constants folded.
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "fused.h"
#include "graph.h"
#include "kernels.h"
#include "onnx_runner/model.h"

namespace onnx_runner {

// The getters return the field of their own type without looking at the stored kind. For
// attributes from a model, read_attributes has already matched the kind with the kernel's list;
// the passes that add attributes of their own must fill the field that will be read.
int64_t NodeAttrs::get_int(std::string_view name, int64_t fallback) const {
  auto it = values.find(name);
  return it == values.end() ? fallback : it->second.i;
}
std::vector<int64_t> NodeAttrs::get_ints(std::string_view name, std::vector<int64_t> fallback) const {
  auto it = values.find(name);
  return it == values.end() ? fallback : it->second.ints;
}
float NodeAttrs::get_float(std::string_view name, float fallback) const {
  auto it = values.find(name);
  return it == values.end() ? fallback : it->second.f;
}
std::string NodeAttrs::get_string(std::string_view name, std::string fallback) const {
  auto it = values.find(name);
  return it == values.end() ? fallback : it->second.s;
}
// Null means the attribute is absent, which is how a kernel learns that no prepared weights exist.
// The returned pointer shares ownership, so the tensor lives at least as long as the caller holds
// it.
TensorPtr NodeAttrs::get_tensor(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() ? nullptr : it->second.t;
}

namespace {

// Both ends of the ranges are inclusive. The operator set range applies to the default domain;
// versions imported for other domains are not compared with it.
constexpr int64_t kMinIrVersion = 3;
constexpr int64_t kMaxIrVersion = 8;
constexpr int64_t kMinOpset = 13;
constexpr int64_t kMaxOpset = 17;

bool is_default_domain(const std::string& domain) { return domain.empty() || domain == "ai.onnx"; }

// Types outside these six, such as double or float16, fail the load with the name of the value
// concerned.
core::Result<ElementType> element_type(int32_t code, std::string_view what) {
  switch (code) {
    case onnx::TensorProto::FLOAT: return ElementType::Float;
    case onnx::TensorProto::INT64: return ElementType::Int64;
    case onnx::TensorProto::BOOL: return ElementType::Bool;
    case onnx::TensorProto::UINT8: return ElementType::UInt8;
    case onnx::TensorProto::INT8: return ElementType::Int8;
    case onnx::TensorProto::INT32: return ElementType::Int32;
    default: return core::fail(fmt::format("unsupported element type {} of {}", code, what));
  }
}

template <class T, class Field>
core::Result<std::vector<T>> typed_values(const onnx::TensorProto& proto, const Field& field, size_t count,
                                          std::string_view what) {
  // A tensor carries its values either as raw bytes or in a typed field, and both must match the
  // shape exactly. A float tensor of shape [2, 3] needs 24 raw bytes or 6 field entries.
  if (proto.has_raw_data()) {
    const std::string& raw = proto.raw_data();
    if (raw.size() != count * sizeof(T)) {
      return core::fail(fmt::format("{} holds {} bytes where its shape needs {}", what, raw.size(), count * sizeof(T)));
    }
    std::vector<T> values(count);
    // The bytes are copied as they stand. ONNX stores them little-endian, so this relies on a host
    // of the same byte order. An empty vector may have a null data pointer, which memcpy must not
    // be given.
    if (count > 0) std::memcpy(values.data(), raw.data(), raw.size());
    return values;
  }
  if (static_cast<size_t>(field.size()) != count) {
    return core::fail(fmt::format("{} holds {} values where its shape needs {}", what, field.size(), count));
  }
  std::vector<T> values(count);
  for (size_t k = 0; k < count; ++k) values[k] = static_cast<T>(field.Get(static_cast<int>(k)));
  return values;
}

core::Result<TensorPtr> read_tensor(const onnx::TensorProto& proto, std::string_view what) {
  if (proto.data_location() == onnx::TensorProto::EXTERNAL || proto.external_data_size() > 0) {
    return core::fail(fmt::format("{} keeps its data outside the model, which is not supported", what));
  }
  if (proto.has_segment()) return core::fail(fmt::format("{} is segmented, which is not supported", what));
  const ElementType type = TRY(element_type(proto.data_type(), what));
  std::vector<int64_t> shape(proto.dims().begin(), proto.dims().end());
  // Negative dimensions are refused before the size limit is tested, and the limit is tested
  // before the elements are counted and a buffer of that size is allocated.
  for (int64_t d : shape) {
    if (d < 0) return core::fail(fmt::format("{} has a negative dimension", what));
  }
  if (!shape_within_limit(shape)) return core::fail(fmt::format("{} is too large", what));
  const size_t count = element_count(shape);
  switch (type) {
    case ElementType::Float:
      return std::make_shared<const Tensor>(Tensor::floats(shape, TRY(typed_values<float>(proto, proto.float_data(), count, what))));
    case ElementType::Int64:
      return std::make_shared<const Tensor>(Tensor::int64s(shape, TRY(typed_values<int64_t>(proto, proto.int64_data(), count, what))));
    case ElementType::Bool:
      // Booleans travel in int32_data when not raw.
      return std::make_shared<const Tensor>(Tensor::bools(shape, TRY(typed_values<uint8_t>(proto, proto.int32_data(), count, what))));
    // The small integer types travel in int32_data too when not raw.
    case ElementType::UInt8:
      return std::make_shared<const Tensor>(Tensor::uint8s(shape, TRY(typed_values<uint8_t>(proto, proto.int32_data(), count, what))));
    case ElementType::Int8:
      return std::make_shared<const Tensor>(Tensor::int8s(shape, TRY(typed_values<int8_t>(proto, proto.int32_data(), count, what))));
    case ElementType::Int32:
      return std::make_shared<const Tensor>(Tensor::int32s(shape, TRY(typed_values<int32_t>(proto, proto.int32_data(), count, what))));
  }
  return core::fail(fmt::format("unsupported element type of {}", what));
}

core::Result<ValueInfo> read_value_info(const onnx::ValueInfoProto& proto) {
  const std::string what = fmt::format("value '{}'", proto.name());
  if (!proto.type().has_tensor_type()) return core::fail(fmt::format("{} is not a tensor", what));
  const auto& tt = proto.type().tensor_type();
  ValueInfo info;
  info.name = proto.name();
  info.type = TRY(element_type(tt.elem_type(), what));
  if (tt.has_shape()) {
    // A symbolic or unknown dimension becomes -1, so [batch, 80] is stored as {-1, 80}. A value
    // without a shape leaves the list empty, as a scalar does.
    for (const auto& dim : tt.shape().dim()) info.shape.push_back(dim.has_dim_value() ? dim.dim_value() : -1);
  }
  return info;
}

// Names visible to one graph: its own and, through the parent, those of the graphs around it.
struct Scope {
  // Points at the Scope of the enclosing graph, which must outlive this one. That holds because a
  // branch is compiled while the enclosing compile_graph call is still running.
  const Scope* parent = nullptr;
  std::map<std::string, int, std::less<>> names;

  // The innermost graph is searched first, so a name defined in a branch hides the same name
  // outside it. The -1 for an unknown name is also the mark of an absent input in a step, so
  // callers turn it into an error instead of storing it.
  int find(std::string_view name) const {
    for (const Scope* s = this; s != nullptr; s = s->parent) {
      auto it = s->names.find(name);
      if (it != s->names.end()) return it->second;
    }
    return -1;
  }
};

// Turns the parsed model into a CompiledGraph. Each named value gets a slot number that is unique
// across the main graph and its branches, and result.constants holds the slot's tensor, or null
// while the value is computed at run time. compile drives the work: compile_graph builds the steps
// and folds constants, then passes over the finished graph merge steps, plan when values are
// dropped and lay out filters. An instance gathers state for a single load.
class Compiler {
 public:
  CompiledGraph result;

  // The constants vector has one entry per slot, so adding a slot may reallocate it. A reference
  // into result.constants must not be used after this call; a copied TensorPtr or a pointer to the
  // tensor itself stays good.
  int new_slot() {
    result.constants.emplace_back();
    return static_cast<int>(result.constants.size() - 1);
  }

  core::Result<int> define(Scope& scope, const std::string& name) {
    if (name.empty()) return core::fail("a node output has no name");
    // Only the current scope is tested, so a branch may reuse a name of the graph around it, but
    // within one graph a value has a single definition. The passes rely on that when they look for
    // the step that produces a slot.
    if (scope.names.contains(name)) return core::fail(fmt::format("value '{}' is defined twice", name));
    const int slot = new_slot();
    scope.names.emplace(name, slot);
    return slot;
  }

  core::Result<NodeAttrs> read_attributes(const onnx::NodeProto& node, const OpKernel* kernel,
                                          std::map<std::string, const onnx::GraphProto*>& graphs) {
    NodeAttrs attrs;
    for (const auto& a : node.attribute()) {
      if (!a.ref_attr_name().empty()) {
        return core::fail(fmt::format("attribute '{}' of {} refers to a function attribute, which is not supported",
                                      a.name(), node.op_type()));
      }
      // If has no kernel entry and so no attribute list. Its two branch graphs are returned as
      // pointers into the protobuf message, which must therefore outlive their compilation.
      if (kernel == nullptr) {  // If
        if ((a.name() == "then_branch" || a.name() == "else_branch") && a.type() == onnx::AttributeProto::GRAPH) {
          graphs[a.name()] = &a.g();
          continue;
        }
        return core::fail(fmt::format("unsupported attribute '{}' of If", a.name()));
      }
      auto known = std::find_if(kernel->attributes.begin(), kernel->attributes.end(),
                                [&](const AttrSpec& s) { return s.name == a.name(); });
      // An unknown attribute fails the load instead of being skipped, since it could change the
      // result without the kernel noticing.
      if (known == kernel->attributes.end()) {
        return core::fail(fmt::format("unsupported attribute '{}' of {}", a.name(), node.op_type()));
      }
      AttrValue v;
      v.kind = known->kind;
      bool type_ok = false;
      // Plain values are copied before type_ok is looked at, as protobuf returns a default for a
      // field that is not set. A tensor is read only when the type fits, so that a wrong type is
      // reported as such and not as a broken tensor.
      switch (known->kind) {
        case AttrValue::Kind::Int:
          type_ok = a.type() == onnx::AttributeProto::INT;
          v.i = a.i();
          break;
        case AttrValue::Kind::Ints:
          type_ok = a.type() == onnx::AttributeProto::INTS;
          v.ints.assign(a.ints().begin(), a.ints().end());
          break;
        case AttrValue::Kind::Float:
          type_ok = a.type() == onnx::AttributeProto::FLOAT;
          v.f = a.f();
          break;
        case AttrValue::Kind::String:
          type_ok = a.type() == onnx::AttributeProto::STRING;
          v.s = a.s();
          break;
        case AttrValue::Kind::Tensor:
          type_ok = a.type() == onnx::AttributeProto::TENSOR;
          if (type_ok) v.t = TRY(read_tensor(a.t(), fmt::format("tensor of attribute '{}' of {}", a.name(), node.op_type())));
          break;
        case AttrValue::Kind::Graph: break;
      }
      if (!type_ok) {
        return core::fail(fmt::format("attribute '{}' of {} has an unsupported type", a.name(), node.op_type()));
      }
      attrs.values[a.name()] = std::move(v);
    }
    // The kernel's own check runs last because it may need to look at several attributes together.
    if (kernel != nullptr && kernel->check != nullptr) TRY(kernel->check(kernel->name, attrs));
    return attrs;
  }

  // Runs a step at load when every input it has is a constant.
  bool fold(Step& step) {
    // An If step has no kernel and is left alone; the steps inside its branches are folded when
    // those graphs are compiled.
    if (step.kernel == nullptr) return false;
    std::vector<const Tensor*> inputs;
    for (int slot : step.inputs) {
      // An absent optional input does not prevent folding and reaches the kernel as null, just as
      // in a run. A step without inputs passes this loop too and is folded.
      if (slot < 0) {
        inputs.push_back(nullptr);
        continue;
      }
      if (!result.constants[static_cast<size_t>(slot)]) return false;
      inputs.push_back(result.constants[static_cast<size_t>(slot)].get());
    }
    auto outputs = step.kernel->run(step.attrs, inputs);
    if (!outputs) return false;  // left to the run, which reports the error
    // The kernel may return more tensors than the node names, and a node may leave an output
    // unnamed (-1). The named ones become constants at once, so a later node that reads them can
    // fold in turn and whole constant chains vanish.
    for (size_t k = 0; k < step.outputs.size() && k < outputs->size(); ++k) {
      if (step.outputs[k] >= 0) {
        result.constants[static_cast<size_t>(step.outputs[k])] = std::make_shared<const Tensor>(std::move((*outputs)[k]));
      }
    }
    return true;
  }

  // Constant filters of a convolution are transposed once here instead of on every run.
  void prepare_quantized_lstm(Step& step) {
    if (step.op != "DynamicQuantizeLSTM" || step.inputs.size() < 12) return;
    const size_t dirs = step.attrs.get_string("direction", "forward") == "bidirectional" ? 2 : 1;
    // The input weights are input 1 with scale and zero point at 8 and 9; the recurrent weights
    // are input 2 with theirs at 10 and 11. The two sets are handled independently, so one can be
    // prepared although the other is computed at run time.
    for (auto [index, key] : {std::pair{size_t{1}, kPreparedInputWeights}, std::pair{size_t{2}, kPreparedRecurrentWeights}}) {
      const size_t scale = index == 1 ? 8 : 10;
      const TensorPtr* parts[3] = {nullptr, nullptr, nullptr};
      bool constant = true;
      for (size_t k = 0; k < 3; ++k) {
        const int slot = step.inputs[k == 0 ? index : scale + k - 1];
        if (slot < 0 || !result.constants[static_cast<size_t>(slot)]) {
          constant = false;
          break;
        }
        // A pointer into result.constants, which is valid here because nothing in this loop adds a
        // slot.
        parts[k] = &result.constants[static_cast<size_t>(slot)];
      }
      if (!constant) continue;
      auto values = prepared_quantized_lstm_weights(**parts[0], **parts[1], **parts[2], dirs);
      if (!values) continue;  // left to the run, which reports the error
      AttrValue v;
      v.kind = AttrValue::Kind::Tensor;
      // Stored as a flat list: the kernel takes just the data pointer and checks the shapes on the
      // original weight inputs, which stay in the step.
      v.t = std::make_shared<const Tensor>(Tensor::floats({static_cast<int64_t>(values->size())}, std::move(*values)));
      step.attrs.values[std::string(key)] = std::move(v);
    }
  }

  void prepare_lstm(Step& step) {
    if (step.op != "LSTM") return;
    for (auto [index, key] : {std::pair{size_t{1}, kPreparedInputWeights}, std::pair{size_t{2}, kPreparedRecurrentWeights}}) {
      if (step.inputs[index] < 0) continue;
      const TensorPtr& m = result.constants[static_cast<size_t>(step.inputs[index])];
      // Weights that do not look like [directions, rows, columns] with one or two directions are
      // passed over, so judging them remains the kernel's business. The original input stays in
      // place beside the prepared copy.
      if (!m || m->type() != ElementType::Float || m->rank() != 3 || m->shape()[0] < 1 || m->shape()[0] > 2) continue;
      const auto dirs = static_cast<size_t>(m->shape()[0]);
      const auto rows = static_cast<size_t>(m->shape()[1]);
      const auto cols = static_cast<size_t>(m->shape()[2]);
      AttrValue v;
      v.kind = AttrValue::Kind::Tensor;
      v.t = std::make_shared<const Tensor>(Tensor::floats(
          {static_cast<int64_t>(m->size())}, transposed_directions(m->float_data().data(), dirs, rows, cols)));
      step.attrs.values[std::string(key)] = std::move(v);
    }
  }

  void prepare_gemm(Step& step) {
    // Only a B that the node wants transposed gains from this. A constant B of shape [256, 64] is
    // stored ready as [64, 256] under its own key, with transB and the original input left as they
    // were.
    if (step.op != "Gemm" || step.attrs.get_int("transB", 0) == 0 || step.inputs[1] < 0) return;
    const TensorPtr& b = result.constants[static_cast<size_t>(step.inputs[1])];
    if (!b || b->type() != ElementType::Float || b->rank() != 2) return;
    AttrValue v;
    v.kind = AttrValue::Kind::Tensor;
    v.t = std::make_shared<const Tensor>(Tensor::floats(
        {b->shape()[1], b->shape()[0]},
        transposed_matrix(b->float_data().data(), static_cast<size_t>(b->shape()[0]), static_cast<size_t>(b->shape()[1]))));
    step.attrs.values[std::string(kPreparedGemmB)] = std::move(v);
  }

  // How many times each slot is read: by steps (a branch's reads count too) and as a graph output.
  void count_uses(const Graph& graph, std::vector<int>& uses) const {
    for (const Step& step : graph.steps) {
      // Reads are counted, not readers: Mul(d, d) adds 2 to d. The fusion of ReduceSum below
      // depends on this when it asks for exactly two uses.
      for (int slot : step.inputs) {
        if (slot >= 0) ++uses[static_cast<size_t>(slot)];
      }
      if (step.then_branch) count_uses(*step.then_branch, uses);
      if (step.else_branch) count_uses(*step.else_branch, uses);
    }
    for (int slot : graph.outputs) ++uses[static_cast<size_t>(slot)];
  }

  // Returns null for an absent or computed value, another type or another element count. A caller
  // that gets a tensor can thus index `size` elements without further checks; the rank is not
  // compared.
  const Tensor* constant_floats(int slot, size_t size) const {
    if (slot < 0) return nullptr;
    const TensorPtr& t = result.constants[static_cast<size_t>(slot)];
    return t && t->type() == ElementType::Float && t->size() == size ? t.get() : nullptr;
  }

  // Goes through new_slot, so references into result.constants taken earlier may dangle after it.
  // The new slot also lies beyond a use-count vector that was sized before the call.
  int add_constant(Tensor t) {
    const int slot = new_slot();
    result.constants[static_cast<size_t>(slot)] = std::make_shared<const Tensor>(std::move(t));
    return slot;
  }

  // Collects what a branch reads, nested branches included, for plan_release. The outputs are
  // added because a branch may hand out a value of the enclosing graph directly, without a step
  // that reads it. A slot can appear more than once.
  static void reads_of(const Graph& graph, std::vector<int>& into) {
    for (const Step& step : graph.steps) {
      for (int slot : step.inputs) {
        if (slot >= 0) into.push_back(slot);
      }
      if (step.then_branch) reads_of(*step.then_branch, into);
      if (step.else_branch) reads_of(*step.else_branch, into);
    }
    into.insert(into.end(), graph.outputs.begin(), graph.outputs.end());
  }

  // Each computed value of the main graph is dropped after the last step that reads it (a read
  // inside a branch counts as a read by its If), so a run holds only the values still needed.
  // In a branch only the values its own steps compute are dropped: the others belong to the
  // enclosing graph, which may read them after the If.
  void plan_release(Graph& graph, bool branch = false) const {
    constexpr size_t kNever = static_cast<size_t>(-1);
    for (Step& step : graph.steps) {
      if (step.then_branch) plan_release(*step.then_branch, true);
      if (step.else_branch) plan_release(*step.else_branch, true);
    }
    // In the main graph each slot may be dropped; in a branch the list starts empty and is filled
    // with the outputs of the branch's own steps.
    std::vector<bool> own(result.constants.size(), !branch);
    if (branch) {
      for (const Step& step : graph.steps) {
        for (int slot : step.outputs) {
          if (slot >= 0) own[static_cast<size_t>(slot)] = true;
        }
      }
    }
    std::vector<size_t> last(result.constants.size(), kNever);
    for (size_t i = 0; i < graph.steps.size(); ++i) {
      std::vector<int> reads(graph.steps[i].inputs.begin(), graph.steps[i].inputs.end());
      if (graph.steps[i].then_branch) reads_of(*graph.steps[i].then_branch, reads);
      if (graph.steps[i].else_branch) reads_of(*graph.steps[i].else_branch, reads);
      for (int slot : reads) {
        // Steps are visited in order, so the last assignment wins. A slot read by steps 2 and 5
        // ends with 5 and is listed in release[5].
        if (slot >= 0) last[static_cast<size_t>(slot)] = i;
      }
    }
    // Done after the loop so that it overrides reads by steps: an output has to survive until the
    // graph ends.
    for (int slot : graph.outputs) last[static_cast<size_t>(slot)] = kNever;
    graph.release.assign(graph.steps.size(), {});
    for (size_t slot = 0; slot < last.size(); ++slot) {
      // Constants belong to the compiled graph and are shared by its runs, so they are not
      // released. A value that no step reads also remains at kNever and is not listed.
      if (last[slot] == kNever || result.constants[slot] || !own[slot]) continue;
      graph.release[last[slot]].push_back(static_cast<int>(slot));
    }
  }

  // A Concat along channels that only convolution `i` reads: the convolution reads the parts.
  static void fold_concat_into(Graph& graph, size_t i, const std::vector<int>& uses, std::vector<bool>& gone) {
    Step& conv = graph.steps[i];
    const int slot = conv.inputs[0];
    // A single use proves that no other step, branch or graph output needs the joined tensor.
    // Slots beyond the vector were added after the counting and have no count to rely on.
    if (slot < 0 || static_cast<size_t>(slot) >= uses.size() || uses[static_cast<size_t>(slot)] != 1 ||
        conv.attrs.has(kConcatSources)) {
      return;
    }
    // Searches backwards for the step that makes the slot. Once it is found the search ends either
    // way: it is a Concat on axis 1 of two to eight parts, or nothing is folded.
    for (size_t j = i; j-- > 0;) {
      Step& cat = graph.steps[j];
      if (std::find(cat.outputs.begin(), cat.outputs.end(), slot) == cat.outputs.end()) continue;
      if (gone[j] || cat.op != "Concat" || cat.kernel == nullptr || cat.attrs.get_int("axis", 0) != 1 ||
          cat.inputs.size() < 2 || cat.inputs.size() > 8) {
        return;
      }
      while (conv.inputs.size() < 3) conv.inputs.push_back(-1);
      // Filters and bias keep positions 1 and 2, which is why a missing bias was padded with -1
      // first. Inputs {x, w} with a Concat of {a, b, c} become {a, w, -1, b, c} and the attribute
      // records 3 parts. The parts' use counts stay right, since the convolution now reads them as
      // often as the Concat did.
      conv.inputs[0] = cat.inputs[0];
      conv.inputs.insert(conv.inputs.end(), cat.inputs.begin() + 1, cat.inputs.end());
      AttrValue v;
      v.i = static_cast<int64_t>(cat.inputs.size());
      conv.attrs.values[std::string(kConcatSources)] = std::move(v);
      gone[j] = true;
      return;
    }
  }

  // A 2-D convolution of one group whose only reader splits its channels writes the parts itself,
  // each from its filters, instead of one output the Split copies apart.
  void fold_split_into(Step& conv, size_t rank, size_t m, std::pair<Step*, size_t> reader, std::vector<bool>& gone) {
    auto [split, at] = reader;
    if (split == nullptr || split->op != "Split" || rank != 4 || conv.attrs.get_int("group", 1) != 1) return;
    if (split->attrs.get_int("axis", 0) != 1 || split->outputs.empty()) return;
    // An unnamed output would leave the convolution a part with no slot to write to, so such a
    // Split stays.
    for (int slot : split->outputs) {
      if (slot < 0) return;
    }
    std::vector<int64_t> sizes;
    // The sizes come from the second input, which must be a constant, or else from an equal
    // division: 64 channels over two outputs give {32, 32}. Channels that do not divide evenly
    // leave the Split in place.
    if (split->inputs.size() > 1 && split->inputs[1] >= 0) {
      const TensorPtr& given = result.constants[static_cast<size_t>(split->inputs[1])];
      if (!given || given->type() != ElementType::Int64 || given->rank() != 1) return;
      sizes.assign(given->int64_data().begin(), given->int64_data().end());
    } else {
      const size_t parts = split->outputs.size();
      if (m % parts != 0) return;
      sizes.assign(parts, static_cast<int64_t>(m / parts));
    }
    if (sizes.size() != split->outputs.size()) return;
    int64_t total = 0;
    for (int64_t s : sizes) {
      if (s < 0) return;
      total += s;
    }
    // The sizes must cover the filters' output channels exactly, as each part is written from its
    // own range of filters.
    if (total != static_cast<int64_t>(m)) return;
    AttrValue v;
    v.kind = AttrValue::Kind::Ints;
    v.ints = std::move(sizes);
    conv.attrs.values[std::string(kSplitChannels)] = std::move(v);
    // The convolution now produces the Split's slots directly. With several outputs it is no
    // longer matched by made_by, which keeps later fusions away from it.
    conv.outputs = split->outputs;
    gone[at] = true;
  }

  // A convolution with constant filters whose only reader is an inference BatchNormalization
  // with constant parameters takes the normalisation into its filters and bias; one whose only
  // reader is then a Relu or a Tanh applies it as it writes. The steps folded in go.
  void fold_convolutions(Graph& graph, std::vector<int>& uses) {
    for (Step& step : graph.steps) {
      if (step.then_branch) fold_convolutions(*step.then_branch, uses);
      if (step.else_branch) fold_convolutions(*step.else_branch, uses);
    }
    // Steps folded away are only marked until the end. The references, pointers and indices into
    // graph.steps used throughout the loop would not survive an erase.
    std::vector<bool> gone(graph.steps.size(), false);
    // The one step that reads `slot`, after step `from` in this graph, or null.
    auto sole_reader = [&](size_t from, int slot) -> std::pair<Step*, size_t> {
      if (slot < 0 || static_cast<size_t>(slot) >= uses.size() || uses[static_cast<size_t>(slot)] != 1) return {nullptr, 0};
      for (size_t j = from + 1; j < graph.steps.size(); ++j) {
        Step& s = graph.steps[j];
        // A value whose one use is inside a branch or as a graph output is found in no step's
        // inputs here, so the search ends with null and nothing is folded across that boundary.
        if (std::find(s.inputs.begin(), s.inputs.end(), slot) == s.inputs.end()) continue;
        // The value must be the reader's first input: a convolution result used as, say, the scale
        // of a normalisation is not something that can be folded.
        if (s.kernel == nullptr || s.inputs[0] != slot) return {nullptr, 0};
        return {&s, j};
      }
      return {nullptr, 0};
    };
    for (size_t i = 0; i < graph.steps.size(); ++i) {
      Step& conv = graph.steps[i];
      if (conv.op != "Conv" || gone[i] || conv.inputs.size() < 2 || conv.inputs[1] < 0) continue;
      // Copied and not held by reference, because add_constant below may reallocate
      // result.constants while w is still needed.
      const TensorPtr w = result.constants[static_cast<size_t>(conv.inputs[1])];
      if (!w || w->type() != ElementType::Float || (w->rank() != 3 && w->rank() != 4) || w->shape()[0] == 0) continue;
      const auto m = static_cast<size_t>(w->shape()[0]);
      const int bias_slot = conv.inputs.size() > 2 ? conv.inputs[2] : -1;
      const Tensor* bias = constant_floats(bias_slot, m);
      // A bias computed at run time cannot be merged with the normalisation's shift at load, so
      // that convolution is left as it is.
      if (bias_slot >= 0 && bias == nullptr) continue;
      if (conv.outputs.empty() || conv.outputs[0] < 0) continue;
      fold_concat_into(graph, i, uses, gone);
      auto [bn, bn_at] = sole_reader(i, conv.outputs[0]);
      if (bn != nullptr) {
        bool constant = bn->op == "BatchNormalization" && bn->inputs.size() == 5 &&
                        bn->attrs.get_int("training_mode", 0) == 0 && bn->outputs.size() == 1;
        // Each of scale, shift, mean and variance must be a constant with one value per output
        // channel; the loop below indexes them by channel without checking.
        for (size_t k = 1; constant && k < 5; ++k) constant = constant_floats(bn->inputs[k], m) != nullptr;
        // Only the normalisation is ruled out here. The reader may still be an activation or a
        // Split, which are looked up again below.
        if (!constant) bn = nullptr;
      }
      if (bn != nullptr) {
        const float epsilon = bn->attrs.get_float("epsilon", 1e-5F);
        const auto scale = result.constants[static_cast<size_t>(bn->inputs[1])]->float_data();
        const auto shift = result.constants[static_cast<size_t>(bn->inputs[2])]->float_data();
        const auto mean = result.constants[static_cast<size_t>(bn->inputs[3])]->float_data();
        const auto var = result.constants[static_cast<size_t>(bn->inputs[4])]->float_data();
        const size_t patch = w->size() / m;
        std::vector<float> folded(w->float_data().begin(), w->float_data().end());
        std::vector<float> folded_bias(m);
        for (size_t oc = 0; oc < m; ++oc) {
          // The normalisation computes (x - mean) * mul + shift with mul = scale / sqrt(var +
          // epsilon), and x is linear in filters and bias, so both can absorb it. With mul 1.5,
          // mean 4, shift 1 and bias 2 the new bias is 3 + (1 - 6) = -2, the same as (2 - 4) * 1.5
          // + 1.
          const float mul = scale[oc] / std::sqrt(var[oc] + epsilon);
          for (size_t q = 0; q < patch; ++q) folded[oc * patch + q] *= mul;
          folded_bias[oc] = (bias != nullptr ? bias->float_data()[oc] * mul : 0.0F) + (shift[oc] - mean[oc] * mul);
        }
        // Folded filters go to new slots instead of replacing the old tensor, since another step
        // may read the same weights.
        conv.inputs[1] = add_constant(Tensor::floats(w->shape(), std::move(folded)));
        const int new_bias = add_constant(Tensor::floats({static_cast<int64_t>(m)}, std::move(folded_bias)));
        if (conv.inputs.size() > 2) {
          conv.inputs[2] = new_bias;
        } else {
          conv.inputs.push_back(new_bias);
        }
        // The convolution takes over the normalisation's output slot, so readers need no change.
        // The lookup below then starts from this new slot and finds what followed the
        // normalisation.
        conv.outputs[0] = bn->outputs[0];
        gone[bn_at] = true;
      }
      // The order normalisation, activation, Split mirrors the graph: each lookup uses the output
      // slot as the previous fold left it. A Split after an activation can be folded as well,
      // because the activation works on single elements.
      auto [act, act_at] = sole_reader(i, conv.outputs[0]);
      if (act != nullptr && (act->op == "Relu" || act->op == "Tanh") && act->outputs.size() == 1) {
        gone[act_at] = true;
        AttrValue v;
        v.i = 1;
        conv.attrs.values[std::string(act->op == "Relu" ? kFusedRelu : kFusedTanh)] = std::move(v);
        conv.outputs[0] = act->outputs[0];
      }
      fold_split_into(conv, w->rank(), m, sole_reader(i, conv.outputs[0]), gone);
    }
    std::vector<Step> kept;
    for (size_t i = 0; i < graph.steps.size(); ++i) {
      if (!gone[i]) kept.push_back(std::move(graph.steps[i]));
    }
    graph.steps = std::move(kept);
  }

  // Element-wise chains that match one of the fused kernels exactly become that one step, put
  // where the chain's last step was; every value the chain computes inside must be read by the
  // chain alone. Anything else keeps its steps.
  void fuse_elementwise(Graph& graph, const std::vector<int>& uses) {
    for (Step& step : graph.steps) {
      if (step.then_branch) fuse_elementwise(*step.then_branch, uses);
      if (step.else_branch) fuse_elementwise(*step.else_branch, uses);
    }
    // Covers the steps of this graph alone. A value from the enclosing graph or a graph input has
    // no entry, so made_by answers kNever and no chain reaches across a branch.
    std::map<int, size_t> producer;
    for (size_t i = 0; i < graph.steps.size(); ++i) {
      for (int slot : graph.steps[i].outputs) {
        if (slot >= 0) producer[slot] = i;
      }
    }
    constexpr size_t kNever = static_cast<size_t>(-1);
    std::vector<bool> gone(graph.steps.size(), false);
    auto uses_of = [&](int slot) { return slot < 0 ? 0 : uses[static_cast<size_t>(slot)]; };
    // The step of operator `op` with one output that computes `slot`, or kNever.
    auto made_by = [&](int slot, std::string_view op) -> size_t {
      const auto it = producer.find(slot);
      if (it == producer.end() || gone[it->second]) return kNever;
      const Step& s = graph.steps[it->second];
      // The single-output condition matters for steps that fusion has changed, such as a
      // convolution that now writes the parts of a Split.
      if (s.kernel == nullptr || s.op != op || s.outputs.size() != 1) return kNever;
      return it->second;
    };
    auto float_scalar = [&](int slot) {
      if (slot < 0) return false;
      const TensorPtr& t = result.constants[static_cast<size_t>(slot)];
      return t && t->type() == ElementType::Float && t->size() == 1;
    };
    // True for graph inputs and outer values too: it means not known at load, not that a step here
    // makes it.
    auto computed = [&](int slot) { return slot >= 0 && !result.constants[static_cast<size_t>(slot)]; };
    // f = Add(Mul(p, att), Mul(q, Sub(c2, att))) with att = Add(t, c1), either way round.
    struct Blend {
      std::vector<int> inputs;
      std::vector<size_t> steps;
    };
    auto match_blend = [&](int f) -> std::optional<Blend> {
      const size_t add = made_by(f, "Add");
      if (add == kNever) return std::nullopt;
      const Step& sum = graph.steps[add];
      // Addition and multiplication commute, so the loops try both orders of the sum and of the
      // two products. The subtraction does not commute and is matched in one order, c2 - att.
      for (int order = 0; order < 2; ++order) {
        const int kept = sum.inputs[static_cast<size_t>(order)];
        const int shortcut = sum.inputs[static_cast<size_t>(1 - order)];
        if (uses_of(kept) != 1 || uses_of(shortcut) != 1) continue;
        const size_t mul_kept = made_by(kept, "Mul");
        const size_t mul_short = made_by(shortcut, "Mul");
        if (mul_kept == kNever || mul_short == kNever) continue;
        for (int side = 0; side < 2; ++side) {
          const int att = graph.steps[mul_kept].inputs[static_cast<size_t>(side)];
          const int p = graph.steps[mul_kept].inputs[static_cast<size_t>(1 - side)];
          const size_t att_add = made_by(att, "Add");
          // The attention value must be read exactly twice, by the kept product and by the
          // subtraction; a third reader would still need it after its step is gone.
          if (uses_of(att) != 2 || att_add == kNever || !computed(p) || p == att) continue;
          const Step& a = graph.steps[att_add];
          int t = a.inputs[0], c1 = a.inputs[1];
          // The scalar of the inner Add may stand on either side; the swap puts it in c1. If both
          // are constants, t fails the computed test.
          if (float_scalar(t)) std::swap(t, c1);
          if (!float_scalar(c1) || !computed(t)) continue;
          for (int qside = 0; qside < 2; ++qside) {
            const int rest = graph.steps[mul_short].inputs[static_cast<size_t>(qside)];
            const int q = graph.steps[mul_short].inputs[static_cast<size_t>(1 - qside)];
            const size_t sub = made_by(rest, "Sub");
            if (uses_of(rest) != 1 || sub == kNever || !computed(q) || q == rest) continue;
            const Step& s = graph.steps[sub];
            if (!float_scalar(s.inputs[0]) || s.inputs[1] != att) continue;
            // The inputs are in the order the fused step uses: t, p, q, c1, c2. With t = 0.25, c1
            // = 0.5 and c2 = 1 the weight is 0.75 and the result 0.75 * p + 0.25 * q.
            return Blend{{t, p, q, c1, s.inputs[0]}, {att_add, sub, mul_kept, mul_short, add}};
          }
        }
      }
      return std::nullopt;
    };
    // Rewrites the chain's last step in place, so its output slot and its position stay, and the
    // inputs were all computed before it. Attributes are not touched here: the blend callers clear
    // them first, while ReduceSum needs to keep its own.
    auto fuse_into = [&](size_t at, const OpKernel& kernel, std::vector<int> inputs, const std::vector<size_t>& folded) {
      Step& root = graph.steps[at];
      root.op = std::string(kernel.name);
      root.kernel = &kernel;
      root.inputs = std::move(inputs);
      for (size_t j : folded) {
        if (j != at) gone[j] = true;
      }
    };
    // A 2-D convolution that alone feeds blend step `at` as its t, with p and q computed before
    // it, applies the blend as it writes.
    auto fold_blend_into_conv = [&](size_t at) {
      Step& blend = graph.steps[at];
      const int t = blend.inputs[0];
      const size_t c = made_by(t, "Conv");
      if (c == kNever || uses_of(t) != 1) return;
      Step& conv = graph.steps[c];
      if (conv.inputs.size() < 2 || conv.inputs[1] < 0 || conv.attrs.has(kSplitChannels) || conv.attrs.has(kBlendOperands)) return;
      const TensorPtr& w = result.constants[static_cast<size_t>(conv.inputs[1])];
      if (!w || w->rank() != 4) return;
      // The convolution runs earlier than the blend did, so p and q must come from steps before
      // it. An operand without a producer here is a graph input or an outer value and is already
      // available.
      for (int operand : {blend.inputs[1], blend.inputs[2]}) {
        const auto it = producer.find(operand);
        if (it != producer.end() && it->second >= c) return;
      }
      while (conv.inputs.size() < 3) conv.inputs.push_back(-1);
      AttrValue first;
      // Records where the blend's operands begin, as the number of inputs varies with a folded
      // Concat. For {a, w, -1, b, c} the value is 5, and p, q, c1 and c2 follow from there.
      first.i = static_cast<int64_t>(conv.inputs.size());
      conv.attrs.values[std::string(kBlendOperands)] = std::move(first);
      // The Relu after the blend has a key of its own because the convolution may already carry
      // kFusedRelu, which stands for an activation applied before the blend.
      if (blend.attrs.has(kFusedRelu)) conv.attrs.values[std::string(kBlendRelu)] = AttrValue{};
      conv.inputs.insert(conv.inputs.end(), blend.inputs.begin() + 1, blend.inputs.end());
      conv.outputs[0] = blend.outputs[0];
      // The map must follow the moved output, or a later match on this value would reach the step
      // just marked as gone.
      producer[blend.outputs[0]] = c;
      gone[at] = true;
    };
    for (size_t i = 0; i < graph.steps.size(); ++i) {
      Step& step = graph.steps[i];
      if (gone[i] || step.kernel == nullptr || step.outputs.size() != 1) continue;
      // Relu after a blend is matched in this first pass. Plain blends wait for the second loop,
      // which would otherwise take the Add first and leave the Relu as a separate step.
      if (step.op == "Relu" && uses_of(step.inputs[0]) == 1) {
        if (auto blend = match_blend(step.inputs[0])) {
          blend->steps.push_back(i);
          AttrValue v;
          v.i = 1;
          step.attrs = NodeAttrs{};
          step.attrs.values[std::string(kFusedRelu)] = std::move(v);
          fuse_into(i, gated_blend_kernel(), std::move(blend->inputs), blend->steps);
          fold_blend_into_conv(i);
        }
      } else if (step.op == "Mul") {
        // Mul(a, Sigmoid(a)) either way round.
        for (int side = 0; side < 2; ++side) {
          const int gate = step.inputs[static_cast<size_t>(side)];
          const int a = step.inputs[static_cast<size_t>(1 - side)];
          const size_t sig = made_by(gate, "Sigmoid");
          if (uses_of(gate) != 1 || sig == kNever || graph.steps[sig].inputs[0] != a || !computed(a)) continue;
          fuse_into(i, silu_kernel(), {a}, {sig});
          // A convolution read by nothing else applies it as it writes its output.
          const size_t conv = made_by(a, "Conv");
          // (Not one that blends after its activation: the blend would then come first.)
          if (conv != kNever && uses_of(a) == 2 && fused_activation(graph.steps[conv].attrs) == ConvActivation::None &&
              !graph.steps[conv].attrs.has(kBlendOperands)) {
            AttrValue v;
            v.i = 1;
            graph.steps[conv].attrs.values[std::string(kFusedSilu)] = std::move(v);
            graph.steps[conv].outputs[0] = step.outputs[0];
            producer[step.outputs[0]] = conv;
            gone[i] = true;
          }
          break;
        }
      } else if (step.op == "ReduceSum") {
        // ReduceSum(Mul(d, d)) with d = Sub(h, mean) read by that Mul alone.
        const int sq = step.inputs[0];
        const size_t mul = made_by(sq, "Mul");
        if (uses_of(sq) != 1 || mul == kNever) continue;
        const int d = graph.steps[mul].inputs[0];
        const size_t sub = made_by(d, "Sub");
        // Both factors must be the same slot, and that accounts for its two counted uses; a third
        // would mean that the difference is needed elsewhere.
        if (graph.steps[mul].inputs[1] != d || uses_of(d) != 2 || sub == kNever) continue;
        std::vector<int> inputs{graph.steps[sub].inputs[0], graph.steps[sub].inputs[1]};
        // The axes, when given as an input, move to third place. The step keeps the other
        // attributes of the ReduceSum.
        if (step.inputs.size() > 1) inputs.push_back(step.inputs[1]);
        fuse_into(i, squared_deviation_sum_kernel(), std::move(inputs), {sub, mul});
      }
    }
    for (size_t i = 0; i < graph.steps.size(); ++i) {
      Step& step = graph.steps[i];
      if (gone[i] || step.kernel == nullptr || step.op != "Add" || step.outputs.size() != 1) continue;
      if (auto blend = match_blend(step.outputs[0])) {
        step.attrs = NodeAttrs{};
        fuse_into(i, gated_blend_kernel(), std::move(blend->inputs), blend->steps);
        fold_blend_into_conv(i);
      }
    }
    std::vector<Step> kept;
    for (size_t i = 0; i < graph.steps.size(); ++i) {
      if (!gone[i]) kept.push_back(std::move(graph.steps[i]));
    }
    graph.steps = std::move(kept);
  }

  // 1-D convolutions of one group with constant filters (as folded) also get them laid out for
  // runs of few output positions; the filters a weight slot holds are laid out once.
  void prepare_narrow_convolutions(Graph& graph) {
    for (Step& step : graph.steps) {
      if (step.then_branch) prepare_narrow_convolutions(*step.then_branch);
      if (step.else_branch) prepare_narrow_convolutions(*step.else_branch);
      if (step.op != "Conv" || step.kernel == nullptr || step.inputs.size() < 2 || step.inputs[1] < 0) continue;
      if (step.attrs.get_int("group", 1) != 1) continue;
      const TensorPtr& w = result.constants[static_cast<size_t>(step.inputs[1])];
      if (!w || w->type() != ElementType::Float || w->rank() != 3 || w->size() == 0) continue;
      const auto m = static_cast<size_t>(w->shape()[0]);
      // Keyed by weight slot, so convolutions that share filters share one laid-out tensor. Since
      // this pass runs after the folding, the slot is the one that already includes a merged
      // normalisation.
      TensorPtr& laid = narrow_filters[step.inputs[1]];
      if (!laid) {
        auto values = narrow_conv_filters(w->float_data().data(), m, w->size() / m);
        laid = std::make_shared<const Tensor>(Tensor::floats({static_cast<int64_t>(values.size())}, std::move(values)));
      }
      AttrValue v;
      v.kind = AttrValue::Kind::Tensor;
      v.t = laid;
      step.attrs.values[std::string(kNarrowConvFilters)] = std::move(v);
    }
  }
  std::map<int, TensorPtr> narrow_filters;

  core::Status compile_graph(const onnx::GraphProto& proto, Scope& scope, Graph& graph, std::set<std::string>& ops) {
    // Initialisers get their slots before the nodes are read, so a node may refer to them wherever
    // it stands.
    for (const auto& init : proto.initializer()) {
      const int slot = TRY(define(scope, init.name()));
      result.constants[static_cast<size_t>(slot)] = TRY(read_tensor(init, fmt::format("initializer '{}'", init.name())));
    }
    if (proto.sparse_initializer_size() > 0) return core::fail("sparse initializers are not supported");
    for (const auto& node : proto.node()) {
      const std::string& op = node.op_type();
      // Operators of another domain are looked up by "domain:name"; only the quantised LSTM of the
      // runtime's contrib domain exists.
      const std::string qualified = is_default_domain(node.domain()) ? op : node.domain() + ":" + op;
      if (!is_default_domain(node.domain()) && find_op(qualified) == nullptr) {
        return core::fail(fmt::format("unsupported operator '{}' of domain '{}'", op, node.domain()));
      }
      ops.insert(op);
      Step step;
      // The bare operator name, without the domain, is kept for the passes to compare with; the
      // domain matters only for finding the kernel.
      step.op = op;
      step.name = node.name();
      if (qualified != "If") {
        step.kernel = find_op(qualified);
        if (step.kernel == nullptr) return core::fail(fmt::format("unsupported operator '{}'", op));
        const auto n_in = static_cast<size_t>(node.input_size());
        if (n_in < step.kernel->min_inputs || n_in > step.kernel->max_inputs) {
          return core::fail(fmt::format("operator '{}' with {} inputs is not supported", op, n_in));
        }
        if (static_cast<size_t>(node.output_size()) > step.kernel->max_outputs || node.output_size() == 0) {
          return core::fail(fmt::format("operator '{}' with {} outputs is not supported", op, node.output_size()));
        }
      } else if (node.input_size() != 1) {
        return core::fail("operator 'If' needs exactly one input");
      }
      if (op == "LSTM" || qualified == "com.microsoft:DynamicQuantizeLSTM") {
        // Inputs 4 and 7 may be present by position as long as they are left unnamed. The kernel
        // for the quantised LSTM does not read them, so a model that supplies them is refused.
        for (int unsupported : {4, 7}) {
          if (node.input_size() > unsupported && !node.input(unsupported).empty()) {
            return core::fail(fmt::format("unsupported input '{}' of LSTM", unsupported == 4 ? "sequence_lens" : "P"));
          }
        }
      }
      std::map<std::string, const onnx::GraphProto*> branches;
      step.attrs = TRY(read_attributes(node, step.kernel, branches));
      for (const auto& name : node.input()) {
        if (name.empty()) {
          step.inputs.push_back(-1);
          continue;
        }
        const int slot = scope.find(name);
        // Nodes must come in an order in which values are defined before they are read. The passes
        // depend on it too, when they search only forwards for a reader or backwards for a
        // producer.
        if (slot < 0) {
          return core::fail(fmt::format("value '{}' used by {} node '{}' is not defined before it", name, op, node.name()));
        }
        step.inputs.push_back(slot);
      }
      if (qualified == "If") {
        if (!branches.contains("then_branch") || !branches.contains("else_branch")) {
          return core::fail("operator 'If' needs both branches");
        }
        // Branches are compiled before the If's own outputs are defined, so a branch cannot read
        // them. The output counts must agree because either branch has to supply the same slots.
        for (auto [key, target] : {std::pair{"then_branch", &step.then_branch}, std::pair{"else_branch", &step.else_branch}}) {
          const onnx::GraphProto& sub = *branches.at(key);
          if (sub.input_size() != 0) return core::fail("If branches with inputs are not supported");
          if (sub.output_size() != node.output_size()) {
            return core::fail(fmt::format("If branch '{}' has {} outputs where the node has {}", key, sub.output_size(),
                                          node.output_size()));
          }
          Scope inner{&scope, {}};
          *target = std::make_unique<Graph>();
          TRY(compile_graph(sub, inner, **target, ops));
        }
      }
      for (const auto& name : node.output()) {
        step.outputs.push_back(name.empty() ? -1 : TRY(define(scope, name)));
      }
      // A kernel receives attributes and inputs but not the number of outputs, which Split needs
      // when no sizes are given. It has to be set before fold, which may run the kernel at once.
      if (op == "Split") {
        AttrValue parts;
        parts.i = node.output_size();
        step.attrs.values[std::string(kSplitOutputs)] = std::move(parts);
      }
      // A folded step is not added to the graph; its results are already in result.constants. The
      // preparations that follow are for steps that will really run.
      if (fold(step)) continue;
      prepare_gemm(step);
      prepare_lstm(step);
      prepare_quantized_lstm(step);
      graph.steps.push_back(std::move(step));
    }
    for (const auto& out : proto.output()) {
      // The lookup covers outer scopes as well, so a branch may return a value of the enclosing
      // graph, and an output may be a constant.
      const int slot = scope.find(out.name());
      if (slot < 0) return core::fail(fmt::format("graph output '{}' is not defined", out.name()));
      graph.outputs.push_back(slot);
    }
    return {};
  }

  core::Status compile(const onnx::ModelProto& model) {
    result.ir_version = model.ir_version();
    if (model.ir_version() < kMinIrVersion || model.ir_version() > kMaxIrVersion) {
      return core::fail(fmt::format("unsupported IR version {}", model.ir_version()));
    }
    bool default_opset = false;
    for (const auto& opset : model.opset_import()) {
      if (!is_default_domain(opset.domain())) continue;
      if (opset.version() < kMinOpset || opset.version() > kMaxOpset) {
        return core::fail(fmt::format("unsupported operator set version {}", opset.version()));
      }
      default_opset = true;
    }
    if (!default_opset) return core::fail("the model imports no supported operator set");
    if (model.functions_size() > 0) return core::fail("model-local functions are not supported");
    const auto& graph = model.graph();
    Scope scope;
    std::set<std::string> initializer_names;
    for (const auto& init : graph.initializer()) initializer_names.insert(init.name());
    for (const auto& in : graph.input()) {
      // Such an input gets its slot as an initialiser in compile_graph; defining it here too would
      // fail there as a duplicate.
      if (initializer_names.contains(in.name())) continue;  // a default the caller could override: kept constant
      auto info = TRY(read_value_info(in));
      result.input_slots.push_back(TRY(define(scope, info.name)));
      result.inputs.push_back(std::move(info));
    }
    for (const auto& out : graph.output()) result.outputs.push_back(TRY(read_value_info(out)));
    std::set<std::string> ops;
    TRY(compile_graph(graph, scope, result.main, ops));
    // Counted once the whole graph exists, and not recounted between passes. A pass that merges
    // steps must therefore leave the counts of the values that remain valid.
    std::vector<int> uses(result.constants.size(), 0);
    count_uses(result.main, uses);
    // Convolutions come first because the element-wise pass looks at what they have absorbed
    // before adding to it.
    fold_convolutions(result.main, uses);
    fuse_elementwise(result.main, uses);
    // The release lists refer to steps by position, so no later pass may add, remove or reorder
    // steps. The filter layout after it only adds attributes.
    plan_release(result.main);
    prepare_narrow_convolutions(result.main);
    result.operators.assign(ops.begin(), ops.end());
    return {};
  }
};

}  // namespace

Model::Model(std::unique_ptr<CompiledGraph> graph) : graph_(std::move(graph)) {}
Model::~Model() = default;

const std::vector<ValueInfo>& Model::inputs() const { return graph_->inputs; }
const std::vector<ValueInfo>& Model::outputs() const { return graph_->outputs; }
const std::vector<std::string>& Model::operators() const { return graph_->operators; }
int64_t Model::ir_version() const { return graph_->ir_version; }

core::Result<std::shared_ptr<const Model>> Model::load(std::span<const uint8_t> bytes) {
  // The protobuf call takes the length as an int, so a larger size would not survive the cast
  // below.
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return core::fail("the model is too large");
  onnx::ModelProto proto;
  if (!proto.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return core::fail("the model is not a readable ONNX file");
  }
  Compiler compiler;
  TRY(compiler.compile(proto));
  // The parsed message ends with this function. The compiled graph can outlive it because tensors
  // and attributes were copied out while compiling.
  return std::shared_ptr<const Model>(new Model(std::make_unique<CompiledGraph>(std::move(compiler.result))));
}

}  // namespace onnx_runner
