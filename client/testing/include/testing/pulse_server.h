#pragma once
// A private audio server for capture tests: pulseaudio with its own runtime folder, no session bus,
// a null sink "vs" and a pipe source "mic" (float32le, 2 channels, 48 kHz) fed through a FIFO. The
// server is stopped and waited for when the object goes away.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "testing/temp_dir.h"

namespace vtest {

class PulseServer {
 public:
  // Nothing when pulseaudio is missing or does not come up within 20 s.
  static std::unique_ptr<PulseServer> start(const std::vector<std::string>& extra_modules = {});

  // For PULSE_SERVER: "unix:<runtime>/native".
  std::string address() const { return "unix:" + (dir_.path() / "native").string(); }
  std::filesystem::path microphone_fifo() const { return dir_.path() / "mic.fifo"; }
  const std::filesystem::path& runtime_dir() const { return dir_.path(); }
  // Standard error of the server so far (for diagnosis of a failed test).
  std::string log() const;
  pid_t pid() const { return child_.pid(); }
  // Stops the server and starts it again at the same address, with the same modules; false when it
  // does not come up again within 20 s.
  bool restart();

  PulseServer(TempDir dir, core::process::Child child, std::vector<std::string> extra_modules)
      : dir_(std::move(dir)), child_(std::move(child)), extra_modules_(std::move(extra_modules)) {}
  ~PulseServer();

 private:
  TempDir dir_;
  core::process::Child child_;
  std::vector<std::string> extra_modules_;
};

// Feeds a pipe source (float32le, 2 channels, 48 kHz) the samples of `sample(frame)` on both
// channels, 20 ms at a time and about as fast as they are played, until it goes away. A full pipe
// drops the chunk: the server reads at its own pace and a gap of silence is no failure.
class MicrophoneFeed {
 public:
  MicrophoneFeed(const std::filesystem::path& fifo, std::function<float(uint64_t frame)> sample);
  ~MicrophoneFeed();
  bool ok() const { return fd_ >= 0; }

 private:
  void run();
  std::function<float(uint64_t)> sample_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A sine tone of `hz` at `level` for a MicrophoneFeed.
std::function<float(uint64_t frame)> tone(double hz, double level);

}  // namespace vtest
