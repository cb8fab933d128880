#pragma once
// The SDK's persistent store under one root: path safety, JSON state files, the report queue, the
// confirmed-content map and the session event files. No locks and no state of its own: callers
// order their accesses (the SDK's queue lock, one process per root through owner.lock).
//
// Error texts are bare reason codes ("symlink_rejected") or a code, ": " and the system's words
// ("create_dir_failed: No such file or directory (os error 2)"); they are Error::message, the
// code alone is Error::reason_code.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "diagnostic_sdk/model.h"

namespace diagnostic_sdk::store {

namespace stdfs = std::filesystem;

inline constexpr uint64_t kJsonFileLimit = 16'777'216;
inline constexpr uint64_t kStoreByteLimit = 4'294'967'296;
inline constexpr size_t kQueueLimit = 64;
inline constexpr size_t kKeptSessions = 16;
inline constexpr uint64_t kRotateBytes = 2'097'152;
inline constexpr int kRotatedFiles = 4;
inline constexpr size_t kReadEventLimit = 40'000;

core::Status reject_symlink_components(const stdfs::path& path);
core::Status private_dir(const stdfs::path& path);
// A key given twice reads as its last value unless `refuse_repeated_keys`.
std::optional<Json> read_json(const stdfs::path& path, bool refuse_repeated_keys = false);
core::Status write_json_atomic(const stdfs::path& path, const Json& value);
bool regular_file(const stdfs::path& path, uint64_t max_bytes);
uint64_t directory_bytes(const stdfs::path& dir, int depth = 0);
std::optional<std::string> sha256_file(const stdfs::path& path);

bool valid_report_id(std::string_view text);
bool valid_session_id(std::string_view text);
bool valid_extension(std::string_view text);
bool valid_local_filename(std::string_view report_id, std::string_view name);

// The pretty form of every state file: two-space indentation, sorted members, no final newline.
std::string json_file_text(const Json& value);

struct QueueEntry {
  std::string report_id;
  std::string session_id;
  std::string trigger;
  std::string created_at;
  std::optional<std::string> covered_start;
  std::optional<std::string> covered_end;
  uint64_t first_seq = 0;
  uint64_t last_seq = 0;
  bool chain_complete = false;
  std::optional<std::string> previous_report_id;
  uint32_t attempts = 0;
  int64_t next_retry_at = 0;
  std::string local_state = "pending";
  std::optional<std::string> local_file;
  std::string cos_state = "pending";
  std::optional<std::string> cos_prefix;
  std::optional<std::string> uploaded_at;
  std::optional<std::string> last_error;

  static QueueEntry pending(std::string report_id, std::string session_id, std::string trigger);
  Json to_json() const;
  static core::Result<QueueEntry> from_json(const Json& v);
  // Valid ids, trigger and states (uniqueness is the queue's test).
  bool valid() const;
  bool settled() const;
  bool operator==(const QueueEntry&) const = default;
};

struct Queue {
  uint64_t version = 1;
  std::vector<QueueEntry> reports;

  // Never fails: an unreadable file is moved to queue.corrupt.json; the flag says a repair
  // happened (file moved aside, entries dropped or cut, another version).
  static std::pair<Queue, bool> load(const stdfs::path& root);
  core::Status save(const stdfs::path& root) const;
  QueueEntry* find_mut(std::string_view report_id);
  Json to_json() const;
};

// Removes settled entries and their files while the queue holds 64 or more or the root holds more
// than 4 GiB, saves the queue, and removes launch-session directories beyond the newest 16
// (never an unclean one without supplement_queued.json, never one a queue entry names).
void prune_reports(const stdfs::path& root, Queue& queue);

// The confirmed-content map: audio SHA-256 to object-store content key.
using ContentMap = std::map<std::string, std::string>;
ContentMap load_content(const stdfs::path& root);
core::Status save_content(const stdfs::path& root, const ContentMap& map);
std::string content_key(std::string_view sha256, std::string_view extension);

struct SessionEvents {
  std::vector<Json> events;
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  uint64_t malformed_lines = 0;
  uint64_t unreadable_files = 0;
  uint64_t bytes_read = 0;
  uint64_t fields_dropped = 0;
  uint64_t duplicate_sequences = 0;
  uint64_t debug_count = 0, info_count = 0, warn_count = 0, error_count = 0;
  bool read_limit_reached = false;
  bool count_limit_reached = false;
};
SessionEvents read_session_events(const stdfs::path& session_dir);
std::vector<stdfs::path> session_dirs(const stdfs::path& root);

// The writer of the running session's event files; owned by the writer thread.
class SessionWriter {
 public:
  static core::Result<SessionWriter> create(const stdfs::path& root, const DeviceInfo& device, const BuildInfo& build);
  core::Status write_event(const Json& event);
  // One compact record with its final newline.
  core::Status write_line(std::string_view line);
  // Data sync of the open event file.
  core::Status sync();
  core::Status close();

  const std::string& session_id() const { return session_id_; }
  const stdfs::path& dir() const { return dir_; }
  uint64_t rotations() const { return rotations_; }

 private:
  SessionWriter() = default;
  std::string session_id_;
  stdfs::path dir_;
  uint64_t bytes_in_file_ = 0;
  uint64_t rotations_ = 0;
  core::fs::UniqueFd file_;
};

}  // namespace diagnostic_sdk::store
