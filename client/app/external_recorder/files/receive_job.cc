/*
 * Takes one recording from an empty temporary file to flushed bytes ready for publication, and
 * cleans up afterwards. create_receive_job takes the storage lock, makes the temporary folder and
 * proves that renames work there; chunks are then written, counted and hashed until
 * flush_received_audio closes the file. Only then will conversion_path and the publication accept
 * the job. The steps share the job's manifest, whose copy in the cleanup storage is replaced at
 * each change of phase or file list. close_receive_files ends the job, and the destructor calls it
 * for an owner that did not.
 */
#include "external_recorder/files/receive_job.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>

#include "core/unicode.h"
#include "core/uuid.h"
#include "external_recorder/files/cleanup_receipts.h"
#include "external_recorder/files/local_name.h"
#include "shared_rules/statements.h"

namespace external_recorder::files {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

// Guards g_crash_hook, which may be set on one thread while another reaches a crash point.
std::mutex g_crash_hook_mu;
std::function<void(std::string_view)> g_crash_hook;

// A signal can interrupt fsync without anything being wrong with the file, so EINTR is retried and
// other errors are returned.
core::Status sync_receive_fd(int fd) {
  while (::fsync(fd) == -1) {
    if (errno != EINTR) return core::fail(core::os_error_text(errno));
  }
  return {};
}

// The limit counts code points, not bytes, so the cut cannot split a character: with a limit of
// 128, a text of 130 two-byte letters (260 bytes) keeps 128 letters, or 256 bytes.
std::string first_chars(std::string_view text, size_t limit) {
  const std::u32string chars = core::unicode::decode_utf8(text);
  if (chars.size() <= limit) return std::string(text);
  return core::unicode::encode_utf8(std::u32string_view(chars).substr(0, limit));
}

// Registers a new file in the temporary folder. The file and its directory entry are synced before
// the manifest that lists them is written. The callers here drop the returned descriptor, which
// closes it.
core::Result<core::fs::UniqueFd> create_owned_file(ReceiveJob& job, std::string_view name) {
  if (!job.temporary) return core::fail(kTemporaryClosedText);
  const int raw = TRY(job.temporary->create_new_file(name));
  core::fs::UniqueFd fd(raw);
  const FileIdentity identity = TRY(identity_of_fd(fd.get()));
  // Listed in memory before the syncs, so that a failing sync still leaves the file in the
  // manifest which close_receive_files hands to the clean-up.
  job.manifest.files.push_back(OwnedFile{.name = std::string(name), .identity = identity});
  TRY(sync_receive_fd(fd.get()));
  TRY(job.temporary->sync());
  TRY(write_manifest(job));
  return fd;
}

// Renames the still empty original to kProbeName and back with the same move that publication
// uses. A file system that cannot do this is found out before any audio is received, not after a
// whole transfer.
core::Status probe_exclusive_rename(ReceiveJob& job) {
  const OwnedFile original = TRY(find_owned_file(job, kOriginalPartName));
  const pinned::PinnedDirectory& temp = *TRY(temporary_folder(job));
  if (auto moved = temp.move_verified_file(pinned_owned(original), temp, kProbeName); !moved)
    return core::fail(fmt::format("The save filesystem cannot safely publish recorder files: {}", moved.error().message));
  // A rename keeps the identity, so the way back needs only the new name.
  pinned::OwnedFile probe = pinned_owned(original);
  probe.name = std::string(kProbeName);
  if (auto back = temp.move_verified_file(probe, temp, kOriginalPartName); !back)
    return core::fail(
        fmt::format("The save filesystem cannot safely restore the publication probe: {}", back.error().message));
  return temp.sync();
}

core::Result<FileIdentity> record_identity(const Value& record, std::string_view key) {
  return identity_from_value(core::json::member(record, key));
}

}  // namespace

void set_receive_crash_hook(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(g_crash_hook_mu);
  g_crash_hook = std::move(hook);
}

void receive_crash_point(std::string_view point) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(g_crash_hook_mu);
    // The hook is copied under the lock and called without it, so a hook may call
    // set_receive_crash_hook or reach another crash point without a deadlock.
    hook = g_crash_hook;
  }
  if (hook) hook(point);
}

pinned::OwnedFile pinned_owned(const OwnedFile& file) { return pinned::OwnedFile{file.name, file.identity}; }

std::string temporary_folder_name(std::string_view token) {
  return std::string(kTemporaryFolderPrefix) + std::string(token);
}

ReceiveJob::~ReceiveJob() {
  // A job that closed cleanly gives an empty list here. One whose earlier clean-up reported
  // problems is not marked closed, so the clean-up is tried once more.
  shared_rules::print_recorder_cleanup_errors(close_receive_files(*this));
}

// Writes the whole text to a new file with a unique name and renames it over the receipt, so a
// reader finds either the old receipt or the new one, not a part of one.
core::Status write_manifest_in(const pinned::PinnedDirectory& storage, const Manifest& manifest) {
  const std::string text = TRY(manifest.to_json());
  // Checked before a file is created, so an oversized manifest leaves the earlier receipt as it
  // was; 65536 bytes still pass, 65537 do not.
  if (text.size() > kManifestMaxBytes) return core::fail("Recorder cleanup receipt exceeds its safe size limit");
  const std::string temp_name = fmt::format("{}.json-{}", manifest.token, core::new_uuid_v4());
  const std::string final_name = fmt::format("{}.json", manifest.token);
  const int raw = TRY(storage.create_new_file(temp_name));
  core::fs::UniqueFd temp(raw);
  auto persisted = [&]() -> core::Status {
    TRY(core::fs::write_all(temp.get(), text));
    // The content has to be on disk before the rename, or a power loss could leave the final name
    // on an empty or short file.
    if (::fdatasync(temp.get()) == -1) return core::fail(core::os_error_text(errno));
    receive_crash_point("manifest.before_rename");
    return storage.rename_entry(temp_name, final_name);
  }();
  if (!persisted) {
    (void)storage.remove_entry(temp_name, false);
    return core::fail(fmt::format("Cannot persist recorder cleanup receipt: {}", persisted.error().message));
  }
  receive_crash_point("manifest.after_rename");
  return {};
}

core::Status write_manifest(const ReceiveJob& job) {
  if (!job.cleanup_storage) return core::fail(kTemporaryClosedText);
  return write_manifest_in(*job.cleanup_storage, job.manifest);
}

// Steps run from least to most lasting: lock, checks of the save folder, temporary folder, first
// manifest, then the original file. An error after closed turns false destroys the job, and its
// destructor cleans up what was made.
core::Result<ReceiveJobPtr> create_receive_job(const fs::path& data_dir, const fs::path& library,
                                               std::string_view requested_name, std::string_view job_id,
                                               const std::optional<Value>& fixed_library) {
  auto job = std::make_unique<ReceiveJob>();
  job->closed = true;  // nothing of its own on disk yet: discarding it must not clean up
  job->cleanup_storage.emplace(TRY(open_cleanup_storage(data_dir, true)));
  // Taken before the save folder is touched, so a transfer that cannot get the lock leaves nothing
  // behind there.
  job->storage_lock.emplace(TRY(pinned::StorageLock::try_acquire(*job->cleanup_storage)));
  fs::path destination_path = library;
  if (!fixed_library) {
    std::error_code ec;
    destination_path = fs::canonical(library, ec);
    if (ec) return core::fail(fmt::format("Cannot access the save folder: {}", core::os_error_text(ec.value())));
  }
  job->destination.emplace(TRY(pinned::PinnedDirectory::open_nofollow(destination_path)));
  const FileIdentity destination_identity = TRY(job->destination->identity());
  if (fixed_library) {
    const FileIdentity want = TRY(record_identity(*fixed_library, "identity"));
    const FileIdentity want_parent = TRY(record_identity(*fixed_library, "parent_identity"));
    // A bare relative name has an empty parent path, and "/" is its own parent; neither gives a
    // parent folder to compare.
    if (!destination_path.has_parent_path() || destination_path.parent_path() == destination_path)
      return core::fail("Recorder library has no parent");
    auto parent = TRY(pinned::PinnedDirectory::open_nofollow(destination_path.parent_path()));
    const FileIdentity parent_identity = TRY(parent.identity());
    // The folder's own identity catches a replacement under the same path, the parent's identity
    // catches a folder that now sits elsewhere, and the last test holds the name itself.
    if (destination_identity != want || parent_identity != want_parent ||
        destination_path.filename() != "recorder-library")
      return core::fail("Recorder library changed; this batch's fixed destination was preserved");
  }
  const std::string token = core::new_uuid_v4();
  job->temporary.emplace(TRY(job->destination->create_dir(temporary_folder_name(token), false)));
  const FileIdentity temporary_identity = TRY(job->temporary->identity());

  Manifest& m = job->manifest;
  m.version = 1;
  m.token = token;
  m.job_id = first_chars(job_id, kJobIdMaxChars);
  m.destination = destination_path;
  m.destination_identity = destination_identity;
  m.temporary_directory_identity = temporary_identity;
  m.phase = "preparing";
  m.received = 0;
  m.output_name = local_file_name(requested_name);
  job->publication_name = m.output_name;
  // From the first manifest on the job has something to clean up when it is discarded.
  job->closed = false;
  TRY(write_manifest(*job));
  (void)TRY(create_owned_file(*job, kOriginalPartName));
  // Runs while the file is empty and before it is opened for receiving, so a failure costs no
  // audio.
  TRY(probe_exclusive_rename(*job));
  const OwnedFile original = TRY(find_owned_file(*job, kOriginalPartName));
  auto reopened = job->temporary->open_existing_file(kOriginalPartName);
  if (!reopened) return core::fail("Recorder temporary file changed during preparation");
  core::fs::UniqueFd fd(*reopened);
  struct stat st {};
  // The file was reopened by name, so it must be a regular file with the device and inode recorded
  // at creation. Otherwise the audio would go into a file that the manifest does not own.
  if (::fstat(fd.get(), &st) == -1 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != original.identity.device ||
      static_cast<uint64_t>(st.st_ino) != original.identity.inode)
    return core::fail("Recorder temporary file changed during preparation");
  job->temporary_file = std::move(fd);
  m.phase = "receiving";
  TRY(write_manifest(*job));
  return job;
}

// Passing the record on as fixed_library makes create_receive_job compare the identities in it;
// the path alone would not pin the folder.
core::Result<ReceiveJobPtr> create_receive_job_for_library(const fs::path& data_dir, std::string_view requested_name,
                                                           std::string_view job_id, const Value& library_record) {
  const auto path = core::json::as_string(core::json::member(library_record, "path"));
  if (!path) return core::fail("Recorder library is unavailable");
  return create_receive_job(data_dir, fs::path(std::string(*path)), requested_name, job_id, library_record);
}

// A write may take only part of the bytes, so the loop goes on with the rest and counts each part
// as soon as it is written. After an error, manifest.received still tells how much was stored.
core::Status store_received_chunk(ReceiveJob& job, std::string_view bytes) {
  if (!job.temporary_file) return core::fail(kTemporaryFileClosedText);
  while (!bytes.empty()) {
    const ssize_t n = ::write(job.temporary_file.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(fmt::format("Cannot save received audio: {}", core::os_error_text(errno)));
    }
    // Without this a write that accepts nothing would repeat forever, as the remaining bytes would
    // not shrink.
    if (n == 0) return core::fail("Cannot save received audio: the filesystem stopped accepting data");
    const auto written = static_cast<uint64_t>(n);
    // The room left is compared before adding, because an unsigned sum would wrap around to a
    // small number unnoticed.
    if (job.manifest.received > std::numeric_limits<uint64_t>::max() - written)
      return core::fail("Received byte count overflow");
    job.manifest.received += written;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void digest_received_chunk(ReceiveJob& job, std::string_view bytes) { job.digest.update(bytes); }

core::Status write_received_chunk(ReceiveJob& job, std::string_view bytes) {
  // What was written is digested, also when a later part of the chunk failed.
  const uint64_t before = job.manifest.received;
  auto stored = store_received_chunk(job, bytes);
  // The growth of the count gives the part to digest: if 6 of 10 bytes are written and the next
  // write fails, received grows by 6 and only those 6 bytes are hashed.
  digest_received_chunk(job, bytes.substr(0, static_cast<size_t>(job.manifest.received - before)));
  return stored;
}

std::string digest_hex(const ReceiveJob& job) {
  // The running state stays untouched: a copy is finished.
  return job.digest.copy().finish_hex();
}

// Ends receiving. The descriptor is taken out of the job first, so even when the sync fails the
// job accepts no more chunks. A second call finds no descriptor and just checks the folders and
// writes the manifest again.
core::Status flush_received_audio(ReceiveJob& job) {
  core::fs::UniqueFd file = std::move(job.temporary_file);
  if (file) {
    if (auto synced = sync_receive_fd(file.get()); !synced)
      return core::fail(fmt::format("Cannot flush received audio: {}", synced.error().message));
    file.reset();
  }
  TRY(check_folder_identities(job));
  job.manifest.phase = "verifying";
  return write_manifest(job);
}

// Built from the manifest alone, without looking at the disk, so a path is returned even when the
// file is gone.
fs::path received_audio_path(const ReceiveJob& job) {
  return job.manifest.destination / temporary_folder_name(job.manifest.token) / std::string(kOriginalPartName);
}

// The first call creates and registers an empty file; later calls return the same path.
// Publication opens the file by the identity recorded here, so a converter has to fill this file
// and not put another one in its place.
core::Result<fs::path> conversion_path(ReceiveJob& job) {
  if (job.temporary_file) return core::fail("Finish receiving before converting audio");
  TRY(check_folder_identities(job));
  if (!find_owned_file(job, kConvertedWavName)) (void)TRY(create_owned_file(job, kConvertedWavName));
  return TRY(temporary_folder(job))->path() / std::string(kConvertedWavName);
}

// The provenance and the pending flag go to disk in a single write, so a crash cannot store one of
// these changes without the other.
core::Status set_provenance(ReceiveJob& job, Value provenance) {
  job.manifest.provenance = std::move(provenance);
  job.manifest.management_pending = true;
  return write_manifest(job);
}

// Descriptors into the temporary folder are dropped before the clean-up and even for a closed job,
// so later calls to temporary_folder fail.
std::vector<std::string> close_receive_files(ReceiveJob& job) {
  job.temporary_file.reset();
  job.temporary.reset();
  if (job.closed) return {};
  if (!job.cleanup_storage) return {kTemporaryClosedText};
  std::vector<std::string> problems = clean_up_job(*job.cleanup_storage, job.manifest);
  // closed stays false and the lock stays held, so a later call can try the clean-up again.
  if (!problems.empty()) return problems;
  job.closed = true;
  if (job.storage_lock) {
    // The job already counts as closed here, so a failed release is reported once and a later call
    // returns an empty list.
    if (auto released = job.storage_lock->release(); !released) return {released.error().message};
  }
  return {};
}

// The pointer is borrowed from the job and ends with close_receive_files, which resets the folder.
core::Result<const pinned::PinnedDirectory*> temporary_folder(const ReceiveJob& job) {
  if (!job.temporary) return core::fail(kTemporaryClosedText);
  return &*job.temporary;
}

// Finds files registered in the manifest and does not look at the disk. conversion_path relies on
// the error for an unknown name to decide that the file must be created.
core::Result<OwnedFile> find_owned_file(const ReceiveJob& job, std::string_view name) {
  for (const auto& file : job.manifest.files)
    if (file.name == name) return file;
  return core::fail(fmt::format("Unregistered recorder file: {}", name));
}

// Opens both folders anew by path, because a descriptor held since creation would keep following a
// folder that was renamed away. The temporary folder is opened from the destination just checked,
// not through a second path lookup.
core::Status check_folder_identities(const ReceiveJob& job) {
  auto destination = TRY(pinned::PinnedDirectory::open_nofollow(job.manifest.destination));
  if (TRY(destination.identity()) != job.manifest.destination_identity)
    return core::fail("Save folder identity changed; temporary files have been preserved");
  auto temporary = TRY(destination.open_subdirectory(temporary_folder_name(job.manifest.token)));
  if (TRY(temporary.identity()) != job.manifest.temporary_directory_identity)
    return core::fail("Recorder temporary folder identity changed; files have been preserved");
  return {};
}

}  // namespace external_recorder::files
