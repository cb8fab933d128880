#include "external_recorder/copies/verified_copies.h"

#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/files/cleanup_receipts.h"

namespace external_recorder::copies {

namespace cj = core::json;
using cj::Value;

void VerifiedCopyCache::store(const std::string& key, VerifiedCopyEntry entry) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(key, std::move(entry));
}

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

size_t VerifiedCopyCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

namespace {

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
  const Value record = document.read([&](const Value& d) { return cj::member(cj::member(d, "copies"), *key); });
  const auto before = copy_file_identity(record);
  auto verified = files::verified_computer_copy(record);
  if (!verified || !*verified) return false;
  const auto after = copy_file_identity(record);
  if (!find_local_copy) return false;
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

}  // namespace external_recorder::copies
