#pragma once
// Whether a recorder file already has a verified copy on this computer: the copy record kept under
// its source key must still be the published file, hashed again in place, and a workspace
// recording must hold that copy. A verification whose copy did not move while it was checked is
// remembered, so that the next decision can revalidate it cheaply.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/transport/device_file.h"
#include "transcript_timing/media_hash.h"
#include "workspace_database/read_snapshots.h"
#include "workspace_database/writer.h"

namespace external_recorder::copies {

struct VerifiedLocalCopy {
  std::string memo_id;
  std::string path;  // the recording's audio file
  transcript_timing::FileIdentity identity;
};

struct VerifiedCopyEntry {
  std::string memo_id;
  std::string sha256;
  std::string source_path;
  std::optional<std::string> copy_path;
  transcript_timing::FileIdentity copy_identity;
  std::optional<std::pair<std::string, std::string>> association;
  transcript_timing::FileIdentity source_identity;
};

// Remembered verifications by recorder source key, under their own lock (held only to copy,
// insert or remove one entry).
class VerifiedCopyCache {
 public:
  void store(const std::string& key, VerifiedCopyEntry entry);
  std::optional<VerifiedCopyEntry> find(const std::string& key) const;
  void forget(const std::string& key);
  void clear();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, VerifiedCopyEntry> entries_;
};

// The workspace recording holding a copy record's file: source key and copy record in, the
// recording or none out; errors are the workspace's.
using LocalCopyFinder =
    std::function<core::Result<std::optional<VerifiedLocalCopy>>(const std::string& key, const core::json::Value& copy)>;

// True only when the copy verifies and a recording holds it; every doubt is false. Errors: the
// finder's.
core::Result<bool> has_verified_copy(batches::ManagementDocument& document, VerifiedCopyCache& cache,
                                     const LocalCopyFinder& find_local_copy, const transport::DeviceFile& file,
                                     std::string_view device_id);

// The newest workspace recording whose audio, directly in its own folder of `uploads`, is the
// published copy for the key: the receipt reconciled, the file unchanged while it was, and the
// record (read under the writer lock) still live and naming that file, key and digest. The
// candidates are listed on a pooled read connection (the writer only when the pool is busy), so
// the listing neither waits for nor holds up the writer. Errors: the candidate query and the
// writer lock; anything else only passes over the candidate.
core::Result<std::optional<VerifiedLocalCopy>> find_verified_local_copy(workspace_database::SnapshotTarget db,
                                                                        const std::filesystem::path& workspace_dir,
                                                                        const std::string& key,
                                                                        const core::json::Value& copy);

// The association the sync keeps for a key, or none.
using AssociationLookup = std::function<std::optional<std::pair<std::string, std::string>>(const std::string& key)>;

// Revalidates a remembered verification without reading audio; any difference forgets the entry
// and answers false. The record is read on a pooled connection (the writer only when the pool is
// busy), so a listing's rechecks never queue behind the writer.
bool recheck_verified_copy(batches::ManagementDocument& document, VerifiedCopyCache& cache,
                           workspace_database::SnapshotTarget db, const std::string& key,
                           std::string_view association, const AssociationLookup& associations);

}  // namespace external_recorder::copies
