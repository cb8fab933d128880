/*
 * Finishes transfers whose results were published but not yet acknowledged, and clears them once
 * they are. Recovery reads each receipt under the storage lock, settles an interrupted
 * publication, publishes a conversion still waiting, and returns a record only after the published
 * copies verify again. Acknowledging drops the receipt's `management_pending` flag and then cleans
 * the job up. The receipt on disk is the state both paths share, so it is rewritten before later
 * steps rely on a change.
 */
#include "external_recorder/files/pending_results.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/unicode.h"
#include "external_recorder/files/cleanup_receipts.h"
#include "external_recorder/files/publication.h"
#include "external_recorder/files/receive_job.h"

namespace external_recorder::files {

namespace fs = std::filesystem;
namespace cj = core::json;
using cj::Value;

namespace {

bool cleanup_storage_exists(const fs::path& data_dir) {
  struct stat st {};
  return ::stat((data_dir / "recorder-demo" / "jobs").c_str(), &st) == 0;
}

// Collects the names before any receipt is handled, so the rewriting done later in the storage
// cannot disturb the directory scan.
core::Result<std::vector<std::string>> receipt_names(const pinned::PinnedDirectory& storage) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(storage.path(), ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::fail(core::os_error_text(ec.value()));
    std::string name = it->path().filename().string();
    if (is_receipt_file_name(name)) names.push_back(std::move(name));
  }
  // A failed increment can leave the iterator equal to the end, which ends the loop before its own
  // check runs; without this test a partial list would pass as complete.
  if (ec) return core::fail(core::os_error_text(ec.value()));
  return names;
}

// Index 0 is the original and index 1 the conversion, in `receipts` and `published` alike. The
// caller must make sure that both lists hold the index. The path and parent identity come from the
// receipt's own fields and replace whatever the entry held under those keys.
Value copy_record(const Manifest& receipt, size_t index) {
  Value copy = receipt.receipts[index];
  copy["path"] = receipt.published[index].string();
  copy["parent_identity"] = identity_to_value(receipt.destination_identity);
  return copy;
}

// The move of a pending publication happened (the file is at its path) or did not (the file is
// still in the temporary folder); anything else cannot be decided safely.
core::Status resolve_publication_intent(const pinned::PinnedDirectory& storage, const pinned::PinnedDirectory& destination,
                                        Manifest& receipt) {
  // Requires `pending_publication` to hold a value; the caller checks this. The parent is compared
  // with the destination component by component, so "/a//b" equals "/a/b".
  const Value& intent = *receipt.pending_publication;
  const auto path_text = cj::as_string(cj::member(intent, "path"));
  if (!path_text) return core::fail("Malformed publication intent");
  const fs::path path{std::string(*path_text)};
  const fs::path parent = path.parent_path();
  if (!path.has_filename() || !std::equal(parent.begin(), parent.end(), receipt.destination.begin(), receipt.destination.end()))
    return core::fail("Invalid publication intent; preserved");
  const OwnedFile owned = TRY(OwnedFile::from_json(cj::write_compact(cj::member(intent, "owned"))));
  const std::string name = path.filename().string();
  if (!core::unicode::is_valid_utf8(name)) return core::fail("Invalid publication name");
  // The name alone proves nothing, as another file could have taken it; the entry must also carry
  // the recorded identity. A failed open is treated like a missing file and leads to the check of
  // the temporary folder.
  auto there = destination.open_verified_file(pinned::OwnedFile{name, owned.identity});
  if (there && *there) {
    // The path may already be listed if the receipt was saved after the move, and a second entry
    // would shift the pairing of `published` with `receipts`.
    if (std::find(receipt.published.begin(), receipt.published.end(), path) == receipt.published.end())
      receipt.published.push_back(path);
  } else {
    auto temporary = TRY(destination.open_subdirectory(temporary_folder_name(receipt.token)));
    if (TRY(temporary.identity()) != receipt.temporary_directory_identity)
      return core::fail("Publication outcome cannot be recovered safely; files preserved");
    auto left = TRY(temporary.open_verified_file(pinned_owned(owned)));
    if (!left) return core::fail("Publication outcome cannot be recovered safely; files preserved");
  }
  // Both decided outcomes end here. Saving the cleared intent means the next run does not have to
  // decide it again.
  receipt.pending_publication.reset();
  return write_manifest_in(storage, receipt);
}

// A validated conversion that was not published yet, published now under the receipt's name.
core::Status publish_left_conversion(const fs::path& data_dir, pinned::PinnedDirectory& storage,
                                     std::optional<pinned::StorageLock>& lock, const pinned::PinnedDirectory& destination,
                                     Manifest& receipt) {
  // Expects exactly two receipts with only the first published, and a held `lock`. The folder, the
  // file identity and then the content are checked before anything is published, so a replaced or
  // edited conversion stops here.
  auto temporary = TRY(destination.open_subdirectory(temporary_folder_name(receipt.token)));
  if (TRY(temporary.identity()) != receipt.temporary_directory_identity)
    return core::fail("Recorder conversion folder changed; original preserved");
  const OwnedFile* converted = nullptr;
  for (const auto& f : receipt.files)
    if (f.name == kConvertedWavName) converted = &f;
  if (!converted) return core::fail("No owned conversion receipt");
  auto opened = TRY(temporary.open_verified_file(pinned_owned(*converted)));
  if (!opened) return core::fail("Validated conversion is missing; original preserved");
  const LocalAudioHash hashed = TRY(hash_local_audio(std::move(*opened)));
  const Value& expected = receipt.receipts[1];
  const auto size = cj::as_unsigned(cj::member(expected, "size_bytes"));
  const auto sha = cj::as_string(cj::member(expected, "sha256"));
  // A missing or mistyped size or hash counts as a mismatch.
  if (!size || *size != hashed.size_bytes || !sha || *sha != hashed.sha256)
    return core::fail("Validated conversion changed; original preserved");
  // The job below takes its own lock on the same storage, so the caller's must be given up first.
  // Any early return from here on leaves `lock` empty.
  TRY(lock->release());
  lock.reset();
  auto job = std::make_unique<ReceiveJob>();
  job->closed = true;
  job->publication_attempted = true;
  job->cleanup_storage.emplace(TRY(open_cleanup_storage(data_dir, false)));
  job->storage_lock.emplace(TRY(pinned::StorageLock::try_acquire(*job->cleanup_storage)));
  job->destination.emplace(TRY(pinned::PinnedDirectory::open_nofollow(destination.path())));
  job->temporary.emplace(std::move(temporary));
  job->manifest = receipt;
  job->publication_name = receipt.output_name;
  const OwnedFile conversion = *converted;
  TRY(publish_without_overwrite(*job, conversion, conversion_name_for(receipt.output_name)));
  job->manifest.phase = "saved";
  TRY(write_manifest(*job));
  // The caller goes on to read `published` from `receipt`, so the job's updated manifest has to be
  // copied back before the job is destroyed.
  receipt = job->manifest;
  job->closed = false;
  (void)close_receive_files(*job);
  job.reset();
  // Taken again only after the job and its lock are gone; the remaining receipts are processed
  // under this one.
  lock.emplace(TRY(pinned::StorageLock::try_acquire(storage)));
  return {};
}

// An empty optional means there is nothing to hand over; an error means the receipt must stay as
// it is. The intent is resolved first because that may add the first entry to `published`.
core::Result<std::optional<Value>> recover_one_receipt(const fs::path& data_dir, pinned::PinnedDirectory& storage,
                                                       std::optional<pinned::StorageLock>& lock, Manifest& receipt) {
  if (!receipt.management_pending || receipt.receipts.empty()) return std::optional<Value>();
  auto destination = TRY(pinned::PinnedDirectory::open_nofollow(receipt.destination));
  if (receipt.pending_publication && !receipt.pending_publication->is_null())
    TRY(resolve_publication_intent(storage, destination, receipt));
  if (receipt.published.empty()) return std::optional<Value>();
  if (TRY(destination.identity()) != receipt.destination_identity)
    return core::fail("Recorder save folder moved; publication receipt preserved");
  const Value source_copy = copy_record(receipt, 0);
  // The original is verified before the conversion is published, so a changed original stops the
  // work before more files are moved.
  if (!TRY(verified_computer_copy(source_copy))) return core::fail("Published original changed; receipt preserved for review");
  if (receipt.receipts.size() == 2 && receipt.published.size() == 1)
    TRY(publish_left_conversion(data_dir, storage, lock, destination, receipt));
  // The last receipt is the result to hand over. With one receipt it is index 0, and `copy` equals
  // `source_copy`; with two it is index 1, which must have been published by now.
  const size_t last = receipt.receipts.size() - 1;
  if (last >= receipt.published.size()) return core::fail("Incomplete publication receipt; original preserved");
  const Value copy = copy_record(receipt, last);
  if (!TRY(verified_computer_copy(copy))) return core::fail("Published audio changed; receipt preserved for review");
  return std::optional<Value>(Value{{"copy", copy},
                                    {"job_id", receipt.job_id},
                                    {"provenance", receipt.provenance.value_or(Value())},
                                    {"source_copy", source_copy}});
}

}  // namespace

core::Result<std::vector<Value>> recover_pending_results(const fs::path& data_dir) {
  std::vector<Value> out;
  if (!cleanup_storage_exists(data_dir)) return out;
  auto storage = TRY(open_cleanup_storage(data_dir, false));
  std::optional<pinned::StorageLock> lock;
  lock.emplace(TRY(pinned::StorageLock::try_acquire(storage)));
  const std::vector<std::string> names = TRY(receipt_names(storage));
  // One receipt that cannot be recovered stops them all: a later sweep must not remove what it
  // still describes.
  for (const auto& name : names) {
    Manifest receipt = TRY(read_receipt(storage, name));
    auto result = TRY(recover_one_receipt(data_dir, storage, lock, receipt));
    // Guards the next round, which would otherwise touch receipts without holding the lock.
    if (!lock) return core::fail("Recorder cleanup storage lock was lost");
    if (result) out.push_back(std::move(*result));
  }
  if (lock) TRY(lock->release());
  return out;
}

core::Status acknowledge_job(const fs::path& data_dir, std::string_view job_id) {
  if (!cleanup_storage_exists(data_dir)) return {};
  auto storage = TRY(open_cleanup_storage(data_dir, false));
  auto lock = TRY(pinned::StorageLock::try_acquire(storage));
  const std::vector<std::string> names = TRY(receipt_names(storage));
  for (const auto& name : names) {
    Manifest receipt = TRY(read_receipt(storage, name));
    if (receipt.job_id != job_id || !receipt.management_pending) continue;
    // Saved before the clean-up starts, so an interruption cannot bring the acknowledged result
    // back through recovery. After a failed clean-up, a repeated call skips this receipt here.
    receipt.management_pending = false;
    TRY(write_manifest_in(storage, receipt));
    const auto problems = clean_up_job(storage, receipt);
    if (!problems.empty()) {
      std::string joined;
      for (const auto& p : problems) joined += (joined.empty() ? "" : "\n") + p;
      return core::fail(joined);
    }
  }
  return lock.release();
}

// `acknowledge_job` has released its lock by the time the second pass starts. If it fails, that
// pass is not reached; a repeated call gets there, since the flag is already cleared.
core::Status acknowledge_transfer(const fs::path& data_dir, std::string_view job_id) {
  TRY(acknowledge_job(data_dir, job_id));
  return open_jobs_root(data_dir, job_id);
}

}  // namespace external_recorder::files
