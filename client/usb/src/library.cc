/*
 * Runs the recorder's session as a state machine behind one mutex. Commands arrive through call,
 * in the order select, authorize, open, if needed rom, then release and cancel, while transfers
 * come through io. discover_locked renews the device list from the bus and, once authorize has
 * run, the attachments that open_mode picks from. Methods ending in _locked expect mu_ to be held;
 * the backend's open, close and transfer run without it, and opening_, closing_ and generation_
 * guard the state meanwhile.
 */
#include "library.h"

#include <algorithm>
#include <chrono>

#include "core/clock_wait.h"
#include "core/uuid.h"
#include "descriptor.h"

namespace usb {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kNormalOpenWait = 10s;
constexpr auto kRomOpenWait = 45s;
// open_mode looks at the bus again after each round, about 50 times in 10 seconds and 225 times in
// 45.
constexpr auto kAttachmentRound = 200ms;
constexpr auto kCancelWait = 10s;
constexpr auto kTransferTimeout = 3000ms;
constexpr size_t kMaxTransfer = 4096;

json usb_error(std::string_view code) { return json{{"error", code}}; }

std::string new_upper_uuid() {
  std::string id = core::new_uuid_v4();
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return id;
}

// A text member, or none when absent or not a text.
std::optional<std::string> text_member(const json& args, const char* name) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a whole number without a minus sign passes; -1, 1.5 and a quoted 1 all count as absent.
std::optional<uint64_t> number_member(const json& args, const char* name) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(name);
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

bool is_normal_recorder(const BusDevice& d) {
  return d.vendor == kVendorId && d.product == kNormalProductId && d.serial == kNormalSerial &&
         d.product_name == kNormalProduct;
}

}  // namespace

// normal_locked reads port, serial, volume_uuid and capacity back from this form, so these names
// must stay the same in both.
json DeviceRecord::to_json() const {
  return json{{"registry", registry}, {"port", port},         {"serial", serial},
              {"product", product},   {"bsd", bsd},           {"capacity", capacity},
              {"volume_bsd", volume_bsd}, {"volume_uuid", volume_uuid}, {"mounted", mounted ? 1 : 0}};
}

json Library::call(std::string_view command, const json& arguments) {
  if (command == "status") return status();
  if (command == "select") return select(arguments);
  if (command == "binding") return binding();
  if (command == "authorize") return authorize();
  if (command == "open") return open(arguments);
  if (command == "rom") return rom();
  if (command == "release" || command == "close") return release();
  if (command == "verify") return verify(arguments);
  if (command == "cancel") return cancel();
  return usb_error("usb_transport_failed");
}

void Library::discover_locked() {
  const std::vector<BusDevice> bus = backend_.devices();
  std::vector<std::pair<std::string, DeviceRecord>> next;
  for (const BusDevice& d : bus) {
    if (!is_normal_recorder(d)) continue;
    // The registry number ties a device to its earlier entry and id. It changes on every new
    // enumeration, so a recorder plugged in again gets a fresh id.
    auto existing = std::find_if(devices_.begin(), devices_.end(),
                                 [&](const auto& e) { return e.second.registry == d.registry; });
    if (existing == devices_.end() && !d.volume) continue;  // a recorder whose volume was never found
    DeviceRecord r;
    // A known recorder whose volume is missing for now keeps the volume details seen last.
    if (existing != devices_.end()) r = existing->second;
    r.registry = d.registry;
    r.port = d.port;
    r.serial = kNormalSerial;
    r.product = kNormalProduct;
    if (d.volume) {
      r.bsd = d.volume->bsd;
      r.capacity = d.volume->capacity;
      r.volume_bsd = d.volume->volume_bsd;
      r.volume_uuid = d.volume->volume_uuid;
      r.mounted = d.volume->mounted;
    }
    std::string id = existing != devices_.end() ? existing->first : new_upper_uuid();
    if (std::none_of(next.begin(), next.end(), [&](const auto& e) { return e.first == id; }))
      next.emplace_back(std::move(id), std::move(r));
  }
  // The selected recorder keeps its entry while it is unplugged or in its loader form.
  if (selected_) {
    const bool seen = std::any_of(next.begin(), next.end(), [&](const auto& e) { return e.first == *selected_; });
    auto old = std::find_if(devices_.begin(), devices_.end(), [&](const auto& e) { return e.first == *selected_; });
    if (!seen && old != devices_.end()) next.push_back(*old);
  }
  devices_ = std::move(next);
  if (registered_) refresh_attached_locked(bus);
}

bool Library::bound_matches_locked(const BusDevice& d, bool rom) const {
  if (!bound_ || d.vendor != kVendorId || d.product != (rom ? kRomProductId : kNormalProductId)) return false;
  if (d.port != bound_->port) return false;
  // The loader comes back as a new device at the same port, without strings.
  if (rom) return true;
  // In normal form the registry number must still be the selected one, so a replugged recorder no
  // longer matches even at the same port.
  return d.registry == bound_->registry && d.serial == bound_->serial && d.product_name == bound_->product;
}

bool Library::can_open_locked(const BusDevice& d, bool& rom) const {
  rom = d.product == kRomProductId;
  return d.accessible && bound_matches_locked(d, rom) && descriptors_match(d.device_descriptor, d.config_descriptor, rom);
}

void Library::refresh_attached_locked(const std::vector<BusDevice>& bus) {
  // What the bus presents now replaces what it presented before: a device that moved or changed
  // form counts as detached. A cancelled selection still sees detachments, but takes in no new
  // attachment.
  std::map<uint64_t, BusDevice> now;
  for (const BusDevice& d : bus) {
    bool rom = false;
    if (can_open_locked(d, rom) && (!cancelled_ || attached_.contains(d.registry))) now.emplace(d.registry, d);
  }
  bool changed = false;
  for (const auto& [gone, device] : attached_) {
    if (now.contains(gone)) continue;
    changed = true;
    // Either the open device or the selected one left. The loader has a registry number of its
    // own, which is why both are compared.
    if (gone == connection_registry_ || (bound_ && gone == bound_->registry)) {
      reason_ = "usb_attachment_required";
      // An active operation keeps its state and session id. Otherwise a new session id makes an
      // open with the old one fail.
      if (!active_) {
        authorization_ = "awaiting_attachment";
        session_ = new_upper_uuid();
      }
    }
  }
  // Only a registry number that was not attached before reports an attachment, so repeated status
  // calls leave the state alone.
  for (const auto& [registry, device] : now) {
    if (attached_.contains(registry)) continue;
    changed = true;
    if (!active_) {
      authorization_ = "attached";
      reason_ = "ready";
    }
  }
  attached_ = std::move(now);
  if (changed) cv_.notify_all();
}

json Library::status_locked() const {
  json devices = json::array();
  // The selected entry keeps the registry number of its normal form, so it reads attached 0 while
  // the recorder is in its loader form.
  for (const auto& [id, r] : devices_)
    devices.push_back({{"id", id}, {"name", "USB recorder"}, {"mode", "msc"}, {"attached", attached_.contains(r.registry) ? 1 : 0}});
  return json{{"supported", true},
              {"authorization", authorization_},
              {"reason", reason_},
              {"devices", std::move(devices)},
              {"selected_device_id", selected_ ? json(*selected_) : json(nullptr)},
              {"session_id", session_ ? json(*session_) : json(nullptr)}};
}

json Library::status() {
  std::lock_guard lock(mu_);
  discover_locked();
  return status_locked();
}

json Library::select(const json& arguments) {
  const auto device_id = text_member(arguments, "device_id");
  std::lock_guard lock(mu_);
  // registered_ is cleared only by cancel, so after authorize another recorder can be selected
  // only once cancel has run.
  if (active_ || opening_ || closing_ || registered_) return usb_error("firmware_upgrade_operation_in_progress");
  discover_locked();
  const auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& e) { return device_id && e.first == *device_id; });
  if (it == devices_.end()) return usb_error("usb_device_required");
  bound_ = it->second;
  selected_ = it->first;
  session_ = new_upper_uuid();
  ++generation_;
  cancelled_ = false;
  return status_locked();
}

json Library::binding() {
  std::lock_guard lock(mu_);
  if (!bound_) return usb_error("usb_device_required");
  return bound_->to_json();
}

json Library::authorize() {
  std::lock_guard lock(mu_);
  if (!bound_ || !selected_ || cancelled_ || opening_ || closing_ || registered_ || active_)
    return usb_error("usb_device_required");
  // Set before discover_locked, which looks for attachments only then. A recorder that is already
  // on the bus and can be opened turns the two values below into attached and ready at once.
  registered_ = true;
  authorization_ = "awaiting_attachment";
  reason_ = "usb_attachment_required";
  discover_locked();
  return status_locked();
}

json Library::open(const json& arguments) {
  const auto device_id = text_member(arguments, "device_id");
  const auto session_id = text_member(arguments, "session_id");
  {
    std::lock_guard lock(mu_);
    if (active_ || cancelled_ || !device_id || device_id != selected_ || !session_id || session_id != session_)
      return usb_error("usb_device_changed");
    // Claimed under the same lock as the checks, so of two opens at once the second is refused.
    active_ = true;
  }
  // A failed open uses up the selection: cancelled_ refuses another open and registered_ refuses
  // select, so cancel and then a new select have to follow.
  if (const auto failure = open_mode(false)) {
    close_connection();
    std::lock_guard lock(mu_);
    active_ = false;
    cancelled_ = true;
    ++generation_;
    return usb_error(*failure);
  }
  return json::object();
}

std::optional<std::string> Library::open_mode(bool rom) {
  std::unique_lock lock(mu_);
  if (cancelled_ || !bound_ || opening_ || closing_) return "usb_device_changed";
  // select, cancel and failed opens raise generation_, so a changed number tells this attempt that
  // it is out of date, even after the lock was dropped.
  const uint64_t generation = generation_;
  authorization_ = "opening";
  const core::Clock& clock = backend_.clock();
  const auto deadline = clock.mono_now() + (rom ? kRomOpenWait : kNormalOpenWait);
  std::optional<BusDevice> chosen;
  while (generation_ == generation && !cancelled_ && clock.mono_now() < deadline) {
    discover_locked();
    std::vector<const BusDevice*> matching;
    for (const auto& [registry, d] : attached_) {
      bool form = false;
      if (can_open_locked(d, form) && form == rom) matching.push_back(&d);
    }
    // Only the loader form can give two, because it is matched by port alone; the normal form is
    // matched by its registry number, which is unique in attached_.
    if (matching.size() > 1) return "usb_device_ambiguous";
    if (matching.size() == 1) {
      chosen = *matching.front();
      break;
    }
    authorization_ = "awaiting_attachment";
    reason_ = "usb_attachment_required";
    // Cut to the deadline: with 50 ms left, the last round lasts 50 ms and not 200.
    const auto round_end = std::min(deadline, clock.mono_now() + std::chrono::duration_cast<core::Clock::MonoTime::duration>(kAttachmentRound));
    const uint64_t seen = generation_;
    core::wait_until_on(cv_, lock, clock, round_end, [&] { return generation_ != seen || cancelled_; });
  }
  // The mass-storage form opens only while its volume is not mounted.
  if (!chosen || cancelled_ || generation_ != generation || (!rom && backend_.mounted(bound_->bsd)))
    return "usb_attachment_required";
  // While the lock is dropped for the backend, opening_ turns away a second open, select,
  // authorize and io.
  opening_ = true;
  authorization_ = "opening";
  lock.unlock();
  Backend::Opened opened = backend_.open(*chosen);
  lock.lock();
  opening_ = false;
  cv_.notify_all();
  if (!opened.connection) {
    // A refused open ends the attempt, whatever the mode.
    ++generation_;
    cancelled_ = true;
    authorization_ = "failed";
    reason_ = "usb_authorization_failed";
    return "usb_authorization_failed";
  }
  std::string failure = std::move(opened.failure);
  // The selection may have ended while the lock was dropped; the new connection then has to be
  // given back.
  if (failure.empty() && (cancelled_ || generation_ != generation)) failure = "usb_device_changed";
  if (!failure.empty()) {
    // Opened but not ours to use: closed again as any session is, so a failed release is kept.
    lock.unlock();
    // release_connection takes mu_ itself, hence the unlock before it. The answer stays the first
    // failure even if the close fails too.
    release_connection(*opened.connection);
    return failure;
  }
  connection_ = std::move(opened.connection);
  connection_registry_ = chosen->registry;
  authorization_ = "open";
  reason_ = "ready";
  return std::nullopt;
}

bool Library::close_connection() {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mu_);
    // Whoever moves the connection out is the one that closes it; a second caller finds none.
    connection = std::move(connection_);
    connection_.reset();
    connection_registry_.reset();
    // Nothing to close is success only while no open or close is pending. After an unconfirmed
    // close, closing_ stays set and this keeps answering false.
    if (!connection) return !opening_ && !closing_;
  }
  return release_connection(*connection);
}

bool Library::release_connection(Connection& connection) {
  uint64_t token = 0;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    // If closes 4 and 5 overlap, 4 leaves the flag alone whichever ends first, so it cannot report
    // an end while 5 is running.
    token = ++close_token_;
    authorization_ = "releasing";
  }
  const bool closed = connection.close();
  std::lock_guard lock(mu_);
  // Only the latest close settles the flag.
  if (token == close_token_) {
    closing_ = !closed;
    if (!closed) {
      authorization_ = "failed";
      reason_ = "usb_release_required";
    }
  }
  cv_.notify_all();
  return !closing_ && authorization_ != "failed";
}

json Library::rom() {
  // The normal session must be released before the loader is opened. active_ is left as it is, so
  // after a failure release is still needed before cancel.
  if (!close_connection()) return usb_error("usb_release_required");
  if (const auto failure = open_mode(true)) return usb_error(*failure);
  return json::object();
}

bool Library::normal_locked(const json& record, const std::vector<BusDevice>& bus) const {
  const auto port = number_member(record, "port");
  const auto serial = text_member(record, "serial");
  const auto uuid = text_member(record, "volume_uuid");
  const auto capacity = number_member(record, "capacity");
  if (!port || !uuid || !capacity) return false;
  int counted = 0;
  bool good = false;
  for (const BusDevice& d : bus) {
    if (d.vendor != kVendorId || d.product != kNormalProductId || d.port != *port || d.serial != serial) continue;
    ++counted;
    // A recorder still attached here does not count as returned; after a restart its new registry
    // number is not in attached_.
    good = d.volume && d.volume->volume_uuid == *uuid && d.volume->capacity == *capacity && d.volume->mounted &&
           !(registered_ && attached_.contains(d.registry));
  }
  // Two matching devices at one port prove nothing, so exactly one must be counted.
  return counted == 1 && good;
}

json Library::release() {
  const bool closed = close_connection();
  std::lock_guard lock(mu_);
  // Cleared even when the close failed, because cancel refuses while active_ is set.
  active_ = false;
  authorization_ = "releasing";
  bool verified = false;
  if (closed && bound_) verified = normal_locked(bound_->to_json(), backend_.devices());
  reason_ = verified ? "ready" : "usb_release_required";
  return json{{"normal_return_verified", verified}};
}

json Library::verify(const json& arguments) {
  std::lock_guard lock(mu_);
  if (active_ || opening_ || closing_) return json{{"normal_return_verified", false}};
  return json{{"normal_return_verified", normal_locked(arguments, backend_.devices())}};
}

json Library::cancel() {
  {
    std::lock_guard lock(mu_);
    if (active_) return usb_error("firmware_upgrade_operation_in_progress");
    cancelled_ = true;
    ++generation_;
    selected_.reset();
    session_.reset();
    registered_ = false;
    cv_.notify_all();
  }
  close_connection();
  std::unique_lock lock(mu_);
  // An open still under way on another thread, or an unconfirmed close, may settle meanwhile.
  const core::Clock& clock = backend_.clock();
  core::wait_until_on(cv_, lock, clock, clock.mono_now() + kCancelWait, [&] { return !opening_ && !closing_; });
  const std::vector<BusDevice> bus = backend_.devices();
  std::erase_if(attached_, [&](const auto& e) {
    return std::none_of(bus.begin(), bus.end(), [&](const BusDevice& d) { return d.registry == e.first; });
  });
  // What is left is still held unless the selected recorder is back in normal form with its volume
  // mounted. bound_ survives cancel for this check; registered_ is already false, so being in
  // attached_ does not count against it.
  const bool still_held = !attached_.empty() && !(bound_ && normal_locked(bound_->to_json(), bus));
  if (opening_ || closing_ || still_held) {
    authorization_ = "releasing";
    reason_ = "usb_release_required";
    return usb_error("usb_release_required");
  }
  authorization_ = "not_requested";
  reason_ = "usb_authorization_required";
  // Emptied so that a later authorize sees the recorder as newly attached and reports it.
  attached_.clear();
  return json::object();
}

int32_t Library::io(int32_t direction, uint8_t* buffer, size_t length) {
  if (length < 1 || length > kMaxTransfer || buffer == nullptr) return -1;
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mu_);
    if (!active_ || cancelled_ || opening_ || closing_) return -1;
    // The copy keeps the connection alive if another thread closes the session during the
    // transfer, which runs without mu_ for up to 3 seconds.
    connection = connection_;
  }
  if (!connection) return -1;
  const uint8_t endpoint = (direction & 1) ? 0x81 : 0x02;
  return connection->transfer(endpoint, buffer, length, kTransferTimeout) ? 0 : -1;
}

}  // namespace usb
