// Scan and connect, authentication and the file listing, and the device-information reads.
#include <fmt/format.h>

#include <unordered_set>

#include "core/uuid.h"
#include "external_recorder/transport/recorder_link.h"

namespace external_recorder::transport {

using core::json::Value;
using namespace std::chrono_literals;

namespace {

// Marks the current exchange as answered so that ensure_command_ready lets the next command
// through. Call it only on paths where a late reply cannot be mistaken for the answer to a later
// command; error returns that skip it leave the link refusing commands until a reconnect.
void end_exchange(RecorderLink& link) { link.response_boundary.store(false, std::memory_order_release); }

// Parses one discovery entry strictly: `id` and `name` must be strings, while `rssi` may be absent
// or null. The error text is empty because read_scan_candidates replaces it with its own message.
core::Result<ScanCandidate> candidate_of(const Value& v) {
  if (!v.is_object()) return core::fail("");
  const auto id = v.find("id");
  const auto name = v.find("name");
  if (id == v.end() || !id->is_string() || name == v.end() || !name->is_string()) return core::fail("");
  ScanCandidate c{id->get<std::string>(), name->get<std::string>(), std::nullopt};
  if (const auto rssi = v.find("rssi"); rssi != v.end() && !rssi->is_null()) {
    if (!rssi->is_number_integer()) return core::fail("");
    // A large unsigned value could turn negative when read as int64_t: 18446744073709551615 would
    // become -1 and pass the range check. Any unsigned value above 32767 is therefore mapped to
    // INT64_MAX, which the next line rejects; -60 goes through unchanged.
    const int64_t n = rssi->is_number_unsigned() && rssi->get<uint64_t>() > INT16_MAX ? INT64_MAX : rssi->get<int64_t>();
    if (n < INT16_MIN || n > INT16_MAX) return core::fail("");
    c.rssi = static_cast<int16_t>(n);
  }
  return c;
}

}  // namespace

Value serialize_candidate(const ScanCandidate& c) {
  return Value{{"id", c.id}, {"name", c.name}, {"rssi", c.rssi ? Value(*c.rssi) : Value(nullptr)}};
}

core::Status start_scan(ScanState& scan, const core::Clock& clock) {
  // Cleared before the request, so a failed start does not leave the status of an earlier scan.
  // The candidate ids are kept, and connect accepts them until the next successful list read
  // replaces them.
  scan.scan_status = nullptr;
  TRY(bluetooth_request(Value{{"op", "scanStart"}}, clock));
  return {};
}

core::Status stop_scan(ScanState&, const core::Clock& clock) {
  TRY(bluetooth_request(Value{{"op", "scanStop"}}, clock));
  return {};
}

core::Result<std::vector<ScanCandidate>> read_scan_candidates(ScanState& scan, const core::Clock& clock) {
  const Value answer = TRY(bluetooth_request(Value{{"op", "candidates"}}, clock));
  // Stored before the error check, so the caller can see the scan status even when the reply
  // carries an error.
  scan.scan_status = answer.is_object() && answer.contains("scan") ? answer["scan"] : Value(nullptr);
  if (answer.is_object() && answer.contains("error") && answer["error"].is_string())
    return core::fail(answer["error"].get<std::string>());
  // Two reply shapes are accepted: a bare array, or an object with the array under `candidates`.
  const Value* list = answer.is_array() ? &answer : nullptr;
  if (answer.is_object() && answer.contains("candidates")) list = &answer["candidates"];
  if (list == nullptr || !list->is_array()) return core::fail("Invalid Bluetooth discovery response");
  std::vector<ScanCandidate> out;
  out.reserve(list->size());
  for (const Value& element : *list) {
    auto c = candidate_of(element);
    // One malformed entry fails the whole read. The ids of the previous list are still in place
    // then, because they are replaced only after every entry has parsed.
    if (!c) return core::fail("Invalid Bluetooth discovery response");
    out.push_back(std::move(*c));
  }
  scan.candidate_ids.clear();
  for (const auto& c : out) scan.candidate_ids.insert(c.id);
  sort_scan_candidates(out);
  return out;
}

core::Result<std::unique_ptr<RecorderLink>> connect(ScanState& scan, std::string_view candidate_id,
                                                    const core::Clock& clock) {
  auto entry = std::make_shared<BridgeSession>(clock);
  // Only an id from the last list read is accepted. The check comes before any bridge request, so
  // a refused id neither stops the scan nor registers a session.
  if (!scan.candidate_ids.contains(std::string(candidate_id))) return core::fail(kScanAgainText);
  TRY(stop_scan(scan, clock));
  const uint64_t number = next_bridge_number();
  // The session is registered before the connect request, which carries the same number, so the
  // entry already exists when the bridge starts to connect.
  TRY(register_bridge_session(number, entry));
  // From here the link owns the registration: dropping it unregisters and disposes.
  auto link = std::make_unique<RecorderLink>(number, entry, clock);
  TRY(bluetooth_request(Value{{"id", std::string(candidate_id)}, {"op", "connect"}, {"session", number}}, clock));
  // A successful connect reply is not enough: a failure already recorded on the session also fails
  // the connect, and the link is destroyed on return.
  TRY(session_failure(*link));
  return link;
}

// Accepts 1 to 16 ASCII bytes except the word "reset" in any letter case: "ReSeT" is lowered to
// "reset" and refused, "reset1" passes this test. The argument rule of the command protocol
// applies on top.
core::Status check_binding_key(std::string_view key) {
  bool ascii = true;
  // The cast matters where char is signed: byte 0xC3 would compare as -61 and count as ASCII.
  for (const char c : key) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string lower(key);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (key.empty() || key.size() > 16 || !ascii || lower == "reset") return core::fail(kBindingKeyRuleText);
  TRY(RecorderCommand::check_argument(key));
  return {};
}

core::Status authenticate(RecorderLink& link, std::string_view key, const std::atomic<uint32_t>& cancel) {
  TRY(check_binding_key(key));
  TRY(ensure_command_ready(link, cancel));
  const std::string command = TRY(RecorderCommand::authenticate(key));
  TRY(write_command(link, command));
  // One deadline covers the whole exchange, so skipped replies do not extend it.
  const auto deadline = link.clock.mono_now() + 8s;
  while (true) {
    RecorderReply r = TRY(await_reply(link, deadline));
    if (r.is<reply::AuthAccepted>()) {
      end_exchange(link);
      return {};
    }
    if (r.is<reply::AuthRejected>()) {
      // A rejection is a proper answer, so the boundary is cleared and another key can be tried on
      // the same link. An unexpected reply or a timeout leaves it set.
      end_exchange(link);
      return core::fail(kKeyRejectedText);
    }
    if (r.is<reply::RecordingState>() || r.is<reply::Unrecognised>()) continue;
    return core::fail("Unexpected recorder response during authentication");
  }
}

namespace {

// A listing for a transfer refuses a capturing recorder; the connection's listing reports the
// capture instead, so that the page shows the recorder as recording.
core::Result<FileListing> list_recorder_files(RecorderLink& link, const std::atomic<uint32_t>& cancel,
                                              bool refuse_capture) {
  FileListing listing;
  listing.recording = TRY(check_recording_state(link, cancel));
  if (listing.recording && refuse_capture) return core::fail(kStillRecordingText);
  TRY(ensure_command_ready(link, cancel));
  TRY(write_command(link, RecorderCommand::kListDirs));
  std::vector<std::string> directories;
  // The count check alone would miss a list in which one name came twice and another was lost, so
  // repeated names are refused as they arrive.
  std::unordered_set<std::string> directory_names;
  {
    const auto deadline = link.clock.mono_now() + 12s;
    bool done = false;
    while (!done) {
      RecorderReply r = TRY(await_reply(link, deadline));
      if (auto* d = std::get_if<reply::DirectoryEntry>(&r.value)) {
        if (directories.size() >= kMaxListedDirectories || !directory_names.insert(d->name).second)
          return core::fail("Duplicate directory or recorder directory limit exceeded");
        directories.push_back(std::move(d->name));
      } else if (const auto* count = r.get<reply::DirectoryCount>()) {
        // The count reply ends the list and must match what was received: 3 entries need a count
        // of 3. On a mismatch the boundary stays set, because the state of the reply stream is
        // unknown.
        if (count->count != directories.size())
          return core::fail(
              fmt::format("Incomplete directory list: expected {}, received {}", count->count, directories.size()));
        end_exchange(link);
        done = true;
      } else if (const auto* s = r.get<reply::RecordingState>()) {
        // The latest state wins, so a capture that starts or ends during the listing shows in the
        // result.
        listing.recording = s->capturing;
      } else if (!r.is<reply::Unrecognised>()) {
        return core::fail("Unexpected response while listing recorder directories");
      }
    }
  }
  // One full exchange per directory, strictly in turn. The cancel flag is passed only to
  // ensure_command_ready here, not to the waits for replies.
  for (const std::string& directory : directories) {
    TRY(ensure_command_ready(link, cancel));
    const std::string command = TRY(RecorderCommand::list_files(directory));
    TRY(write_command(link, command));
    // `files` grows across directories while the count reply covers one: with 40 files already
    // listed, a count of 5 requires 45 now.
    const size_t before = listing.files.size();
    // Names must be unique only within their directory; the same name may occur in two
    // directories.
    std::unordered_set<std::string> names;
    const auto deadline = link.clock.mono_now() + 20s;
    bool done = false;
    while (!done) {
      RecorderReply r = TRY(await_reply(link, deadline));
      if (auto* f = std::get_if<reply::FileEntry>(&r.value)) {
        if (f->directory != directory) return core::fail("Recorder file belongs to an unexpected directory");
        // The file limit applies to the whole listing, not to each directory.
        if (listing.files.size() >= kMaxListedFiles || !names.insert(f->name).second)
          return core::fail("Duplicate file or recorder file limit exceeded");
        // Each listing gives its files fresh ids, so an id from an earlier listing does not match
        // the same file here.
        listing.files.push_back(DeviceFile{core::new_uuid_v4(), directory, std::move(f->name), f->size_bytes,
                                           static_cast<double>(f->duration_sec)});
      } else if (const auto* count = r.get<reply::FileCount>()) {
        const size_t appended = listing.files.size() - before;
        if (count->count != appended)
          return core::fail(fmt::format("Incomplete file list: expected {}, received {}", count->count, appended));
        end_exchange(link);
        done = true;
      } else if (const auto* s = r.get<reply::RecordingState>()) {
        listing.recording = s->capturing;
      } else if (!r.is<reply::Unrecognised>()) {
        return core::fail("Unexpected response while listing recorder files");
      }
    }
  }
  return listing;
}

}  // namespace

core::Result<FileListing> list_files(RecorderLink& link, const std::atomic<uint32_t>& cancel) {
  return list_recorder_files(link, cancel, true);
}

core::Result<FileListing> authenticate_and_list(RecorderLink& link, std::optional<std::string_view> key,
                                                const std::atomic<uint32_t>& cancel) {
  // Without a key the listing starts directly, with no authentication command.
  if (key) TRY(authenticate(link, *key, cancel));
  return list_recorder_files(link, cancel, false);
}

std::string_view device_value_command(DeviceValueKind kind) {
  switch (kind) {
    case DeviceValueKind::Battery: return RecorderCommand::kBattery;
    case DeviceValueKind::Firmware: return RecorderCommand::kFirmware;
    case DeviceValueKind::WifiFirmware: return RecorderCommand::kWifiFirmware;
    case DeviceValueKind::Mac: return RecorderCommand::kMac;
    case DeviceValueKind::Clock: return RecorderCommand::kClock;
    case DeviceValueKind::RecordMode: return RecorderCommand::kRecordMode;
    case DeviceValueKind::UsbMode: return RecorderCommand::kUsbMode;
    case DeviceValueKind::WifiState: return RecorderCommand::kHotspotState;
  }
  // Reached only for a value outside the enumerators; the switch has no default, so a compiler can
  // warn about an unhandled kind.
  return RecorderCommand::kBattery;
}

core::Result<std::optional<DeviceValue>> query_device_info(RecorderLink& link, DeviceValueKind kind,
                                                           const std::atomic<uint32_t>& cancel) {
  TRY(ensure_command_ready(link, cancel));
  const bool wifi_state = kind == DeviceValueKind::WifiState;
  // While an earlier Wi-Fi state read is still marked pending, this one reports no value and sends
  // nothing.
  if (wifi_state && link.wifi_state_read_pending.exchange(true)) return std::optional<DeviceValue>();
  link.device_value.reset();
  // The counter is taken before the write, so an answer that arrives at once still counts as new.
  uint64_t counter = link.device_counter;
  TRY(write_command(link, device_value_command(kind)));
  const auto deadline = link.clock.mono_now() + 2s;
  while (true) {
    // Checked ahead of the deadline, so an answer absorbed during the last wait is still used
    // after the 2 s are over.
    if (link.device_counter != counter) {
      counter = link.device_counter;
      std::optional<DeviceValueAnswer> answer = std::move(link.device_value);
      link.device_value.reset();
      // A no-value answer ends the read whatever kind it names; a value of another kind is late
      // for an earlier read and is dropped.
      if (answer && std::holds_alternative<std::monostate>(answer->value)) {
        end_exchange(link);
        return std::optional<DeviceValue>();
      }
      if (answer && answer->kind == kind) {
        end_exchange(link);
        // Of the exits in this function, only an answer of the asked kind clears the pending mark.
        if (wifi_state) link.wifi_state_read_pending.store(false, std::memory_order_release);
        return std::optional<DeviceValue>(std::move(answer->value));
      }
    }
    if (link.clock.mono_now() >= deadline) {
      // Unlike the listing, a timeout here clears the boundary and reports no value, so the link
      // stays usable; the kind check drops a late answer when a different kind is asked next.
      end_exchange(link);
      return std::optional<DeviceValue>();
    }
    // The answer arrives through the slot, not as a reply, so the wait is cut into 100 ms pieces
    // and the counter is looked at after each.
    LinkRead got = TRY(next_reply(link, 100ms));
    if (std::holds_alternative<AudioBytes>(got)) return core::fail(kEarlyAudioText);
    if (const auto* r = std::get_if<RecorderReply>(&got)) {
      if (const auto* s = r->get<reply::RecordingState>()) {
        if (!s->capturing) continue;
        // The capture ends this read with an error but leaves the link ready for further commands.
        end_exchange(link);
        return core::fail(kCaptureDuringInfoText);
      }
      if (r->is<reply::Unrecognised>()) continue;
      return core::fail("Unexpected recorder response while reading device information; reconnect before retrying");
    }
  }
}

core::Result<std::string> read_firmware_version(RecorderLink& link, bool wifi_module,
                                                const std::atomic<uint32_t>& cancel) {
  auto value = TRY(query_device_info(link, wifi_module ? DeviceValueKind::WifiFirmware : DeviceValueKind::Firmware,
                                     cancel));
  if (value) {
    // A missing value and a value that is not text both end in the error below.
    if (auto* text = std::get_if<std::string>(&*value)) return std::move(*text);
  }
  return core::fail("The recorder did not report the firmware version");
}

}  // namespace external_recorder::transport
