/*
 * Receives an upload in pieces and tracks it in a shared session table. upload_begin creates the
 * folder, an empty file and the session; upload_chunk appends strictly in order; upload_finish
 * passes the session to the memo import, and upload_cancel discards it with its folder. The
 * received count ties them together: it says where the next chunk must start and how long the file
 * must be at the end. Chunks and cancels work under the table lock, so they cannot overlap.
 */
#include "workspace/imports/import_sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/fault.h"
#include "native_texts/builtin_tables.h"
#include "core/journal.h"
#include "core/uuid.h"
#include "native_texts/builtin_tables.h"
#include "workspace/imports/import_memo.h"
#include "workspace/imports/import_services.h"
#include "workspace/upload_claims.h"
#include "workspace/workspace.h"

namespace workspace {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

using core::os_error;

}  // namespace

// Hands out the map together with the guard, so callers reach the sessions while holding the lock.
core::Result<ImportSessionTable::Locked> ImportSessionTable::lock() {
  auto guard = TRY(mu_.lock());
  return Locked{std::move(guard), sessions_};
}

std::optional<ImportSessionTable::IdClaim> ImportSessionTable::claim_import_id(std::string id) {
  std::lock_guard lock(claims_mu_);
  // insert reports false for an id already claimed, so a second claimant gets nullopt until the
  // first claim is destroyed.
  if (!claimed_ids_.insert(id).second) return std::nullopt;
  return IdClaim(this, std::move(id));
}

ImportSessionTable::IdClaim::~IdClaim() {
  // A claim without a table owns no id. One with a table uses it here, so the table must outlive
  // its claims.
  if (!table_) return;
  std::lock_guard lock(table_->claims_mu_);
  table_->claimed_ids_.erase(id_);
}

size_t ImportSessionTable::size() {
  auto locked = lock();
  // A table that cannot be locked is reported as empty.
  return locked ? locked->sessions.size() : 0;
}

const std::vector<std::string>& desktop_import_extensions() { return native_texts::import_extensions(); }

// Cuts at either kind of slash whatever the platform: "C:\rec\a.MP3" gives "a.MP3". A name ending
// in a slash gives an empty string, which upload_begin refuses.
std::string import_base_name(std::string_view filename) {
  size_t cut = filename.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? filename : filename.substr(cut + 1));
}

// "a.MP3" gives "mp3". Without a dot the whole name is taken as the extension, so a file called
// just "mp3" also gives "mp3".
std::string import_extension(std::string_view base_name) {
  size_t dot = base_name.rfind('.');
  return lower_ascii(dot == std::string_view::npos ? base_name : base_name.substr(dot + 1));
}

core::Result<std::string> upload_begin(ImportContext ctx, std::string_view filename, uint64_t size) {
  auto access = TRY(version_access::acquire_version_access(true));
  // From here every failure drops `access`, which releases it.
  if (size == 0) {
    // No session id exists yet, so the event gets a fresh id of its own.
    runtime_journal::record(
        "import", "rejected",
        {{"operation_id", core::new_uuid_v4()}, {"reason_code", "media-too-short"}, {"outcome", "rejected"}});
    return core::fail(std::string(kFileNotValidAudio));
  }
  if (size > kMaxImportBytes) return core::fail(std::string(kFileTooLarge));
  std::string base = import_base_name(filename);
  if (base.empty()) return core::fail(std::string(kInvalidFilename));
  std::string ext = import_extension(base);
  const auto& allowed = desktop_import_extensions();
  if (std::find(allowed.begin(), allowed.end(), ext) == allowed.end())
    return core::fail(std::string(kNotAudioOrVideo));
  std::string id = core::new_uuid_v4();
  fs::path folder = ctx.ws.data_dir() / kUploadsFolderName / id;
  claim_upload_folder(id);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  // Of the caller's file name just the allowed extension reaches the disk; the name itself lives
  // on in the session.
  fs::path file = folder / ("audio." + ext);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(errno));
  ::close(fd);
  {
    auto locked = TRY(ctx.sessions.lock());
    // From here the session owns the version access, which lasts until the session leaves the
    // table.
    ImportSession session{file, base, size, 0, std::move(access)};
    locked.sessions.insert_or_assign(id, std::move(session));
  }
  if (auto& record = import_services()->record_import_begin) record(id, "audio", size);
  return id;
}

core::Status upload_chunk(ImportContext ctx, std::string_view id, uint64_t offset,
                          std::span<const uint8_t> bytes) {
  auto locked = TRY(ctx.sessions.lock());
  auto it = locked.sessions.find(id);
  if (it == locked.sessions.end()) return core::fail(std::string(kSessionNotFound));
  ImportSession& s = it->second;
  const uint64_t n = bytes.size();
  // With 10 bytes expected and 6 received, 4 bytes at offset 6 fit exactly, 5 are too many, and
  // any chunk at offset 4 is refused, even a repeated one. Testing the offset before the sum keeps
  // a huge offset from wrapping around.
  if (n > kMaxChunkBytes || offset != s.received || offset + n > s.expected_size)
    return core::fail(std::string(kBadChunk));
  // Written at the chunk's own offset, and cut back to the received count when the write fails
  // part way (file-size limit, full disk), so a retry of the chunk lands where it belongs.
  // Only into the file the session created: never through a link or a second name, never waiting on
  // a FIFO put in its place.
  int fd = ::open(s.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  // Checks the descriptor instead of the path, so the file examined is the one written to.
  // O_NONBLOCK was needed just for the open and is cleared once the file has passed.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return std::unexpected(os_error(EPERM));
  }
  // Also closes the descriptor, so the caller must return straight after it. The received count is
  // left alone, which lets the same chunk be sent again.
  auto failed = [&](int err) -> core::Status {
    (void)::ftruncate(fd, static_cast<off_t>(s.received));
    ::close(fd);
    return std::unexpected(os_error(err));
  };
  size_t done = 0;
  while (done < n) {
    if (auto err = core::fault::hit("import.chunk_write")) return failed(*err);
    ssize_t w = ::pwrite(fd, bytes.data() + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0) {
      // An interrupted call wrote nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      return failed(errno);
    }
    // A write may be short: if 60 of 100 bytes go out, the next round writes the other 40 at
    // offset + 60.
    done += static_cast<size_t>(w);
  }
  // close can still report a write error. The descriptor can no longer be used then, so the file
  // is cut back by its path.
  if (::close(fd) != 0) {
    int err = errno;
    (void)::truncate(s.path.c_str(), static_cast<off_t>(s.received));
    return std::unexpected(os_error(err));
  }
  // Moves on only after the close succeeded, so a failed chunk is never counted.
  s.received += n;
  return {};
}

core::Status upload_cancel(ImportContext ctx, std::string_view id) {
  auto locked = TRY(ctx.sessions.lock());
  auto it = locked.sessions.find(id);
  // An unknown id counts as success, so cancelling twice, or after a finished import, is no error.
  if (it == locked.sessions.end()) return {};
  auto node = locked.sessions.extract(it);
  // The node's access is released when `node` goes, whatever the removal's outcome.
  std::error_code ec;
  // Removes the whole session folder, including anything written beside the audio, such as a
  // decoded copy.
  fs::remove_all(node.mapped().path.parent_path(), ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  if (auto& record = import_services()->record_import_cancelled) record(std::string(id));
  return {};
}

core::Result<Value> upload_finish(ImportContext ctx, std::string_view id, const Value& options) {
  // No lock is taken here, because create_memo_from_import locks the table itself.
  auto result = create_memo_from_import(ctx, std::string(id), options);
  if (!result) {
    if (auto& record = import_services()->record_import_failed)
      record(std::string(id), "", result.error().message);
    return result;
  }
  return result;
}

}  // namespace workspace
