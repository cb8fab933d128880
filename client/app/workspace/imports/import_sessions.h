#pragma once
// Import sessions: a media file picked in the front end arrives as numbered pieces into
// `uploads/<session id>/audio.<ext>`, then is finished into a memo or cancelled. Sessions live in
// memory only; each holds one exclusive version access from begin until it leaves the table, so an
// update is never installed while a file is half received.
//
// One mutex guards the whole table. Begin holds it only to insert; a chunk holds it across its
// write, so chunks of all sessions are serialised; cancel holds it while deleting the folder; the
// import body and the recorder copy hold it for their whole run. Lock order: this table before the
// workspace writer.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/poison_mutex.h"
#include "version_access/version_access.h"
#include "workspace/workspace_state.h"

namespace workspace {

class EventEmitter;

inline constexpr uint64_t kMaxImportBytes = 2'147'483'648ull;  // exactly 2 GiB is accepted
inline constexpr uint64_t kMaxChunkBytes = 1'048'576;          // exactly 1 MiB is accepted

inline constexpr std::string_view kFileNotValidAudio = "File is not valid audio";
inline constexpr std::string_view kFileTooLarge = "Choose a non-empty audio file no larger than 2 GB";
inline constexpr std::string_view kInvalidFilename = "Invalid filename";
inline constexpr std::string_view kNotAudioOrVideo = "Choose an audio or video file";
inline constexpr std::string_view kSessionNotFound = "Import session not found";
inline constexpr std::string_view kBadChunk = "Invalid import data size or sequence";

struct ImportSession {
  std::filesystem::path path;  // uploads/<id>/audio.<ext>
  std::string file_name;       // base name the front end gave
  uint64_t expected_size = 0;
  uint64_t received = 0;
  // Released when the session leaves the table without being put back.
  std::optional<version_access::VersionAccess> access;
};

class ImportSessionTable {
 public:
  using Map = std::map<std::string, ImportSession, std::less<>>;
  struct Locked {
    core::PoisonGuard guard;
    Map& sessions;
  };
  // A recorder import id in use by one running recorder import; given back when destroyed.
  class IdClaim {
   public:
    IdClaim(IdClaim&& o) noexcept : table_(std::exchange(o.table_, nullptr)), id_(std::move(o.id_)) {}
    IdClaim(const IdClaim&) = delete;
    IdClaim& operator=(const IdClaim&) = delete;
    IdClaim& operator=(IdClaim&&) = delete;
    ~IdClaim();

   private:
    friend class ImportSessionTable;
    IdClaim(ImportSessionTable* table, std::string id) : table_(table), id_(std::move(id)) {}
    ImportSessionTable* table_;
    std::string id_;
  };

  // Fails with the poisoned-lock text when a holder failed inside.
  core::Result<Locked> lock();
  // Nothing while another recorder import runs under `id`. Does not wait for the table lock, which
  // a running copy holds.
  std::optional<IdClaim> claim_import_id(std::string id);
  // Open sessions (tests and diagnostics).
  size_t size();
  void poison_for_tests() { mu_.poison(); }

 private:
  core::PoisonableMutex mu_;
  Map sessions_;  // guarded by mu_
  std::mutex claims_mu_;
  std::set<std::string, std::less<>> claimed_ids_;  // guarded by claims_mu_
};

// What the import operations work on: the workspace, its session table, where application events
// go, and the clock that stamps new memos.
struct ImportContext {
  WorkspaceState& ws;
  ImportSessionTable& sessions;
  EventEmitter* events = nullptr;
  const core::Clock* clock = &core::real_clock();
};

// The 25 extensions begin accepts (compared lower-cased), parsed once from their compiled-in list.
const std::vector<std::string>& desktop_import_extensions();

// Base name after the last '/' or '\'; the lower-cased text after its last '.' (the whole base
// name when it has none).
std::string import_base_name(std::string_view filename);
std::string import_extension(std::string_view base_name);

core::Result<std::string> upload_begin(ImportContext ctx, std::string_view filename, uint64_t size);
core::Status upload_chunk(ImportContext ctx, std::string_view id, uint64_t offset,
                          std::span<const uint8_t> bytes);
core::Status upload_cancel(ImportContext ctx, std::string_view id);
// The import body's answer (the new memo, or the pipeline's answer when `options.process`).
core::Result<core::json::Value> upload_finish(ImportContext ctx, std::string_view id,
                                              const core::json::Value& options);

}  // namespace workspace
