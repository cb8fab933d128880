#pragma once
// The on-disk state of one recorder receive job (the "recorder receipt"): where the job publishes,
// the identities of its folders, the temporary files it owns, what it published, its phase and the
// publication bookkeeping. One compact JSON file per job, named by the token and ".json".
//
// Reading refuses unknown members in every record of the manifest. The reader checks types only;
// the receipt invariants (token form, file names, entry counts) belong to the recorder import.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/record.h"
#include "external_recorder/files/file_identity.h"

namespace external_recorder::files {

// A temporary file the job created, by name inside the job's temporary folder.
struct OwnedFile {
  std::string name;
  FileIdentity identity;

  static const core::json::Schema<OwnedFile>& schema();
  static core::Result<OwnedFile> from_json(std::string_view text);

  bool operator==(const OwnedFile&) const = default;
};

struct Manifest {
  uint32_t version = 1;
  std::string token;  // canonical UUID text; the file is "<token>.json"
  std::string job_id;
  std::filesystem::path destination;
  FileIdentity destination_identity;
  FileIdentity temporary_directory_identity;
  std::vector<OwnedFile> files;
  std::vector<std::filesystem::path> published;
  std::string phase;  // "preparing", "receiving", "publishing"; any text reads
  uint64_t received = 0;
  std::vector<std::string> cleanup_errors;
  std::optional<core::json::Value> provenance;           // written as null when none
  std::vector<core::json::Value> receipts;
  std::string output_name;
  bool management_pending = false;
  std::optional<core::json::Value> pending_publication;  // written as null when none

  static const core::json::Schema<Manifest>& schema();
  static core::Result<Manifest> from_json(std::string_view text);
  // Compact, all 16 members. Fails with "path contains invalid UTF-8 characters" when
  // `destination` or an entry of `published` is not UTF-8 (nothing could store it faithfully).
  core::Result<std::string> to_json() const;
};

}  // namespace external_recorder::files
