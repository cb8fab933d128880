/*
 * Moves a receive job's finished files from its temporary folder into the save folder and
 * describes the result as receipts. publish_received_audio checks and hashes the files before the
 * first one moves, then publish_without_overwrite finds a free name for the original and after it
 * for the conversion. Both work on the job's manifest, which is written before each attempted move
 * and again after a successful one. Receiving has to be finished first, and a job that already has
 * a published file is refused. Once the files are in place, later trouble comes back as cleanup
 * errors and not as a failure.
 */
#include "external_recorder/files/publication.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/unicode.h"
#include "external_recorder/files/cleanup_receipts.h"

namespace external_recorder::files {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};

// The stem is the name without its last extension; a name whose only dot leads has none.
NameParts split_publication_name(std::string_view name) {
  // The last dot decides: "take.tar.gz" gives "take.tar" and "gz", ".wav" stays whole without an
  // extension, and "take." gives "take" with an extension that is present but empty.
  const size_t dot = name.rfind('.');
  NameParts parts;
  if (dot == std::string_view::npos || dot == 0) {
    parts.stem = std::string(name);
  } else {
    parts.stem = std::string(name.substr(0, dot));
    parts.extension = std::string(name.substr(dot + 1));
  }
  // An empty name or a stem with broken UTF-8 becomes "Recording", while a broken extension is
  // dropped and the stem kept.
  if (parts.stem.empty() || !core::unicode::is_valid_utf8(parts.stem)) parts.stem = "Recording";
  if (parts.extension && !core::unicode::is_valid_utf8(*parts.extension)) parts.extension.reset();
  return parts;
}

Value owned_value(const OwnedFile& file) {
  return Value{{"identity", identity_to_value(file.identity)}, {"name", file.name}};
}

// Both files of a job pass this before either is moved, so an empty or missing conversion stops
// the publication while the save folder is still unchanged. The flush puts the content on disk
// ahead of the rename that shows it under its final name.
core::Status check_publishable(const ReceiveJob& job, const OwnedFile& file) {
  const pinned::PinnedDirectory* temporary = TRY(temporary_folder(job));
  auto opened = TRY(temporary->open_verified_file(pinned_owned(file)));
  if (!opened) return core::fail("Validated audio file is missing");
  struct stat st {};
  if (::fstat(opened->get(), &st) == -1) return core::fail(core::os_error_text(errno));
  if (st.st_size == 0) return core::fail("Validated audio file is empty");
  if (::fsync(opened->get()) == -1)
    return core::fail(fmt::format("Cannot flush validated audio: {}", core::os_error_text(errno)));
  return {};
}

// Extends what validate_owned_file returned (identity, sha256, size_bytes) with the place of the
// published file; parent is the identity of the save folder.
Value file_receipt(Value validation, const fs::path& path, const FileIdentity& parent) {
  validation["path"] = path.string();
  validation["parent_identity"] = identity_to_value(parent);
  return validation;
}

}  // namespace

std::string publication_candidate(std::string_view wanted_name, int n) {
  if (n == 0) return std::string(wanted_name);
  // For n = 2, "memo.m4a" becomes "memo (2).m4a" and "memo" becomes "memo (2)".
  const NameParts parts = split_publication_name(wanted_name);
  if (parts.extension) return fmt::format("{} ({}).{}", parts.stem, n, *parts.extension);
  return fmt::format("{} ({})", parts.stem, n);
}

std::string conversion_name_for(std::string_view original_name) {
  return split_publication_name(original_name).stem + ".wav";
}

// The hash reads through one open descriptor, which a rename of the file would not disturb.
// Opening the name again afterwards shows that it still leads to the recorded identity, so the
// sha256 describes the file that will be moved.
core::Result<Value> validate_owned_file(const ReceiveJob& job, const OwnedFile& file) {
  const pinned::PinnedDirectory* temporary = TRY(temporary_folder(job));
  auto opened = TRY(temporary->open_verified_file(pinned_owned(file)));
  if (!opened) return core::fail("Validated audio disappeared");
  const LocalAudioHash hashed = TRY(hash_local_audio(std::move(*opened)));
  auto again = TRY(temporary->open_verified_file(pinned_owned(file)));
  if (!again) return core::fail("Validated audio moved during hashing");
  return Value{{"identity", identity_to_value(file.identity)}, {"sha256", hashed.sha256}, {"size_bytes", hashed.size_bytes}};
}

// Tries the names in order until a move succeeds; the numbers run from 0 to 9999, so the last try
// is "stem (9999).ext". An error after the move does not undo it: job.manifest.published keeps the
// path.
core::Result<fs::path> publish_without_overwrite(ReceiveJob& job, const OwnedFile& file, std::string_view wanted_name) {
  TRY(check_folder_identities(job));
  if (!job.destination) return core::fail(kTemporaryClosedText);
  // A taken name is recognised by comparing the error's message with this text; any other message
  // ends the search.
  const std::string exists_text = core::os_error_text(EEXIST);
  std::optional<std::string> published_name;
  fs::path candidate_path;
  for (int n = 0; n < kPublicationCandidates && !published_name; ++n) {
    const std::string candidate = publication_candidate(wanted_name, n);
    candidate_path = job.manifest.destination / candidate;
    // The target is on disk before the move to it, and each new candidate replaces the one before.
    // A process that stops between the move and the next write leaves a receipt naming the path to
    // look at and the identity to expect there.
    job.manifest.pending_publication = Value{{"owned", owned_value(file)}, {"path", candidate_path.string()}};
    TRY(write_manifest(job));
    const pinned::PinnedDirectory* temporary = TRY(temporary_folder(job));
    auto moved = temporary->move_verified_file(pinned_owned(file), *job.destination, candidate);
    if (moved) {
      published_name = candidate;
      break;
    }
    if (moved.error().message == exists_text) continue;
    return core::fail(
        fmt::format("The save filesystem could not publish audio without overwriting another file: {}", moved.error().message));
  }
  if (!published_name) return core::fail("Too many files with the same recording name in the save folder");
  receive_crash_point("publish.after_move");
  job.manifest.published.push_back(candidate_path);
  job.manifest.pending_publication.reset();
  auto there = TRY(job.destination->open_verified_file(pinned::OwnedFile{*published_name, file.identity}));
  if (!there) return core::fail(fmt::format("Published audio disappeared at {}", candidate_path.string()));
  there->reset();
  if (auto checked = check_folder_identities(job); !checked)
    return core::fail(
        fmt::format("Audio was published, but its save folder changed before completion: {}", checked.error().message));
  // A rename is durable only once its directory is synced, so this comes before the manifest write
  // that drops pending_publication.
  if (auto synced = job.destination->sync(); !synced)
    return core::fail(fmt::format("Complete audio exists at {}, but syncing its directory failed: {}",
                                  candidate_path.string(), synced.error().message));
  if (auto written = write_manifest(job); !written)
    return core::fail(fmt::format("Complete audio exists at {}. {}", candidate_path.string(), written.error().message));
  return candidate_path;
}

core::Result<PublicationOutcome> publish_received_audio(ReceiveJob& job, bool with_conversion) {
  // A filled published list counts as an attempt too: if the original was moved and the conversion
  // then failed, publication_attempted is still false, but the list prevents a second run.
  if (job.publication_attempted || job.closed || !job.manifest.published.empty())
    return core::fail("Recorder publication has already been attempted; do not retry it");
  if (job.temporary_file) return core::fail("Finish receiving before publishing audio");
  TRY(check_folder_identities(job));
  const OwnedFile original = TRY(find_owned_file(job, kOriginalPartName));
  std::optional<OwnedFile> conversion;
  if (with_conversion) conversion = TRY(find_owned_file(job, kConvertedWavName));
  TRY(check_publishable(job, original));
  if (conversion) TRY(check_publishable(job, *conversion));
  const Value original_validation = TRY(validate_owned_file(job, original));
  const auto sha = core::json::as_string(core::json::member(original_validation, "sha256"));
  // digest_hex covers the bytes as they arrived, the sha256 the bytes read back from disk, so a
  // file altered in between stops here before anything is moved.
  if (!sha || *sha != digest_hex(job)) return core::fail("Received audio changed before publication");
  std::optional<Value> conversion_validation;
  if (conversion) conversion_validation = TRY(validate_owned_file(job, *conversion));
  job.manifest.receipts = {original_validation};
  if (conversion_validation) job.manifest.receipts.push_back(*conversion_validation);
  job.manifest.phase = "publishing";
  TRY(write_manifest(job));
  const fs::path original_path = TRY(publish_without_overwrite(job, original, job.publication_name));
  std::optional<fs::path> conversion_path_published;
  if (conversion) {
    // The wanted name starts from publication_name, not from the name the original ended up with.
    // If "memo.wav" is free, the original takes it, and its conversion, wanting the same name,
    // goes on to "memo (1).wav".
    auto published = publish_without_overwrite(job, *conversion, conversion_name_for(job.publication_name));
    if (!published)
      return core::fail(fmt::format("{}. The complete original was preserved at {}", published.error().message,
                                    original_path.string()));
    conversion_path_published = *published;
  }
  PublicationOutcome outcome;
  job.publication_attempted = true;
  job.manifest.phase = "saved";
  // The audio is already in the save folder, so a failed write is reported inside the outcome; an
  // error here would hide the saved paths from the caller.
  if (auto written = write_manifest(job); !written) outcome.cleanup_errors.push_back(written.error().message);
  const FileIdentity parent = job.manifest.destination_identity;
  for (auto& problem : close_receive_files(job)) outcome.cleanup_errors.push_back(std::move(problem));
  outcome.original_receipt = file_receipt(original_validation, original_path, parent);
  if (conversion_path_published) {
    outcome.audio_path = *conversion_path_published;
    outcome.original_path = original_path;
    outcome.audio_receipt = file_receipt(*conversion_validation, *conversion_path_published, parent);
  } else {
    outcome.audio_path = original_path;
    outcome.audio_receipt = outcome.original_receipt;
  }
  return outcome;
}

}  // namespace external_recorder::files
