#pragma once
// A dense tensor of the runner: row-major elements of one type and a shape. Only the element
// types the supported operators need exist; a model that uses any other is refused at load.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace onnx_runner {

// UInt8, Int8 and Int32 carry the quantised forms of the integer operators.
enum class ElementType { Float, Int64, Bool, UInt8, Int8, Int32 };

// The largest tensor the runner makes or reads, in elements (by default 2^26, 256 MiB of
// float32); a model that asks for more is refused before anything is allocated for it. Process-wide;
// the fuzz target lowers it so that no input can make a run take long.
size_t max_tensor_elements();
void set_max_tensor_elements(size_t elements);

std::string_view element_type_name(ElementType type);

// An allocator whose resize leaves new elements unset: a kernel that writes every element of its
// output does not pay for zeroing it first.
template <class T>
struct UnsetAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using FloatStorage = std::vector<float, UnsetAllocator<float>>;

class Tensor {
 public:
  Tensor() = default;
  static Tensor floats(std::vector<int64_t> shape, std::vector<float> values);
  static Tensor int64s(std::vector<int64_t> shape, std::vector<int64_t> values);
  static Tensor bools(std::vector<int64_t> shape, std::vector<uint8_t> values);
  static Tensor uint8s(std::vector<int64_t> shape, std::vector<uint8_t> values);
  static Tensor int8s(std::vector<int64_t> shape, std::vector<int8_t> values);
  static Tensor int32s(std::vector<int64_t> shape, std::vector<int32_t> values);
  // The same over storage of exactly the shape's element count.
  static Tensor floats_in(std::vector<int64_t> shape, FloatStorage values);
  // Zero-filled tensor of the shape.
  static Tensor zeros(ElementType type, std::vector<int64_t> shape);
  // Float tensor whose elements are left unset: only for a writer that sets every one.
  static Tensor unset_floats(std::vector<int64_t> shape);

  ElementType type() const { return type_; }
  const std::vector<int64_t>& shape() const { return shape_; }
  size_t rank() const { return shape_.size(); }
  size_t size() const;

  // The element views of the tensor's own type; the others are empty.
  std::span<const float> float_data() const { return f_; }
  std::span<float> float_data() { return f_; }
  std::span<const int64_t> int64_data() const { return i_; }
  std::span<int64_t> int64_data() { return i_; }
  std::span<const uint8_t> bool_data() const { return b_; }
  std::span<uint8_t> bool_data() { return b_; }
  std::span<const uint8_t> uint8_data() const { return u8_; }
  std::span<uint8_t> uint8_data() { return u8_; }
  std::span<const int8_t> int8_data() const { return s8_; }
  std::span<int8_t> int8_data() { return s8_; }
  std::span<const int32_t> int32_data() const { return i32_; }
  std::span<int32_t> int32_data() { return i32_; }

  // Same elements, other shape (the caller keeps the element count).
  void set_shape(std::vector<int64_t> shape) { shape_ = std::move(shape); }
  // Hands the float elements' storage over (for reuse), leaving the tensor empty.
  FloatStorage release_float_storage();

 private:
  ElementType type_ = ElementType::Float;
  std::vector<int64_t> shape_;
  FloatStorage f_;
  std::vector<int64_t> i_;
  std::vector<uint8_t> b_;
  std::vector<uint8_t> u8_;
  std::vector<int8_t> s8_;
  std::vector<int32_t> i32_;
};

size_t element_count(std::span<const int64_t> shape);
// Whether a shape has non-negative dimensions, none and no product of them above
// max_tensor_elements().
bool shape_within_limit(std::span<const int64_t> shape);

}  // namespace onnx_runner
