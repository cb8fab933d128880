/*
 * Plays the device side of a text protocol for tests: one command goes in and a list of timed
 * notifications comes out. answer() is the entry point; it logs the command, decides whether the
 * reply is sent, held or dropped, gets reply lines from replies_for() and has framed() cut them
 * into notifications. A file request takes its own branch and yields pieces whose bytes are
 * computed only when payload() is called. The setters, the getters and answer() lock the same
 * mutex, while replies_for() and framed() take no lock and run under the one answer() holds.
 */
#include "testing/recorder_simulator.h"

#include <algorithm>
#include <utility>

namespace vtest {

namespace {

constexpr std::string_view kCommandPrefix = "TRLM_BLE&";

// Splits on every '&' and keeps empty fields, so "D&" gives "D" and "". The result has at least
// one entry even for empty text, which is why callers read f[0] unchecked. The views point into
// the caller's text and must not outlive it.
std::vector<std::string_view> fields_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t at = text.find('&', start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

std::string dev(std::string_view rest) { return "TRLM_DEV&" + std::string(rest); }

}  // namespace

std::string SimulatedNotification::payload() const {
  // Without a piece the notification carries its bytes directly, as text replies do.
  if (!piece) return bytes;
  std::string out(piece->length, '\0');
  for (size_t k = 0; k < piece->length; ++k) {
    const uint64_t i = piece->offset + k;
    // The source is chosen per byte from the absolute file offset. With no content the byte is
    // generated from the offset; past the end of real content it is zero. With 10 bytes of
    // content, a piece at offset 8 of length 4 holds bytes 8 and 9, then two zeros. The salt is
    // applied to all of them, padding included.
    const uint8_t b = !piece->content                 ? RecorderSimulator::content_byte(i)
                      : i < piece->content->size() ? static_cast<uint8_t>((*piece->content)[i])
                                                   : uint8_t{0};
    out[k] = static_cast<char>(b ^ piece->salt);
  }
  return out;
}

RecorderSimulator::RecorderSimulator(RecorderSimulatorSetup setup) : setup_(std::move(setup)) {
  // With no binding key configured the session starts authenticated. The test reads setup_, since
  // the parameter has already been moved from.
  authenticated_ = !setup_.binding_key.has_value();
}

void RecorderSimulator::set_reply_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}
void RecorderSimulator::hold_answer_of(std::string command) {
  std::lock_guard lock(mu_);
  // The entry may be a full command or its first two fields; answer() looks up both forms.
  held_.insert(std::move(command));
}
void RecorderSimulator::drop_answers_of(std::string command) {
  std::lock_guard lock(mu_);
  dropped_.insert(std::move(command));
}
void RecorderSimulator::restore_answers_of(const std::string& command) {
  std::lock_guard lock(mu_);
  dropped_.erase(command);
  // This affects later commands only. An answer already held back stays pending and still goes out
  // with a later command.
  held_.erase(command);
}
void RecorderSimulator::set_chunk_bytes(size_t bytes) {
  std::lock_guard lock(mu_);
  chunk_ = bytes;
}
void RecorderSimulator::script(std::string command, std::vector<std::string> replies) {
  std::lock_guard lock(mu_);
  // The key is the whole command text, and replies_for() looks here before it checks the prefix or
  // authentication. An empty reply list makes the command go unanswered.
  scripts_[std::move(command)] = std::move(replies);
}
void RecorderSimulator::set_bluetooth_file_knobs(BluetoothFileKnobs knobs) {
  std::lock_guard lock(mu_);
  file_knobs_ = knobs;
}
void RecorderSimulator::set_recording(bool recording) {
  std::lock_guard lock(mu_);
  setup_.recording = recording;
}
void RecorderSimulator::set_content_salt(uint8_t salt) {
  std::lock_guard lock(mu_);
  salt_ = salt;
}
void RecorderSimulator::relist_file(std::string_view directory, std::string_view name, uint64_t size_bytes,
                                    uint64_t duration_sec) {
  std::lock_guard lock(mu_);
  for (auto& folder : setup_.folders)
    for (auto& file : folder.files)
      if (folder.name == directory && file.name == name) {
        // Only the listed numbers change and the content stays as it was, so a size larger than
        // the content makes the stream continue with zero bytes.
        file.size_bytes = size_bytes;
        file.duration_sec = duration_sec;
      }
}
void RecorderSimulator::refuse_bluetooth_files(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_files_ = refuse;
}
void RecorderSimulator::refuse_deletions(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_deletions_ = refuse;
}
void RecorderSimulator::keep_deleted_files(bool keep) {
  std::lock_guard lock(mu_);
  keep_deleted_ = keep;
}
std::vector<std::string> RecorderSimulator::deleted() const {
  std::lock_guard lock(mu_);
  return deleted_;
}
std::vector<std::string> RecorderSimulator::written() const {
  std::lock_guard lock(mu_);
  return written_;
}
bool RecorderSimulator::authenticated() const {
  std::lock_guard lock(mu_);
  return authenticated_;
}

// Runs the command's effect as well as building its reply lines: SK may authenticate and D may
// remove a file. Lines come back without their line ending, which framed() adds. Text without the
// command prefix gets no reply, while an unknown word gets XYZ.
std::vector<std::string> RecorderSimulator::replies_for(std::string_view command) {
  if (auto it = scripts_.find(std::string(command)); it != scripts_.end()) return it->second;
  if (!command.starts_with(kCommandPrefix)) return {};
  const auto f = fields_of(command.substr(kCommandPrefix.size()));
  const std::string_view word = f[0];
  if (word == "SK") {
    // With no binding key set, any single key field is accepted. A refused key leaves an earlier
    // authentication in place.
    if (f.size() == 2 && (!setup_.binding_key || *setup_.binding_key == f[1])) {
      authenticated_ = true;
      return {dev("SK&OK")};
    }
    return {dev("SK&ERR")};
  }
  // This check must stay below the SK branch, or a client could never authenticate. Every command
  // after it is refused with the SK error, not with an error under its own word.
  if (!authenticated_) return {dev("SK&ERR")};
  if (word == "STE") return {dev(setup_.recording ? "STE&1" : "STE&0")};
  if (word == "SPACE") {
    if (!setup_.storage) return {dev("SPA&ERR")};
    return {dev("SPA&" + std::to_string(setup_.storage->first) + "&" + std::to_string(setup_.storage->second))};
  }
  if (word == "LIST_DIRS") {
    std::vector<std::string> out;
    for (const auto& folder : setup_.folders) out.push_back(dev("DIRS&\"" + folder.name + "\""));
    out.push_back(dev("DIRS_SUM&" + std::to_string(setup_.folders.size())));
    return out;
  }
  if (word == "LIST" && f.size() == 2) {
    for (const auto& folder : setup_.folders) {
      if (folder.name != f[1]) continue;
      std::vector<std::string> out;
      for (const auto& file : folder.files)
        out.push_back(dev("F&" + folder.name + "&" + file.name + "&" + std::to_string(file.duration_sec) + "&" +
                          std::to_string(file.size_bytes)));
      // The count line closes the listing: a folder with two files gives two F lines and then
      // LIST&2. An unknown folder answers LIST&0, just as an empty one does.
      out.push_back(dev("LIST&" + std::to_string(folder.files.size())));
      return out;
    }
    return {dev("LIST&0")};
  }
  if (word == "BAT") return {dev("BAT&" + setup_.battery)};
  if (word == "FW") return {dev("FW&" + setup_.firmware)};
  if (word == "WF") return {dev("WF&" + setup_.wifi_firmware)};
  if (word == "MAC") return {dev("MAC&" + setup_.mac)};
  if (word == "GT") return {dev("CT&" + setup_.clock)};
  if (word == "REC") return {dev("REC&" + setup_.record_mode)};
  if (word == "GET") return {dev("USB&" + setup_.usb_mode)};
  if (word == "WIFIS") return {dev("WIFIS&" + setup_.wifi_state)};
  if (word == "WIFI") return {dev("WIFI&" + setup_.hotspot_name + "&" + setup_.hotspot_password)};
  if (word == "WIFIO") return {dev("WIFIO")};
  if (word == "WIFIC") return {dev("WIFIC")};
  if (word == "SHUT") return {dev("SHUT")};
  if (word == "D" && f.size() == 3) {
    if (refuse_deletions_) return {dev("D&ERR")};
    for (auto& folder : setup_.folders) {
      if (folder.name != f[1]) continue;
      for (auto it = folder.files.begin(); it != folder.files.end(); ++it) {
        if (it->name != f[2]) continue;
        // The name is recorded before the erase, which invalidates the iterator, and the function
        // returns at once instead of advancing it. The deletion is recorded and confirmed even
        // when the file is kept.
        deleted_.push_back(folder.name + "/" + it->name);
        if (!keep_deleted_) folder.files.erase(it);
        return {dev("D")};
      }
    }
    return {dev("D&ERR")};
  }
  return {dev("XYZ")};
}

std::vector<SimulatedNotification> RecorderSimulator::framed(const std::vector<std::string>& replies,
                                                             std::chrono::milliseconds delay) const {
  std::vector<SimulatedNotification> out;
  for (const auto& reply : replies) {
    const std::string line = reply + "\r\n";
    if (chunk_ == 0) {
      out.push_back({line, delay});
      continue;
    }
    // Chunks never join two replies. "TRLM_DEV&STE&1" with its line ending is 16 bytes, so a chunk
    // size of 10 gives notifications of 10 and 6 bytes, both with the same delay.
    for (size_t at = 0; at < line.size(); at += chunk_) out.push_back({line.substr(at, chunk_), delay});
  }
  return out;
}

std::vector<SimulatedNotification> RecorderSimulator::answer(std::string_view command) {
  std::lock_guard lock(mu_);
  const bool key = command.starts_with("TRLM_BLE&SK&");
  // The key is replaced before logging, so written() can be printed by a test without showing it.
  written_.push_back(key ? std::string("TRLM_BLE&SK&<redacted>") : std::string(command));
  // A base command (the first two fields) decides the knobs: "TRLM_BLE&LIST&REC" is "TRLM_BLE&LIST".
  std::string base(command);
  if (const size_t second = base.find('&', kCommandPrefix.size()); second != std::string::npos) base.resize(second);
  // This branch returns before the pending late answer is taken, so that answer waits for the next
  // command that is not streamed. An unauthenticated or dropped request goes on to the ordinary
  // path below.
  if (command.starts_with("TRLM_BLE&U&") && authenticated_ && !dropped_.contains(base)) {
    // A file over Bluetooth: its size, its bytes on the audio channel, then the end.
    const auto f = fields_of(command.substr(kCommandPrefix.size()));
    const SimulatedFile* file = nullptr;
    for (const auto& folder : setup_.folders)
      for (const auto& candidate : folder.files)
        if (f.size() == 3 && folder.name == f[1] && candidate.name == f[2]) file = &candidate;
    if (file == nullptr || refuse_files_) return framed({dev("U&ERR")}, delay_);
    stream_stopped_ = false;
    // The extra byte lengthens the stream but not the announcement. A 250-byte file in chunks of
    // 100 is announced as 250 and sent as 100, 100 and 51 bytes.
    const uint64_t size = file->size_bytes + (file_knobs_.extra_byte ? 1 : 0);
    auto out = framed({dev("U&" + std::to_string(file_knobs_.announced_size.value_or(file->size_bytes)))}, delay_);
    // A chunk size of zero would keep the loop below from advancing, so at least one byte is used.
    const size_t chunk = std::max<size_t>(file_knobs_.chunk_bytes, 1);
    const auto end = framed({dev("OFF")}, delay_);
    // One copy of the file's own content for the whole stream (it may change once this answer is made).
    const auto content =
        file->content.empty() ? nullptr : std::make_shared<const std::string>(file->content);
    for (uint64_t at = 0; at < size; at += chunk) {
      const bool last = at + chunk >= size;
      if (last && file_knobs_.end_before_last_chunk && !file_knobs_.no_end)
        for (auto n : end) out.push_back({n.bytes, n.delay, false, true});
      const auto length = static_cast<size_t>(std::min<uint64_t>(size - at, chunk));
      // The bytes stay empty here; the piece records where to read and the salt in force now, so a
      // later salt change does not alter this stream.
      out.push_back({std::string(), delay_, true, true, SimulatedFilePiece{content, at, length, salt_}});
    }
    if (!file_knobs_.end_before_last_chunk && !file_knobs_.no_end)
      for (auto n : end) out.push_back({n.bytes, n.delay, false, true});
    return out;
  }
  // The earlier held answer is taken out before this command runs, so holding this one too cannot
  // overwrite it.
  std::vector<std::string> late = std::move(pending_late_);
  pending_late_.clear();
  std::vector<std::string> replies;
  // A dropped command is not executed at all: a dropped deletion removes nothing. A held one takes
  // effect now and only its reply waits.
  if (dropped_.contains(std::string(command)) || dropped_.contains(base)) {
    replies = {};
  } else if (held_.contains(std::string(command)) || held_.contains(base)) {
    pending_late_ = replies_for(command);
  } else {
    replies = replies_for(command);
  }
  // A late answer arrives ahead of the current command's own answer.
  auto out = framed(late, std::chrono::milliseconds(0));
  for (auto& n : framed(replies, delay_)) out.push_back(std::move(n));
  return out;
}

}  // namespace vtest
