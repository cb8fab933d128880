#pragma once
// The recorder's Wi-Fi hotspot for tests, on 127.0.0.1 only: a TCP listener that, once the
// recorder is asked for a file over Bluetooth ("TRLM_BLE&W&<directory>&<name>"), announces its
// size on the control channel, streams the file's bytes and the completion trailer, then signals
// the end ("TRLM_DEV&OFF"). Knobs break each step the way a recorder or a network can.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vtest {

struct HotspotKnobs {
  enum class Trailer { Whole, Split, Wrong, Missing };  // Missing: the connection closes after the data
  Trailer trailer = Trailer::Whole;
  bool sixth_byte = false;          // one byte more, in the same write as the trailer
  bool data_after_trailer = false;  // one byte more, a while after the trailer and the end signal
  bool close_early = false;         // closes the connection after half of the data
  bool stall = false;               // stops after half of the data and keeps the connection open
  bool refuse = false;              // answers "W&ERR": the file cannot be opened
  bool start_recording = false;     // reports a recording starting after half of the data
  bool off_first = false;           // signals the end before any data
  std::optional<uint64_t> announced_size;  // the size it confirms, when not the file's own
  size_t write_bytes = 65'536;             // bytes per socket write
};

class SimulatedHotspot {
 public:
  SimulatedHotspot();
  ~SimulatedHotspot();
  SimulatedHotspot(const SimulatedHotspot&) = delete;
  SimulatedHotspot& operator=(const SimulatedHotspot&) = delete;

  uint16_t port() const { return port_; }
  void add_file(std::string directory, std::string name, uint64_t size);
  void set_knobs(HotspotKnobs knobs);
  // Takes a written command: true when it asked for a file over Wi-Fi. `control` sends one
  // Bluetooth notification of the recorder; it is called from the hotspot's own thread.
  bool take_command(std::string_view command, std::function<void(std::string)> control);
  // Waits until the current transfer ended (the connection closed by either side).
  void wait_idle();

  // The byte at `offset` of every simulated file.
  static uint8_t content_byte(uint64_t offset) { return static_cast<uint8_t>((offset * 131u + (offset >> 13)) & 0xffu); }
  // content_byte of each byte of `out`, the first at `offset`: at memory speed, so that a stream
  // of simulated files is bounded by the receiver, not by making the bytes.
  static void fill_content(uint64_t offset, std::span<uint8_t> out);

 private:
  void serve(uint64_t size, HotspotKnobs knobs, std::function<void(std::string)> control);

  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, uint64_t> files_;  // guarded by mu_
  HotspotKnobs knobs_;                                              // guarded by mu_
  std::thread worker_;
  std::atomic<bool> stop_{false};
};

}  // namespace vtest
