#pragma once
// The seam between the interface's operations (source table, device snapshot, permission and
// output logic) and the sound system behind them. The shipped library links the audio-server
// backend; the test build links the in-memory one. Exactly one `audio_backend()` exists per library.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "failure.h"

namespace capture {

struct DeviceEntry {
  std::string id;
  std::string name;
  uint32_t native = 0;
  bool is_default = false;
};

struct DeviceLists {
  bool reachable = false;  // the sound system answered
  std::vector<DeviceEntry> inputs;   // microphones only (no monitors)
  std::vector<DeviceEntry> outputs;
  std::string default_output;
};

// Called on the backend's delivery thread with mono samples; never after the source's stop returned.
struct SourceCallbacks {
  std::function<void(const float* samples, int32_t count, double sample_rate)> audio;
  std::function<void(const std::string& message, int32_t code)> failure;
};

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual bool is_microphone() const = 0;
  // Microphone only: runs again on the same device when its format is unchanged.
  virtual bool restart() = 0;
  // Idempotent; once it returns no callback of this source runs.
  virtual void stop() = 0;
};

enum class OutputSwitch { applied, not_settable, failed };

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  virtual DeviceLists devices() = 0;
  virtual bool microphone_authorised() = 0;
  // uid "default" or an input id.
  virtual CaptureResult<std::unique_ptr<CaptureSource>> start_microphone(const std::string& uid, SourceCallbacks cb) = 0;
  // output "default" or an output id: what plays there, without this process's own sound where
  // the sound system allows it.
  virtual CaptureResult<std::unique_ptr<CaptureSource>> start_system_audio(const std::string& output, SourceCallbacks cb) = 0;
  virtual bool output_settable() = 0;
  virtual OutputSwitch set_default_output(const std::string& id) = 0;
  virtual std::string default_output() = 0;
  // Keeps the machine from idle sleep while held; false when it could not be taken.
  virtual bool begin_power_activity() = 0;
  virtual void end_power_activity() = 0;
};

AudioBackend& audio_backend();

}  // namespace capture
