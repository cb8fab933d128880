/*
 * Runs a real PulseAudio daemon in a temporary directory, with a null sink and a pipe source as
 * microphone, and feeds that pipe with computed samples. First start and restart() both go through
 * spawn_server(), which hands over the child only once its socket accepts connections. A restart
 * reuses the directory, so socket and pipe keep their paths. MicrophoneFeed writes 20 ms chunks
 * from its own thread, and tone() builds a sample function for it.
 */
#include "testing/pulse_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>
#include <thread>

namespace vtest {

namespace {

constexpr const char* kPulseaudio = "/usr/bin/pulseaudio";

// The existence of the socket file proves little, as it can be there with no server listening;
// only a successful connect() shows that the server is up.
bool accepts(const std::filesystem::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The server in `dir`, once it accepts connections; nothing when it does not within 20 s.
std::optional<core::process::Child> spawn_server(const std::filesystem::path& dir,
                                                 const std::vector<std::string>& extra_modules) {
  const std::string runtime = dir.string();
  core::process::SpawnOptions o;
  o.program = kPulseaudio;
  // "-n" skips the default start-up script, so the modules loaded are those named with "-L". The
  // idle time of -1 keeps the server running while no client is connected.
  o.args = {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--disable-shm=yes",
            "--log-target=file:" + runtime + "/server.log",
            "-L", "module-native-protocol-unix",
            "-L", "module-null-sink sink_name=vs",
            "-L", "module-pipe-source source_name=mic file=" + runtime + "/mic.fifo format=float32le rate=48000 channels=2"};
  for (const auto& m : extra_modules) {
    o.args.push_back("-L");
    o.args.push_back(m);
  }
  // Home, runtime and configuration paths all lead into the directory, away from the user's own
  // server. The bus addresses name a socket that does not exist, which keeps the server off the
  // real buses.
  o.env = {"PATH=/usr/bin:/bin", "HOME=" + runtime, "XDG_RUNTIME_DIR=" + runtime, "PULSE_RUNTIME_PATH=" + runtime,
           "XDG_CONFIG_HOME=" + runtime + "/config", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
           "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus"};
  o.stdout_mode = core::process::Stdio::Null;
  o.stderr_mode = core::process::Stdio::Null;
  o.new_process_group = true;
  auto child = core::process::Child::spawn(o);
  if (!child) return std::nullopt;
  const auto socket_path = dir / "native";
  // Start-up deadline only (a busy machine starts the server slowly); the tests themselves never
  // wait on time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    // The pipe is checked as well, because MicrophoneFeed can open it only once it exists.
    if (std::filesystem::exists(socket_path) && std::filesystem::exists(dir / "mic.fifo") && accepts(socket_path))
      return std::move(*child);
    // Serves as the 50 ms pause between probes and also notices a server that has exited, so a
    // failed start does not use up the whole two minutes.
    if (auto st = child->wait(std::chrono::milliseconds(50)); st && *st) return std::nullopt;
  }
  (void)child->terminate(std::chrono::seconds(5));
  return std::nullopt;
}

}  // namespace

// Null means either that the program is not installed or that it did not come up, so callers must
// check the result.
std::unique_ptr<PulseServer> PulseServer::start(const std::vector<std::string>& extra_modules) {
  if (!std::filesystem::exists(kPulseaudio)) return nullptr;
  TempDir dir;
  auto child = spawn_server(dir.path(), extra_modules);
  if (!child) return nullptr;
  return std::make_unique<PulseServer>(std::move(dir), std::move(*child), extra_modules);
}

bool PulseServer::restart() {
  (void)child_.terminate(std::chrono::seconds(5));
  std::error_code ec;
  // Removes a socket file left by the old server, so the probe cannot find it before the new one
  // is there. The error is ignored, since the file may already be gone.
  std::filesystem::remove(dir_.path() / "native", ec);
  auto child = spawn_server(dir_.path(), extra_modules_);
  if (!child) return false;
  child_ = std::move(*child);
  return true;
}

std::string PulseServer::log() const {
  std::ifstream in(dir_.path() / "server.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

PulseServer::~PulseServer() { (void)child_.terminate(std::chrono::seconds(5)); }

MicrophoneFeed::MicrophoneFeed(const std::filesystem::path& fifo, std::function<float(uint64_t frame)> sample)
    : sample_(std::move(sample)) {
  // A non-blocking open for writing fails when the pipe has no reader, so the server must have
  // opened its end first. On failure no thread is started and the feed does nothing.
  fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ >= 0) thread_ = std::thread([this] { run(); });
}

MicrophoneFeed::~MicrophoneFeed() {
  stop_ = true;
  // The thread writes to fd_, so the descriptor is closed only after the join.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void MicrophoneFeed::run() {
  // 960 frames with two floats each make 1920 values, or 7680 bytes. Rate, sample format and
  // channel count must match the pipe source set up in spawn_server().
  constexpr size_t kFrames = 48000 / 50;  // 20 ms
  std::vector<float> chunk(2 * kFrames);
  uint64_t frame = 0;
  auto next = std::chrono::steady_clock::now();
  while (!stop_) {
    // Both channels get the same sample. The write is non-blocking and its result ignored, so a
    // full pipe loses sound but does not stall the loop, and frame advances all the same.
    for (size_t i = 0; i < kFrames; ++i, ++frame) chunk[2 * i] = chunk[2 * i + 1] = sample_(frame);
    (void)!::write(fd_, chunk.data(), chunk.size() * sizeof(float));
    // Steps from the previous deadline, not from the current time, so small delays do not add up.
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
}

// level is the peak value. tone(1000, 0.5) repeats every 48 frames and reaches 0.5 at frame 12.
std::function<float(uint64_t frame)> tone(double hz, double level) {
  return [hz, level](uint64_t frame) {
    return static_cast<float>(level * std::sin(2 * std::numbers::pi * hz * static_cast<double>(frame) / 48000.0));
  };
}

}  // namespace vtest
