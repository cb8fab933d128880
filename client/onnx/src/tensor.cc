/*
 * Holds the tensor's value type: a shape and an element type beside one buffer per element type,
 * of which each factory fills just the one that matches. The factories do not compare the number
 * of values with the shape, so the caller must pass buffers that agree with it. Sizes are worked
 * out from the shape on request, and a process-wide element limit lets callers refuse a shape
 * before anything is allocated for it.
 */
#include "onnx_runner/tensor.h"

#include <atomic>

namespace onnx_runner {
namespace {
// 2^26 is 67,108,864 elements, or 256 MiB of float32.
std::atomic<size_t> g_max_elements{size_t{1} << 26};
}  // namespace

size_t max_tensor_elements() { return g_max_elements.load(std::memory_order_relaxed); }
void set_max_tensor_elements(size_t elements) { g_max_elements.store(elements, std::memory_order_relaxed); }

std::string_view element_type_name(ElementType type) {
  switch (type) {
    case ElementType::Float: return "float32";
    case ElementType::Int64: return "int64";
    case ElementType::Bool: return "bool";
    case ElementType::UInt8: return "uint8";
    case ElementType::Int8: return "int8";
    case ElementType::Int32: return "int32";
  }
  return "unknown";
}

// An empty shape counts 1, a scalar. The product is unchecked and a negative dimension wraps to a
// huge value, so shapes from outside belong in shape_within_limit first.
size_t element_count(std::span<const int64_t> shape) {
  size_t n = 1;
  for (int64_t d : shape) n *= static_cast<size_t>(d);
  return n;
}

bool shape_within_limit(std::span<const int64_t> shape) {
  const size_t limit = max_tensor_elements();
  size_t n = 1;
  for (int64_t d : shape) {
    // A dimension past the limit is refused even where another one is 0, so that no arithmetic
    // on dimensions can overflow.
    if (d < 0 || static_cast<size_t>(d) > limit) return false;
    // Dividing the limit keeps the product from overflowing: with a limit of 100, {20, 6} stops at
    // 6, since 20 > 100 / 6 = 16.
    if (d > 0 && n > limit / static_cast<size_t>(d)) return false;
    n *= static_cast<size_t>(d);
  }
  // Matters for a scalar under a limit of 0, where the loop checks nothing.
  return n <= limit;
}

size_t Tensor::size() const { return element_count(shape_); }

Tensor Tensor::floats(std::vector<int64_t> shape, std::vector<float> values) {
  Tensor t;
  t.type_ = ElementType::Float;
  t.shape_ = std::move(shape);
  // Copies the values; floats_in takes over a buffer instead.
  t.f_.assign(values.begin(), values.end());
  return t;
}

Tensor Tensor::floats_in(std::vector<int64_t> shape, FloatStorage values) {
  Tensor t;
  t.type_ = ElementType::Float;
  t.shape_ = std::move(shape);
  t.f_ = std::move(values);
  return t;
}

Tensor Tensor::unset_floats(std::vector<int64_t> shape) {
  FloatStorage values;
  // The count is read here, before the shape is moved from below.
  values.resize(element_count(shape));
  return floats_in(std::move(shape), std::move(values));
}

// Leaves a rank 0 tensor whose size() is 1 but which has no values, so its elements must not be
// read afterwards.
FloatStorage Tensor::release_float_storage() {
  FloatStorage out = std::move(f_);
  f_ = {};
  shape_.clear();
  return out;
}

Tensor Tensor::int64s(std::vector<int64_t> shape, std::vector<int64_t> values) {
  Tensor t;
  t.type_ = ElementType::Int64;
  t.shape_ = std::move(shape);
  t.i_ = std::move(values);
  return t;
}

Tensor Tensor::bools(std::vector<int64_t> shape, std::vector<uint8_t> values) {
  Tensor t;
  t.type_ = ElementType::Bool;
  t.shape_ = std::move(shape);
  t.b_ = std::move(values);
  return t;
}

Tensor Tensor::uint8s(std::vector<int64_t> shape, std::vector<uint8_t> values) {
  Tensor t;
  t.type_ = ElementType::UInt8;
  t.shape_ = std::move(shape);
  t.u8_ = std::move(values);
  return t;
}

Tensor Tensor::int8s(std::vector<int64_t> shape, std::vector<int8_t> values) {
  Tensor t;
  t.type_ = ElementType::Int8;
  t.shape_ = std::move(shape);
  t.s8_ = std::move(values);
  return t;
}

Tensor Tensor::int32s(std::vector<int64_t> shape, std::vector<int32_t> values) {
  Tensor t;
  t.type_ = ElementType::Int32;
  t.shape_ = std::move(shape);
  t.i32_ = std::move(values);
  return t;
}

Tensor Tensor::zeros(ElementType type, std::vector<int64_t> shape) {
  const size_t n = element_count(shape);
  switch (type) {
    case ElementType::Float: return floats_in(std::move(shape), FloatStorage(n, 0.0F));
    case ElementType::Int64: return int64s(std::move(shape), std::vector<int64_t>(n, 0));
    case ElementType::Bool: return bools(std::move(shape), std::vector<uint8_t>(n, 0));
    case ElementType::UInt8: return uint8s(std::move(shape), std::vector<uint8_t>(n, 0));
    case ElementType::Int8: return int8s(std::move(shape), std::vector<int8_t>(n, 0));
    case ElementType::Int32: return int32s(std::move(shape), std::vector<int32_t>(n, 0));
  }
  return {};
}

}  // namespace onnx_runner
