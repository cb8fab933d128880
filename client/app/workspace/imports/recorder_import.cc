/*
 * Turns a source file into a memo, or hands back the memo an earlier attempt made. The entry point
 * normalises and claims the id, then looks in the database for a memo to reuse. A confirmed one at
 * most gets its history updated; otherwise the file is copied through an upload session, which
 * moves from its own id to the import id and is then finished. An ownership record travels along
 * and tells the failure paths whether there is a copy to remove. Lookups and clean-up release the
 * writer before the session table is wanted again.
 */
#include "workspace/imports/recorder_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "core/digest.h"
#include "core/fault.h"
#include "core/fs.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "trash/transaction_steps.h"
#include "workspace/event_emitter.h"
#include "workspace/imports/import_services.h"
#include "workspace/imports/recorder_tombstones.h"
#include "workspace/upload_claims.h"
#include "workspace/workspace.h"
#include "workspace_database/load_record.h"
#include "workspace_database/memo_queries.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace workspace {

namespace fs = std::filesystem;
using core::json::member;

namespace {

using core::os_error;

bool cancelled(const std::atomic<uint32_t>& flag) { return flag.load(std::memory_order_acquire) != 0; }

using core::json::text_or_empty;

void emit_saved(ImportContext ctx, const Value& memo) {
  if (ctx.events) (void)ctx.events->emit(std::string(kRecordingSavedEvent), memo);
}

// Ownership refers to a variable of new_import, so the clean-up record filled in during the copy
// survives a failed copy. The descriptor is borrowed as well.
struct CopyContext {
  ImportContext ctx;
  std::string session_id;  // from begin
  fs::path dest_dir;
  std::optional<Value>& ownership;
  const std::atomic<uint32_t>& cancel;
  int source_fd;
  uint64_t source_size;
  const Value& options;
  std::string import_id;  // canonical
};

// Runs two syncs in order, each with a fault point that stands in for the real call. A failure of
// the first comes back as the plain system error, while the second adds the durable flush prefix.
core::Status flush_copy(int fd) {
  if (auto e = core::fault::hit("recorder_import.sync_data")) return std::unexpected(os_error(*e));
  if (::fdatasync(fd) != 0) return std::unexpected(os_error(errno));
  // The full flush of the device cache; on Linux fsync asks the device to flush its write cache.
  int err = 0;
  if (auto e = core::fault::hit("recorder_import.full_flush")) {
    err = *e;
  } else if (::fsync(fd) != 0) {
    err = errno;
  }
  if (err != 0) return core::fail(std::string(kDurableFlushFailed) + core::os_error_text(err));
  return {};
}

// Copies the open source into a fresh file and moves the session onto it under one table lock, so
// the iterator found at the start stays valid until the extract. Each failure returns before the
// re-keying, which lets new_import cancel the session under its first id.
core::Status copy_recorder_source(CopyContext& c) {
  auto locked = TRY(c.ctx.sessions.lock());
  auto it = locked.sessions.find(c.session_id);
  if (it == locked.sessions.end()) return core::fail(std::string(kSessionNotFound));
  std::string ext = it->second.path.extension().string();
  if (ext.size() < 2) return core::fail(std::string(kInvalidAudioExtension));
  ext.erase(0, 1);
  std::error_code ec;
  fs::create_directories(c.dest_dir, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  TRY(import_calls::require_import_ownership());
  fs::path dest = c.dest_dir / ("audio-" + core::new_uuid_v4() + "." + ext);
  core::fs::UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!out) return std::unexpected(os_error(errno));
  // Claimed before the first byte is written, so a read error, a cancel or a mismatch later in the
  // copy leaves a record of what to remove.
  c.ownership = TRY(import_calls::claim_import_audio(dest, out.get()));

  std::vector<uint8_t> buffer(kRecorderCopyBlock);
  core::Sha256 digest;
  uint64_t total = 0;
  for (;;) {
    // Checked before each read, the final empty one included: a 2.5 MiB source read in full blocks
    // gives reads of 1, 1, 0.5 and 0 MiB, hence four checks.
    if (cancelled(c.cancel)) return core::fail(std::string(kCanceled));
    ssize_t n = ::read(c.source_fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    TRY(core::fs::write_all(out.get(), std::string_view(reinterpret_cast<const char*>(buffer.data()), n)));
    digest.update(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
    total += static_cast<uint64_t>(n);
  }
  TRY(flush_copy(out.get()));
  // The size was taken before the copy began, so a source that grew or shrank meanwhile fails on
  // the count. An absent expected hash is a refusal, not a skipped check.
  auto expected = core::json::as_string(member(c.options, "recorder_source_sha256"));
  if (total != c.source_size || !expected || digest.finish_hex() != *expected)
    return core::fail(std::string(kRecorderAudioChanged));

  // Tested before the extract, so on refusal this session is still under its first id and the one
  // holding the import id is untouched.
  if (locked.sessions.contains(c.import_id)) return core::fail(std::string(kRecorderImportRunning));
  auto node = locked.sessions.extract(it);
  ImportSession moved = std::move(node.mapped());
  fs::path old_folder = moved.path.parent_path();
  moved.path = dest;
  moved.received = total;
  locked.sessions.insert_or_assign(c.import_id, std::move(moved));
  fs::remove_all(old_folder, ec);
  return {};
}

// Erasing the entry also releases its version access; the files are left for the caller to deal
// with. If the table cannot be locked, that error replaces the one about to be reported.
void remove_session(ImportContext ctx, const std::string& key, core::Error& message) {
  auto locked = ctx.sessions.lock();
  if (!locked) {
    message = locked.error();
    return;
  }
  locked->sessions.erase(key);
}

// Drops the clean-up record (so nothing is removed) when the memo under `id` references the file,
// or when the memo cannot be read to tell.
void keep_if_memo_references(ImportContext ctx, const std::string& id, std::optional<Value>& ownership) {
  if (!ownership) return;
  auto path = core::json::as_string(member(*ownership, "path"));
  auto writer = workspace_database::lock_writer_checked(ctx.ws.writer());
  if (!writer) {
    ownership.reset();
    return;
  }
  auto memo = workspace_database::load_record(writer->connection(), "memo", id);
  if (!memo) {
    // Not found means no memo uses the file, so the record stays and the copy can be removed.
    // Another read error proves nothing, so the file is kept.
    if (memo.error().message != storage::kRecordNotFound) ownership.reset();
    return;
  }
  const Value& source = member(*memo, "source_path");
  if (!path || !source.is_string() || source.get<std::string>() == *path) ownership.reset();
}

struct Lookup {
  std::optional<Value> reuse;
};

// Gives a memo to reuse, an empty Lookup for a fresh import, or an error that stops the import.
// The writer guard ends with the call, so new_import can take the session table without reversing
// the lock order.
core::Result<Lookup> find_existing(ImportContext ctx, const std::string& id, const std::string& folder_id,
                                   const Value& options) {
  auto writer = TRY(workspace_database::lock_writer_checked(ctx.ws.writer()));
  storage::Connection& conn = writer.connection();
  if (!folder_id.empty()) TRY(workspace::load_record(conn, "folder", folder_id));
  TRY(check_recorder_tombstones(conn, id, options));
  Lookup found;
  if (auto memo = workspace_database::load_record(conn, "memo", id)) {
    const Value& folder = member(*memo, "folder_id");
    bool same_folder = folder.is_string() ? folder.get<std::string>() == folder_id : false;
    if (!member(*memo, "deleted_at").is_null() || !same_folder)
      return core::fail(std::string(kPreviouslyImportedMoved));
    found.reuse = std::move(*memo);
    return found;
  }
  const Value& identity = member(options, "recorder_source_identity");
  if (identity.is_string()) {
    auto other = TRY(storage::find_recorder_source_memo(conn, identity.get<std::string>(),
                                                        member(options, "recorder_source_sha256")));
    if (other) found.reuse = load_memo_if_present(conn, *other);
  }
  return found;
}

// A manual import updates the history in a transaction of its own; an automatic one leaves it
// alone. record_recorder_history ends the transaction on success and failure, so only the missing
// id needs a rollback here.
core::Result<Value> reuse_memo(ImportContext ctx, Value memo, const Value& options) {
  const Value& automatic = member(options, "recorder_automatic");
  if (!(automatic.is_boolean() && automatic.get<bool>())) {
    auto writer = TRY(workspace_database::lock_writer_checked(ctx.ws.writer()));
    storage::Connection& conn = writer.connection();
    TRY(trash::begin_deferred(conn));
    auto memo_id = core::json::as_string(member(memo, "id"));
    if (!memo_id) {
      trash::rollback_if_open(conn);
      return core::fail(std::string(kMissingMemoId));
    }
    TRY(record_recorder_history(conn, *memo_id, options, true));
  }
  emit_saved(ctx, memo);
  memo["_recorder_import_created"] = false;
  return memo;
}

core::Result<Value> new_import(ImportContext ctx, const std::string& id, const fs::path& source,
                               const Value& options, const std::atomic<uint32_t>& cancel) {
  if (cancelled(cancel)) return core::fail(std::string(kCanceled));
  core::fs::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(os_error(errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::string name = source.filename().string();
  if (name.empty()) return core::fail(std::string(kInvalidAudioFilename));
  // Path components are bytes; the session keeps the name as text only when it is UTF-8.
  if (!core::unicode::is_valid_utf8(name)) return core::fail(std::string(kInvalidAudioFilename));
  std::string session_id = TRY(upload_begin(ctx, name, size));

  std::optional<Value> ownership;
  CopyContext copy{ctx,       session_id, ctx.ws.data_dir() / kUploadsFolderName / id,
                   ownership, cancel,     in.get(),
                   size,      options,    id};
  // The order matters: the first call may empty the ownership record, and the second must see that
  // before it removes anything.
  auto fail_owned = [&](core::Error e) -> core::Result<Value> {
    keep_if_memo_references(ctx, id, ownership);
    import_calls::remove_owned_import(ownership);
    return std::unexpected(std::move(e));
  };
  if (auto copied = copy_recorder_source(copy); !copied) {
    (void)upload_cancel(ctx, session_id);
    return fail_owned(copied.error());
  }
  // The session is keyed by the import id from here on, so failures erase that key instead of
  // cancelling the first id.
  if (cancelled(cancel)) {
    core::Error message{std::string(kCanceled)};
    remove_session(ctx, id, message);
    return fail_owned(std::move(message));
  }
  auto finished = upload_finish(ctx, id, options);
  if (!finished) {
    core::Error message = finished.error();
    remove_session(ctx, id, message);
    return fail_owned(std::move(message));
  }
  ownership.reset();  // the copy now belongs to the memo
  emit_saved(ctx, *finished);
  return mark_recorder_import_created(std::move(*finished));
}

}  // namespace

core::Result<Value> import_recorder_file(ImportContext ctx, std::string_view import_id,
                                         const fs::path& source, const Value& options,
                                         const std::atomic<uint32_t>& cancel) {
  // Memo ids are stored in one lower-case form: another spelling of the same id would make a
  // second memo for one recorder file, which a retried batch item would never find again.
  auto canonical = core::canonical_uuid(import_id);
  if (!canonical) return core::fail(std::string(kInvalidRecorderImportId));
  const std::string id = *canonical;
  // Held until this function returns and taken before the lookup, so two calls with one id cannot
  // both find no memo and both start a copy.
  auto claim = ctx.sessions.claim_import_id(id);
  if (!claim) return core::fail(std::string(kRecorderImportRunning));
  claim_upload_folder(id);  // its copy goes to `uploads/<id>`
  const std::string folder_id = text_or_empty(member(options, "folder_id"));
  Lookup found = TRY(find_existing(ctx, id, folder_id, options));
  if (found.reuse) {
    const Value& path = member(*found.reuse, "source_path");
    if (path.is_string()) {
      auto sha = core::json::as_string(member(options, "recorder_source_sha256"));
      // A memo row alone is not enough for reuse: the receipt check, given its path and the
      // expected hash, must confirm it. A false answer or an error falls through to a new import
      // under the same id.
      auto confirmed = import_calls::reconcile_publication_receipt(path.get<std::string>(), sha ? *sha : "");
      if (confirmed && *confirmed) return reuse_memo(ctx, std::move(*found.reuse), options);
    }
  }
  return new_import(ctx, id, source, options, cancel);
}

}  // namespace workspace
