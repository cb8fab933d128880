/*
 * Runs the element-wise, shape, data-movement, reduction, 1-D convolution and LSTM operators, and
 * supplies the multiply-add loops the recurrence is built on. A kernel is found by operator name
 * through find_op, then called with its attributes and input tensors; it returns its outputs or an
 * error. The usual course is to check types and shapes, allocate the output, then walk it row by
 * row while a source offset is carried along like an odometer. Several kernels reuse an input's
 * storage when the session offers it, so an input must not be read once it has been taken. The
 * arithmetic loops exist in a portable and an AVX2 form that must give the same bits, and
 * math_path() picks between them.
 */
#include "fused.h"
#include "kernels.h"
#include "gemm.h"
#include "gemm_internal.h"
#include "kernel_util.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>

#include <fmt/format.h>

namespace onnx_runner {

// Used in error texts: {2, 3} gives "[2, 3]" and a scalar's empty shape gives "[]".
std::string shape_text(std::span<const int64_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

namespace {

using namespace kernel_util;

// Applies f with the first operand always on the left, even when the result is written into the
// second operand's storage, so f need not be commutative. Both types are checked before
// broadcasting because float_broadcast reads the float data directly.
template <class F>
Outputs float_binary(std::string_view op, KernelInputs in, F f) {
  const Tensor& a = *in[0];
  const Tensor& b = *in[1];
  TRY(require_type(op, a, ElementType::Float));
  TRY(require_type(op, b, ElementType::Float));
  auto shape = TRY(broadcast_shape(op, a, b));
  return float_broadcast(op, a, b, shape, f);
}

// Int64 operands go through offset tables, while the rest go to float_binary, which refuses types
// other than float. The type of the first operand alone picks the branch, so the second is checked
// against it.
Outputs run_add(const NodeAttrs&, KernelInputs in) {
  if (in[0]->type() == ElementType::Int64) {
    TRY(require_type("Add", *in[1], ElementType::Int64));
    auto shape = TRY(broadcast_shape("Add", *in[0], *in[1]));
    Tensor out = TRY(make_output("Add", ElementType::Int64, shape));
    // Each table gives the source element for an output position. For shapes {2, 3} and {3} the
    // second operand's table is 0, 1, 2, 0, 1, 2.
    const auto oa = broadcast_offsets(*in[0], shape);
    const auto ob = broadcast_offsets(*in[1], shape);
    for (size_t k = 0; k < out.size(); ++k) {
      // Wraps on overflow, as two's complement does, instead of being undefined.
      out.int64_data()[k] = static_cast<int64_t>(static_cast<uint64_t>(in[0]->int64_data()[oa[k]]) +
                                                 static_cast<uint64_t>(in[1]->int64_data()[ob[k]]));
    }
    return one(std::move(out));
  }
  return float_binary("Add", in, [](float x, float y) { return x + y; });
}

// The exponent is tested per element, so an exponent tensor may mix 2 with other values. A square
// is one multiplication and skips the library call.
Outputs run_pow(const NodeAttrs&, KernelInputs in) {
  return float_binary("Pow", in, [](float x, float y) { return y == 2.0F ? x * x : std::pow(x, y); });
}

// Operands must have the same type; nothing is promoted. Float elements compare by the language's
// rules, so NaN differs from itself and -0 equals 0.
Outputs run_equal(const NodeAttrs&, KernelInputs in) {
  const Tensor& a = *in[0];
  const Tensor& b = *in[1];
  if (a.type() != b.type()) return core::fail("Equal: operands of different types");
  auto shape = TRY(broadcast_shape("Equal", a, b));
  Tensor out = TRY(make_output("Equal", ElementType::Bool, shape));
  const auto oa = broadcast_offsets(a, shape);
  const auto ob = broadcast_offsets(b, shape);
  for (size_t k = 0; k < out.size(); ++k) {
    bool eq = false;
    // The switch sits inside the loop and covers the six element types; both tensors are read
    // through the accessor of the first one's type, which the check above makes valid for the
    // second.
    switch (a.type()) {
      case ElementType::Float: eq = a.float_data()[oa[k]] == b.float_data()[ob[k]]; break;
      case ElementType::Int64: eq = a.int64_data()[oa[k]] == b.int64_data()[ob[k]]; break;
      case ElementType::Bool: eq = a.bool_data()[oa[k]] == b.bool_data()[ob[k]]; break;
      case ElementType::UInt8: eq = a.uint8_data()[oa[k]] == b.uint8_data()[ob[k]]; break;
      case ElementType::Int8: eq = a.int8_data()[oa[k]] == b.int8_data()[ob[k]]; break;
      case ElementType::Int32: eq = a.int32_data()[oa[k]] == b.int32_data()[ob[k]]; break;
    }
    out.bool_data()[k] = eq ? 1 : 0;
  }
  return one(std::move(out));
}

// Maps f over the values in place, in the input's own storage when the session offers it. f
// therefore sees one value at a time and must not look at the input tensor, whose elements may
// have moved to the output.
template <class F>
Outputs float_unary(std::string_view op, KernelInputs in, F f) {
  TRY(require_type(op, *in[0], ElementType::Float));
  Tensor out = take_or_copy(*in[0]);
  for (float& v : out.float_data()) v = f(v);
  return one(std::move(out));
}

// The comparison is false for NaN and for -0, so both become +0. Any other form of Relu meant to
// match this one bit for bit has to keep the same test.
Outputs run_relu(const NodeAttrs&, KernelInputs in) {
  return float_unary("Relu", in, [](float v) { return v > 0.0F ? v : 0.0F; });
}
Outputs run_sqrt(const NodeAttrs&, KernelInputs in) {
  return float_unary("Sqrt", in, [](float v) { return std::sqrt(v); });
}
// Hands the whole buffer to the shared kernel instead of a per-element lambda, so the results have
// the same bits as the gates of the LSTM, which call the same function.
Outputs run_sigmoid(const NodeAttrs&, KernelInputs in) {
  TRY(require_type("Sigmoid", *in[0], ElementType::Float));
  Tensor out = take_or_copy(*in[0]);
  sigmoid_in_place(out.float_data().data(), out.size());
  return one(std::move(out));
}

// Any nonzero byte counts as true, and the result holds exactly 0 or 1. The input is copied here,
// not taken.
Outputs run_not(const NodeAttrs&, KernelInputs in) {
  TRY(require_type("Not", *in[0], ElementType::Bool));
  Tensor out = *in[0];
  for (uint8_t& v : out.bool_data()) v = v ? 0 : 1;
  return one(std::move(out));
}

Outputs run_identity(const NodeAttrs&, KernelInputs in) { return one(take_or_copy(*in[0])); }

// ---- shapes and constants ----

Outputs run_constant(const NodeAttrs& attrs, KernelInputs) {
  auto t = attrs.get_tensor("value");
  if (!t) return core::fail("Constant: no value");
  // The attribute's tensor is shared and const, so it is copied and stays intact for the next run.
  return one(*t);
}

// The input lists the dimensions of the output. Without a value attribute the result is float
// zeros; otherwise the output takes the type of the attribute's single element.
Outputs run_constant_of_shape(const NodeAttrs& attrs, KernelInputs in) {
  auto shape = TRY(int_list("ConstantOfShape", *in[0]));
  // Negative sizes are refused before the shape is used for counting elements, where they would
  // turn into huge unsigned numbers. A size of 0 is allowed and gives an empty tensor.
  for (int64_t d : shape) {
    if (d < 0) return core::fail("ConstantOfShape: negative dimension");
  }
  auto value = attrs.get_tensor("value");
  if (!value) return one(TRY(make_output("ConstantOfShape", ElementType::Float, shape)));
  if (value->size() != 1) return core::fail("ConstantOfShape: value must hold one element");
  Tensor out = TRY(make_output("ConstantOfShape", value->type(), shape));
  ElementCopier copy{*value, out};
  // The source index stays 0, so the one element is repeated over the whole output.
  for (size_t k = 0; k < out.size(); ++k) copy(k, 0);
  return one(std::move(out));
}

// Returns the dimensions in [start, end) as a 1-D int64 tensor. With rank 4 and start -2, clamp
// gives 2 and the default end is 4, so dimensions 2 and 3 come out. A start at or past the end
// gives an empty list, not an error.
Outputs run_shape(const NodeAttrs& attrs, KernelInputs in) {
  const auto rank = static_cast<int64_t>(in[0]->rank());
  auto clamp = [rank](int64_t v) { return std::clamp(v < 0 ? v + rank : v, int64_t{0}, rank); };
  const int64_t start = clamp(attrs.get_int("start", 0));
  const int64_t end = clamp(attrs.get_int("end", rank));
  std::vector<int64_t> dims;
  for (int64_t d = start; d < end; ++d) dims.push_back(in[0]->shape()[static_cast<size_t>(d)]);
  // The length is taken before dims is moved from in the next statement.
  const auto n = static_cast<int64_t>(dims.size());
  return one(Tensor::int64s({n}, std::move(dims)));
}

Outputs run_size(const NodeAttrs&, KernelInputs in) {
  return one(Tensor::int64s({}, {static_cast<int64_t>(in[0]->size())}));
}

// The codes handled are 1 for float, 7 for int64 and 9 for bool. Conversions read the source
// through value_at as a double, whatever its type. A cast to the source's own float or int64 type
// skips that and passes the elements on unchanged.
Outputs run_cast(const NodeAttrs& attrs, KernelInputs in) {
  const int64_t to = attrs.get_int("to", 0);
  const Tensor& src = *in[0];
  const size_t n = src.size();
  auto value_at = [&src](size_t k) -> double {
    switch (src.type()) {
      case ElementType::Float: return static_cast<double>(src.float_data()[k]);
      case ElementType::Int64: return static_cast<double>(src.int64_data()[k]);
      case ElementType::Bool: return src.bool_data()[k];
      case ElementType::UInt8: return src.uint8_data()[k];
      case ElementType::Int8: return src.int8_data()[k];
      case ElementType::Int32: return src.int32_data()[k];
    }
    return 0.0;
  };
  if (to == 1) {
    if (src.type() == ElementType::Float) return one(take_or_copy(src));
    Tensor out = Tensor::floats_in(src.shape(), unset_float_storage(n));  // every element set below
    for (size_t k = 0; k < n; ++k) out.float_data()[k] = static_cast<float>(value_at(k));
    return one(std::move(out));
  }
  if (to == 7) {
    if (src.type() == ElementType::Int64) return one(take_or_copy(src));
    Tensor out = Tensor::zeros(ElementType::Int64, src.shape());
    for (size_t k = 0; k < n; ++k) {
      const double v = value_at(k);
      // Converting a double that does not fit into int64 is undefined in C++, so NaN, infinities
      // and large magnitudes are refused first. The bound lies slightly below 2^63, about 9.22e18.
      // Within it the conversion truncates towards zero: -2.7 becomes -2.
      if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return core::fail("Cast: value out of int64 range");
      out.int64_data()[k] = static_cast<int64_t>(v);
    }
    return one(std::move(out));
  }
  // to == 9, checked at load
  Tensor out = Tensor::zeros(ElementType::Bool, src.shape());
  // NaN compares unequal to 0, so it becomes true, as does any nonzero fraction such as 0.1.
  for (size_t k = 0; k < n; ++k) out.bool_data()[k] = value_at(k) != 0.0 ? 1 : 0;
  return one(std::move(out));
}

// run_cast treats every code other than 1 and 7 as bool, so other codes have to be stopped here. A
// missing attribute reads as 0 and is refused too.
core::Status check_cast(std::string_view, const NodeAttrs& attrs) {
  const int64_t to = attrs.get_int("to", 0);
  if (to != 1 && to != 7 && to != 9) {
    return core::fail(fmt::format("unsupported element type {} in attribute 'to' of Cast", to));
  }
  return {};
}

// Resolves the requested shape and then relabels the elements, whose row-major order does not
// change. For data {2, 3, 4} and target {0, -1}, the 0 copies dimension 2, known becomes 2, and -1
// resolves to 24 / 2 = 12, giving {2, 12}.
Outputs run_reshape(const NodeAttrs& attrs, KernelInputs in) {
  auto target = TRY(int_list("Reshape", *in[1]));
  const bool allowzero = attrs.get_int("allowzero", 0) != 0;
  const Tensor& data = *in[0];
  int infer = -1;
  size_t known = 1;
  for (size_t i = 0; i < target.size(); ++i) {
    // The 0 is replaced before the other tests, so the copied size is checked and multiplied like
    // one written out. With allowzero the 0 stays, which makes known 0.
    if (target[i] == 0 && !allowzero) {
      if (i >= data.rank()) return core::fail("Reshape: 0 names a missing dimension");
      target[i] = data.shape()[i];
    }
    if (target[i] == -1) {
      if (infer >= 0) return core::fail("Reshape: more than one -1");
      infer = static_cast<int>(i);
    } else if (target[i] < 0) {
      return core::fail("Reshape: negative dimension");
    } else if (static_cast<size_t>(target[i]) > max_tensor_elements() ||
               (target[i] > 0 && known > max_tensor_elements() / static_cast<size_t>(target[i]))) {
      return core::fail("Reshape: the shape is larger than the runner allows");
    } else {
      known *= static_cast<size_t>(target[i]);
    }
  }
  if (infer >= 0) {
    // With a known product of 0, any size would fit the -1, and the remainder would divide by
    // zero, so this case is refused before the remainder is taken.
    if (known == 0 || data.size() % known != 0) return core::fail("Reshape: cannot infer the dimension");
    target[static_cast<size_t>(infer)] = static_cast<int64_t>(data.size() / known);
  } else if (known != data.size()) {
    return core::fail(fmt::format("Reshape: {} elements cannot take shape {}", data.size(), shape_text(target)));
  }
  return one(with_shape(data, std::move(target)));
}

// With an axes input only the named dimensions go, and they must have size 1; without one every
// dimension of size 1 goes. Shape {1, 3, 1} becomes {3}, or {3, 1} with axes {0}. Naming an axis
// twice has no further effect, and an empty axes list drops nothing.
Outputs run_squeeze(const NodeAttrs&, KernelInputs in) {
  const Tensor& data = *in[0];
  std::vector<bool> drop(data.rank(), false);
  if (in.size() > 1 && in[1] != nullptr) {
    for (int64_t a : TRY(int_list("Squeeze", *in[1]))) {
      const size_t axis = TRY(normalize_axis("Squeeze", a, data.rank()));
      if (data.shape()[axis] != 1) return core::fail("Squeeze: axis of size other than 1");
      drop[axis] = true;
    }
  } else {
    for (size_t d = 0; d < data.rank(); ++d) drop[d] = data.shape()[d] == 1;
  }
  std::vector<int64_t> shape;
  for (size_t d = 0; d < data.rank(); ++d) {
    if (!drop[d]) shape.push_back(data.shape()[d]);
  }
  return one(with_shape(data, std::move(shape)));
}

// Axes count positions in the output, not in the input, so they are normalized against the larger
// rank. Data {3, 4} with axes {0, -1} has output rank 4, -1 means 3, and the result is {1, 3, 4,
// 1}.
Outputs run_unsqueeze(const NodeAttrs&, KernelInputs in) {
  const Tensor& data = *in[0];
  auto axes = TRY(int_list("Unsqueeze", *in[1]));
  const size_t rank = data.rank() + axes.size();
  std::vector<bool> inserted(rank, false);
  for (int64_t a : axes) {
    const size_t axis = TRY(normalize_axis("Unsqueeze", a, rank));
    // Repeats must be refused: the loop below takes one input dimension for every unmarked
    // position, and a repeated axis would leave more such positions than the input has dimensions.
    if (inserted[axis]) return core::fail("Unsqueeze: repeated axis");
    inserted[axis] = true;
  }
  std::vector<int64_t> shape;
  size_t next = 0;
  for (size_t d = 0; d < rank; ++d) shape.push_back(inserted[d] ? 1 : data.shape()[next++]);
  return one(with_shape(data, std::move(shape)));
}

// Joins the inputs along one axis. Shapes {2, 3} and {2, 1} on axis 1 give {2, 4}: outer is 2 and
// inner is 1, so the copies take 3, 1, 3 and 1 elements.
Outputs run_concat(const NodeAttrs& attrs, KernelInputs in) {
  const Tensor& first = *in[0];
  const size_t axis = TRY(normalize_axis("Concat", attrs.get_int("axis", 0), first.rank()));
  std::vector<int64_t> shape = first.shape();
  // Restarted at 0 because the loop adds the size of every input along the axis, the first one
  // included.
  shape[axis] = 0;
  for (const Tensor* t : in) {
    if (t->type() != first.type() || t->rank() != first.rank()) return core::fail("Concat: mismatched inputs");
    for (size_t d = 0; d < first.rank(); ++d) {
      if (d != axis && t->shape()[d] != first.shape()[d]) return core::fail("Concat: mismatched shapes");
    }
    shape[axis] += t->shape()[axis];
  }
  // The copies below cover the whole output.
  Tensor out = first.type() == ElementType::Float ? TRY(make_unset_output("Concat", shape))
                                                  : TRY(make_output("Concat", first.type(), shape));
  size_t outer = 1;
  for (size_t d = 0; d < axis; ++d) outer *= static_cast<size_t>(shape[d]);
  size_t inner = 1;
  for (size_t d = axis + 1; d < shape.size(); ++d) inner *= static_cast<size_t>(shape[d]);
  // Whole runs at a time: each input's slice of one outer index is contiguous, as is the output's.
  const size_t esize = element_size(first.type());
  char* dst = bytes_of(out);
  // The destination only moves forward, by exactly the bytes copied, so the order of these two
  // loops is the layout of the output. Since float storage starts unset, a skipped or shortened
  // copy would leave garbage; chunks of 0 bytes have nothing to write.
  for (size_t o = 0; o < outer; ++o) {
    for (const Tensor* t : in) {
      const size_t chunk = static_cast<size_t>(t->shape()[axis]) * inner * esize;
      if (chunk == 0) continue;
      std::memcpy(dst, bytes_of(*t) + o * chunk, chunk);
      dst += chunk;
    }
  }
  return one(std::move(out));
}

// T only sets the element width; copying through memcpy moves the raw bits and so works for any
// type of that size. from and step count elements, while dst already points at the row to fill.
template <class T>
void copy_strided(char* dst, const char* src, size_t from, size_t step, size_t count) {
  for (size_t t = 0; t < count; ++t) std::memcpy(dst + t * sizeof(T), src + (from + t * step) * sizeof(T), sizeof(T));
}

// Copies the output row by row, following the source with strides. For data {2, 3, 4} and perm {2,
// 0, 1} the output is {4, 2, 3} and the source strides are 12, 4, 1. The first row reads 0, 4, 8
// and the next 12, 16, 20; then the carry returns to 0 and adds 1, so the third starts at 1.
Outputs run_transpose(const NodeAttrs& attrs, KernelInputs in) {
  const Tensor& data = *in[0];
  const size_t rank = data.rank();
  std::vector<int64_t> fallback(rank);
  for (size_t d = 0; d < rank; ++d) fallback[d] = static_cast<int64_t>(rank - 1 - d);
  auto perm = attrs.get_ints("perm", fallback);
  if (perm.size() != rank) return core::fail("Transpose: perm does not match the rank");
  std::vector<bool> seen(rank, false);
  std::vector<int64_t> shape(rank);
  for (size_t d = 0; d < rank; ++d) {
    // Range and repeat checks together make perm a true permutation. The element counts of input
    // and output then agree, and the source offsets below stay inside the data.
    if (perm[d] < 0 || static_cast<size_t>(perm[d]) >= rank || seen[static_cast<size_t>(perm[d])]) {
      return core::fail("Transpose: invalid perm");
    }
    seen[static_cast<size_t>(perm[d])] = true;
    shape[d] = data.shape()[static_cast<size_t>(perm[d])];
  }
  // Every output row is copied below.
  Tensor out = data.type() == ElementType::Float ? Tensor::floats_in(shape, unset_float_storage(element_count(shape)))
                                                 : Tensor::zeros(data.type(), shape);
  if (out.size() == 0) return one(std::move(out));
  // A scalar has no last dimension for the row code below to index, so it is returned before that.
  if (rank == 0) return one(data);
  // Output rows along its last dimension, each read with one source stride.
  const auto src_strides = strides_of(data.shape());
  const auto row = static_cast<size_t>(shape[rank - 1]);
  const size_t step = src_strides[static_cast<size_t>(perm[rank - 1])];
  const size_t esize = element_size(data.type());
  const char* src = bytes_of(data);
  char* dst = bytes_of(out);
  std::vector<int64_t> index(rank, 0);
  size_t from = 0;
  for (size_t k = 0; k < out.size(); k += row) {
    // A stride of 1 means the row is contiguous in the source. That holds when the last dimension
    // stays in place, and also when only dimensions of size 1 follow the one moved there.
    if (step == 1) {
      std::memcpy(dst + k * esize, src + from * esize, row * esize);
    } else {
      // Chosen by width, not by type: 4 bytes serves float and int32, 8 serves int64, and the
      // default serves the one-byte types.
      switch (esize) {
        case 4: copy_strided<uint32_t>(dst + k * esize, src, from, step, row); break;
        case 8: copy_strided<uint64_t>(dst + k * esize, src, from, step, row); break;
        default: copy_strided<uint8_t>(dst + k * esize, src, from, step, row); break;
      }
    }
    // Steps to the next row's source offset, last leading dimension first. When a dimension runs
    // out, everything it added is taken back and the carry goes one dimension further out. For
    // rank 1 the loop does not run, as there is a single row.
    for (size_t d = rank - 1; d-- > 0;) {
      const size_t stride = src_strides[static_cast<size_t>(perm[d])];
      from += stride;
      if (++index[d] < shape[d]) break;
      from -= stride * static_cast<size_t>(index[d]);
      index[d] = 0;
    }
  }
  return one(std::move(out));
}

// Turns each start, end and step into a first index, a step and a count for its axis, then copies
// the selected blocks. Axes default to 0, 1, 2 and so on, steps default to 1, and dimensions not
// named are taken whole.
Outputs run_slice(const NodeAttrs&, KernelInputs in) {
  const Tensor& data = *in[0];
  const size_t rank = data.rank();
  auto starts = TRY(int_list("Slice", *in[1]));
  auto ends = TRY(int_list("Slice", *in[2]));
  if (starts.size() != ends.size()) return core::fail("Slice: starts and ends differ in length");
  std::vector<int64_t> axes(starts.size());
  std::iota(axes.begin(), axes.end(), int64_t{0});
  if (in.size() > 3 && in[3] != nullptr) axes = TRY(int_list("Slice", *in[3]));
  std::vector<int64_t> steps(starts.size(), 1);
  if (in.size() > 4 && in[4] != nullptr) steps = TRY(int_list("Slice", *in[4]));
  if (axes.size() != starts.size() || steps.size() != starts.size()) return core::fail("Slice: inputs differ in length");

  std::vector<int64_t> first(rank, 0);
  std::vector<int64_t> step(rank, 1);
  std::vector<int64_t> shape = data.shape();
  std::vector<bool> seen(rank, false);
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t axis = TRY(normalize_axis("Slice", axes[k], rank));
    if (seen[axis]) return core::fail("Slice: repeated axis");
    seen[axis] = true;
    const int64_t dim = data.shape()[axis];
    const int64_t s = steps[k];
    if (s == 0) return core::fail("Slice: step 0");
    // Negative bounds count from the end. Adding dim cannot overflow because it is added only to
    // negative values. For dim 10, start -3 becomes 7, and a huge end is clamped to 10 below,
    // which leaves 3 elements.
    int64_t b = starts[k] < 0 ? starts[k] + dim : starts[k];
    int64_t e = ends[k] < 0 ? ends[k] + dim : ends[k];
    if (s > 0) {
      b = std::clamp(b, int64_t{0}, dim);
      e = std::clamp(e, int64_t{0}, dim);
    } else {
      // Going backwards, the end is exclusive on the low side, so -1 must stay possible: it means
      // that element 0 is included. For dim 5, start -1, end -6 and step -1 the bounds become 4
      // and -1, and the count is 5.
      b = std::clamp(b, int64_t{-1}, dim - 1);
      e = std::clamp(e, int64_t{-1}, dim - 1);
    }
    // (span - 1) / |step| + 1 elements, without overflow for steps near the int64 limits.
    const int64_t magnitude = s > 0 ? s : (s == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -s);
    int64_t count = 0;
    // For bounds 0 and 7 with step 3 this is (7 - 0 - 1) / 3 + 1 = 3, the elements 0, 3 and 6.
    // Bounds that select nothing leave the count at 0. A count never exceeds the dimension, so the
    // output is no larger than the input.
    if (s > 0 && e > b) count = (e - b - 1) / magnitude + 1;
    if (s < 0 && b > e) count = (b - e - 1) / magnitude + 1;
    first[axis] = b;
    step[axis] = s;
    shape[axis] = count;
  }
  Tensor out = Tensor::zeros(data.type(), shape);
  if (out.size() == 0) return one(std::move(out));
  if (rank == 0) return one(data);
  // Trailing dimensions taken whole are one block of `inner` elements; the output goes in rows
  // along the innermost dimension not taken whole (`at`), a row of step 1 being one copy.
  const auto src_strides = strides_of(data.shape());
  // The search stops at dimension 0 even if that is taken whole. Start and step are tested as well
  // as size, because a reversed dimension also keeps its size. For data {2, 3, 4} with elements 1
  // and 2 of axis 1, at is 1, inner is 4 and row is 8.
  size_t at = rank - 1;
  while (at > 0 && first[at] == 0 && step[at] == 1 && shape[at] == data.shape()[at]) --at;
  const size_t inner = src_strides[at];
  const auto count = static_cast<size_t>(shape[at]);
  const size_t row = count * inner;
  const int64_t at_step = step[at] * static_cast<int64_t>(inner);
  const size_t esize = element_size(data.type());
  const char* src = bytes_of(data);
  char* dst = bytes_of(out);
  std::vector<int64_t> index(rank, 0);
  int64_t from = 0;
  // Signed, because steps may be negative. As the output is not empty here, each first index names
  // a real element and the starting offset is not negative. In the example above it is 4, and the
  // second row starts at 16.
  for (size_t d = 0; d < rank; ++d) from += first[d] * static_cast<int64_t>(src_strides[d]);
  for (size_t k = 0; k < out.size(); k += row) {
    if (at_step == static_cast<int64_t>(inner)) {
      std::memcpy(dst + k * esize, src + static_cast<size_t>(from) * esize, row * esize);
    } else {
      // With any other step, each selected block of inner elements is copied on its own; at_step
      // is the signed distance between two of them in the source.
      for (size_t t = 0; t < count; ++t) {
        const auto pos = static_cast<size_t>(from + static_cast<int64_t>(t) * at_step);
        std::memcpy(dst + (k + t * inner) * esize, src + pos * esize, inner * esize);
      }
    }
    // The next row's start, carried over the dimensions before `at`.
    for (size_t d = at; d-- > 0;) {
      const int64_t stride = step[d] * static_cast<int64_t>(src_strides[d]);
      from += stride;
      if (++index[d] < shape[d]) break;
      from -= stride * index[d];
      index[d] = 0;
    }
  }
  return one(std::move(out));
}

// The shape of the indices replaces the gathered axis: data {5, 3} with indices {2, 2} on axis 0
// gives {2, 2, 3}. A scalar index removes the axis.
Outputs run_gather(const NodeAttrs& attrs, KernelInputs in) {
  const Tensor& data = *in[0];
  const Tensor& indices = *in[1];
  TRY(require_type("Gather", indices, ElementType::Int64));
  if (data.rank() == 0) return core::fail("Gather: scalar data");
  const size_t axis = TRY(normalize_axis("Gather", attrs.get_int("axis", 0), data.rank()));
  const int64_t dim = data.shape()[axis];
  std::vector<int64_t> shape(data.shape().begin(), data.shape().begin() + static_cast<std::ptrdiff_t>(axis));
  shape.insert(shape.end(), indices.shape().begin(), indices.shape().end());
  shape.insert(shape.end(), data.shape().begin() + static_cast<std::ptrdiff_t>(axis) + 1, data.shape().end());
  size_t outer = 1;
  for (size_t d = 0; d < axis; ++d) outer *= static_cast<size_t>(data.shape()[d]);
  size_t inner = 1;
  for (size_t d = axis + 1; d < data.rank(); ++d) inner *= static_cast<size_t>(data.shape()[d]);
  Tensor out = TRY(make_output("Gather", data.type(), shape));
  ElementCopier copy{data, out};
  size_t written = 0;
  for (size_t o = 0; o < outer; ++o) {
    for (int64_t raw : indices.int64_data()) {
      // Negative indices count from the end, so -1 with dim 5 is 4. The range is checked after
      // this shift, and the error names the index as it was given.
      const int64_t idx = raw < 0 ? raw + dim : raw;
      if (idx < 0 || idx >= dim) return core::fail(fmt::format("Gather: index {} out of range", raw));
      // Start of the selected block in the data. For data {2, 5, 3}, axis 1, o = 1 and index 4
      // this is (5 + 4) * 3 = 27, and elements 27 to 29 are copied. The output is filled front to
      // back, so written needs no formula.
      const size_t base = (o * static_cast<size_t>(dim) + static_cast<size_t>(idx)) * inner;
      for (size_t k = 0; k < inner; ++k) copy(written++, base + k);
    }
  }
  return one(std::move(out));
}

// Pads hold the leading amounts of all dimensions first, then the trailing ones: pads[d] and
// pads[d + rank]. The mode is either reflect or a constant fill.
Outputs run_pad(const NodeAttrs& attrs, KernelInputs in) {
  const Tensor& data = *in[0];
  const size_t rank = data.rank();
  auto pads = TRY(int_list("Pad", *in[1]));
  if (pads.size() != 2 * rank) return core::fail("Pad: pads do not match the rank");
  const bool reflect = attrs.get_string("mode", "constant") == "reflect";
  // The fill is zero of the data's type unless a non-empty constant is given. It must have the
  // data's type because ElementCopier reads and writes through one type.
  Tensor fill = Tensor::zeros(data.type(), {});
  if (in.size() > 2 && in[2] != nullptr && in[2]->size() > 0) {
    if (in[2]->type() != data.type()) return core::fail("Pad: constant of another type");
    fill = *in[2];
  }
  std::vector<int64_t> shape(rank);
  const auto limit = static_cast<int64_t>(max_tensor_elements());
  for (size_t d = 0; d < rank; ++d) {
    if (pads[d] < 0 || pads[d + rank] < 0) return core::fail("Pad: negative pads are not supported");
    // Each pad is held to the element limit before it is added to the dimension, so a huge value
    // is refused before it can enter the sum.
    if (pads[d] > limit || pads[d + rank] > limit) return core::fail("Pad: pads larger than the runner allows");
    shape[d] = data.shape()[d] + pads[d] + pads[d + rank];
    // Reflection does not repeat the edge element, so a dimension of size 4 can supply at most 3
    // per side. The second condition lets an unpadded dimension through, including one of size 0,
    // where 0 >= 0 would otherwise fail.
    if (reflect && (pads[d] >= data.shape()[d] || pads[d + rank] >= data.shape()[d]) &&
        (pads[d] > 0 || pads[d + rank] > 0)) {
      return core::fail("Pad: reflect padding wider than the dimension");
    }
  }
  Tensor out = TRY(make_output("Pad", data.type(), shape));
  const auto src_strides = strides_of(data.shape());
  std::vector<int64_t> index(rank, 0);
  ElementCopier copy{data, out};
  ElementCopier fill_copy{fill, out};
  // The source offset of the first `dims` coordinates of `index`, reflected where the mode says;
  // none when a coordinate lies in constant padding.
  auto source_offset = [&](size_t dims) -> std::optional<size_t> {
    size_t from = 0;
    for (size_t d = 0; d < dims; ++d) {
      int64_t i = index[d] - pads[d];
      const int64_t extent = data.shape()[d];
      if (i < 0 || i >= extent) {
        if (!reflect) return std::nullopt;
        // Mirrors around the first or the last element. With extent 4, -2 maps to 2, 4 maps to 2 *
        // 3 - 4 = 2, and 5 maps to 1. The width check above keeps the result in range after one
        // reflection.
        i = i < 0 ? -i : 2 * (extent - 1) - i;
      }
      from += static_cast<size_t>(i) * src_strides[d];
    }
    return from;
  };
  if (rank > 0 && out.size() > 0) {
    // Rows along the last dimension: the inside of a row is one copy, its pads are filled or
    // reflected element by element, a row wholly in the padding is filled.
    const size_t last = rank - 1;
    const auto row = static_cast<size_t>(shape[last]);
    const int64_t before = pads[last];
    const int64_t dim = data.shape()[last];
    const size_t esize = element_size(data.type());
    for (size_t k = 0; k < out.size(); k += row) {
      // Only the leading coordinates are resolved here, and the loop below adds the position along
      // the last dimension. No value means that the row lies wholly in constant padding.
      const std::optional<size_t> leading = source_offset(last);
      const bool outside = !leading;
      const size_t from = leading.value_or(0);
      for (size_t t = 0; t < row; ++t) {
        const int64_t i = static_cast<int64_t>(t) - before;
        if (outside || (!reflect && (i < 0 || i >= dim))) {
          fill_copy(k + t, 0);
        } else if (i >= 0 && i < dim) {
          // Length of the run from here to the end of the data or of the row, whichever is nearer.
          // With dim 4 and pads 2 and 1 the row is 7: positions 0 and 1 are padding, at t = 2 four
          // elements are copied at once, and position 6 is padding again.
          const auto inside = static_cast<size_t>(std::min<int64_t>(dim - i, static_cast<int64_t>(row - t)));
          std::memcpy(bytes_of(out) + (k + t) * esize, bytes_of(data) + (from + static_cast<size_t>(i)) * esize,
                      inside * esize);
          // The loop's own increment supplies the last step past the copied run.
          t += inside - 1;
        } else {
          // Reached only in reflect mode, since constant padding was filled by the first branch.
          // The formula is the one in source_offset, applied to the last dimension.
          copy(k + t, from + static_cast<size_t>(i < 0 ? -i : 2 * (dim - 1) - i));
        }
      }
      for (size_t d = last; d-- > 0;) {
        if (++index[d] < shape[d]) break;
        index[d] = 0;
      }
    }
    return one(std::move(out));
  }
  // A scalar comes here and passes through once: with no coordinates its source offset is 0 and
  // its element is copied. An empty output also comes here and does no work.
  for (size_t k = 0; k < out.size(); ++k) {
    if (const std::optional<size_t> from = source_offset(rank)) {
      copy(k, *from);
    } else {
      fill_copy(k, 0);
    }
    for (size_t d = rank; d-- > 0;) {
      if (++index[d] < shape[d]) break;
      index[d] = 0;
    }
  }
  return one(std::move(out));
}

// run_pad takes any mode but reflect as constant, so an unknown mode has to be refused here or it
// would silently fill with the constant.
core::Status check_pad(std::string_view, const NodeAttrs& attrs) {
  const auto mode = attrs.get_string("mode", "constant");
  if (mode != "constant" && mode != "reflect") {
    return core::fail(fmt::format("unsupported value '{}' of attribute 'mode' of Pad", mode));
  }
  return {};
}

// Averages over the named axes, or over all of them when the attribute is absent. An axes
// attribute that is present but empty reduces nothing, and each element is then its own mean.
Outputs run_reduce_mean(const NodeAttrs& attrs, KernelInputs in) {
  const Tensor& data = *in[0];
  TRY(require_type("ReduceMean", data, ElementType::Float));
  const size_t rank = data.rank();
  std::vector<bool> reduce(rank, !attrs.has("axes"));
  for (int64_t a : attrs.get_ints("axes", {})) reduce[TRY(normalize_axis("ReduceMean", a, rank))] = true;
  const bool keep = attrs.get_int("keepdims", 1) != 0;
  // Keeps the full rank with 1 in the reduced places, whatever keepdims says. The sums are
  // addressed through this shape; dropping its 1s for the output does not move any element.
  std::vector<int64_t> kept_shape(rank);
  std::vector<int64_t> shape;
  size_t count = 1;
  for (size_t d = 0; d < rank; ++d) {
    kept_shape[d] = reduce[d] ? 1 : data.shape()[d];
    if (reduce[d]) count *= static_cast<size_t>(data.shape()[d]);
    if (!reduce[d] || keep) shape.push_back(kept_shape[d]);
  }
  // Every element is set from its sum below.
  Tensor out = Tensor::floats_in(shape, unset_float_storage(element_count(shape)));
  // Sums are accumulated in double and rounded to float once, after the division.
  std::vector<double> sums(out.size(), 0.0);
  const auto x = data.float_data();
  if (const auto span = reduced_span(reduce); span.contiguous) {
    // Row by row: each sum still takes its terms in the order of the elements.
    const auto [outer, len, inner] = reduction_extents(data.shape(), span);
    // Here the reduced axes are neighbours, so the data can be viewed as outer x len x inner.
    // Reducing axis 1 of {2, 3, 4} gives 2, 3 and 4: three rows of four are added into each group
    // of four sums.
    for (size_t o = 0; o < outer; ++o) {
      double* acc = sums.data() + o * inner;
      for (size_t r = 0; r < len; ++r) {
        const float* row = x.data() + (o * len + r) * inner;
        for (size_t i = 0; i < inner; ++i) acc[i] += static_cast<double>(row[i]);
      }
    }
  } else {
    const auto out_strides = strides_of(kept_shape);
    std::vector<int64_t> index(rank, 0);
    for (size_t k = 0; k < data.size(); ++k) {
      size_t to = 0;
      // A reduced coordinate adds nothing to the target offset, so all elements that differ only
      // in reduced axes land in the same sum.
      for (size_t d = 0; d < rank; ++d) to += reduce[d] ? 0 : static_cast<size_t>(index[d]) * out_strides[d];
      sums[to] += static_cast<double>(x[k]);
      for (size_t d = rank; d-- > 0;) {
        if (++index[d] < data.shape()[d]) break;
        index[d] = 0;
      }
    }
  }
  for (size_t k = 0; k < sums.size(); ++k) {
    // A mean over no elements is NaN: reducing axis 1 of a {2, 0} tensor gives two NaN values.
    out.float_data()[k] = count == 0 ? std::numeric_limits<float>::quiet_NaN()
                                     : static_cast<float>(sums[k] / static_cast<double>(count));
  }
  return one(std::move(out));
}

// ---- convolution and recurrence ----

// sums[o] += sum over i of weights[i] * rows[i * width + o], the terms of each sum added in the
// order of i (the order the reference runtimes use). Outputs go in blocks of 32 kept in registers
// over all rows; built for AVX2 beside the portable form, chosen by math_path(). Not with FMA: a
// fused multiply-add rounds once where the portable form rounds twice, and the two forms must give
// the same bits. The choice is made at the call, not by an ifunc: a resolver runs while the
// loader relocates, before instrumented builds (sanitizer coverage) can run any code.
namespace {
[[gnu::always_inline]] inline void multiply_add_rows_body(float* __restrict sums, const float* __restrict rows,
                                                          const float* __restrict weights, size_t nrows,
                                                          size_t width) {
  constexpr size_t kBlock = 32;
  size_t o = 0;
  for (; o + kBlock <= width; o += kBlock) {
    // The block's sums live in a local array across all rows, so sums is loaded and stored once
    // per block instead of once per row. For width 70 the blocks start at 0 and 32, and the loop
    // at the end takes columns 64 to 69.
    float acc[kBlock];
    for (size_t k = 0; k < kBlock; ++k) acc[k] = sums[o + k];
    for (size_t i = 0; i < nrows; ++i) {
      const float v = weights[i];
      const float* r = rows + i * width + o;
      for (size_t k = 0; k < kBlock; ++k) acc[k] += v * r[k];
    }
    for (size_t k = 0; k < kBlock; ++k) sums[o + k] = acc[k];
  }
  if (o == width) return;
  // The remaining columns go row by row directly in sums. Each sum still receives its terms in the
  // order of i, so its bits do not depend on whether its column fell in a block or here.
  for (size_t i = 0; i < nrows; ++i) {
    const float v = weights[i];
    const float* r = rows + i * width;
    for (size_t k = o; k < width; ++k) sums[k] += v * r[k];
  }
}

// The body is inlined and so compiled a second time with AVX2 enabled. It may run only on a
// processor that has AVX2, which is why calls go through rows_form.
__attribute__((target("avx2"))) void multiply_add_rows_avx2(float* __restrict sums, const float* __restrict rows,
                                                             const float* __restrict weights, size_t nrows,
                                                             size_t width) {
  multiply_add_rows_body(sums, rows, weights, nrows, width);
}

void multiply_add_rows_portable(float* __restrict sums, const float* __restrict rows,
                                const float* __restrict weights, size_t nrows, size_t width) {
  multiply_add_rows_body(sums, rows, weights, nrows, width);
}
}  // namespace
}  // namespace

namespace {
using RowsForm = void (*)(float*, const float*, const float*, size_t, size_t);

// The portable form on the portable path, the AVX2 one on every vector path.
RowsForm rows_form(MathPath path, RowsForm portable, RowsForm avx2) { return path == MathPath::Portable ? portable : avx2; }
}  // namespace

// Runs the form of a given path, which the processor must support. Outputs, rows and weights must
// not overlap, as the forms declare their pointers restrict.
void multiply_add_rows_with(MathPath path, float* sums, const float* rows, const float* weights, size_t nrows,
                            size_t width) {
  rows_form(path, multiply_add_rows_portable, multiply_add_rows_avx2)(sums, rows, weights, nrows, width);
}

void multiply_add_rows(float* __restrict sums, const float* __restrict rows, const float* __restrict weights,
                       size_t nrows, size_t width) {
  multiply_add_rows_with(math_path(), sums, rows, weights, nrows, width);
}

// Rearranges an nrows x width matrix into vertical strips so that one strip's rows follow each
// other in memory. The last strip is only as wide as what is left, without padding, so out needs
// exactly nrows * width values. With strips of 64, width 100 and 3 rows, 3 * 64 values are
// followed by 3 * 36.
void recurrent_panels(const float* rows, size_t nrows, size_t width, float* out) {
  for (size_t o0 = 0; o0 < width; o0 += kRecurrentPanel) {
    const size_t bw = std::min(kRecurrentPanel, width - o0);
    for (size_t i = 0; i < nrows; ++i, out += bw) std::memcpy(out, rows + i * width + o0, bw * sizeof(float));
  }
}

namespace {
// sums[k] += weights[i] * panel[i * ld + k] over i in order, for k < Block: a product rounded, then
// the sum (both forms compile without fused multiply-adds).
template <size_t Block>
[[gnu::always_inline]] inline void panel_sums(float* __restrict sums, const float* __restrict panel, size_t ld,
                                              const float* __restrict weights, size_t nrows) {
  float acc[Block];
  for (size_t k = 0; k < Block; ++k) acc[k] = sums[k];
  for (size_t i = 0; i < nrows; ++i) {
    const float v = weights[i];
    const float* r = panel + i * ld;
    for (size_t k = 0; k < Block; ++k) acc[k] += v * r[k];
  }
  for (size_t k = 0; k < Block; ++k) sums[k] = acc[k];
}

// For the last, narrower strip: its rows lie width apart, not a full panel apart, matching what
// recurrent_panels writes.
[[gnu::always_inline]] inline void narrow_panel_sums(float* __restrict sums, const float* __restrict panel,
                                                     size_t width, const float* __restrict weights, size_t nrows) {
  for (size_t i = 0; i < nrows; ++i) {
    const float v = weights[i];
    const float* r = panel + i * width;
    for (size_t k = 0; k < width; ++k) sums[k] += v * r[k];
  }
}

void multiply_add_panels_portable(float* __restrict sums, const float* __restrict panels,
                                  const float* __restrict weights, size_t nrows, size_t width) {
  // A full panel occupies kRecurrentPanel * nrows values, so both counters move together: the
  // output column and the start of its panel.
  for (size_t o0 = 0; o0 < width; o0 += kRecurrentPanel, panels += kRecurrentPanel * nrows) {
    // A strip narrower than a panel can only be the last one, so its sums end the function.
    if (width - o0 < kRecurrentPanel) return narrow_panel_sums(sums + o0, panels, width - o0, weights, nrows);
    // Half a panel at a time: the 16 SSE registers hold 32 sums.
    panel_sums<32>(sums + o0, panels, kRecurrentPanel, weights, nrows);
    // The right half of the same panel: data and sums shift by 32 columns, while the distance
    // between rows stays a whole panel.
    panel_sums<32>(sums + o0 + 32, panels + 32, kRecurrentPanel, weights, nrows);
  }
}

// A whole panel's 64 sums in eight registers: eight independent chains of additions, where four
// would wait on the latency of each addition.
__attribute__((target("avx2"))) void multiply_add_panels_avx2(float* __restrict sums, const float* __restrict panels,
                                                               const float* __restrict weights, size_t nrows,
                                                               size_t width) {
  constexpr size_t kVectors = kRecurrentPanel / 8;
  for (size_t o0 = 0; o0 < width; o0 += kRecurrentPanel, panels += kRecurrentPanel * nrows) {
    if (width - o0 < kRecurrentPanel) return narrow_panel_sums(sums + o0, panels, width - o0, weights, nrows);
    __m256 acc[kVectors];
#pragma GCC unroll 8
    // Unaligned loads are used throughout, so neither the sums nor the panels need any alignment.
    for (size_t v = 0; v < kVectors; ++v) acc[v] = _mm256_loadu_ps(sums + o0 + 8 * v);
    const float* r = panels;
    for (size_t i = 0; i < nrows; ++i, r += kRecurrentPanel) {
      const __m256 w = _mm256_broadcast_ss(weights + i);
#pragma GCC unroll 8
      // Multiplication and addition are kept as two instructions on purpose: each rounds, as in
      // the portable form. A fused one would round once and change the bits.
      for (size_t v = 0; v < kVectors; ++v) acc[v] = _mm256_add_ps(acc[v], _mm256_mul_ps(w, _mm256_loadu_ps(r + 8 * v)));
    }
#pragma GCC unroll 8
    for (size_t v = 0; v < kVectors; ++v) _mm256_storeu_ps(sums + o0 + 8 * v, acc[v]);
  }
}
}  // namespace

// The panels must come from recurrent_panels with the same nrows and width, since the position of
// the narrow last strip follows from both. The results are added to what sums already holds.
void multiply_add_panels_with(MathPath path, float* sums, const float* panels, const float* weights, size_t nrows,
                              size_t width) {
  rows_form(path, multiply_add_panels_portable, multiply_add_panels_avx2)(sums, panels, weights, nrows, width);
}

// sums[o] = fma(weights[i], rows[i * width + o], sums[o]) for i in order: the bits of the matrix
// product's chain for one row of A, without packing B (a step of few rows reads each weight once).
namespace {
[[gnu::always_inline]] inline void fused_multiply_add_rows_body(float* __restrict sums, const float* __restrict rows,
                                                                const float* __restrict weights, size_t nrows,
                                                                size_t width) {
  constexpr size_t kBlock = 32;
  size_t o = 0;
  for (; o + kBlock <= width; o += kBlock) {
    float acc[kBlock];
    for (size_t k = 0; k < kBlock; ++k) acc[k] = sums[o + k];
    for (size_t i = 0; i < nrows; ++i) {
      const float v = weights[i];
      const float* r = rows + i * width + o;
      // std::fma rounds once in either build, so the portable and the vector form agree. Writing v
      // * r[k] + acc[k] would leave the rounding to the compiler and the target.
      for (size_t k = 0; k < kBlock; ++k) acc[k] = std::fma(v, r[k], acc[k]);
    }
    for (size_t k = 0; k < kBlock; ++k) sums[o + k] = acc[k];
  }
  // The test on o skips the rows altogether when the blocks already covered the full width.
  for (size_t i = 0; i < nrows && o < width; ++i) {
    const float v = weights[i];
    const float* r = rows + i * width;
    for (size_t k = o; k < width; ++k) sums[k] = std::fma(v, r[k], sums[k]);
  }
}

// Enabling fma for this function lets std::fma become a single instruction here. The processor
// therefore needs both AVX2 and FMA.
__attribute__((target("avx2,fma"))) void fused_multiply_add_rows_avx2(float* __restrict sums,
                                                                       const float* __restrict rows,
                                                                       const float* __restrict weights, size_t nrows,
                                                                       size_t width) {
  fused_multiply_add_rows_body(sums, rows, weights, nrows, width);
}

void fused_multiply_add_rows_portable(float* __restrict sums, const float* __restrict rows,
                                      const float* __restrict weights, size_t nrows, size_t width) {
  fused_multiply_add_rows_body(sums, rows, weights, nrows, width);
}
}  // namespace

void fused_multiply_add_rows_with(MathPath path, float* sums, const float* rows, const float* weights, size_t nrows,
                                  size_t width) {
  rows_form(path, fused_multiply_add_rows_portable, fused_multiply_add_rows_avx2)(sums, rows, weights, nrows, width);
}

// Element (r, c) moves to c * rows + r, so the 2 x 3 matrix 1 2 3, 4 5 6 is stored as 1 4 2 5 3 6.
std::vector<float> transposed_matrix(const float* m, size_t rows, size_t cols) {
  std::vector<float> out(rows * cols);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols; ++c) out[c * rows + r] = m[r * cols + c];
  }
  return out;
}

// Transposes each direction's matrix on its own and keeps them in sequence, so direction d still
// starts at d * rows * cols, where lstm_with_weights looks for it.
std::vector<float> transposed_directions(const float* m, size_t dirs, size_t rows, size_t cols) {
  std::vector<float> out;
  out.reserve(dirs * rows * cols);
  for (size_t d = 0; d < dirs; ++d) {
    auto one_dir = transposed_matrix(m + d * rows * cols, rows, cols);
    out.insert(out.end(), one_dir.begin(), one_dir.end());
  }
  return out;
}

namespace {

// Passes 4-D input on to run_conv2d and handles 3-D input here by checking the attributes, working
// out the output length and filling a ConvGeometry for the shared convolution code. Other ranks
// are refused.
Outputs run_conv(const NodeAttrs& attrs, KernelInputs in) {
  const Tensor& x = *in[0];
  const Tensor& w = *in[1];
  const Tensor* b = in.size() > 2 ? in[2] : nullptr;
  TRY(require_type("Conv", x, ElementType::Float));
  TRY(require_type("Conv", w, ElementType::Float));
  if (x.rank() == 4 && w.rank() == 4) return run_conv2d(attrs, in);
  if (x.rank() != 3 || w.rank() != 3) {
    return core::fail(fmt::format("unsupported Conv with {} spatial dimensions", x.rank() < 2 ? 0 : x.rank() - 2));
  }
  const ConvInput input = TRY(conv_input(attrs, in, 3));
  const auto n = static_cast<size_t>(x.shape()[0]);
  const size_t c = input.channels;
  const auto len = x.shape()[2];
  const auto m = static_cast<size_t>(w.shape()[0]);
  const auto cg = static_cast<size_t>(w.shape()[1]);
  const auto k = w.shape()[2];
  const auto group = static_cast<size_t>(attrs.get_int("group", 1));
  // The kernel size defaults to that of the weights; if the attribute is given it must agree with
  // them, which is checked below.
  const auto ks = attrs.get_ints("kernel_shape", {k});
  const auto strides = attrs.get_ints("strides", {1});
  const auto dilations = attrs.get_ints("dilations", {1});
  const auto pads = attrs.get_ints("pads", {0, 0});
  if (strides.size() != 1 || dilations.size() != 1) return core::fail("Conv: inconsistent shapes or attributes");
  const int64_t stride = strides[0];
  const int64_t dilation = dilations[0];
  const auto limit = static_cast<int64_t>(max_tensor_elements());
  // Input channels must split evenly into the groups, and so must the output channels. A stride
  // below 1 would break the division below, and pads and dilation are bounded before they enter
  // the length arithmetic.
  if (group == 0 || c != cg * group || m % group != 0 || ks.size() != 1 || ks[0] != k || pads.size() != 2 ||
      stride < 1 || dilation < 1 || dilation > limit || pads[0] < 0 || pads[1] < 0 || pads[0] > limit ||
      pads[1] > limit) {
    return core::fail("Conv: inconsistent shapes or attributes");
  }
  if (b != nullptr && (b->type() != ElementType::Float || b->size() != m)) return core::fail("Conv: bad bias");
  // The reach of a dilated kernel. Size 3 with dilation 2 covers 5 positions; length 10 with pads
  // 1 and 1 is 12, and stride 2 then gives (12 - 5) / 2 + 1 = 4 outputs.
  const int64_t span = dilation * (k - 1) + 1;
  const int64_t padded = len + pads[0] + pads[1];
  // Input shorter than the kernel's reach gives no outputs. It needs its own case because division
  // truncates towards zero: (3 - 5) / 3 + 1 would be 1.
  const int64_t out_len = padded < span ? 0 : (padded - span) / stride + 1;
  // The product writes every output of a non-empty patch.
  const std::vector<int64_t> out_shape{static_cast<int64_t>(n), static_cast<int64_t>(m), out_len};
  // Unset storage is used only where the product has at least one term to write; with an empty
  // kernel the output starts as zeros.
  Tensor out = cg > 0 && k > 0 ? TRY(make_unset_output("Conv", out_shape)) : TRY(make_output("Conv", ElementType::Float, out_shape));
  ConvGeometry geo;
  geo.n = n;
  geo.c = c;
  geo.w = static_cast<size_t>(len);
  geo.m = m;
  geo.cg = cg;
  geo.kw = static_cast<size_t>(k);
  geo.group = group;
  geo.sw = stride;
  geo.dw = dilation;
  geo.pw = pads[0];
  geo.ow = static_cast<size_t>(out_len);
  const float* bias = b != nullptr ? b->float_data().data() : nullptr;
  // The specially prepared filters are considered only for ungrouped convolutions with few output
  // positions. When the attribute is absent, control falls through to the general form.
  if (group == 1 && geo.ow <= kNarrowConvPositions) {
    const TensorPtr narrow = attrs.get_tensor(kNarrowConvFilters);
    if (narrow) {
      conv_forward_narrow(geo, input.planes.data(), narrow->float_data().data(), bias, fused_activation(attrs),
                          out.float_data().data());
      return one(std::move(out));
    }
  }
  conv_forward(geo, input.planes.data(), w.float_data().data(), bias, fused_activation(attrs), out.float_data().data());
  return one(std::move(out));
}

// run_conv reads only the explicit pads and never looks at auto_pad, so any other setting must be
// refused here instead of being ignored.
core::Status check_conv(std::string_view, const NodeAttrs& attrs) {
  const auto pad = attrs.get_string("auto_pad", "NOTSET");
  if (pad != "NOTSET") return core::fail(fmt::format("unsupported value '{}' of attribute 'auto_pad' of Conv", pad));
  return {};
}

// LSTM, forward, reverse or both, with the default activations (sigmoid, tanh, tanh), gate order
// i, o, f, c.
Outputs run_lstm(const NodeAttrs& attrs, KernelInputs in) {
  // Checks the inputs and settles where the transposed weights come from, then leaves the
  // recurrence to lstm_with_weights. Bias and the two initial states are optional: they may be
  // null or lie past the end of the input list.
  const Tensor& x = *in[0];
  const Tensor& w = *in[1];
  const Tensor& r = *in[2];
  const Tensor* bias = in.size() > 3 ? in[3] : nullptr;
  const Tensor* h0 = in.size() > 5 ? in[5] : nullptr;
  const Tensor* c0 = in.size() > 6 ? in[6] : nullptr;
  for (const Tensor* t : {&x, &w, &r, bias, h0, c0}) {
    if (t != nullptr) TRY(require_type("LSTM", *t, ElementType::Float));
  }
  const auto hidden = static_cast<size_t>(attrs.get_int("hidden_size", 0));
  // A negative value has become a huge unsigned one by now and is refused here as well. The check
  // comes before the multiplication by 4.
  if (hidden > max_tensor_elements()) return core::fail("LSTM: hidden_size larger than the runner allows");
  if (x.rank() != 3 || w.rank() != 3 || r.rank() != 3) return core::fail("LSTM: inputs must be 3-D");
  const std::string direction = attrs.get_string("direction", "forward");
  const size_t dirs = direction == "bidirectional" ? 2 : 1;
  const auto batch = static_cast<size_t>(x.shape()[1]);
  const auto isz = static_cast<size_t>(x.shape()[2]);
  const size_t h4 = 4 * hidden;
  // The bias holds two sets of 4 * hidden values per direction, one for the input and one for the
  // recurrent terms, hence the factor 2 * h4.
  if (hidden == 0 || static_cast<size_t>(w.shape()[0]) != dirs || static_cast<size_t>(w.shape()[1]) != h4 ||
      static_cast<size_t>(w.shape()[2]) != isz || static_cast<size_t>(r.shape()[0]) != dirs ||
      static_cast<size_t>(r.shape()[1]) != h4 || static_cast<size_t>(r.shape()[2]) != hidden ||
      (bias != nullptr && bias->size() != dirs * 2 * h4) || (h0 != nullptr && h0->size() != dirs * batch * hidden) ||
      (c0 != nullptr && c0->size() != dirs * batch * hidden)) {
    return core::fail("LSTM: inconsistent shapes");
  }
  // Constant weights come transposed from the load (one direction after the other); others are
  // transposed here.
  const TensorPtr prepared_w = attrs.get_tensor(kPreparedInputWeights);
  const TensorPtr prepared_r = attrs.get_tensor(kPreparedRecurrentWeights);
  // These buffers and the prepared tensors are held until the function returns, because
  // lstm_with_weights receives bare pointers into them.
  std::vector<float> own_w, own_r;
  if (!prepared_w) own_w = transposed_directions(w.float_data().data(), dirs, h4, isz);
  if (!prepared_r) own_r = transposed_directions(r.float_data().data(), dirs, h4, hidden);
  return lstm_with_weights(x, prepared_w ? prepared_w->float_data().data() : own_w.data(),
                           prepared_r ? prepared_r->float_data().data() : own_r.data(), bias, h0, c0, hidden,
                           direction);
}

}  // namespace

// Runs the recurrence over weights that are already transposed: per direction isz rows, and for
// the recurrent part hidden rows, of 4 * hidden values. It does not check shapes, so the caller
// must have done so. It returns the outputs of every step, the last hidden state and the last cell
// state.
core::Result<std::vector<Tensor>> lstm_with_weights(const Tensor& x, const float* w_all, const float* r_all,
                                                    const Tensor* bias, const Tensor* h0, const Tensor* c0,
                                                    size_t hidden, std::string_view direction) {
  const size_t dirs = direction == "bidirectional" ? 2 : 1;
  const auto seq = static_cast<size_t>(x.shape()[0]);
  const auto batch = static_cast<size_t>(x.shape()[1]);
  const auto isz = static_cast<size_t>(x.shape()[2]);
  const size_t h4 = 4 * hidden;
  const auto hi = static_cast<int64_t>(hidden);
  const auto nd = static_cast<int64_t>(dirs);
  // Every step of every direction writes its rows of Y.
  Tensor y = TRY(make_unset_output("LSTM", {static_cast<int64_t>(seq), nd, static_cast<int64_t>(batch), hi}));
  // These two outputs also serve as the running state. They begin as zeros or as the given initial
  // state, are updated in place at every step, and hold the final state when the loops end.
  Tensor yh = Tensor::zeros(ElementType::Float, {nd, static_cast<int64_t>(batch), hi});
  Tensor yc = Tensor::zeros(ElementType::Float, {nd, static_cast<int64_t>(batch), hi});
  if (h0 != nullptr) std::copy(h0->float_data().begin(), h0->float_data().end(), yh.float_data().begin());
  if (c0 != nullptr) std::copy(c0->float_data().begin(), c0->float_data().end(), yc.float_data().begin());
  std::vector<float> prev(hidden);
  std::vector<float> cell_tanh(hidden);
  // One direction's recurrent weights in panels, laid out per call (a fraction of a step's reads
  // over the sequence); one thread's buffer, kept across calls.
  thread_local FloatStorage recurrent;
  recurrent.resize(hidden * h4);
  const MathPath path = math_path();
  // The input terms of every step at once: one matrix product per direction over all of X, each
  // gate starting from its two biases.
  const size_t rows = seq * batch;
  // One thread's buffer, kept across calls; each direction sets every row from the biases first.
  thread_local FloatStorage projected;
  projected.resize(rows * h4);
  for (size_t d = 0; d < dirs; ++d) {
    // Of two directions the second is the reverse one; a single reverse direction is index 0 and
    // is recognized by its name.
    const bool reverse = direction == "reverse" || d == 1;
    const float* wt = w_all + d * h4 * isz;
    recurrent_panels(r_all + d * h4 * hidden, hidden, h4, recurrent.data());
    const float* bd = bias != nullptr ? bias->float_data().data() + d * 2 * h4 : nullptr;
    for (size_t q = 0; q < rows; ++q) {
      float* g = projected.data() + q * h4;
      for (size_t gi = 0; gi < h4; ++gi) g[gi] = bd != nullptr ? bd[gi] + bd[h4 + gi] : 0.0F;
    }
    // Both branches add the same terms to the biases in the same order with one rounding per term,
    // so the threshold affects speed and not the bits.
    if (rows <= kFewLstmRows) {
      // A frame-by-frame run: one row of X, each weight read once, nothing packed.
      for (size_t q = 0; q < rows; ++q) {
        fused_multiply_add_rows_with(math_path(), projected.data() + q * h4, wt, x.float_data().data() + q * isz,
                                     isz, h4);
      }
    } else {
      // The last argument makes the product accumulate. Without it the biases just written would
      // be overwritten.
      gemm(rows, h4, isz, x.float_data().data(), isz, wt, h4, projected.data(), h4, true);
    }
    float* h = yh.float_data().data() + d * batch * hidden;
    float* cs = yc.float_data().data() + d * batch * hidden;
    for (size_t step = 0; step < seq; ++step) {
      // The reverse direction visits a sequence of 3 as 2, 1, 0 but reads and writes at t, so its
      // outputs stay in the time order of the input.
      const size_t t = reverse ? seq - 1 - step : step;
      for (size_t bi = 0; bi < batch; ++bi) {
        float* hb = h + bi * hidden;
        float* cb = cs + bi * hidden;
        std::copy(hb, hb + hidden, prev.begin());
        // Then the recurrent terms, all gates together over the transposed weights.
        float* g = projected.data() + (t * batch + bi) * h4;
        // The previous hidden state acts as the weights and the recurrent matrix as the rows. This
        // has to run one step at a time, since each step needs the state left by the one before;
        // the input terms are already in g.
        multiply_add_panels_with(path, g, recurrent.data(), prev.data(), hidden, h4);
        // A row of g holds four parts of hidden values: the input, output and forget gates, then
        // the candidate. The first three take the logistic function and the last takes tanh.
        sigmoid_in_place(g, 3 * hidden);
        tanh_in_place(g + 3 * hidden, hidden);
        // New cell = forget gate * old cell + input gate * candidate. With gates 0.5 and 1, old
        // cell 2 and candidate 0.25 this gives 1.25.
        for (size_t j = 0; j < hidden; ++j) cb[j] = g[2 * hidden + j] * cb[j] + g[j] * g[3 * hidden + j];
        // tanh works in place, so it gets a copy: the cell itself must pass to the next step
        // unsquashed.
        std::copy(cb, cb + hidden, cell_tanh.begin());
        tanh_in_place(cell_tanh.data(), hidden);
        for (size_t j = 0; j < hidden; ++j) hb[j] = g[hidden + j] * cell_tanh[j];
        // Y is laid out as step, direction, batch, hidden. With 2 directions, batch 1 and hidden
        // 4, step 1 of direction 1 starts at ((1 * 2 + 1) * 1 + 0) * 4 = 12.
        std::copy(hb, hb + hidden, &y.float_data()[((t * dirs + d) * batch + bi) * hidden]);
      }
    }
  }
  std::vector<Tensor> out;
  out.push_back(std::move(y));
  out.push_back(std::move(yh));
  out.push_back(std::move(yc));
  return out;
}

namespace {

// lstm_with_weights would run an unknown direction name as forward, and it reads the input as
// sequence first, so other directions and layouts must be refused here.
core::Status check_lstm(std::string_view, const NodeAttrs& attrs) {
  const auto direction = attrs.get_string("direction", "forward");
  if (direction != "forward" && direction != "reverse" && direction != "bidirectional") {
    return core::fail(fmt::format("unsupported value '{}' of attribute 'direction' of LSTM", direction));
  }
  if (attrs.get_int("layout", 0) != 0) return core::fail("unsupported value of attribute 'layout' of LSTM");
  if (attrs.get_int("hidden_size", 0) <= 0) return core::fail("LSTM needs a positive hidden_size");
  return {};
}

const std::vector<OpKernel>& op_table() {
  // Built once, on the first call, and kept for the life of the program, so pointers to its rows
  // stay valid. The kernels index their required inputs without checking the count, so the minimum
  // in a row has to match what its function reads.
  static const std::vector<OpKernel> table = {
      {"Add", 2, 2, 1, {}, run_add, nullptr},
      {"Cast", 1, 1, 1, {{"to", Kind::Int}}, run_cast, check_cast},
      {"Concat", 1, 64, 1, {{"axis", Kind::Int}}, run_concat, nullptr},
      {"Constant", 0, 0, 1, {{"value", Kind::Tensor}}, run_constant, nullptr},
      {"ConstantOfShape", 1, 1, 1, {{"value", Kind::Tensor}}, run_constant_of_shape, nullptr},
      {"Conv", 2, 3, 1,
       {{"auto_pad", Kind::String}, {"dilations", Kind::Ints}, {"group", Kind::Int}, {"kernel_shape", Kind::Ints},
        {"pads", Kind::Ints}, {"strides", Kind::Ints}},
       run_conv, check_conv},
      {"Equal", 2, 2, 1, {}, run_equal, nullptr},
      {"Gather", 2, 2, 1, {{"axis", Kind::Int}}, run_gather, nullptr},
      {"Identity", 1, 1, 1, {}, run_identity, nullptr},
      // Sequence lengths (input 4) and peepholes (input 7) are not implemented.
      {"LSTM", 3, 7, 3, {{"direction", Kind::String}, {"hidden_size", Kind::Int}, {"layout", Kind::Int}}, run_lstm,
       check_lstm},
      {"Not", 1, 1, 1, {}, run_not, nullptr},
      {"Pad", 2, 3, 1, {{"mode", Kind::String}}, run_pad, check_pad},
      {"Pow", 2, 2, 1, {}, run_pow, nullptr},
      {"ReduceMean", 1, 1, 1, {{"axes", Kind::Ints}, {"keepdims", Kind::Int}}, run_reduce_mean, nullptr},
      {"Relu", 1, 1, 1, {}, run_relu, nullptr},
      {"Reshape", 2, 2, 1, {{"allowzero", Kind::Int}}, run_reshape, nullptr},
      {"Shape", 1, 1, 1, {{"end", Kind::Int}, {"start", Kind::Int}}, run_shape, nullptr},
      {"Sigmoid", 1, 1, 1, {}, run_sigmoid, nullptr},
      {"Size", 1, 1, 1, {}, run_size, nullptr},
      {"Slice", 3, 5, 1, {}, run_slice, nullptr},
      {"Sqrt", 1, 1, 1, {}, run_sqrt, nullptr},
      {"Squeeze", 1, 2, 1, {}, run_squeeze, nullptr},
      {"Transpose", 1, 1, 1, {{"perm", Kind::Ints}}, run_transpose, nullptr},
      {"Unsqueeze", 2, 2, 1, {}, run_unsqueeze, nullptr},
  };
  return table;
}

}  // namespace

// Searches the three tables in this order, and the first exact, case-sensitive match wins. The
// loop takes references because the address of the table's own row is returned. An unknown name
// gives null, which the caller has to handle.
const OpKernel* find_op(std::string_view name) {
  for (const auto* table : {&op_table(), &nn_op_table(), &quant_op_table()}) {
    for (const auto& kernel : *table) {
      if (kernel.name == name) return &kernel;
    }
  }
  return nullptr;
}

}  // namespace onnx_runner
