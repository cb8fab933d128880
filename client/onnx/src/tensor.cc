#include "onnx_runner/tensor.h"

namespace onnx_runner {

std::string_view element_type_name(ElementType type) {
  switch (type) {
    case ElementType::Float: return "float32";
    case ElementType::Int64: return "int64";
    case ElementType::Bool: return "bool";
  }
  return "unknown";
}

size_t element_count(std::span<const int64_t> shape) {
  size_t n = 1;
  for (int64_t d : shape) n *= static_cast<size_t>(d);
  return n;
}

size_t Tensor::size() const { return element_count(shape_); }

Tensor Tensor::floats(std::vector<int64_t> shape, std::vector<float> values) {
  Tensor t;
  t.type_ = ElementType::Float;
  t.shape_ = std::move(shape);
  t.f_ = std::move(values);
  return t;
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

Tensor Tensor::zeros(ElementType type, std::vector<int64_t> shape) {
  const size_t n = element_count(shape);
  switch (type) {
    case ElementType::Float: return floats(std::move(shape), std::vector<float>(n, 0.0F));
    case ElementType::Int64: return int64s(std::move(shape), std::vector<int64_t>(n, 0));
    case ElementType::Bool: return bools(std::move(shape), std::vector<uint8_t>(n, 0));
  }
  return {};
}

}  // namespace onnx_runner
