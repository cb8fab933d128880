/*
 * Gives the upgrade typed commands and bounded bulk transfers on top of the raw usb_call and
 * usb_io, and reads evidence files back from disk. The command wrappers build the JSON arguments
 * and reduce the reply to what the caller needs: the value, a flag or a bare status. usb_read and
 * usb_write both pass through usb_bulk_io, so the length limit is enforced in one place.
 */
#include "firmware_usb/usb_channel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "firmware_usb/usb_library.h"

namespace firmware_usb {

using core::json::Value;

namespace {

std::unexpected<core::Error> channel_failure(const char* code) { return std::unexpected(core::Error(code, code)); }

// A failed call stays an error, while an answer without proof is a plain false, so callers can
// tell the two apart.
core::Result<bool> normal_return_of(const core::Result<Value>& reply) {
  if (!reply) return std::unexpected(reply.error());
  const Value& flag = core::json::member(*reply, "normal_return_verified");
  return flag.is_boolean() && flag.get<bool>();
}

core::Status without_reply(const core::Result<Value>& reply) {
  if (!reply) return std::unexpected(reply.error());
  return {};
}

struct EvidenceFd {
  int fd;
  ~EvidenceFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

core::Result<Value> usb_select(std::string_view device_id) {
  return usb_call("select", Value{{"device_id", std::string(device_id)}});
}

core::Status usb_open(std::string_view device_id, std::string_view session_id) {
  return without_reply(usb_call("open", Value{{"device_id", std::string(device_id)}, {"session_id", std::string(session_id)}}));
}

core::Result<bool> usb_verify_normal_return(const Value& binding) { return normal_return_of(usb_call("verify", binding)); }
core::Result<bool> usb_release() { return normal_return_of(usb_call("release", Value(nullptr))); }
void usb_close() { (void)usb_call("close", Value(nullptr)); }
core::Status usb_cancel() { return without_reply(usb_call("cancel", Value(nullptr))); }
core::Status usb_enter_rom() { return without_reply(usb_call("rom", Value(nullptr))); }

core::Status usb_bulk_io(int32_t direction, uint8_t* buffer, size_t length) {
  // Checked before the library is called: an empty write fails here, and so does a read of 4097
  // bytes.
  if (length < 1 || length > kMaxBulkBytes) return channel_failure("usb_transport_failed");
  if (usb_io(direction, buffer, length) != 0) return channel_failure("usb_transport_failed");
  return {};
}

core::Result<std::vector<uint8_t>> usb_read(size_t length) {
  std::vector<uint8_t> bytes(length, 0);
  TRY(usb_bulk_io(1, bytes.data(), length));
  return bytes;
}

core::Status usb_write(std::span<const uint8_t> bytes) {
  // usb_bulk_io takes a mutable buffer for both directions, so the read-only input is copied
  // first.
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  return usb_bulk_io(0, copy.data(), copy.size());
}

core::Result<std::vector<uint8_t>> read_evidence_file(const std::filesystem::path& directory, std::string_view name) {
  const std::filesystem::path path = directory / std::string(name);
  struct stat st {};
  // lstat does not follow a link, so a link fails the regular-file test.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxEvidenceFileBytes)
    return channel_failure("usb_recovery_required");
  // O_NOFOLLOW covers a file swapped for a link after the lstat above.
  EvidenceFd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (file.fd < 0) return channel_failure("usb_recovery_required");
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
    if (n < 0) return channel_failure("usb_recovery_required");
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
    // The file may grow after lstat, so the limit is applied again; the buffer passes it by at
    // most one 64 KiB chunk.
    if (bytes.size() > kMaxEvidenceFileBytes) return channel_failure("usb_recovery_required");
  }
  return bytes;
}

core::Error backup_failed_error() { return core::Error("usb_backup_failed", "usb_backup_failed"); }
core::Error recovery_required_error() { return core::Error("usb_recovery_required", "usb_recovery_required"); }

}  // namespace firmware_usb
