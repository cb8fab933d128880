#include "recording/upload_sweep.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/uuid.h"

namespace recording {

namespace fs = std::filesystem;

namespace {

// A record with the folder's id owns it (memos, imports and recordings use their folder's id);
// only for a folder that matches none is the stored text searched, so a start looks through the
// whole database only for the few folders that are left over.
constexpr std::string_view kOwnedById =
    "SELECT 1 FROM memo_meta WHERE id = ?1 UNION ALL SELECT 1 FROM memo_quarantine WHERE id = ?1 "
    "UNION ALL SELECT 1 FROM records WHERE id = ?1 LIMIT 1";
// Any stored text naming the id keeps its folder too: a memo whose audio lives there, a
// quarantined memo, another record pointing into it. The recording's own integrity record is
// written before its first sample and never owns the folder: without a memo it is a leftover too.
constexpr std::string_view kNamedAnywhere =
    "SELECT 1 FROM memo_meta WHERE instr(meta_json, ?1) > 0 "
    "UNION ALL SELECT 1 FROM memo_bodies WHERE instr(body_json, ?1) > 0 "
    "UNION ALL SELECT 1 FROM memo_quarantine WHERE instr(raw_payload, ?1) > 0 "
    "UNION ALL SELECT 1 FROM records WHERE instr(payload, ?1) > 0 "
    "AND NOT (kind = 'recording_integrity' AND id = 'recording-integrity:' || ?1) LIMIT 1";

core::Result<bool> owned_by_a_record(storage::Connection& conn, const std::string& id) {
  for (std::string_view sql : {kOwnedById, kNamedAnywhere}) {
    storage::Statement stmt = TRY(conn.prepare_cached(sql));
    TRY(stmt.bind_text(1, id));
    if (TRY(stmt.step())) return true;
  }
  return false;
}

}  // namespace

core::Result<std::vector<std::string>> unowned_upload_folders(storage::Connection& conn, const fs::path& workspace_dir,
                                                              const std::set<std::string>& keep) {
  std::vector<std::string> out;
  const fs::path uploads = workspace_dir / "uploads";
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(uploads, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto canonical = core::canonical_uuid(name);
    if (!canonical || *canonical != name || keep.contains(name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (TRY(owned_by_a_record(conn, name))) continue;
    out.push_back(name);
  }
  return out;
}

}  // namespace recording
