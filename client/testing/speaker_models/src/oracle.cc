// The reference process: onnxruntime-node answering runs over pipes (oracle/speaker_oracle.js).
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "testing/speaker_models.h"

namespace vtest::speaker_models {
namespace {

const std::filesystem::path kNode = "/usr/bin/node";
// Applies separately to writing the request and to each read_exact() call, so it does not bound a
// whole run.
constexpr auto kRunTimeout = std::chrono::minutes(10);

// Numbers go out as raw bytes in host order with no padding between fields, so both ends must
// agree on byte order.
void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put_i64(std::string& out, int64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

// These are the ONNX TensorProto data type numbers. run() maps the same numbers back, so a new
// element type has to be added here, in put_tensor() and in run() together.
uint32_t type_code(onnx_runner::ElementType type) {
  switch (type) {
    case onnx_runner::ElementType::Float: return 1;
    case onnx_runner::ElementType::UInt8: return 2;
    case onnx_runner::ElementType::Int8: return 3;
    case onnx_runner::ElementType::Int32: return 6;
    case onnx_runner::ElementType::Int64: return 7;
    case onnx_runner::ElementType::Bool: return 9;
  }
  return 0;
}

template <class T>
void put_data(std::string& out, std::span<const T> data) {
  out.append(reinterpret_cast<const char*>(data.data()), data.size_bytes());
}

// Writes name length, name, type code, rank, dimensions and then the raw elements. No byte count
// precedes the elements; the reader derives it from type and dimensions. A float tensor "x" of
// shape [1, 80] takes 4 + 1 + 4 + 4 + 16 + 320 = 349 bytes.
void put_tensor(std::string& out, const std::string& name, const onnx_runner::Tensor& t) {
  put_u32(out, static_cast<uint32_t>(name.size()));
  out += name;
  put_u32(out, type_code(t.type()));
  put_u32(out, static_cast<uint32_t>(t.rank()));
  for (int64_t d : t.shape()) put_i64(out, d);
  switch (t.type()) {
    case onnx_runner::ElementType::Float: put_data(out, t.float_data()); break;
    case onnx_runner::ElementType::UInt8: put_data(out, t.uint8_data()); break;
    case onnx_runner::ElementType::Int8: put_data(out, t.int8_data()); break;
    case onnx_runner::ElementType::Int32: put_data(out, t.int32_data()); break;
    case onnx_runner::ElementType::Int64: put_data(out, t.int64_data()); break;
    case onnx_runner::ElementType::Bool: put_data(out, t.bool_data()); break;
  }
}

// Reads from the front of the buffer, which must hold at least sizeof(T) bytes. The copy avoids
// reading a number through a pointer that may not be aligned for it.
template <class T>
T get(const std::string& buf) {
  T v;
  std::memcpy(&v, buf.data(), sizeof(T));
  return v;
}

// Both the availability check and the child's NODE_PATH use this directory, so the package that
// was checked is the one the script finds there.
std::filesystem::path modules_dir() { return std::filesystem::path(SPEAKER_ORACLE_MODULES); }

}  // namespace

std::optional<std::string> oracle_unavailable() {
  if (!std::filesystem::exists(kNode)) return "node is not installed";
  if (!std::filesystem::exists(modules_dir() / "onnxruntime-node" / "package.json")) {
    return fmt::format("onnxruntime-node is not installed under {} (scripts/install-deps installs it)",
                       modules_dir().string());
  }
  return std::nullopt;
}

// The order of the models on the command line is what gives run() its index. Nothing is read back
// here, so a script that dies while loading a model is noticed only by the first run.
core::Result<std::unique_ptr<Oracle>> Oracle::start(const std::vector<std::filesystem::path>& models) {
  if (auto why = oracle_unavailable()) return core::fail(*why);
  core::process::SpawnOptions options;
  options.program = kNode;
  options.args = {SPEAKER_ORACLE_SCRIPT};
  for (const auto& m : models) options.args.push_back(m.string());
  options.env = {"PATH=/usr/bin:/bin", "NODE_PATH=" + modules_dir().string()};
  options.stdin_mode = core::process::Stdio::Pipe;
  options.stdout_mode = core::process::Stdio::Pipe;
  // Stdout carries the binary answers, so the script's messages go to the test's own error output.
  options.stderr_mode = core::process::Stdio::Inherit;
  options.new_process_group = true;
  auto child = TRY(core::process::Child::spawn(options));
  return std::unique_ptr<Oracle>(new Oracle(std::move(child)));
}

Oracle::~Oracle() {
  // Closing stdin first gives the child an end of input before it is terminated.
  child_.close_stdin();
  (void)child_.terminate(std::chrono::seconds(2));
}

// Replaces the contents of out with exactly n bytes, or fails. With n of zero it returns at once
// without touching the pipe.
core::Status Oracle::read_exact(std::string& out, size_t n) {
  out.clear();
  const auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
  while (out.size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return core::fail("the reference did not answer in time");
    pollfd p{child_.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return core::fail("poll failed on the reference's output");
    char buf[65536];
    // Never asks for more than is missing, because extra bytes would belong to the next field and
    // be lost. For n of 70000 the first read takes at most 65536 bytes.
    const size_t want = std::min(sizeof(buf), n - out.size());
    const ssize_t got = ::read(child_.stdout_fd(), buf, want);
    if (got == 0) return core::fail("the reference ended (see its error output above)");
    if (got < 0) {
      // Nothing was available or a signal arrived, so the loop goes back to its deadline check.
      if (errno == EAGAIN || errno == EINTR) continue;
      return core::fail(fmt::format("cannot read the reference's output: {}", std::strerror(errno)));
    }
    out.append(buf, static_cast<size_t>(got));
  }
  return {};
}

// The answer starts with a status word. Nonzero is followed by a length and an error text; zero by
// the time, the output count and the outputs. The reads must follow this order exactly, since the
// stream has no markers to resynchronise on.
core::Result<std::vector<onnx_runner::Tensor>> Oracle::run(size_t index, const Inputs& inputs) {
  std::string request;
  put_u32(request, static_cast<uint32_t>(index));
  put_u32(request, static_cast<uint32_t>(inputs.size()));
  for (const auto& [name, t] : inputs) put_tensor(request, name, t);
  TRY(child_.write_stdin(request, kRunTimeout));
  std::string buf;
  TRY(read_exact(buf, 4));
  if (get<uint32_t>(buf) != 0) {
    TRY(read_exact(buf, 4));
    // The length is passed by value, so it is extracted before read_exact() clears the same
    // buffer.
    TRY(read_exact(buf, get<uint32_t>(buf)));
    return core::fail("the reference failed: " + buf);
  }
  // Eight bytes of seconds as a double, then four bytes of output count.
  TRY(read_exact(buf, 12));
  last_seconds_ = get<double>(buf);
  const uint32_t count = get<uint32_t>(buf.substr(8));
  std::vector<onnx_runner::Tensor> outputs;
  for (uint32_t k = 0; k < count; ++k) {
    TRY(read_exact(buf, 4));
    TRY(read_exact(buf, get<uint32_t>(buf)));  // the name
    TRY(read_exact(buf, 8));
    const uint32_t code = get<uint32_t>(buf);
    const uint32_t rank = get<uint32_t>(buf.substr(4));
    std::vector<int64_t> dims(rank);
    // Starting at one makes a rank 0 tensor hold one element, while a zero dimension gives none.
    // Shape [1, 589, 7] gives 4123 elements, or 16492 bytes of floats.
    size_t n = 1;
    for (auto& d : dims) {
      TRY(read_exact(buf, 8));
      d = get<int64_t>(buf);
      n *= static_cast<size_t>(d);
    }
    // The argument's value is ignored and only its type selects T. It reads the element bytes that
    // follow the dimensions, so it must be called once per output, after n is complete.
    auto values = [&]<class T>(T) -> core::Result<std::vector<T>> {
      TRY(read_exact(buf, n * sizeof(T)));
      std::vector<T> v(n);
      if (n > 0) std::memcpy(v.data(), buf.data(), n * sizeof(T));
      return v;
    };
    switch (code) {
      case 1: outputs.push_back(onnx_runner::Tensor::floats(dims, TRY(values(float{})))); break;
      case 2: outputs.push_back(onnx_runner::Tensor::uint8s(dims, TRY(values(uint8_t{})))); break;
      case 3: outputs.push_back(onnx_runner::Tensor::int8s(dims, TRY(values(int8_t{})))); break;
      case 6: outputs.push_back(onnx_runner::Tensor::int32s(dims, TRY(values(int32_t{})))); break;
      case 7: outputs.push_back(onnx_runner::Tensor::int64s(dims, TRY(values(int64_t{})))); break;
      case 9: outputs.push_back(onnx_runner::Tensor::bools(dims, TRY(values(uint8_t{})))); break;
      default: return core::fail(fmt::format("the reference answered an unknown element type {}", code));
    }
  }
  return outputs;
}

}  // namespace vtest::speaker_models
