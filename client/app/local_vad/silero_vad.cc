/*
 * Runs the voice model one frame at a time and carries its memory between calls. The model is
 * loaded once per process and shared, while each detector owns a session, a set of input tensors
 * and the carried context. create() finds the outputs by name and zeroes the state before handing
 * the detector out. Each process_frame call then joins the old context to the new samples, runs
 * the session, checks what came back and keeps the new state for the next call. Frames must
 * therefore arrive in signal order, with reset() between unrelated signals.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/digest.h"
#include "local_vad/local_vad.h"
#include "onnx_runner/model.h"
#include "onnx_runner/tensor.h"

namespace local_vad {
namespace {

constexpr size_t kInputSamples = kContextSamples + kFrameSamples;  // 576

// Parsed and checked once per process; each detector runs it in a session of its own.
const core::Result<std::shared_ptr<const onnx_runner::Model>>& shared_model() {
  // Initialisation of a local static is thread-safe, so detectors made at once on several threads
  // share one load. A failed load is kept as well, and later calls get the same error without
  // another attempt.
  static const auto model = onnx_runner::Model::load(model_bytes());
  return model;
}

// Looks the output up by name, so the detector does not depend on the order in which the model
// lists its outputs.
core::Result<size_t> output_position(const onnx_runner::Model& model, std::string_view name) {
  for (size_t k = 0; k < model.outputs().size(); ++k) {
    if (model.outputs()[k].name == name) return k;
  }
  return core::fail(fmt::format("the model has no output '{}'", name));
}

}  // namespace

std::string invalid_state_error(const std::string& detail) { return "Silero VAD returned invalid state: " + detail; }
std::string invalid_probabilities_error(const std::string& detail) {
  return "Silero VAD returned invalid probabilities: " + detail;
}

const std::string& model_sha256() {
  static const std::string digest = core::sha256_hex(model_bytes());
  return digest;
}

// The tensors a frame hands the session, made once: each frame writes its samples into the input
// and takes the session's next state in exchange for the one it gave.
struct SileroVad::Frame {
  // Positions 0 to 63 hold the end of the previous frame's input and 64 to 575 the current frame.
  onnx_runner::Tensor input = onnx_runner::Tensor::floats({1, static_cast<int64_t>(kInputSamples)},
                                                          std::vector<float>(kInputSamples, 0.0F));
  onnx_runner::Tensor state = onnx_runner::Tensor::floats({2, 1, 128}, std::vector<float>(kStateValues, 0.0F));
  onnx_runner::Tensor rate = onnx_runner::Tensor::int64s({1}, {kSampleRate});
};

// Defaulted here because the header only declares Session and Frame, and unique_ptr needs the
// complete types to destroy them.
SileroVad::SileroVad() = default;
SileroVad::~SileroVad() = default;
SileroVad::SileroVad(SileroVad&&) noexcept = default;
SileroVad& SileroVad::operator=(SileroVad&&) noexcept = default;

core::Result<SileroVad> SileroVad::create() {
  const auto& model = shared_model();
  if (!model) return core::fail("Cannot initialize Silero VAD: " + model.error().message);
  SileroVad vad;
  auto out = output_position(**model, "output");
  auto state = output_position(**model, "stateN");
  if (!out) return core::fail("Cannot initialize Silero VAD: " + out.error().message);
  if (!state) return core::fail("Cannot initialize Silero VAD: " + state.error().message);
  vad.output_index_ = *out;
  vad.state_index_ = *state;
  vad.session_ = std::make_unique<onnx_runner::Session>(*model);
  vad.frame_ = std::make_unique<Frame>();
  vad.reset();
  return vad;
}

void SileroVad::reset() {
  state_.fill(0.0F);
  context_.fill(0.0F);
  // The session reads this tensor, not state_, so clearing state_ alone would let the old signal
  // leak into the next. The input tensor needs no clearing, as process_frame overwrites all of it.
  if (frame_) frame_->state = onnx_runner::Tensor::floats({2, 1, 128}, std::vector<float>(kStateValues, 0.0F));
}

core::Result<float> SileroVad::process_frame(std::span<const float> frame) {
  if (frame.empty() || frame.size() > kFrameSamples) return core::fail("Invalid streaming VAD frame");
  float* input = frame_->input.float_data().data();
  std::copy(context_.begin(), context_.end(), input);
  std::copy(frame.begin(), frame.end(), input + kContextSamples);
  // The tensor is reused, so without this a short frame would be followed by samples of the
  // previous one. For 488 samples, positions 552 to 575 are zeroed.
  std::fill(input + kContextSamples + frame.size(), input + kInputSamples, 0.0F);
  // The next context is taken before the run: for a short frame the padding zeros take part.
  std::copy(input + kFrameSamples, input + kInputSamples, context_.begin());

  const std::array<onnx_runner::NamedTensor, 3> inputs = {{
      {"input", &frame_->input},
      {"state", &frame_->state},
      {"sr", &frame_->rate},
  }};
  auto outputs = session_->run(inputs);
  if (!outputs) return core::fail("Silero VAD inference failed: " + outputs.error().message);

  const auto& probability = (*outputs)[output_index_];
  if (probability.type() != onnx_runner::ElementType::Float) {
    return core::fail(invalid_probabilities_error("not a float32 tensor"));
  }
  if (probability.size() == 0) return core::fail("Silero VAD returned no probability");
  const auto& next_state = (*outputs)[state_index_];
  // The copy below writes into a fixed array of 256 floats, so the element count must match before
  // anything is copied.
  if (next_state.type() != onnx_runner::ElementType::Float || next_state.size() != kStateValues) {
    return core::fail(invalid_state_error(fmt::format("{} values of {}", next_state.size(),
                                                      onnx_runner::element_type_name(next_state.type()))));
  }
  std::copy(next_state.float_data().begin(), next_state.float_data().end(), state_.begin());
  // The swap hands the new state to the next run without a second copy; state_ is a separate copy
  // for callers of state(). The shape is set again because the check above covers the element
  // count only.
  std::swap(frame_->state, (*outputs)[state_index_]);
  frame_->state.set_shape({2, 1, 128});
  const float p = probability.float_data()[0];
  // A NaN would compare false with every threshold and pass for silence in the range builders, so
  // it ends the scan as an error.
  if (!std::isfinite(p)) return core::fail("Silero VAD returned nonfinite probability");
  return p;
}

}  // namespace local_vad
