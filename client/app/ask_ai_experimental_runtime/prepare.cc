/*
 * Turns the manifest's package for this machine into a verified runtime folder. prepare_runtime
 * returns early when the receipt already verifies; otherwise it downloads the archive, or takes a
 * local build, and fills a fresh staging folder beside the target. Each file goes through
 * write_archive_entry or, for tar links, resolve_links; both add its size to one running total and
 * its path and hash to InstallState, and check for cancellation first. finish_install then writes
 * those records as the receipt, swaps the folders and verifies the result.
 */
#include "ask_ai_experimental_runtime/prepare.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ask_ai_experimental_runtime/runtime.h"
#include "asset_download/jobs.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/poison_mutex.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "local_ai_models/file_hash.h"
#include "local_ai_models/storage.h"
#include "local_ai_runtime/speech_runtime_host.h"
#include "local_ai_runtime_packages/install.h"
#include "model_catalog/running_downloads.h"

namespace ask_ai_experimental_runtime {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Held for a whole preparation, download included.
core::PoisonableMutex g_runtime_lock;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ArchiveCloser>;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string reader_error(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "Could not read the runtime archive";
}

core::Result<Reader> open_archive(const fs::path& path, bool zip) {
  Reader r(archive_read_new());
  if (!r) return core::fail("Could not read the runtime archive");
  if (zip) {
    // From the central directory, whose names stored_zip_name_with_nul checks.
    archive_read_support_format_zip_seekable(r.get());
  } else {
    archive_read_support_filter_gzip(r.get());
    archive_read_support_format_tar(r.get());
  }
  if (archive_read_open_filename(r.get(), path.c_str(), 65536) != ARCHIVE_OK) return core::fail(reader_error(r.get()));
  return r;
}

// Reads the archive's current entry, so the entry must be consumed before the next header is read;
// 0 marks its end. The archive is borrowed and must outlive the returned function.
EntryReader entry_reader(archive* a) {
  return [a](std::span<char> buffer) -> core::Result<size_t> {
    const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0) return core::fail(reader_error(a));
    return static_cast<size_t>(n);
  };
}

// The entry's name as stored, or nothing when the reader cannot give it.
std::optional<std::string> entry_path(archive_entry* e) {
  if (const char* raw = archive_entry_pathname(e)) return std::string(raw);
  if (const char* utf8 = archive_entry_pathname_utf8(e)) return std::string(utf8);
  return std::nullopt;
}

core::Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(ec.message());
  return {};
}

// The room left is compared before adding, because an unsigned sum would wrap: with 5 left below
// the uint64 maximum, adding 10 is refused instead of leaving a small total.
core::Status add_bytes(InstallState& state, uint64_t bytes) {
  if (bytes > std::numeric_limits<uint64_t>::max() - state.total_bytes) return core::fail("Runtime size overflow");
  state.total_bytes += bytes;
  if (state.total_bytes > kMaxRuntimeBytes) return core::fail("Experimental runtime archive exceeds limits");
  return {};
}

core::Status check_cancel(const InstallState& state) {
  if (model_catalog::is_cancel_requested(state.operation_id)) return core::fail(std::string(kCancelledText));
  return {};
}

core::Status install_zip(InstallState& state, const fs::path& archive_path) {
  auto reader = TRY(open_archive(archive_path, true));
  // The reader cuts a stored name at a NUL byte.
  if (TRY(local_ai_runtime_packages::stored_zip_name_with_nul(archive_path)))
    return core::fail("Unsafe runtime ZIP entry");
  archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(reader.get(), &e);
    if (rc == ARCHIVE_EOF) return {};
    // A warning still delivers a usable entry and is let through; codes below ARCHIVE_WARN, failed
    // and fatal, stop the install.
    if (rc < ARCHIVE_WARN) return core::fail(reader_error(reader.get()));
    const std::string name = entry_path(e).value_or("");
    // Folders are not created from their own entries. write_archive_entry makes the parents of
    // each file, so an empty folder in the archive is not installed.
    if (archive_entry_filetype(e) == AE_IFDIR || name.ends_with('/')) continue;
    // The reader turns Unix and MS-DOS attributes into a mode; a link is refused, even one whose
    // target exists.
    const mode_t mode = archive_entry_mode(e);
    if ((mode & 0xF000) == 0xA000) return core::fail("Runtime symlinks are unsupported");
    if (!local_ai_runtime_packages::safe_zip_entry_name(name)) return core::fail("Unsafe runtime ZIP entry");
    // A size the archive leaves out counts as 0, so such an entry passes only when it has no
    // content.
    const la_int64_t declared = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    TRY(write_archive_entry(state, name, mode, entry_reader(reader.get()),
                            declared > 0 ? static_cast<uint64_t>(declared) : 0));
  }
}

// A tar symlink kept for later, since its target may come after it in the archive. Both texts have
// passed the UTF-8 and path checks when it is stored.
struct DeferredLink {
  std::string path;
  std::string target;
};

// Writes regular files right away but only collects symlinks into links, which the caller must
// pass to resolve_links once the whole archive has been read.
core::Status install_tar(InstallState& state, const fs::path& archive_path, std::vector<DeferredLink>& links) {
  auto reader = TRY(open_archive(archive_path, false));
  archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(reader.get(), &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return core::fail(reader_error(reader.get()));
    const auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR) continue;
    if (type == AE_IFLNK) {
      const auto path = entry_path(e);
      if (!path) return core::fail(core::os_error_text(errno ? errno : EILSEQ));
      const char* target = archive_entry_symlink(e);
      if (!target) target = archive_entry_symlink_utf8(e);
      if (!target) return core::fail("Missing runtime link target");
      if (!core::unicode::is_valid_utf8(*path)) return core::fail("Invalid runtime link");
      TRY(checked_archive_path(*path));
      if (!core::unicode::is_valid_utf8(target)) return core::fail("Invalid runtime target");
      TRY(checked_archive_path(target));
      links.push_back({*path, target});
      continue;
    }
    // A hard link comes as a regular file that names another one.
    if (type != AE_IFREG || archive_entry_hardlink(e) != nullptr)
      return core::fail("Unsupported runtime archive entry");
    const auto path = entry_path(e);
    if (!path) return core::fail(core::os_error_text(errno ? errno : EILSEQ));
    const la_int64_t declared = archive_entry_size(e);
    TRY(write_archive_entry(state, *path, archive_entry_perm(e), entry_reader(reader.get()),
                            declared > 0 ? static_cast<uint64_t>(declared) : 0));
  }
}

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Compares whole path components, not text, and excludes equality: /s/a lies within /s, but /sx
// and /s itself do not.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return i != inner.end();
}

// Links become copies of their targets; a link to a link resolves in a later pass.
core::Status resolve_links(InstallState& state, std::vector<DeferredLink> pending) {
  // Each pass must resolve at least one link or the install fails, which ends cycles and missing
  // targets. With a to b, then b to c, and c a file, the first pass defers a and copies b, the
  // second copies a, and nothing is left.
  while (!pending.empty()) {
    std::vector<DeferredLink> next;
    for (auto& link : pending) {
      TRY(check_cancel(state));
      const fs::path link_path = TRY(checked_archive_path(link.path));
      // The target is taken from the folder holding the link, as a relative symlink would be:
      // lib/x pointing to y means lib/y in staging.
      const fs::path target = state.staging / link_path.parent_path() / TRY(checked_archive_path(link.target));
      if (!is_regular(target)) {
        next.push_back(std::move(link));
        continue;
      }
      std::error_code ec;
      const fs::path canonical_target = fs::canonical(target, ec);
      if (ec) return core::fail(ec.message());
      const fs::path canonical_staging = fs::canonical(state.staging, ec);
      if (ec) return core::fail(ec.message());
      if (!lies_within(canonical_target, canonical_staging)) return core::fail("Unsafe runtime link target");
      const uint64_t size = fs::file_size(canonical_target, ec);
      if (ec) return core::fail(ec.message());
      // A copy takes real space, so it counts against the size limit like an unpacked file.
      TRY(add_bytes(state, size));
      const fs::path copy = state.staging / link_path;
      TRY(make_dirs(copy.parent_path()));
      fs::copy_file(canonical_target, copy, fs::copy_options::overwrite_existing, ec);
      if (ec) return core::fail(ec.message());
      const std::string digest = TRY(local_ai_models::sha256_file(copy, local_ai_models::always_continue));
      state.files.push_back(json{{"path", link.path}, {"sha256", digest}});
    }
    if (next.size() == pending.size()) return core::fail("Runtime link target is unavailable");
    pending = std::move(next);
  }
  return {};
}

// The installation's end, whatever the files came from: the executable is there, the receipt is
// written, staging replaces the runtime folder and the result verifies.
core::Status finish_install(const InstallState& state, const json& package, const fs::path& runtime_dir) {
  auto executable = checked_archive_path(core::json::member_text(package, "executable"));
  if (!executable || !is_regular(state.staging / *executable))
    return core::fail("Experimental package lacks llama-server");
  const json receipt = {{"files", state.files}, {"package", package}};
  // The receipt goes into staging before the rename, so the new runtime folder does not appear
  // under its final name without one.
  TRY(core::fs::write_new_file(state.staging / "receipt.json", receipt.dump(), 0644));
  std::error_code ec;
  if (fs::exists(runtime_dir, ec)) {
    // A rename cannot replace a folder that has contents, so the old runtime must go first.
    // prepare_runtime puts staging beside it, in the same pin folder, because a rename does not
    // work across file systems.
    fs::remove_all(runtime_dir, ec);
    if (ec) return core::fail(ec.message());
  }
  fs::rename(state.staging, runtime_dir, ec);
  if (ec) return core::fail(ec.message());
  TRY(verify_receipt(package, runtime_dir, local_ai_models::always_continue));
  return {};
}

}  // namespace

// Writes one file into staging and records it. The declared size is charged to the total before
// anything is written, so an entry that claims too much is refused without touching the disk. A
// later failure can leave a partial file, which goes when prepare_runtime removes staging.
core::Status write_archive_entry(InstallState& state, std::string_view path_bytes, mode_t mode,
                                 const EntryReader& reader, uint64_t declared_size) {
  TRY(check_cancel(state));
  if (declared_size > std::numeric_limits<uint64_t>::max() - state.total_bytes)
    return core::fail("Runtime size overflow");
  state.total_bytes += declared_size;
  if (state.total_bytes > kMaxRuntimeBytes || state.files.size() > kMaxRecordedFiles)
    return core::fail("Experimental runtime archive exceeds limits");
  if (!core::unicode::is_valid_utf8(path_bytes)) return core::fail("Invalid runtime path");
  const fs::path target = state.staging / TRY(checked_archive_path(path_bytes));
  TRY(make_dirs(target.parent_path()));
  // Opened for the owner alone and given its final mode only once the content is complete. That
  // fchmod is not narrowed by the umask: 04777 becomes 0755 and 0664 becomes 0644. O_NOFOLLOW
  // refuses a symlink as the last path component.
  FdCloser file{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (file.fd < 0) return core::fail(core::os_error_text(errno));
  // One byte more than declared is read, so an entry longer than it claims is caught.
  const uint64_t limit = declared_size + 1;
  std::vector<char> buffer(65536);
  uint64_t copied = 0;
  // With 10 bytes declared the loop may read 11: a 12-byte entry stops at 11 and an 8-byte one at
  // 8, and both fail the equality test below. An empty entry still gets one read, to prove that it
  // is empty.
  while (copied < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit - copied));
    const size_t n = TRY(reader(std::span<char>(buffer.data(), want)));
    if (n == 0) break;
    TRY(core::fs::write_all(file.fd, std::string_view(buffer.data(), n)));
    copied += n;
  }
  if (copied != declared_size) return core::fail("Incomplete runtime entry");
  // Never set-id, sticky or writable by group and others.
  if (::fchmod(file.fd, mode & 0755) != 0) return core::fail(core::os_error_text(errno));
  // Hashes the file read back from disk, not the buffer, so the receipt describes what was stored.
  const std::string digest = TRY(local_ai_models::sha256_file(target, local_ai_models::always_continue));
  state.files.push_back(json{{"path", std::string(path_bytes)}, {"sha256", digest}});
  return {};
}

core::Status install_runtime(std::string_view operation_id, const fs::path& staging, const json& package,
                             const fs::path& archive, const fs::path& runtime_dir) {
  InstallState state;
  state.operation_id = std::string(operation_id);
  state.staging = staging;
  if (core::json::member_text(package, "archive").ends_with(".zip")) {
    TRY(install_zip(state, archive));
  } else {
    // Links wait until the tar has been read in full, when every regular file they could name is
    // in staging.
    std::vector<DeferredLink> links;
    TRY(install_tar(state, archive, links));
    TRY(resolve_links(state, std::move(links)));
  }
  return finish_install(state, package, runtime_dir);
}

// Takes the first variable that holds an absolute path; unset, empty and relative values are
// skipped. The first is used as it stands, while the other two get subfolders: with only
// HOME=/home/u the path begins /home/u/.cache. With none set it is built from the root folder.
fs::path engine_cache_dir() {
  const auto absolute_env = [](const char* name) -> std::optional<fs::path> {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || *value != '/') return std::nullopt;
    return fs::path(value);
  };
  if (auto dir = absolute_env("VESPERLYN_ENGINE_CACHE")) return *dir;
  if (auto dir = absolute_env("XDG_CACHE_HOME")) return *dir / "vesperlyn" / "engines";
  return absolute_env("HOME").value_or(fs::path("/")) / ".cache" / "vesperlyn" / "engines";
}

core::Status install_local_build(std::string_view operation_id, const fs::path& staging, const json& package,
                                 const fs::path& engines_dir, const fs::path& runtime_dir) {
  InstallState state;
  state.operation_id = std::string(operation_id);
  state.staging = staging;
  const std::string archive = core::json::member_text(package, "archive");
  // The text after the prefix is the pinned integrity. The min keeps substr from throwing when the
  // text is shorter than the prefix; the result is then empty.
  const std::string integrity = archive.substr(std::min(archive.size(), kLocalSourcePrefix.size()));
  const std::string executable_text = core::json::member_text(package, "executable");
  const fs::path executable = TRY(checked_archive_path(executable_text));
  const fs::path build = engines_dir / "llama-server";
  // The trust rests on the source: only a build whose record names the pinned integrity is taken.
  auto record_text = core::fs::read_file(build / "engine.json");
  if (!record_text) return core::fail("Experimental runtime is not built here; run scripts/build-engines");
  const json record = json::parse(*record_text, nullptr, false);
  if (!record.is_object() || core::json::member_text(record, "sourceIntegrity") != integrity)
    return core::fail("Experimental runtime build is not of the pinned source; run scripts/build-engines");
  const fs::path program = build / "bin" / executable;
  FdCloser in{::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (in.fd < 0) return core::fail("Experimental runtime is not built here; run scripts/build-engines");
  // Type, size and mode come from the open descriptor, so they belong to the file being read even
  // if the path is replaced meanwhile. If the file shrinks before it is copied, the count in
  // write_archive_entry no longer matches and the install fails.
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return core::fail(core::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return core::fail("Experimental runtime is not built here; run scripts/build-engines");
  const EntryReader reader = [fd = in.fd](std::span<char> buffer) -> core::Result<size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return core::fail(core::os_error_text(errno));
    }
  };
  TRY(write_archive_entry(state, executable_text, st.st_mode, reader, static_cast<uint64_t>(st.st_size)));
  return finish_install(state, package, runtime_dir);
}

core::Status prepare_runtime(const PrepareRequest& req) {
  // Taken before the receipt is checked, so a caller that waited here finds the finished work of
  // the one before it instead of repeating it.
  auto locked = g_runtime_lock.lock();
  if (!locked) return std::unexpected(locked.error());
  auto host = host_package(req.manifest_text, req.preference);
  // A receipt that does not verify is not an error; control falls through to a new install. A
  // failed host_package is passed over here and returned by the TRY below.
  if (host && verify_receipt(*host, runtime_dir_under(req.storage_root, *host), local_ai_models::always_continue))
    return {};
  const json package = TRY(std::move(host));
  const fs::path dir = runtime_dir_under(req.storage_root, package);
  const fs::path pin_folder = dir.parent_path();
  TRY(make_dirs(pin_folder));
  if (core::json::member_text(package, "archive").starts_with(kLocalSourcePrefix)) {
    // Built here from the pinned source: nothing to download, the build is copied in.
    const fs::path staging = pin_folder / ("staging-" + core::new_uuid_v4());
    std::error_code ec;
    fs::create_directory(staging, ec);
    if (ec) return core::fail(ec.message());
    auto installed = install_local_build(req.operation_id, staging, package, req.engines_dir, dir);
    fs::remove_all(staging, ec);
    return installed;
  }
  const auto bytes = package.find("bytes");
  // A JSON whole number may be stored signed or unsigned, so the sign is tested only for the
  // signed form: -1 and 1.5 are refused, 0 passes.
  if (bytes == package.end() || !bytes->is_number_integer() ||
      (!bytes->is_number_unsigned() && bytes->get<int64_t>() < 0))
    return core::fail("Missing runtime size");
  const auto url = package.find("archive");
  if (url == package.end() || !url->is_string()) return core::fail("Missing runtime URL");
  const auto sha256 = package.find("sha256");
  if (sha256 == package.end() || !sha256->is_string()) return core::fail("Missing runtime pin");
  // Named by its hash, so a retry looks for the same file and another pin gets another name.
  const fs::path archive = pin_folder / (sha256->get<std::string>() + ".download");

  asset_download::DownloadJob job;
  job.configured_url = url->get<std::string>();
  job.destination = archive;
  job.expected_size = bytes->get<uint64_t>();
  job.expected_sha256 = sha256->get<std::string>();
  job.proxy_mode = req.proxy_mode;
  job.explicit_sources = std::vector<asset_download::Source>{{"configured", job.configured_url, std::nullopt}};
  if (req.progress) job.sink = req.progress(job.expected_size);
  job.cancel = asset_download::Cancellation::for_kind(asset_download::AssetKind::ExperimentalRuntime, req.operation_id);
  TRY(asset_download::download_asset_blocking(job));

  const fs::path staging = pin_folder / ("staging-" + core::new_uuid_v4());
  std::error_code ec;
  fs::create_directory(staging, ec);
  if (ec) return core::fail(ec.message());
  auto installed = install_runtime(req.operation_id, staging, package, archive, dir);
  fs::remove_all(staging, ec);
  // After a failure the complete archive stays, so a retry installs without downloading.
  if (installed) fs::remove(archive, ec);
  return installed;
}

// Gathers the program's own inputs: the storage root, the pinned manifest, the saved backend
// preference and the engine cache. The overload above works from the request alone, so it can run
// with other folders and manifests.
core::Status prepare_runtime(asset_download::ProgressSinkMaker progress, std::string_view operation_id) {
  PrepareRequest req;
  req.storage_root = TRY(local_ai_models::model_storage_root());
  req.manifest_text = std::string(pinned_manifest());
  req.preference = local_ai_runtime::read_backend_preference(req.storage_root);
  req.progress = std::move(progress);
  req.operation_id = std::string(operation_id);
  req.engines_dir = engine_cache_dir();
  return prepare_runtime(req);
}

}  // namespace ask_ai_experimental_runtime
