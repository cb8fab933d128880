#pragma once
// Helpers shared by the kernel files: output checks, axes, strides and broadcasting.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "kernels.h"

namespace onnx_runner::kernel_util {

using Kind = AttrValue::Kind;
using Outputs = core::Result<std::vector<Tensor>>;

inline std::vector<Tensor> one(Tensor t) {
  std::vector<Tensor> out;
  out.push_back(std::move(t));
  return out;
}

inline core::Status require_type(std::string_view op, const Tensor& t, ElementType type) {
  if (t.type() != type) {
    return core::fail(fmt::format("{}: expected a {} tensor, got {}", op, element_type_name(type),
                                  element_type_name(t.type())));
  }
  return {};
}

// Axis in [-rank, rank) (or [-rank - 1, rank] with `extra`) to [0, rank).
inline core::Result<size_t> normalize_axis(std::string_view op, int64_t axis, size_t rank, bool extra = false) {
  const auto r = static_cast<int64_t>(rank) + (extra ? 1 : 0);
  if (axis < -r || axis >= r) return core::fail(fmt::format("{}: axis {} out of range for rank {}", op, axis, rank));
  return static_cast<size_t>(axis < 0 ? axis + r : axis);
}

inline std::vector<size_t> strides_of(std::span<const int64_t> shape) {
  std::vector<size_t> strides(shape.size(), 1);
  for (size_t d = shape.size(); d-- > 1;) strides[d - 1] = strides[d] * static_cast<size_t>(shape[d]);
  return strides;
}

// Integer values of a 1-D (or scalar) int64 input.
inline core::Result<std::vector<int64_t>> int_list(std::string_view op, const Tensor& t) {
  if (t.type() != ElementType::Int64 || t.rank() > 1) {
    return core::fail(fmt::format("{}: expected a 1-D int64 tensor", op));
  }
  return std::vector<int64_t>(t.int64_data().begin(), t.int64_data().end());
}

// Copies elements of any type from `src` index to `dst` index.
struct ElementCopier {
  const Tensor& src;
  Tensor& dst;
  void operator()(size_t to, size_t from) {
    switch (src.type()) {
      case ElementType::Float: dst.float_data()[to] = src.float_data()[from]; break;
      case ElementType::Int64: dst.int64_data()[to] = src.int64_data()[from]; break;
      case ElementType::Bool: dst.bool_data()[to] = src.bool_data()[from]; break;
      case ElementType::UInt8: dst.uint8_data()[to] = src.uint8_data()[from]; break;
      case ElementType::Int8: dst.int8_data()[to] = src.int8_data()[from]; break;
      case ElementType::Int32: dst.int32_data()[to] = src.int32_data()[from]; break;
    }
  }
};

// The elements of a tensor as bytes, for copies of whole runs of any type.
inline size_t element_size(ElementType type) {
  switch (type) {
    case ElementType::Float: return sizeof(float);
    case ElementType::Int64: return sizeof(int64_t);
    case ElementType::Bool: return sizeof(uint8_t);
    case ElementType::UInt8: return sizeof(uint8_t);
    case ElementType::Int8: return sizeof(int8_t);
    case ElementType::Int32: return sizeof(int32_t);
  }
  return 1;
}
inline const char* bytes_of(const Tensor& t) {
  switch (t.type()) {
    case ElementType::Float: return reinterpret_cast<const char*>(t.float_data().data());
    case ElementType::Int64: return reinterpret_cast<const char*>(t.int64_data().data());
    case ElementType::Bool: return reinterpret_cast<const char*>(t.bool_data().data());
    case ElementType::UInt8: return reinterpret_cast<const char*>(t.uint8_data().data());
    case ElementType::Int8: return reinterpret_cast<const char*>(t.int8_data().data());
    case ElementType::Int32: return reinterpret_cast<const char*>(t.int32_data().data());
  }
  return nullptr;
}
inline char* bytes_of(Tensor& t) { return const_cast<char*>(bytes_of(std::as_const(t))); }

// A zero tensor for a kernel's output, refused when the shape passes the runner's limit.
inline core::Result<Tensor> make_output(std::string_view op, ElementType type, const std::vector<int64_t>& shape) {
  if (!shape_within_limit(shape)) {
    return core::fail(fmt::format("{}: output shape {} is larger than the runner allows", op, shape_text(shape)));
  }
  return Tensor::zeros(type, shape);
}

// A float output whose every element the kernel writes: its elements are left unset.
inline core::Result<Tensor> make_unset_output(std::string_view op, const std::vector<int64_t>& shape) {
  if (!shape_within_limit(shape)) {
    return core::fail(fmt::format("{}: output shape {} is larger than the runner allows", op, shape_text(shape)));
  }
  return Tensor::floats_in(shape, unset_float_storage(element_count(shape)));
}

// The elements of `t` under another shape: `t` itself when the session offers it, else a copy.
inline Tensor with_shape(const Tensor& t, std::vector<int64_t> shape) {
  Tensor out = take_or_copy(t);
  out.set_shape(std::move(shape));
  return out;
}

// ---- broadcasting element-wise operators ----

inline core::Result<std::vector<int64_t>> broadcast_shape(std::string_view op, const Tensor& a, const Tensor& b) {
  const size_t rank = std::max(a.rank(), b.rank());
  std::vector<int64_t> shape(rank, 1);
  for (size_t i = 0; i < rank; ++i) {
    const int64_t da = i < rank - a.rank() ? 1 : a.shape()[i - (rank - a.rank())];
    const int64_t db = i < rank - b.rank() ? 1 : b.shape()[i - (rank - b.rank())];
    if (da != db && da != 1 && db != 1) {
      return core::fail(fmt::format("{}: shapes {} and {} do not broadcast", op, shape_text(a.shape()),
                                    shape_text(b.shape())));
    }
    shape[i] = da == 1 ? db : da;
  }
  return shape;
}

// Offsets of every output element into a broadcast operand.
inline std::vector<size_t> broadcast_offsets(const Tensor& t, const std::vector<int64_t>& out_shape) {
  const size_t n = element_count(out_shape);
  std::vector<size_t> offsets(n);
  if (t.size() == n && t.rank() == out_shape.size()) {
    std::iota(offsets.begin(), offsets.end(), size_t{0});
    return offsets;
  }
  if (t.size() == 1) return offsets;
  const size_t rank = out_shape.size();
  const auto own = strides_of(t.shape());
  std::vector<size_t> strides(rank, 0);
  for (size_t i = 0; i < t.rank(); ++i) {
    const size_t d = rank - t.rank() + i;
    strides[d] = t.shape()[i] == 1 ? 0 : own[i];
  }
  std::vector<int64_t> index(rank, 0);
  size_t offset = 0;
  for (size_t k = 0; k < n; ++k) {
    offsets[k] = offset;
    for (size_t d = rank; d-- > 0;) {
      ++index[d];
      offset += strides[d];
      if (index[d] < out_shape[d]) break;
      offset -= strides[d] * static_cast<size_t>(index[d]);
      index[d] = 0;
    }
  }
  return offsets;
}

// o = f(a, b) over float operands broadcast to `shape`, row by row along the last dimension
// (each operand's step there 0 or 1), without a table of offsets. The output is `a` or `b` itself
// when the session offers one of full shape, else a new tensor.
template <class F>
Outputs float_broadcast(std::string_view op, const Tensor& a, const Tensor& b, const std::vector<int64_t>& shape, F f) {
  const bool a_full = a.shape() == shape;
  const bool b_full = b.shape() == shape;
  const size_t rank = shape.size();
  // Steps of each operand per output dimension: 0 where it broadcasts.
  auto steps_of = [&](const Tensor& t) {
    std::vector<size_t> steps(rank, 0);
    const auto own = strides_of(t.shape());
    for (size_t i = 0; i < t.rank(); ++i) {
      const size_t d = rank - t.rank() + i;
      steps[d] = t.shape()[i] == 1 ? 0 : own[i];
    }
    return steps;
  };
  const auto sx = steps_of(a);
  const auto sy = steps_of(b);
  // From here on a taken operand is read through the output only.
  Tensor* da = a_full ? donated(&a) : nullptr;
  Tensor* db = da == nullptr && b_full ? donated(&b) : nullptr;
  Tensor out;
  if (da != nullptr) {
    out = std::move(*da);
  } else if (db != nullptr) {
    out = std::move(*db);
  } else {
    out = TRY(make_unset_output(op, shape));
  }
  const size_t n = out.size();
  if (n == 0) return one(std::move(out));
  float* o = out.float_data().data();
  const float* x = da != nullptr ? o : a.float_data().data();
  const float* y = db != nullptr ? o : b.float_data().data();
  const size_t row = rank == 0 ? 1 : static_cast<size_t>(shape[rank - 1]);
  const size_t ix = rank == 0 ? 0 : sx[rank - 1];
  const size_t iy = rank == 0 ? 0 : sy[rank - 1];
  std::vector<int64_t> index(rank, 0);
  size_t px = 0, py = 0;
  for (size_t k = 0; k < n; k += row) {
    float* dst = o + k;
    const float* xs = x + px;
    const float* ys = y + py;
    if (ix == 1 && iy == 1) {
      for (size_t t = 0; t < row; ++t) dst[t] = f(xs[t], ys[t]);
    } else if (ix == 1) {
      const float v = ys[0];
      for (size_t t = 0; t < row; ++t) dst[t] = f(xs[t], v);
    } else if (iy == 1) {
      const float v = xs[0];
      for (size_t t = 0; t < row; ++t) dst[t] = f(v, ys[t]);
    } else {
      const float v = f(xs[0], ys[0]);
      for (size_t t = 0; t < row; ++t) dst[t] = v;
    }
    for (size_t d = rank - 1; rank > 0 && d-- > 0;) {
      px += sx[d];
      py += sy[d];
      if (++index[d] < shape[d]) break;
      px -= sx[d] * static_cast<size_t>(index[d]);
      py -= sy[d] * static_cast<size_t>(index[d]);
      index[d] = 0;
    }
  }
  return one(std::move(out));
}

}  // namespace onnx_runner::kernel_util
