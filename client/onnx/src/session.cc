// Running: one slot per value, constants shared with the model, steps in order, If by branch.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "graph.h"
#include "kernels.h"
#include "onnx_runner/model.h"

namespace onnx_runner {

// Float buffers that steps of the session let go of, for later outputs of this run and the next
// one: a run of the same shapes finds its buffers again, and neither allocates nor faults in memory
// anew. What a run left unused goes at the end of the next, and the idle buffers never hold more
// than a byte cap together: past it the oldest go first, the largest of those first. A value that
// finds no idle buffer first frees idle ones too small for it, at least its size (a worker runs one
// session of each model per thread, and windows of other lengths come and go).
struct SpareFloats {
  static constexpr size_t kMaxBuffers = 48;
  // A value smaller than this (64 KiB) that finds no idle buffer frees none.
  static constexpr size_t kRoomFloats = 16384;
  // A value smaller than this (4 KiB) takes no much larger buffer.
  static constexpr size_t kSmallFloats = 1024;
  struct Kept {
    FloatStorage storage;
    uint64_t run = 0;  // the run that let it go
  };
  std::vector<Kept> buffers;
  uint64_t run = 0;
  size_t cap_bytes = Session::kSpareBufferBytes;
  size_t bytes = 0;       // of the idle buffers
  size_t peak_bytes = 0;  // the most they ever held together
  size_t made_bytes = 0;  // of the buffers made anew

  static size_t bytes_of(const FloatStorage& s) { return s.capacity() * sizeof(float); }

  // Whether a buffer of c floats is much larger than a value of n needs.
  static bool much_larger(size_t c, size_t n) { return c > 4 * n + 4096; }

  // The smallest buffer that holds n floats, resized to n without setting them; else a new one.
  // A small value leaves a much larger buffer for a larger one; any other takes what fits:
  // windows of varying length (the embeddings of a recording) then run on the buffers of the
  // longest so far, where a short window would otherwise make its own and leave the long
  // window's to be freed, and the next long window would fault all of its memory in anew.
  FloatStorage take(size_t n) {
    size_t best = buffers.size();
    for (size_t k = 0; k < buffers.size(); ++k) {
      const size_t c = buffers[k].storage.capacity();
      const bool fits = c >= n && (n >= kSmallFloats || !much_larger(c, n));
      if (fits && (best == buffers.size() || c < buffers[best].storage.capacity())) best = k;
    }
    FloatStorage out;
    if (best < buffers.size()) {
      out = remove_at(best);
    } else {
      const size_t capacity = size_class(n);
      if (capacity >= kRoomFloats) free_smaller(capacity * sizeof(float), n);
      out.reserve(capacity);
      made_bytes += bytes_of(out);
    }
    out.resize(n);
    return out;
  }

  // Frees idle buffers of fewer than n floats, the largest first, until `wanted` bytes are freed
  // or none is left: a longer window outgrew them, and the new buffer takes their place.
  void free_smaller(size_t wanted, size_t n) {
    size_t freed = 0;
    while (freed < wanted) {
      size_t victim = buffers.size();
      for (size_t k = 0; k < buffers.size(); ++k) {
        const size_t c = buffers[k].storage.capacity();
        if (c < n && (victim == buffers.size() || c > buffers[victim].storage.capacity())) victim = k;
      }
      if (victim == buffers.size()) return;
      freed += bytes_of(buffers[victim].storage);
      remove_at(victim);
    }
  }

  // A new buffer's capacity: n rounded up to a quarter step between powers of two, so that the
  // values of a run a little longer than the last fit the buffers it left.
  static size_t size_class(size_t n) {
    if (n < 4096) return n;
    size_t top = 1;
    while (top <= n / 2) top *= 2;  // the largest power of two at most n
    const size_t step = top / 4;
    return (n + step - 1) / step * step;
  }

  // Past the count the smallest goes (small blocks are cheap to allocate anew); past the byte cap
  // the oldest and largest go, and a buffer larger than the cap itself is freed at once.
  void keep(FloatStorage storage) {
    const size_t size = bytes_of(storage);
    if (size == 0 || size > cap_bytes) return;
    if (buffers.size() >= kMaxBuffers) {
      const auto smallest = std::min_element(buffers.begin(), buffers.end(), [](const Kept& a, const Kept& b) {
        return a.storage.capacity() < b.storage.capacity();
      });
      if (smallest->storage.capacity() >= storage.capacity()) return;
      remove_at(static_cast<size_t>(smallest - buffers.begin()));
    }
    while (bytes + size > cap_bytes) {
      const auto victim = std::min_element(buffers.begin(), buffers.end(), [](const Kept& a, const Kept& b) {
        if (a.run != b.run) return a.run < b.run;
        return a.storage.capacity() > b.storage.capacity();
      });
      remove_at(static_cast<size_t>(victim - buffers.begin()));
    }
    bytes += size;
    peak_bytes = std::max(peak_bytes, bytes);
    buffers.push_back(Kept{std::move(storage), run});
  }

  FloatStorage remove_at(size_t k) {
    FloatStorage out = std::move(buffers[k].storage);
    bytes -= bytes_of(out);
    buffers[k] = std::move(buffers.back());
    buffers.pop_back();
    return out;
  }

  void set_cap(size_t cap) {
    cap_bytes = cap;
    while (bytes > cap_bytes) {
      const auto largest = std::max_element(buffers.begin(), buffers.end(), [](const Kept& a, const Kept& b) {
        return a.storage.capacity() < b.storage.capacity();
      });
      remove_at(static_cast<size_t>(largest - buffers.begin()));
    }
  }

  void free_all() {
    while (!buffers.empty()) remove_at(buffers.size() - 1);
  }

  void end_run() {
    for (size_t k = buffers.size(); k-- > 0;) {
      if (buffers[k].run < run) remove_at(k);
    }
    ++run;
  }
};

struct Session::State {
  std::vector<TensorPtr> slots;
  std::vector<const Tensor*> inputs;  // scratch of one step
  SpareFloats spare;
};

namespace {

std::atomic<bool> g_profiling{false};
std::mutex g_profile_mutex;
std::map<std::string, double>& profile_table() {
  static std::map<std::string, double> table;
  return table;
}

// A scalar and a one-element tensor of rank 1 stand for each other; other shapes follow the
// declaration, free dimensions matching anything.
bool shape_matches(const ValueInfo& info, const Tensor& t) {
  if (info.shape.size() != t.rank()) return t.size() == 1 && element_count(info.shape) == 1 && info.shape.size() <= 1;
  for (size_t d = 0; d < t.rank(); ++d) {
    if (info.shape[d] >= 0 && info.shape[d] != t.shape()[d]) return false;
  }
  return true;
}

core::Status run_graph(const Graph& graph, Session::State& state);
core::Status run_step(const Graph& graph, size_t index, Session::State& state);

core::Status run_if(const Step& step, Session::State& state) {
  const Tensor* cond = state.slots[static_cast<size_t>(step.inputs[0])].get();
  if (cond == nullptr || cond->type() != ElementType::Bool || cond->size() != 1) {
    return core::fail(fmt::format("If node '{}': the condition is not one boolean", step.name));
  }
  const Graph& branch = cond->bool_data()[0] != 0 ? *step.then_branch : *step.else_branch;
  TRY(run_graph(branch, state));
  for (size_t k = 0; k < step.outputs.size(); ++k) {
    if (step.outputs[k] >= 0) state.slots[static_cast<size_t>(step.outputs[k])] = state.slots[static_cast<size_t>(branch.outputs[k])];
  }
  return {};
}

thread_local const Donations* g_donations = nullptr;
thread_local SpareFloats* g_spare_floats = nullptr;

// Drops a slot's value; a float one that nothing else holds gives its buffer to the session.
void release_slot(TensorPtr& held, Session::State& state) {
  if (held && held.use_count() == 1 && held->type() == ElementType::Float) {
    // The session made every computed value a non-const object (run_step, Session::run); a
    // constant is also held by the model, so never alone here.
    state.spare.keep(const_cast<Tensor*>(held.get())->release_float_storage());
  }
  held.reset();
}

// Points kernels of this thread at the session's spare buffers for the length of a run.
struct SpareFloatsScope {
  explicit SpareFloatsScope(SpareFloats* spare) : current(spare), previous(g_spare_floats) { g_spare_floats = spare; }
  ~SpareFloatsScope() {
    current->end_run();
    g_spare_floats = previous;
  }
  SpareFloatsScope(const SpareFloatsScope&) = delete;
  SpareFloatsScope& operator=(const SpareFloatsScope&) = delete;
  SpareFloats* current;
  SpareFloats* previous;
};

// Offers the kernel of step `index` the inputs it may write into: values dropped after the step,
// held by nothing but their slot, read once by the step.
Donations offered_inputs(const Graph& graph, size_t index, const Session::State& state) {
  Donations d;
  if (graph.release.size() != graph.steps.size()) return d;
  const Step& step = graph.steps[index];
  const auto& dropped = graph.release[index];
  size_t k = 0;
  for (size_t i = 0; i < step.inputs.size() && k < std::size(d.inputs); ++i) {
    const int slot = step.inputs[i];
    if (slot < 0 || std::find(dropped.begin(), dropped.end(), slot) == dropped.end()) continue;
    if (std::count(step.inputs.begin(), step.inputs.end(), slot) != 1) continue;
    const TensorPtr& held = state.slots[static_cast<size_t>(slot)];
    if (held && held.use_count() == 1) d.inputs[k++] = held.get();
  }
  return d;
}

core::Status run_graph(const Graph& graph, Session::State& state) {
  for (size_t index = 0; index < graph.steps.size(); ++index) {
    const Step& step = graph.steps[index];
    if (step.kernel == nullptr) {
      TRY(run_if(step, state));
    } else {
      TRY(run_step(graph, index, state));
    }
    if (graph.release.size() == graph.steps.size()) {
      for (int slot : graph.release[index]) release_slot(state.slots[static_cast<size_t>(slot)], state);
    }
  }
  return {};
}

core::Status run_step(const Graph& graph, size_t index, Session::State& state) {
  const Step& step = graph.steps[index];
  {
    state.inputs.clear();
    for (int slot : step.inputs) {
      const Tensor* t = slot < 0 ? nullptr : state.slots[static_cast<size_t>(slot)].get();
      if (slot >= 0 && t == nullptr) return core::fail(fmt::format("{} node '{}': an input has no value", step.op, step.name));
      state.inputs.push_back(t);
    }
    const bool profiling = g_profiling.load(std::memory_order_relaxed);
    const auto began = profiling ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    const Donations offered = offered_inputs(graph, index, state);
    set_donations(&offered);
    auto outputs = step.kernel->run(step.attrs, state.inputs);
    set_donations(nullptr);
    if (profiling) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      std::lock_guard lock(g_profile_mutex);
      profile_table()[step.op] += seconds;
    }
    if (!outputs) {
      return core::fail(fmt::format("{} node '{}': {}", step.op, step.name, outputs.error().message));
    }
    for (size_t k = 0; k < step.outputs.size(); ++k) {
      if (step.outputs[k] < 0) continue;
      if (k >= outputs->size()) return core::fail(fmt::format("{} node '{}': missing output", step.op, step.name));
      // Not a const object: a later step may be offered it to write into.
      TensorPtr& slot = state.slots[static_cast<size_t>(step.outputs[k])];
      release_slot(slot, state);  // a value of the previous run
      slot = std::make_shared<Tensor>(std::move((*outputs)[k]));
    }
  }
  return {};
}

}  // namespace

void set_donations(const Donations* offered) { g_donations = offered; }

FloatStorage unset_float_storage(size_t n) {
  if (g_spare_floats != nullptr) return g_spare_floats->take(n);
  FloatStorage out;
  out.resize(n);
  return out;
}

Tensor* donated(const Tensor* t) {
  if (g_donations == nullptr || t == nullptr) return nullptr;
  for (const Tensor* d : g_donations->inputs) {
    // The session made every offered tensor as a non-const object (run_step, Session::run).
    if (d == t) return const_cast<Tensor*>(t);
  }
  return nullptr;
}

Tensor take_or_copy(const Tensor& t) {
  if (Tensor* d = donated(&t)) return std::move(*d);
  if (t.type() == ElementType::Float) {
    // Into a buffer of the running session's, when there is one.
    const auto from = t.float_data();
    FloatStorage values = unset_float_storage(from.size());
    std::copy(from.begin(), from.end(), values.begin());
    return Tensor::floats_in(t.shape(), std::move(values));
  }
  return t;
}

void set_operator_profiling(bool on) { g_profiling.store(on, std::memory_order_relaxed); }

std::vector<std::pair<std::string, double>> operator_profile() {
  std::lock_guard lock(g_profile_mutex);
  return {profile_table().begin(), profile_table().end()};
}

void reset_operator_profile() {
  std::lock_guard lock(g_profile_mutex);
  profile_table().clear();
}

Session::Session(std::shared_ptr<const Model> model) : model_(std::move(model)), state_(std::make_unique<State>()) {
  state_->slots = model_->graph().constants;
}
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

void Session::set_spare_buffer_cap(size_t bytes) { state_->spare.set_cap(bytes); }
size_t Session::spare_buffer_bytes() const { return state_->spare.bytes; }
size_t Session::peak_spare_buffer_bytes() const { return state_->spare.peak_bytes; }
size_t Session::made_buffer_bytes() const { return state_->spare.made_bytes; }
void Session::free_spare_buffers() { state_->spare.free_all(); }

core::Result<std::vector<Tensor>> Session::run(std::span<const NamedTensor> inputs) {
  const CompiledGraph& graph = model_->graph();
  const SpareFloatsScope spare_scope(&state_->spare);
  std::vector<bool> given(graph.inputs.size(), false);
  for (const NamedTensor& in : inputs) {
    size_t k = 0;
    while (k < graph.inputs.size() && graph.inputs[k].name != in.name) ++k;
    if (k == graph.inputs.size()) return core::fail(fmt::format("the model has no input '{}'", in.name));
    if (given[k]) return core::fail(fmt::format("input '{}' given twice", in.name));
    const ValueInfo& info = graph.inputs[k];
    if (in.tensor == nullptr || in.tensor->type() != info.type) {
      return core::fail(fmt::format("input '{}' must be a {} tensor", in.name, element_type_name(info.type)));
    }
    if (!shape_matches(info, *in.tensor)) {
      return core::fail(fmt::format("input '{}' has shape {} where the model declares {}", in.name,
                                    shape_text(in.tensor->shape()), shape_text(info.shape)));
    }
    given[k] = true;
    TensorPtr& slot = state_->slots[static_cast<size_t>(graph.input_slots[k])];
    release_slot(slot, *state_);
    if (in.tensor->type() == ElementType::Float) {
      // Copied into a buffer of the session's, which goes back to it once the graph is done with it.
      const auto from = in.tensor->float_data();
      FloatStorage values = unset_float_storage(from.size());
      std::copy(from.begin(), from.end(), values.begin());
      slot = std::make_shared<Tensor>(Tensor::floats_in(in.tensor->shape(), std::move(values)));
    } else {
      slot = std::make_shared<Tensor>(*in.tensor);
    }
  }
  for (size_t k = 0; k < given.size(); ++k) {
    if (!given[k]) return core::fail(fmt::format("input '{}' is missing", graph.inputs[k].name));
  }
  TRY(run_graph(graph.main, *state_));
  std::vector<Tensor> outputs;
  outputs.reserve(graph.main.outputs.size());
  for (size_t k = 0; k < graph.main.outputs.size(); ++k) {
    const auto slot = static_cast<size_t>(graph.main.outputs[k]);
    TensorPtr& held = state_->slots[slot];
    if (!held) return core::fail("a graph output has no value");
    // A value only this run holds, given out once, is moved out (the session made it a non-const
    // object); a constant, the caller's input or one given out twice is copied.
    const bool once = std::count(graph.main.outputs.begin(), graph.main.outputs.end(), graph.main.outputs[k]) == 1;
    if (held.use_count() == 1 && once && !graph.constants[slot]) {
      Tensor& value = *const_cast<Tensor*>(held.get());
      if (value.type() == ElementType::Float) {
        // A buffer much larger than the output (a short window's output in a long window's
        // buffer) stays with the session for the next run; the caller gets a copy.
        const std::vector<int64_t> shape = value.shape();
        FloatStorage storage = value.release_float_storage();
        if (SpareFloats::much_larger(storage.capacity(), storage.size())) {
          outputs.push_back(Tensor::floats(shape, std::vector<float>(storage.begin(), storage.end())));
          state_->spare.keep(std::move(storage));
        } else {
          outputs.push_back(Tensor::floats_in(shape, std::move(storage)));
        }
      } else {
        outputs.push_back(std::move(value));
      }
      held.reset();
    } else {
      outputs.push_back(*held);
    }
  }
  return outputs;
}

}  // namespace onnx_runner
