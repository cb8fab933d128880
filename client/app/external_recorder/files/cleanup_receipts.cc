/*
 * Finishes the cleanup that receive jobs leave behind. A receipt is a JSON manifest in
 * recorder-demo/jobs that leads to a temporary folder and its files, which are removed only while
 * they match their recorded identities. A pass opens the storage, takes its lock, reads and checks
 * the receipts and deletes the files, then the folder, then the receipt, so an interrupted pass
 * can be repeated. Problems are collected as text instead of ending the pass at the first bad
 * receipt. The other functions hash local audio and confirm that the file at a path is still the
 * one that was hashed.
 */
#include "external_recorder/files/cleanup_receipts.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "core/digest.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "external_recorder/files/receive_job.h"

namespace external_recorder::files {

namespace fs = std::filesystem;
namespace cj = core::json;
using cj::Value;

namespace {

// One byte more than the largest manifest, so a file that grew after its size was checked reads as
// too long instead of being cut off at the limit unnoticed.
constexpr size_t kReceiptReadLimit = kManifestMaxBytes + 1;
constexpr size_t kHashBlock = 65536;

// Reads up to the limit and returns what it got, which may be one byte too many: callers compare
// the size with kManifestMaxBytes afterwards. The loop is needed because read may return less than
// it was asked for.
core::Result<std::string> read_receipt_bytes(int fd) {
  std::string out;
  out.resize(kReceiptReadLimit);
  size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::os_error_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  out.resize(filled);
  return out;
}

core::Result<Manifest> parse_receipt_text(const std::string& text) {
  // Trailing white space is allowed after the object; the strict reader refuses anything else.
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == '\t')) --end;
  return Manifest::from_json(std::string_view(text).substr(0, end));
}


// Opens the name relative to the pinned folder, so a change of the path above it can't redirect
// the call. O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a FIFO of that name from blocking the
// open. The type isn't checked here, so callers must do that; they also own the descriptor.
core::Result<int> open_receipt_entry(const pinned::PinnedDirectory& storage, std::string_view name) {
  TRY(pinned::checked_file_name(name));
  const std::string n(name);
  const int fd = ::openat(storage.fd(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return core::fail(core::os_error_text(errno));
  return fd;
}

// Compares the nanoseconds too, as a file can be rewritten within the same second.
bool same_mtime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

// Accepts an identity as an object or as a positional array. The array is turned into the object
// first, so both forms pass the same parser: [5, 9] is read as {"device":5,"inode":9}, and a third
// element becomes windows_file_id.
core::Result<FileIdentity> identity_from_value(const Value& value) {
  if (value.is_array()) {
    if (value.size() < 2 || value.size() > 3)
      return core::fail(fmt::format("invalid length {}, expected struct Identity with 3 elements", value.size()));
    Value object = Value::object();
    object["device"] = value[0];
    object["inode"] = value[1];
    if (value.size() == 3) object["windows_file_id"] = value[2];
    return FileIdentity::from_json(cj::write_compact(object));
  }
  return FileIdentity::from_json(cj::write_compact(value));
}

Value identity_to_value(const FileIdentity& identity) {
  Value out{{"device", identity.device}, {"inode", identity.inode}};
  if (identity.windows_file_id) out["windows_file_id"] = *identity.windows_file_id;
  return out;
}

// Returns the pinned jobs folder. With create, missing folders are made on the way; without it, a
// missing one is an error.
core::Result<pinned::PinnedDirectory> open_cleanup_storage(const fs::path& data_dir, bool create) {
  std::error_code ec;
  if (create) {
    fs::create_directories(data_dir, ec);
    if (ec) return core::fail(core::os_error_text(ec.value()));
  }
  // Links in the data path itself are resolved here, so the no-follow open below gets a real path.
  // This needs an existing folder, which is why the creation comes first.
  const fs::path root = fs::canonical(data_dir, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  auto opened = TRY(pinned::PinnedDirectory::open_nofollow(root));
  if (create) {
    auto demo = TRY(opened.create_dir("recorder-demo", true));
    return demo.create_dir("jobs", true);
  }
  auto demo = TRY(opened.open_subdirectory("recorder-demo"));
  return demo.open_subdirectory("jobs");
}

// The bare name ".json" passes this test, but it can't pass check_receipt, where a UUID has to
// stand before the suffix.
bool is_receipt_file_name(std::string_view name) {
  return core::unicode::is_valid_utf8(name) && name.size() >= 5 && name.ends_with(".json");
}

// Decides whether a receipt may lead to deletions. Paths are later built from its token and file
// names, so these must have exactly the expected form.
core::Status check_receipt(const Manifest& receipt, std::string_view file_name) {
  const auto uuid = core::Uuid::parse(receipt.token);
  if (!uuid) return core::fail("Invalid recorder receipt token");
  // Comparing the token with its own parsed form admits one spelling of each UUID, and the file
  // must be named after it, so a receipt copied to another name is refused.
  bool ok = receipt.version == 1 && receipt.token == uuid->to_string() && file_name == receipt.token + ".json" &&
            receipt.destination.is_absolute() && receipt.files.size() <= 2 && receipt.published.size() <= 2 &&
            receipt.receipts.size() <= 2 && receipt.output_name.find_first_of("/\\") == std::string::npos;
  // Only the two known names may occur, each at most once; the inner loop compares a name with
  // those before it. The first mismatch ends both loops through ok.
  for (size_t i = 0; ok && i < receipt.files.size(); ++i) {
    const auto& name = receipt.files[i].name;
    ok = name == kOriginalPartName || name == kConvertedWavName;
    for (size_t j = 0; ok && j < i; ++j) ok = receipt.files[j].name != name;
  }
  if (!ok) return core::fail("Invalid recorder cleanup receipt; preserved all referenced files");
  return {};
}

core::Result<Manifest> read_receipt(const pinned::PinnedDirectory& storage, std::string_view file_name) {
  core::fs::UniqueFd fd(TRY(open_receipt_entry(storage, file_name)));
  struct stat st {};
  if (::fstat(fd.get(), &st) == -1) return core::fail(core::os_error_text(errno));
  // The size is checked before reading, and the bytes read are checked again below, because the
  // file may grow in between.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kManifestMaxBytes)
    return core::fail("Invalid recorder publication receipt; preserved");
  const std::string text = TRY(read_receipt_bytes(fd.get()));
  if (text.size() > kManifestMaxBytes) return core::fail("Invalid recorder publication receipt; preserved");
  Manifest receipt = TRY(parse_receipt_text(text));
  TRY(check_receipt(receipt, file_name));
  return receipt;
}

// Removes what one job left and returns the problems met. An empty answer means that nothing went
// wrong, not that the receipt is gone: it may have been kept on purpose.
std::vector<std::string> clean_up_job(const pinned::PinnedDirectory& storage, Manifest& receipt) {
  // Publication is only partly done, for example 1 published file for 2 receipts, so the temporary
  // files may still be needed and nothing is touched.
  if (receipt.management_pending && !receipt.published.empty() && receipt.published.size() < receipt.receipts.size())
    return {};
  std::vector<std::string> problems;
  auto remove_receipt = [&] {
    // While management is pending for published files, the receipt stays even though the temporary
    // folder has been dealt with.
    if (receipt.management_pending && !receipt.published.empty()) return;
    if (auto removed = storage.remove_entry(receipt.token + ".json", false); !removed)
      problems.push_back(removed.error().message);
  };
  // Run on the spot, so that a return inside ends only the removal steps and the problems are
  // still recorded after it.
  [&] {
    if (auto checked = check_receipt(receipt, receipt.token + ".json"); !checked) {
      problems.push_back(checked.error().message);
      return;
    }
    auto destination = pinned::PinnedDirectory::open_nofollow(receipt.destination);
    if (!destination) return problems.push_back(destination.error().message);
    auto destination_identity = destination->identity();
    if (!destination_identity) return problems.push_back(destination_identity.error().message);
    // The same path can lead to another folder by now, say with a different disk mounted there; in
    // that case nothing below it is deleted.
    if (*destination_identity != receipt.destination_identity)
      return problems.push_back(fmt::format("Save folder identity changed; preserved {}", receipt.destination.string()));
    const std::string temp_name = temporary_folder_name(receipt.token);
    const fs::path temp_path = receipt.destination / temp_name;
    auto named = pinned::checked_file_name(temp_name);
    // This first open serves to tell a missing folder from other failures. A missing one leaves
    // only the receipt to remove. The test compares message text, so it holds only as long as
    // open_entry words its errors through os_error_text.
    auto temp_fd = named ? destination->open_entry(temp_name, true) : core::Result<int>(std::unexpected(named.error()));
    if (!temp_fd) {
      if (temp_fd.error().message == core::os_error_text(ENOENT)) return remove_receipt();
      return problems.push_back(
          fmt::format("Cannot safely open temporary folder {}: {}", temp_path.string(), temp_fd.error().message));
    }
    ::close(*temp_fd);
    auto temporary = destination->open_subdirectory(temp_name);
    if (!temporary) return problems.push_back(temporary.error().message);
    auto temp_identity = temporary->identity();
    if (!temp_identity) return problems.push_back(temp_identity.error().message);
    if (*temp_identity != receipt.temporary_directory_identity)
      return problems.push_back(fmt::format("Temporary folder identity changed; preserved {}", temp_path.string()));
    // A file that can't be verified or removed is noted and the loop goes on, so one changed file
    // doesn't keep the other from being removed.
    for (const auto& file : receipt.files) {
      const pinned::OwnedFile owned = pinned_owned(file);
      auto opened = temporary->open_verified_file(owned);
      if (!opened) {
        problems.push_back(opened.error().message);
        continue;
      }
      // An empty answer counts as nothing to remove, not as a problem.
      if (!*opened) continue;
      if (auto removed = temporary->remove_verified_file(owned, std::move(**opened)); !removed)
        problems.push_back(removed.error().message);
    }
    // The folder goes only after a round without problems, and the receipt only after the folder;
    // otherwise a later pass would lose its record of what remains.
    if (!problems.empty()) return;
    if (auto removed = destination->remove_verified_directory(temp_name, *temporary); !removed)
      problems.push_back(removed.error().message);
    if (!problems.empty()) return;
    remove_receipt();
  }();
  if (!problems.empty()) {
    // The problems are kept in the receipt itself. If that write fails, its error reaches only the
    // caller.
    receipt.cleanup_errors = problems;
    if (auto written = write_manifest_in(storage, receipt); !written) problems.push_back(written.error().message);
  }
  return problems;
}

namespace {

// Every receipt of the cleanup storage, or only those of one job, finished as far as it can be.
std::vector<std::string> finish_cleanup_receipts(const fs::path& data_dir, std::optional<std::string_view> job_id) {
  struct stat st {};
  const fs::path jobs = data_dir / "recorder-demo" / "jobs";
  // No storage means that there is nothing to clean, so it is neither a problem nor created here.
  if (::lstat(jobs.c_str(), &st) == -1) {
    if (errno == ENOENT) return {};
    return {fmt::format("Cannot inspect recorder cleanup storage: {}", core::os_error_text(errno))};
  }
  auto storage = open_cleanup_storage(data_dir, false);
  if (!storage) return {storage.error().message};
  // Held until all receipts are done, so passes that take this lock can't work on the same
  // receipts at once. Failing to get it ends the pass with a problem.
  auto lock = pinned::StorageLock::try_acquire(*storage);
  if (!lock) return {lock.error().message};
  std::vector<std::string> problems;
  std::error_code ec;
  fs::directory_iterator it(storage->path(), ec);
  if (ec) return {core::os_error_text(ec.value())};
  // A receipt that cannot be read names no job: only the whole sweep reports it.
  auto unread = [&](std::string problem) {
    if (!job_id) problems.push_back(std::move(problem));
  };
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      problems.push_back(core::os_error_text(ec.value()));
      break;
    }
    const std::string name = it->path().filename().string();
    if (!is_receipt_file_name(name)) continue;
    auto fd = open_receipt_entry(*storage, name);
    if (!fd) {
      unread(fmt::format("Cannot safely read recorder receipt {}: {}", name, fd.error().message));
      continue;
    }
    core::fs::UniqueFd held(*fd);
    struct stat rst {};
    if (::fstat(held.get(), &rst) == -1) {
      unread(core::os_error_text(errno));
      continue;
    }
    if (!S_ISREG(rst.st_mode) || static_cast<uint64_t>(rst.st_size) > kManifestMaxBytes) {
      unread(fmt::format("Invalid recorder receipt {}; preserved", name));
      continue;
    }
    auto text = read_receipt_bytes(held.get());
    if (!text) {
      unread(text.error().message);
      continue;
    }
    if (text->size() > kManifestMaxBytes) {
      unread(fmt::format("Oversized recorder receipt {}; preserved", name));
      continue;
    }
    auto receipt = parse_receipt_text(*text);
    if (!receipt) {
      unread(fmt::format("Malformed recorder receipt {}; preserved: {}", name, receipt.error().message));
      continue;
    }
    // The job is known only once the receipt is parsed. Filtering before the check below keeps
    // another job's invalid receipt out of this job's problems.
    if (job_id && receipt->job_id != *job_id) continue;
    if (auto checked = check_receipt(*receipt, name); !checked) {
      problems.push_back(checked.error().message);
      continue;
    }
    for (auto& p : clean_up_job(*storage, *receipt)) problems.push_back(std::move(p));
  }
  // Released by hand, so that a failure to release is reported too.
  if (auto released = lock->release(); !released) problems.push_back(released.error().message);
  return problems;
}

}  // namespace

// Covers the receipts of all jobs and also reports those that can't be read.
std::vector<std::string> sweep_cleanup_storage(const fs::path& data_dir) {
  return finish_cleanup_receipts(data_dir, std::nullopt);
}

// Finishes the receipts of one job and turns its problems into a single failure, one per line.
// Missing storage counts as success, and unreadable receipts are passed over, since they name no
// job.
core::Status open_jobs_root(const fs::path& data_dir, std::string_view job_id) {
  const std::vector<std::string> problems = finish_cleanup_receipts(data_dir, job_id);
  if (problems.empty()) return {};
  std::string joined;
  for (const auto& problem : problems) {
    if (!joined.empty()) joined += '\n';
    joined += problem;
  }
  return core::fail(std::move(joined));
}

// Takes over the descriptor and hashes the whole file. The result is given only if size and
// modification time are the same before and after, so the digest belongs to one state of the file.
core::Result<LocalAudioHash> hash_local_audio(core::fs::UniqueFd file) {
  struct stat before {};
  if (::fstat(file.get(), &before) == -1 || !S_ISREG(before.st_mode) || before.st_size <= 0)
    return core::fail("Local audio is empty or not a regular file");
  core::Sha256 sha;
  std::string block(kHashBlock, '\0');
  uint64_t total = 0;
  off_t offset = 0;
  for (;;) {
    // Reads at an offset of its own, so the descriptor's current position plays no part.
    const ssize_t n = ::pread(file.get(), block.data(), block.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::os_error_text(errno));
    }
    if (n == 0) break;
    sha.update(std::string_view(block.data(), static_cast<size_t>(n)));
    total += static_cast<uint64_t>(n);
    offset += n;
  }
  struct stat after {};
  const bool after_ok = ::fstat(file.get(), &after) == 0;
  // The bytes read must match the first size as well: a file of 100 bytes that grows to 120 during
  // the loop fails here, and so does one rewritten at the same length with a new time.
  if (!after_ok || total != static_cast<uint64_t>(before.st_size) || before.st_size != after.st_size ||
      !same_mtime(before, after))
    return core::fail("Local audio changed during hashing");
  return LocalAudioHash{.size_bytes = total, .sha256 = sha.finish_hex()};
}

// True means that the recorded folder, file, size and digest all still match. False means that one
// of them doesn't; an error means that the record is unusable or that a step failed, including a
// change during hashing.
core::Result<bool> verified_computer_copy(const Value& copy) {
  const auto path_text = cj::as_string(cj::member(copy, "path"));
  if (!path_text) return core::fail("No verified computer copy");
  const fs::path path{std::string(*path_text)};
  if (!path.has_parent_path() || !path.has_filename() || path.parent_path() == path)
    return core::fail("Invalid recorded copy path");
  auto parent = TRY(pinned::PinnedDirectory::open_nofollow(path.parent_path()));
  const FileIdentity want_parent = TRY(identity_from_value(cj::member(copy, "parent_identity")));
  const FileIdentity parent_identity = TRY(parent.identity());
  if (parent_identity != want_parent) return false;
  const std::string name = path.filename().string();
  if (!core::unicode::is_valid_utf8(name)) return core::fail("Invalid recorded copy name");
  const FileIdentity identity = TRY(identity_from_value(cj::member(copy, "identity")));
  const pinned::OwnedFile owned{name, identity};
  auto opened = TRY(parent.open_verified_file(owned));
  if (!opened) return false;
  const LocalAudioHash hashed = TRY(hash_local_audio(std::move(*opened)));
  // The path is opened afresh because hashing takes time: the descriptors held so far would still
  // show the old folder and file even if others had taken their place.
  auto again = TRY(pinned::PinnedDirectory::open_nofollow(path.parent_path()));
  if (TRY(again.identity()) != parent_identity) return false;
  auto still = TRY(again.open_verified_file(owned));
  if (!still) return false;
  // A record without a size or digest gives false, not an error, and only after the file has been
  // hashed.
  const auto size = cj::as_unsigned(cj::member(copy, "size_bytes"));
  const auto sha = cj::as_string(cj::member(copy, "sha256"));
  return size && *size == hashed.size_bytes && sha && *sha == hashed.sha256;
}

// Unlike the copy check above, there is no recorded identity to start from: the one found at
// opening is used, and the path must still lead to it after hashing.
core::Result<bool> reconcile_publication_receipt(const fs::path& audio, std::string_view sha256) {
  if (!audio.has_parent_path() || !audio.has_filename() || audio.parent_path() == audio)
    return core::fail("Workspace audio has no parent");
  auto parent = TRY(pinned::PinnedDirectory::open_nofollow(audio.parent_path()));
  const std::string name = audio.filename().string();
  if (!core::unicode::is_valid_utf8(name)) return core::fail("Invalid workspace audio path");
  core::fs::UniqueFd fd(TRY(open_receipt_entry(parent, name)));
  // Must be read before the descriptor is moved into the hashing call, which closes it.
  const FileIdentity file_identity = TRY(identity_of_fd(fd.get()));
  const FileIdentity parent_identity = TRY(parent.identity());
  const LocalAudioHash hashed = TRY(hash_local_audio(std::move(fd)));
  // An exact text comparison, so the caller's digest has to be written in the form that finish_hex
  // gives.
  if (hashed.sha256 != sha256) return false;
  auto again = TRY(pinned::PinnedDirectory::open_nofollow(audio.parent_path()));
  if (TRY(again.identity()) != parent_identity) return false;
  auto still = TRY(again.open_verified_file(pinned::OwnedFile{name, file_identity}));
  return still.has_value();
}

}  // namespace external_recorder::files
