/*
 * Answers a recording's waveform from a cache file in its upload folder, or measures it and tries
 * to store the result there. The build reads the memo's source fields, the file identities and the
 * hash at the start and compares them again before it answers, so that a preview is not returned
 * for a source seen to have changed. A new cache is written to a temporary file and renamed into
 * place while the database writer is locked. When storing fails but nothing has changed, the
 * preview is still answered without a cache.
 */
#include "workspace/previews/waveform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>

#include "core/digest.h"
#include "core/fs.h"
#include "core/journal.h"
#include "core/uuid.h"
#include "shared_rules/selection_rules.h"
#include "workspace_database/memo_queries.h"

namespace workspace {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

constexpr double kMaxPreviewSeconds = 43200.0;
constexpr uint64_t kMaxBins = 800;

bool finite_in_unit(const Value& v) {
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && d >= 0.0 && d <= 1.0;
}

// A whole number may be held as signed or unsigned, so both forms are taken and negative ones are
// refused. A number held as floating point, such as 2.0, is refused too.
std::optional<uint64_t> unsigned_entry(const Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

void remove_quietly(const fs::path& p) { (void)::unlink(p.c_str()); }

// Removes the temporary files of one attempt whatever its outcome.
struct TempFiles {
  fs::path wav, json;
  ~TempFiles() {
    remove_quietly(wav);
    remove_quietly(json);
  }
};

void journal(std::string_view memo_id, std::string_view operation_id, std::string_view stage,
             std::string_view outcome, std::optional<std::string_view> reason = std::nullopt) {
  nlohmann::json fields{{"operation_id", operation_id},
                        {"memo_id", memo_id},
                        {"stage", stage},
                        {"outcome", outcome},
                        {"schema", 2}};
  if (reason) fields["reason_code"] = *reason;
  runtime_journal::record("workspace", "waveform_preview", std::move(fields));
}

// The guard ends with this function, so the writer is not held while the audio is hashed and
// measured.
core::Result<Value> read_source_locked(workspace_database::WorkspaceWriter& writer, std::string_view memo_id) {
  auto guard = TRY(workspace_database::lock_writer_checked(writer));
  return local_preview_source(guard.connection(), memo_id);
}

core::Status write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::os_error_text(errno));
    }
    done += static_cast<size_t>(w);
  }
  return {};
}

CommitFailure failure(std::string stage, std::string message) { return {std::move(stage), std::move(message)}; }
CommitFailure changed() { return failure("identity_changed", std::string(kPreviewSourceChanged)); }

}  // namespace

bool is_valid_waveform(const Value& w) {
  if (!w.is_object()) return false;
  const Value& duration = core::json::member(w, "duration");
  if (!duration.is_number()) return false;
  const double seconds = duration.get<double>();
  if (!std::isfinite(seconds) || seconds <= 0.0 || seconds > kMaxPreviewSeconds) return false;
  const Value& peaks = core::json::member(w, "peaks");
  if (!peaks.is_array() || peaks.empty() || peaks.size() > kMaxBins) return false;
  if (shared_rules::has_out_of_range_value(peaks)) return false;
  static constexpr const char* kDetail[] = {"rms", "rms_sample_counts", "rms_sample_starts", "rms_sample_ends"};
  // The four detail arrays come together or not at all: none gives a valid peaks-only waveform,
  // and a single one brings in all the checks below.
  bool all_absent = true;
  for (const char* k : kDetail)
    if (!core::json::member(w, k).is_null()) all_absent = false;
  if (all_absent) return true;
  for (const char* k : kDetail)
    if (!core::json::member(w, k).is_array()) return false;
  // `h` is the length in samples at 16000 per second and `b` the number of bins, one per sample
  // until the limit of 800. A duration of 0.00001 s rounds to 0 samples and is refused, which also
  // keeps `b` from being a zero divisor.
  const uint64_t h = static_cast<uint64_t>(std::round(seconds * 16000.0));
  const uint64_t b = std::min<uint64_t>(h, kMaxBins);
  if (b == 0 || peaks.size() != b) return false;
  for (const char* k : kDetail)
    if (core::json::member(w, k).size() != b) return false;
  const Value& rms = w["rms"];
  const Value& counts = w["rms_sample_counts"];
  const Value& starts = w["rms_sample_starts"];
  const Value& ends = w["rms_sample_ends"];
  for (uint64_t k = 0; k < b; ++k) {
    if (!finite_in_unit(rms[k])) return false;
    // An rms cannot be above its bin's peak; the small margin allows for rounding.
    if (rms[k].get<double>() > peaks[k].get<double>() + 0.000001) return false;
    const auto start = unsigned_entry(starts[k]);
    const auto end = unsigned_entry(ends[k]);
    const auto count = unsigned_entry(counts[k]);
    if (!start || !end || !count) return false;
    // Bin edges are k * h / b rounded up and the end is exclusive, so the bins join without gaps.
    // With 0.0625 s, h is 1000 and b is 800: bin 0 runs from 0 to 1799 / 800 = 2 and bin 1 from 2
    // to 2799 / 800 = 3, with counts 2 and 1.
    const uint64_t want_start = (k * h + b - 1) / b;
    const uint64_t want_end = ((k + 1) * h + b - 1) / b;
    if (*start != want_start || *end != want_end || *count != want_end - want_start) return false;
  }
  return unsigned_entry(ends[b - 1]) == h;
}

bool waveform_cache_is_valid(std::string_view source_sha256, const Value& cache) {
  if (!cache.is_object()) return false;
  const Value& schema = core::json::member(cache, "schema");
  if (!schema.is_number_integer() || schema.get<int64_t>() != 2) return false;
  if (core::json::as_string(core::json::member(cache, "algorithm")) != kWaveformAlgorithm) return false;
  if (core::json::as_string(core::json::member(cache, "source_sha256")) != source_sha256) return false;
  const Value& waveform = core::json::member(cache, "waveform");
  // A peaks-only waveform is valid as a preview but not as a cache, so a cache without rms is
  // measured anew.
  return is_valid_waveform(waveform) && !core::json::member(waveform, "rms").is_null();
}

std::optional<std::string> read_waveform_cache_file(const fs::path& path) {
  // `O_NOFOLLOW` refuses a link in the cache's place and `O_NONBLOCK` keeps the open from waiting
  // on a pipe. Type and size are then taken from the open descriptor, so they belong to the file
  // that is read.
  core::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxWaveformCacheBytes)
    return std::nullopt;
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t r = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<size_t>(r);
  }
  return bytes;
}

std::optional<Value> parse_waveform_cache(std::string_view bytes) {
  auto parsed = core::json::parse(bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Value waveform_of_cache(const Value& cache) { return core::json::member(cache, "waveform"); }

core::Result<Value> local_preview_source(storage::Connection& conn, std::string_view memo_id) {
  const Value meta = TRY(storage::load_memo_meta_value(conn, memo_id));
  if (!core::json::member(meta, "deleted_at").is_null() ||
      core::json::as_string(core::json::member(meta, "source_kind")) != "local")
    return core::fail(std::string(kNotAvailableLocally));
  // Only these fields are compared later, so an edit to another memo field while a preview is
  // built does not count as a changed source. A deletion in the meantime fails the check above
  // instead.
  Value out = Value::object();
  for (const char* k : {"id", "created_at", "source_path", "source_kind", "recorder_source_sha256"})
    out[k] = core::json::member(meta, k);
  return out;
}

// Returns nothing on success, else the stage that failed and its message. The temporary path must
// not exist yet, because `O_EXCL` refuses to reuse a file, and after a failure it is left for the
// caller to remove.
std::optional<CommitFailure> commit_waveform_cache(const WaveformCommit& c) {
  core::fs::UniqueFd fd(::open(c.temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return failure("cache_open", core::os_error_text(errno));
  if (auto w = write_all(fd.get(), c.bytes); !w) return failure("cache_write", w.error().message);
  if (::fsync(fd.get()) != 0) return failure("cache_sync", core::os_error_text(errno));

  // Hashing reads the whole source, so it is done before the database lock is taken. Under the
  // lock only the cheaper file identities are compared.
  auto sha = core::sha256_file_hex(c.source_path);
  if (!sha) return failure("identity_check", sha.error().message);
  if (*sha != c.source_sha256) return changed();
  auto same_files = [&]() -> std::optional<CommitFailure> {
    auto source = check_recording_source(c.source_path, c.folder);
    if (!source) return failure("identity_check", source.error().message);
    auto folder = check_import_directory(c.folder);
    if (!folder) return failure("identity_check", folder.error().message);
    if (!(*source == c.source_identity) || !(*folder == c.folder_identity)) return changed();
    return std::nullopt;
  };
  if (auto f = same_files()) return f;

  // The guard lives until the return, so the source fields are compared and the rename done under
  // one hold of the writer lock. The file check is repeated because waiting for the lock can take
  // time.
  auto guard = workspace_database::lock_writer_checked(*c.writer);
  if (!guard) return failure("database_lock", guard.error().message);
  auto now = local_preview_source(guard->connection(), c.memo_id);
  if (!now) return failure("identity_check", now.error().message);
  if (*now != c.preview_source) return changed();
  if (auto f = same_files()) return f;

  fd.reset();
  if (::rename(c.temp_path.c_str(), c.cache_path.c_str()) == 0) return std::nullopt;
  // Another attempt may have put the same cache in place first.
  if (auto bytes = read_waveform_cache_file(c.cache_path)) {
    auto parsed = parse_waveform_cache(*bytes);
    if (parsed && waveform_cache_is_valid(c.source_sha256, *parsed)) return std::nullopt;
  }
  // What is in the way is not a usable cache, so it is removed and the rename tried once more; a
  // file already gone is fine.
  if (::unlink(c.cache_path.c_str()) != 0 && errno != ENOENT) return failure("cache_remove", core::os_error_text(errno));
  if (::rename(c.temp_path.c_str(), c.cache_path.c_str()) != 0)
    return failure("cache_rename", core::os_error_text(errno));
  return std::nullopt;
}

core::Result<Value> build_waveform_preview(const fs::path& workspace_dir, workspace_database::WorkspaceWriter& writer,
                                           std::string_view memo_id, std::string_view operation_id,
                                           const WaveformMeasure& measure) {
  const Value start_source = TRY(read_source_locked(writer, memo_id));
  const fs::path folder = workspace_dir / "uploads" / std::string(memo_id);
  const ImportDirectoryIdentity folder_id = TRY(check_import_directory(folder));
  const auto source_text = core::json::as_string(core::json::member(start_source, "source_path"));
  if (!source_text) return core::fail(std::string(kSourceMissing));
  const fs::path source(*source_text);
  const RecordingSourceIdentity source_id = TRY(check_recording_source(source, folder));
  const std::string sha = TRY(core::sha256_file_hex(source));

  // Any difference from what was read at the start.
  auto files_changed = [&]() -> core::Result<bool> {
    const RecordingSourceIdentity s = TRY(check_recording_source(source, folder));
    const std::string h = TRY(core::sha256_file_hex(source));
    const ImportDirectoryIdentity f = TRY(check_import_directory(folder));
    return !(s == source_id) || h != sha || !(f == folder_id);
  };

  const std::string u = core::Uuid::v4().to_string();
  // Declared before the work starts, so both files are removed however the function is left. After
  // a successful rename the json name no longer exists and its removal fails unnoticed.
  TempFiles temp{folder / (".waveform-" + u + ".wav"), folder / (".waveform-" + u + ".json")};
  const fs::path cache_path = folder / std::string(kWaveformCacheName);

  Value preview;
  bool generated = false;
  std::optional<Value> cached;
  if (auto bytes = read_waveform_cache_file(cache_path)) {
    auto parsed = parse_waveform_cache(*bytes);
    if (parsed && waveform_cache_is_valid(sha, *parsed)) cached = waveform_of_cache(*parsed);
  }
  if (cached) {
    preview = std::move(*cached);
    journal(memo_id, operation_id, "cache_hit", "success");
  } else {
    auto measured = measure(source, temp.wav);
    remove_quietly(temp.wav);
    if (!measured) {
      // A source that changed during measuring is answered ahead of the measuring error it may
      // have caused.
      if (TRY(files_changed())) return core::fail(std::string(kPreviewSourceChanged));
      return core::fail(measured.error());
    }
    preview = std::move(*measured);
    generated = true;
  }

  if (!is_valid_waveform(preview)) return core::fail(std::string(kPreviewSourceChanged));
  {
    const RecordingSourceIdentity s = TRY(check_recording_source(source, folder));
    const std::string h = TRY(core::sha256_file_hex(source));
    if (!(s == source_id) || h != sha) return core::fail(std::string(kPreviewSourceChanged));
  }

  if (generated && !core::json::member(preview, "rms").is_null()) {
    Value cache = Value::object();
    cache["schema"] = 2;
    cache["algorithm"] = kWaveformAlgorithm;
    cache["source_sha256"] = sha;
    cache["waveform"] = preview;
    WaveformCommit commit{temp.json, core::json::write_compact(cache), sha, source, folder, source_id,
                          folder_id, &writer, start_source, std::string(memo_id), cache_path};
    auto failed = commit_waveform_cache(commit);
    if (!failed) {
      journal(memo_id, operation_id, "generated", "success");
      return preview;
    }
    // The commit may have failed because the source moved, so everything is checked again before
    // the uncached preview is answered. A change the commit itself noticed is final, even if this
    // second look finds things as they were.
    const bool moved = TRY(files_changed());
    const Value now = TRY(read_source_locked(writer, memo_id));
    if (moved || now != start_source) return core::fail(std::string(kPreviewSourceChanged));
    if (failed->stage == "identity_changed") return core::fail(failed->message);
    journal(memo_id, operation_id, "cache_write_failed", "fallback", failed->stage);
    return preview;
  }

  // Cache hits and peaks-only previews end here, without a commit that would have checked them.
  // The fields and identities are compared once more under the writer lock, without hashing the
  // file a third time.
  auto guard = TRY(workspace_database::lock_writer_checked(writer));
  const Value now = TRY(local_preview_source(guard.connection(), memo_id));
  const RecordingSourceIdentity s = TRY(check_recording_source(source, folder));
  const ImportDirectoryIdentity f = TRY(check_import_directory(folder));
  if (now != start_source || !(s == source_id) || !(f == folder_id))
    return core::fail(std::string(kPreviewSourceChanged));
  return preview;
}

}  // namespace workspace
