// ONNX model bytes: whatever loads runs (with zero inputs of its declared shapes, free dimensions
// 1) to an answer or an error, never a crash; a model that fails to load says why.
#include "harness.h"
#include "onnx_runner/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small tensors only: a few constants can ask for a long convolution over a huge one.
  onnx_runner::set_max_tensor_elements(size_t{1} << 16);
  auto model = onnx_runner::Model::load({data, size});
  if (!model) {
    FUZZ_CHECK(!model.error().message.empty());
    return 0;
  }
  std::vector<onnx_runner::Tensor> tensors;
  for (const auto& in : (*model)->inputs()) {
    std::vector<int64_t> shape;
    for (int64_t d : in.shape) shape.push_back(d < 0 ? 1 : std::min<int64_t>(d, 4096));
    if (!onnx_runner::shape_within_limit(shape) || onnx_runner::element_count(shape) > (1U << 16)) return 0;
    tensors.push_back(onnx_runner::Tensor::zeros(in.type, shape));
  }
  std::vector<onnx_runner::NamedTensor> named;
  for (size_t k = 0; k < tensors.size(); ++k) named.push_back({(*model)->inputs()[k].name, &tensors[k]});
  onnx_runner::Session session(*model);
  auto out = session.run(named);
  if (out) FUZZ_CHECK(out->size() == (*model)->outputs().size());
  return 0;
}
