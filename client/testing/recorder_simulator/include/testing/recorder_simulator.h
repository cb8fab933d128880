#pragma once
// A recorder of our own for tests: it answers the recorder's text commands ("TRLM_BLE&...") with
// the notifications a recorder sends ("TRLM_DEV&..."), from the folders, files, storage and device
// values it is given. It knows nothing of the program: a test's bridge stand-in hands it each
// written command and delivers what it answers. Knobs drive the error paths: slow replies, a reply
// held back until the next command (a late answer), dropped notifications, a binding key the
// recorder expects, replies split into small notifications.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vtest {

struct SimulatedFile {
  std::string name;
  uint64_t duration_sec = 0;
  uint64_t size_bytes = 0;
  // The bytes streamed over Bluetooth; empty: the simulator's pattern (content_byte) of size_bytes.
  std::string content;
};

struct SimulatedFolder {
  std::string name;
  std::vector<SimulatedFile> files;
};

struct RecorderSimulatorSetup {
  std::vector<SimulatedFolder> folders;
  std::optional<std::string> binding_key;  // set: SK must present it before anything else is answered
  bool recording = false;
  std::optional<std::pair<uint64_t, uint64_t>> storage = std::pair<uint64_t, uint64_t>{1'500, 4'000};
  std::string battery = "87";
  std::string firmware = "V1.4.2";
  std::string wifi_firmware = "W2.0.1";
  std::string mac = "a1:b2:c3:d4:e5:f6";
  std::string clock = "2026-12-27 10:00:00";
  std::string record_mode = "CON";
  std::string usb_mode = "0";
  std::string wifi_state = "1";
  std::string hotspot_name = "KVB-AP";
  std::string hotspot_password = "hotspot pass";
};

// A piece of a file stream, made only when it is sent: a long recording is streamed as a recorder
// reads it, never built whole before its first byte. `length` bytes from `offset` of `content`
// (zeros past its end), or of the simulator's own pattern when `content` is null, XOR-ed with `salt`.
struct SimulatedFilePiece {
  std::shared_ptr<const std::string> content;
  uint64_t offset = 0;
  size_t length = 0;
  uint8_t salt = 0;
};

// One notification the recorder sends, after `delay`.
struct SimulatedNotification {
  std::string bytes;
  std::chrono::milliseconds delay{0};
  bool audio = false;   // on the audio channel (a file's bytes), else a command reply
  bool stream = false;  // part of a file stream, which a shutdown command stops
  std::optional<SimulatedFilePiece> piece{};  // the bytes of a file, in place of `bytes`

  // What is sent: `bytes`, or the piece's bytes.
  std::string payload() const;
};

// How a file requested over Bluetooth ("TRLM_BLE&U&<directory>&<name>") is streamed: its size
// reply, its bytes as audio notifications and the end reply.
struct BluetoothFileKnobs {
  std::optional<uint64_t> announced_size;  // the size reply, when not the file's own
  bool extra_byte = false;                 // one byte more than the file holds
  bool end_before_last_chunk = false;      // the end reply comes before the last bytes
  bool no_end = false;                     // the end reply never comes
  size_t chunk_bytes = 240;
};

class RecorderSimulator {
 public:
  explicit RecorderSimulator(RecorderSimulatorSetup setup);

  // The notifications answering one written command, in order.
  std::vector<SimulatedNotification> answer(std::string_view command);

  // --- knobs ---
  // Every reply waits this long.
  void set_reply_delay(std::chrono::milliseconds delay);
  // Commands whose answer is held back and sent, without delay, ahead of the next command's own
  // answer (the recorder answering late): e.g. "TRLM_BLE&BAT".
  void hold_answer_of(std::string command);
  // Commands answered by nothing at all, and back to normal.
  void drop_answers_of(std::string command);
  void restore_answers_of(const std::string& command);
  // Replies are cut into notifications of at most this many bytes (0: one per reply).
  void set_chunk_bytes(size_t bytes);
  // Replaces the answer of a command by the given reply texts.
  void script(std::string command, std::vector<std::string> replies);
  void set_recording(bool recording);
  void set_bluetooth_file_knobs(BluetoothFileKnobs knobs);
  // Every byte streamed from now on is XOR-ed with `salt`: the recording on the device changed
  // under the same name, size and duration.
  void set_content_salt(uint8_t salt);
  // The recorder lists the file with another size and duration from now on (it was rewritten),
  // while the link stays up; what was listed earlier is not told.
  void relist_file(std::string_view directory, std::string_view name, uint64_t size_bytes, uint64_t duration_sec);
  // A file request over Bluetooth is answered with the refusal ("U&ERR"): the recorder cannot
  // open the file, and the link stays as it was.
  void refuse_bluetooth_files(bool refuse);
  // A delete command ("TRLM_BLE&D&<directory>&<name>") is answered with the refusal.
  void refuse_deletions(bool refuse);
  // A delete command is acknowledged but the file stays listed.
  void keep_deleted_files(bool keep);
  // The files deleted by command, as "<directory>/<name>".
  std::vector<std::string> deleted() const;
  // A shutdown command stops the running file stream at once, as the recorder does; the bridge
  // stand-in calls this when the command is written, before it is answered in turn.
  void stop_stream() { stream_stopped_ = true; }
  bool stream_stopped() const { return stream_stopped_; }
  // The byte at `offset` of every file the simulator streams without content of its own.
  static uint8_t content_byte(uint64_t offset) { return static_cast<uint8_t>((offset * 131u + (offset >> 13)) & 0xffu); }

  // What was written, in order (the binding key only as "TRLM_BLE&SK&<redacted>").
  std::vector<std::string> written() const;
  bool authenticated() const;

 private:
  std::vector<std::string> replies_for(std::string_view command);
  std::vector<SimulatedNotification> framed(const std::vector<std::string>& replies,
                                            std::chrono::milliseconds delay) const;

  mutable std::mutex mu_;
  RecorderSimulatorSetup setup_;                             // guarded by mu_
  std::chrono::milliseconds delay_{0};                       // guarded by mu_
  std::set<std::string> held_;                               // guarded by mu_
  std::set<std::string> dropped_;                            // guarded by mu_
  std::map<std::string, std::vector<std::string>> scripts_;  // guarded by mu_
  std::vector<std::string> pending_late_;                    // guarded by mu_
  size_t chunk_ = 0;                                         // guarded by mu_
  bool authenticated_ = false;                               // guarded by mu_
  std::vector<std::string> written_;                         // guarded by mu_
  BluetoothFileKnobs file_knobs_;                            // guarded by mu_
  uint8_t salt_ = 0;                                         // guarded by mu_
  bool refuse_deletions_ = false;                            // guarded by mu_
  bool refuse_files_ = false;                                // guarded by mu_
  bool keep_deleted_ = false;                                // guarded by mu_
  std::vector<std::string> deleted_;                         // guarded by mu_
  std::atomic<bool> stream_stopped_{false};
};

// The recorder's standard over-the-air service, as the recorder drives it: it answers the
// handshake, then asks for the ranges it is given, one at a time (the next once every byte of the
// current one came), checks each data frame's sequence number and CRC-32, and reports its result.
struct OtaRecorderSetup {
  uint32_t hello_result = 100000;
  uint8_t support = 1;
  uint16_t packet_size = 200;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // (offset, length), in the order asked
  uint8_t result = 1;
  bool leave_after_result = true;
  // Sent instead of the first range request (a malformed or unexpected frame).
  std::optional<std::string> first_request_override;
};

class SimulatedOtaRecorder {
 public:
  SimulatedOtaRecorder(OtaRecorderSetup setup, size_t image_size);
  struct Answer {
    std::vector<std::string> notifications;  // over-the-air notifications, in order
    bool leave = false;                      // the recorder disconnects after them
  };
  Answer take(std::string_view frame);

  std::vector<uint8_t> received() const;            // the image as the recorder assembled it
  std::vector<std::string> problems() const;        // frames the recorder found wrong
  std::vector<uint8_t> sequences() const;           // every data frame's sequence number
  size_t data_frames() const;
  size_t largest_data() const;

  static std::string frame(uint8_t command, const std::string& payload);
  static std::string field(uint8_t type, uint64_t value, size_t width);

 private:
  std::string next_request();

  mutable std::mutex mu_;
  OtaRecorderSetup setup_;           // guarded by mu_
  std::vector<uint8_t> image_;       // guarded by mu_
  size_t next_range_ = 0;            // guarded by mu_
  uint64_t at_ = 0, end_ = 0;        // guarded by mu_: the range being sent
  uint8_t expected_sequence_ = 0;    // guarded by mu_
  bool started_ = false;             // guarded by mu_
  bool override_sent_ = false;       // guarded by mu_
  std::vector<std::string> problems_;  // guarded by mu_
  std::vector<uint8_t> sequences_;     // guarded by mu_
  size_t largest_ = 0;                 // guarded by mu_
};

}  // namespace vtest
