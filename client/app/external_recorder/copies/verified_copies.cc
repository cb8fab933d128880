/*
 * Decides whether a recorder file has a verified copy and a recording that holds it, and remembers
 * positive answers. The full decision takes the copy record from the management document, verifies
 * the published file, and then asks a finder for the recording; find_verified_local_copy does that
 * search in a workspace. A positive result goes into the cache with the file identities seen at
 * that moment. The recheck later compares those identities and the records without hashing, and
 * drops the entry on the first difference.
 */
#include "external_recorder/copies/verified_copies.h"

#include "external_recorder/batches/recorder_files.h"
#include "core/uuid.h"
#include "external_recorder/files/cleanup_receipts.h"
#include "workspace/workspace.h"
#include "workspace_database/memo_queries.h"

namespace external_recorder::copies {

namespace cj = core::json;
using cj::Value;

void VerifiedCopyCache::store(const std::string& key, VerifiedCopyEntry entry) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(key, std::move(entry));
}

// Returns a copy of the entry, so the caller can go on using it after the lock is released, even
// if another thread replaces or removes it.
std::optional<VerifiedCopyEntry> VerifiedCopyCache::find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void VerifiedCopyCache::forget(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

void VerifiedCopyCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

size_t VerifiedCopyCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

namespace {

// Gives nothing when the record has no path or the file's identity cannot be read. The caller then
// still answers, but does not cache.
std::optional<transcript_timing::FileIdentity> copy_file_identity(const Value& record) {
  auto path = cj::as_string(cj::member(record, "path"));
  if (!path) return std::nullopt;
  auto identity = transcript_timing::file_identity(std::string(*path));
  if (!identity) return std::nullopt;
  return *identity;
}

}  // namespace

core::Result<bool> has_verified_copy(batches::ManagementDocument& document, VerifiedCopyCache& cache,
                                     const LocalCopyFinder& find_local_copy, const transport::DeviceFile& file,
                                     std::string_view device_id) {
  const auto key = batches::recorder_source_key(device_id, file);
  if (!key) return false;
  // The record is copied out, so the document is not held during the file checks below. A poisoned
  // document lock is returned as an error.
  const Value record =
      TRY(document.read_checked([&](const Value& d) { return cj::member(cj::member(d, "copies"), *key); }));
  // The identity is taken on both sides of the verification. If the file is replaced in between,
  // the two differ and the result is not remembered.
  const auto before = copy_file_identity(record);
  auto verified = files::verified_computer_copy(record);
  // A check that fails with an error and one that answers no are treated alike: the copy is not
  // verified.
  if (!verified || !*verified) return false;
  const auto after = copy_file_identity(record);
  if (!find_local_copy) return false;
  // The workspace is asked only after the receipt has been verified, so a bad copy never causes a
  // lookup.
  auto local = find_local_copy(*key, record);
  if (!local) return std::unexpected(local.error());
  if (!*local) return false;
  const auto path = cj::as_string(cj::member(record, "path"));
  const auto sha = cj::as_string(cj::member(record, "sha256"));
  // A copy that moved while it was checked is answered for now but never remembered.
  if (path && sha && before && after && *before == *after)
    cache.store(*key, VerifiedCopyEntry{.memo_id = (*local)->memo_id,
                                        .sha256 = std::string(*sha),
                                        .source_path = (*local)->path,
                                        .copy_path = std::string(*path),
                                        .copy_identity = *after,
                                        .association = std::nullopt,
                                        .source_identity = (*local)->identity});
  return true;
}

namespace {

// The record still names this audio, key and digest, and is neither deleted nor trashed.
bool local_record_agrees(const Value& meta, std::string_view path, std::string_view key, std::string_view sha) {
  return cj::member(meta, "deleted_at").is_null() && !cj::text_is(cj::member(meta, "status"), "trashed") &&
         cj::text_is(cj::member(meta, "source_path"), path) && cj::text_is(cj::member(meta, "recorder_source_identity"), key) &&
         cj::text_is(cj::member(meta, "recorder_source_sha256"), sha);
}

// Accepts true or the number 1 as the mark. An absent field, false, 0 or a string does not count.
bool purging_marked(const Value& meta) {
  const Value& purging = cj::member(meta, "purging");
  return purging == Value(true) || (purging.is_number() && purging == Value(1));
}

}  // namespace

core::Result<std::optional<VerifiedLocalCopy>> find_verified_local_copy(workspace_database::SnapshotTarget db,
                                                                        const std::filesystem::path& workspace_dir,
                                                                        const std::string& key, const Value& copy) {
  workspace_database::WorkspaceWriter& writer = db.writer;
  const auto sha = cj::as_string(cj::member(copy, "sha256"));
  if (!sha) return std::optional<VerifiedLocalCopy>();
  const std::vector<storage::MemoSourcePath> candidates =
      TRY(workspace_database::read_recorder_source_memo_paths(db, key, std::string(*sha)));
  const std::filesystem::path uploads = workspace_dir / workspace::kUploadsFolderName;
  for (const auto& candidate : candidates) {
    // The id is used as a folder name below, so anything that is not a UUID is passed over first.
    if (!core::Uuid::parse(candidate.id)) continue;
    const std::filesystem::path audio(candidate.source_path);
    // This compares the paths as written. `uploads/<id>/a.wav` passes, while
    // `uploads/<id>/sub/a.wav` or a file in another recording's folder does not.
    if (!audio.has_parent_path() || audio.parent_path() != uploads / candidate.id) continue;
    auto before = transcript_timing::file_identity(audio);
    // The file work is done before the writer lock is taken, so other tasks can write in the
    // meantime.
    auto reconciled = files::reconcile_publication_receipt(audio, *sha);
    if (!reconciled || !*reconciled) continue;
    auto after = transcript_timing::file_identity(audio);
    if (!before || !after || *before != *after) continue;
    // The candidate came from an earlier listing and may have been trashed or changed since, so
    // its record is read again under the lock. The guard belongs to this iteration, and going on
    // to the next candidate releases it.
    auto guard = TRY(workspace_database::lock_writer_checked(writer));
    auto meta = storage::load_memo_meta_value(guard.connection(), candidate.id);
    if (!meta || !local_record_agrees(*meta, candidate.source_path, key, *sha)) continue;
    return std::optional<VerifiedLocalCopy>(VerifiedLocalCopy{candidate.id, candidate.source_path, *before});
  }
  return std::optional<VerifiedLocalCopy>();
}

bool recheck_verified_copy(batches::ManagementDocument& document, VerifiedCopyCache& cache,
                           workspace_database::SnapshotTarget db, const std::string& key,
                           std::string_view association, const AssociationLookup& associations) {
  const auto entry = cache.find(key);
  if (!entry) return false;
  // The checks sit in a lambda so that every early return ends at the same place below, where the
  // entry is forgotten.
  const bool holds = [&] {
    if (!entry->copy_path) return false;
    const Value record = document.read([&](const Value& d) { return cj::member(cj::member(d, "copies"), key); });
    if (!cj::text_is(cj::member(record, "path"), *entry->copy_path) ||
        !cj::text_is(cj::member(record, "sha256"), entry->sha256))
      return false;
    auto copy_now = transcript_timing::file_identity(*entry->copy_path);
    // An unchanged identity stands in for hashing the file again. A copy that is gone or
    // unreadable counts as changed.
    if (!copy_now || *copy_now != entry->copy_identity) return false;
    if (entry->association) {
      // An entry with an association holds only if the caller names its first part and the lookup
      // still returns the same pair. With ("a", "1") remembered, a lookup that now gives ("a",
      // "2") or nothing fails. For an entry without one, both arguments are ignored.
      if (entry->association->first != association || !associations) return false;
      if (associations(key) != entry->association) return false;
    }
    auto source_now = transcript_timing::file_identity(entry->source_path);
    if (!source_now || *source_now != entry->source_identity) return false;
    auto meta = workspace_database::light_snapshot<Value>(
        db, [&](storage::Connection& c) { return storage::load_memo_meta_value(c, entry->memo_id); });
    // A failed read or a missing record also ends in false, as does a recording marked for
    // purging.
    return meta && !purging_marked(*meta) && local_record_agrees(*meta, entry->source_path, key, entry->sha256);
  }();
  if (!holds) cache.forget(key);
  return holds;
}

}  // namespace external_recorder::copies
