/*
 * Joins several recordings into one: each source is decoded to a temporary mono file, the files
 * are appended to a single WAV, and a new record is published together with a claim on the request
 * and links on the sources. The slow work runs without the database writer lock, so the sources
 * are checked again inside the publishing transaction. The audio is flushed and moved to its final
 * place before that transaction, so a committed record names a file that is already there. Two
 * requests with one key may both do the work; the claim insert decides which of them publishes.
 */
#include "recording_merge/merge_execute.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "core/fs.h"
#include "core/little_endian.h"
#include "core/parallel.h"
#include "core/time.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "core/wav_reader.h"
#include "recording_merge/merge_checks.h"
#include "recording_merge/merge_compose.h"
#include "recording_merge/merge_digests.h"
#include "recording_merge/merge_requests.h"
#include "recording_merge/merge_staging.h"
#include "shared/json_collections.h"
#include "transcript_timing/merged_timing.h"
#include "workspace/upload_claims.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace recording_merge {

namespace fs = std::filesystem;

namespace {

using core::json::member;

// The decoder, the format check on its output, the WAV header and the conversions between samples
// and seconds share this rate, so they have to change together.
constexpr uint32_t kRate = 16'000;
constexpr uint64_t kSpaceMargin = 134'217'728;
// At kRate this is 43,200 seconds of audio. It caps the disk estimate and decides whether sources
// may decode side by side.
constexpr uint64_t kMaxBudgetSamples = 691'200'000;

std::mutex g_hook_mu;
MergeStepHook g_hook;

// The hook is copied under the lock and called after the lock is released, so a hook may itself
// call set_merge_step_hook without deadlocking on the non-recursive mutex.
void step(std::string_view name) {
  MergeStepHook hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_hook;
  }
  if (hook) hook(name);
}

// A null flag counts as not cancelled, so callers that offer no cancellation can pass nullptr.
bool set(const media_core::CancelFlag* flag) { return flag && flag->load() != 0; }

// A 16-bit mono PCM file written by the join; the header is completed at finish.
class PcmWriter {
 public:
  // The "x" mode refuses a path that already exists, so a leftover file is reported as an error
  // and not overwritten. The 44 zero bytes hold the header's place, because its two size fields
  // are known only when finish runs.
  static core::Result<PcmWriter> create(const fs::path& path) {
    PcmWriter w;
    w.file_ = std::fopen(path.c_str(), "wbx");
    if (!w.file_) return core::fail(core::os_error_text(errno));
    char header[44] = {};
    if (std::fwrite(header, 1, sizeof header, w.file_) != sizeof header) return core::fail(core::os_error_text(errno));
    return w;
  }
  // The moved-from writer is left with a null handle, so its destructor closes nothing and the
  // file is closed once.
  PcmWriter(PcmWriter&& o) noexcept
      : file_(std::exchange(o.file_, nullptr)), samples_(o.samples_), started_(o.started_) {}
  ~PcmWriter() {
    if (file_) std::fclose(file_);
  }
  core::Status write(std::span<const int16_t> samples) {
    if (samples.empty()) return {};
    if (std::fwrite(samples.data(), sizeof(int16_t), samples.size(), file_) != samples.size())
      return core::fail(core::os_error_text(errno));
    samples_ += samples.size();
    // Hands what is written to the disk as it goes, so that the flush before the move has
    // little left to wait for.
    const uint64_t end = 44 + samples_ * 2;
    // With full chunks of 4,096 samples, the first writeback comes at the 1,024th chunk: 44 +
    // 4,194,304 * 2 = 8,388,652 bytes, which passes the 8,388,608 threshold.
    if (end - started_ >= kWritebackBytes) {
      // The kernel can write back only what has left the stdio buffer, hence the flush first. The
      // result of sync_file_range is ignored because it merely starts the writing early; the later
      // fsync is what reports a failure.
      if (std::fflush(file_) != 0) return core::fail(core::os_error_text(errno));
      (void)::sync_file_range(::fileno(file_), static_cast<off_t>(started_), static_cast<off_t>(end - started_),
                              SYNC_FILE_RANGE_WRITE);
      started_ = end;
    }
    return {};
  }
  // Must be the last call on the writer, since it gives up the file handle. One second of audio is
  // 16,000 samples, which gives a data size of 32,000 and a RIFF size of 32,036.
  core::Status finish() {
    const uint64_t data = samples_ * 2;
    // The RIFF size field holds 36 + data in 32 bits, so a larger value would wrap around and
    // describe a much shorter file.
    if (data > 0xFFFFFFFFull - 36) return core::fail("The combined audio is too large for a WAV file");
    std::string h;
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xFF)); };
    auto u16 = [&](uint16_t v) { h.push_back(static_cast<char>(v & 0xFF)); h.push_back(static_cast<char>(v >> 8)); };
    h += "RIFF";
    u32(static_cast<uint32_t>(36 + data));
    h += "WAVEfmt ";
    u32(16);
    // The two ones are separate fields: format 1, meaning uncompressed PCM, and then one channel.
    u16(1);
    u16(1);
    u32(kRate);
    u32(kRate * 2);
    u16(2);
    u16(16);
    h += "data";
    u32(static_cast<uint32_t>(data));
    if (std::fseek(file_, 0, SEEK_SET) != 0 || std::fwrite(h.data(), 1, h.size(), file_) != h.size() ||
        std::fflush(file_) != 0)
      return core::fail(core::os_error_text(errno));
    // The handle is cleared before the result is looked at, because a FILE must not be closed
    // again even when fclose fails. A late write error can still surface here.
    const int rc = std::fclose(std::exchange(file_, nullptr));
    if (rc != 0) return core::fail(core::os_error_text(errno));
    return {};
  }

 private:
  PcmWriter() = default;
  static constexpr uint64_t kWritebackBytes = 8 << 20;
  std::FILE* file_ = nullptr;
  uint64_t samples_ = 0;
  uint64_t started_ = 0;  // where the writeback not yet asked for begins
};

// Flushing through a fresh read-only descriptor works because fsync acts on the file, not on the
// descriptor that wrote it. errno is saved before close, which may overwrite it.
core::Status fsync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::fail(core::os_error_text(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return core::fail(core::os_error_text(err));
  return {};
}

// Takes the first source whose language is actually settled: "auto", "" and "de" in that order
// give "de". With no such source the result is "auto".
std::string first_language(std::span<const Value> sources) {
  for (const Value& s : sources)
    if (const Value& l = member(s, "language");
        l.is_string() && !l.get_ref<const std::string&>().empty() && l.get_ref<const std::string&>() != "auto")
      return l.get<std::string>();
  return "auto";
}

Value first_member(std::span<const Value> sources, const char* key) {
  if (sources.empty()) return nullptr;
  return member(sources.front(), key);
}

struct Publication {
  std::string key;
  Value payload;
  std::vector<std::string> selection;
  Value memo;
  std::string created_at;
};

// Runs inside the publishing transaction, so the rows compared here are the ones the commit builds
// on. A context without a snapshot array passes. Each audio file is hashed again only after its
// row has matched, since an edit to the file on disk leaves no trace in the database.
core::Status check_reconstruction_snapshots(storage::Connection& conn, const Value& context,
                                            const media_core::CancelFlag* cancel) {
  const Value& snapshots = member(context, "source_snapshots");
  if (!snapshots.is_array()) return {};
  constexpr const char* kChanged = "A reconstruction source changed before publication; originals were kept";
  for (const Value& snap : snapshots) {
    const Value& id = member(snap, "id");
    if (!id.is_string()) return core::fail("Snapshot ID missing");
    // The row as stored, as reconstruction took its snapshot: what a read attaches to a memo (the
    // timing view rewrites every segment) is no change of the source.
    const Value memo = TRY(storage::load_live_memo(conn, id.get<std::string>()));
    if (!core::json::strict_equal(member(memo, "revision"), member(snap, "revision")) ||
        !core::json::strict_equal(member(memo, "segments"), member(snap, "segments")) ||
        !core::json::strict_equal(member(memo, "folder_id"), member(snap, "folder_id")) ||
        !member(memo, "deleted_at").is_null())
      return core::fail(kChanged);
    const auto identity = TRY(hash_audio_file(core::json::member_text(memo, "source_path"), cancel));
    if (!core::json::text_is(member(snap, "reconstruction_audio_sha256"), identity.sha256)) return core::fail(kChanged);
  }
  return {};
}

}  // namespace

void run_merge_step(std::string_view name) { step(name); }

// Replaces the hook for the whole process; an empty function turns the steps back into no-ops.
void set_merge_step_hook(MergeStepHook hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook = std::move(hook);
}

std::string default_merge_title(std::span<const Value> sources) {
  std::string first = "Recording";
  if (!sources.empty())
    if (const Value& t = member(sources.front(), "title"); t.is_string()) first = t.get<std::string>();
  // Three sources starting with "Monday" give "Monday + 2 more". The empty case is handled apart
  // because size() - 1 is unsigned and would wrap.
  return fmt::format("{} + {} more", first, sources.empty() ? 0 : sources.size() - 1);
}

// A recorded title wins even when it is an empty string; the first member's current title is used
// only when none was recorded.
std::string reconstruction_merge_title(std::span<const Value> members,
                                       const std::optional<std::string>& recorded_first_title) {
  std::string first = "Recording";
  if (recorded_first_title)
    first = *recorded_first_title;
  else if (!members.empty())
    if (const Value& t = member(members.front(), "title"); t.is_string()) first = t.get<std::string>();
  return fmt::format("{} + {} more", first, members.empty() ? 0 : members.size() - 1);
}

// Call it inside a transaction: the records are saved one at a time, and a failure halfway would
// otherwise leave some sources linked and others not. Repeating the call with the same new_id adds
// no second link, and a merged_into that is not an array is replaced by a fresh one.
core::Status mark_sources_merged_into(storage::Connection& conn, std::span<const std::string> ids,
                                      const std::string& new_id) {
  for (const auto& id : ids) {
    Value memo = TRY(workspace_database::load_record(conn, "memo", id));
    Value links = member(memo, "merged_into");
    if (!links.is_array()) links = Value::array();
    if (std::none_of(links.begin(), links.end(), [&](const Value& v) { return core::json::text_is(v, new_id); }))
      links.push_back(new_id);
    memo["merged_into"] = std::move(links);
    TRY(workspace_database::save_record(conn, "memo", memo));
  }
  return {};
}

namespace {

// Decodes one source into the staging folder; its decoded duration in seconds.
core::Result<double> decode_source(const Value& s, const fs::path& out, uint64_t allowance,
                                   const media_core::CancelFlag* cancel) {
  // The path is read as a string without a test, so check_before_decoding has to have accepted
  // this source first. The allowance is a limit in samples at kRate.
  auto extracted = media_core::extract_audio_wav_bounded(member(s, "source_path").get<std::string>(), out, kRate,
                                                         cancel, allowance);
  const std::string name = member(s, "title").is_string() ? member(s, "title").get<std::string>() : "recording";
  if (!extracted) return core::fail(fmt::format("Could not read \"{}\": {}", name, extracted.error().message));
  if (!*extracted) return core::fail(fmt::format("\"{}\" has no decodable audio", title_of(s)));
  // The duration comes from the samples really written, not from the source's stored duration,
  // because the transcript offsets must match the joined audio. A file of 24,000 samples counts as
  // 1.5 seconds.
  auto reader = TRY(core::WavReader::open(out));
  if (reader.format().channels != 1 || reader.format().sample_rate != kRate)
    return core::fail("Unexpected decoded audio format while merging");
  const double seconds = static_cast<double>(reader.total_samples()) / kRate;
  if (seconds == 0) return core::fail(fmt::format("\"{}\" decoded to no usable audio", title_of(s)));
  return seconds;
}

// The checks before one source is decoded.
core::Status check_before_decoding(const Value& s, const fs::path& staging, uint64_t needed_bytes,
                                   const media_core::CancelFlag* cancel) {
  if (set(cancel)) return core::fail("cancelled");
  const Value& path = member(s, "source_path");
  if (!path.is_string()) return core::fail("A source recording has no audio file");
  if (!audio_file_present(path)) return core::fail(std::string(kSourceUnavailable));
  // Space is measured again before each source, since other programs may have filled the disk
  // after the reservation, which only keeps merges of this process from counting the same bytes
  // twice.
  const uint64_t free = TRY(available_disk_bytes(staging));
  if (free < needed_bytes) return core::fail("Free disk space decreased during merge; originals were kept");
  return {};
}

// When no source can reach the length limit, each one's allowance is its budget whatever the
// others decode to, so the sources decode side by side. Otherwise a source's allowance depends
// on what the earlier ones decoded to, and they decode one after another.
bool budgets_within_limit(size_t count, std::span<const uint64_t> budgets) {
  // Without a budget for each source nothing bounds the total in advance, so the sources go one
  // after another.
  if (budgets.size() < count) return false;
  // One sample of slack per source covers the truncation of the remaining allowance.
  uint64_t sum = count;
  // Two budgets of 345,600,000 samples add up to exactly the limit, but the slack of one sample
  // each pushes the sum to 691,200,002, so that pair decodes in turn.
  for (size_t i = 0; i < count; ++i) {
    sum += budgets[i];
    if (sum > kMaxBudgetSamples) return false;
  }
  return true;
}

}  // namespace

// Returns one duration per source, in source order, once the combined file has its final header.
// The budgets may be fewer than the sources. On failure the files written so far stay in the
// staging folder.
core::Result<std::vector<double>> assemble_combined_audio(std::span<const Value> sources, const fs::path& staging,
                                                          const fs::path& combined,
                                                          const media_core::CancelFlag* cancel,
                                                          std::span<const uint64_t> budgets) {
  TRY(ensure_owned_directory(staging));
  TRY(ensure_owned_directory(combined.parent_path()));
  std::vector<double> durations;
  std::vector<fs::path> decoded;
  auto output = [&](size_t i) { return staging / fmt::format("source-{}.wav", i); };
  // Must be called in source order, as both lists are indexed by source. The total is tested
  // against the limit again with real durations, and a sum exactly at the limit is accepted.
  auto add = [&](size_t i, double seconds) -> core::Status {
    durations.push_back(seconds);
    double sum = 0;
    for (double d : durations) sum += d;
    if (sum > kMaxMergeSeconds) return core::fail(std::string(kTooLong));
    decoded.push_back(output(i));
    return {};
  };
  if (budgets_within_limit(sources.size(), budgets)) {
    // Every check runs in order before its source starts; a failing check stops the sources after
    // it, and the earlier ones' outcomes come first, as they would one by one.
    std::optional<core::Error> stopped;
    size_t started = 0;
    uint64_t earlier = 0;
    for (; started < sources.size(); ++started) {
      // The earlier sources' decoded files are still to be written.
      const uint64_t needed = budgets[started] * 4 + kSpaceMargin + earlier * 2;
      if (auto ok = check_before_decoding(sources[started], staging, needed, cancel); !ok) {
        stopped = std::move(ok.error());
        break;
      }
      step("decoding");
      earlier += budgets[started];
    }
    // The error values are placeholders that each worker overwrites in its own slot, so no lock is
    // needed. Reading the slots by index afterwards makes the reported error depend on source
    // order and not on which decode finished first.
    std::vector<core::Result<double>> results(started, core::fail(""));
    core::parallel_ranges(started, 1, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) results[i] = decode_source(sources[i], output(i), budgets[i], cancel);
    });
    for (size_t i = 0; i < started; ++i) TRY(add(i, TRY(std::move(results[i]))));
    if (stopped) return std::unexpected(std::move(*stopped));
  } else {
    double sum = 0;
    for (size_t i = 0; i < sources.size(); ++i) {
      // What the earlier sources left of the length limit, in samples. It drops to zero when they
      // used it all, because converting a negative double to an unsigned integer is undefined.
      const double left = (kMaxMergeSeconds - sum) * kRate;
      uint64_t allowance = left > 0 ? static_cast<uint64_t>(left) : 0;
      if (i < budgets.size()) allowance = std::min(allowance, budgets[i]);
      TRY(check_before_decoding(sources[i], staging, allowance * 4 + kSpaceMargin, cancel));
      step("decoding");
      const double seconds = TRY(decode_source(sources[i], output(i), allowance, cancel));
      sum += seconds;
      TRY(add(i, seconds));
    }
  }
  auto writer = TRY(PcmWriter::create(combined));
  constexpr size_t kChunk = 4096;
  // The files are appended back to back with no gap, so each source begins in the combined audio
  // at the sum of the durations before it.
  for (const auto& file : decoded) {
    auto reader = TRY(core::WavReader::open(file));
    for (;;) {
      // Read in large blocks, but look at the flag every 4,096 samples as before.
      const auto block = TRY(reader.read_i16(kChunk * 64));
      if (block.empty()) break;
      const std::span<const int16_t> all(block);
      // A block holds up to 262,144 samples, about 16 seconds, while the flag is looked at about
      // every quarter second of audio.
      for (size_t at = 0; at < all.size(); at += kChunk) {
        if (set(cancel)) return core::fail(std::string(media_core::kMergeCancelled));
        TRY(writer.write(all.subspan(at, std::min(kChunk, all.size() - at))));
      }
    }
  }
  TRY(writer.finish());
  struct stat st {};
  if (::stat(combined.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return core::fail("The combined audio file was not created");
  return durations;
}

core::Result<Value> execute_merge(workspace::Workspace& ws, const Value& request, const MergeOptions& options) {
  const core::Clock& clock = *options.clock;
  if (options.cancel && options.cancel->load() != 0) return core::fail(std::string(media_core::kMergeCancelled));
  auto selection = TRY(normalize_request(request));
  // A manual key is known before any source is loaded, so a repeated request can be answered even
  // when its sources could no longer be loaded.
  if (selection.manual_key) {
    auto guard = TRY(workspace_database::lock_writer_checked(ws.writer()));
    if (auto found = load_memo_following_merge(guard.connection(), *selection.manual_key))
      return check_request_reuse(*found, selection.payload);
  }
  const bool reconstruction = options.reconstruction.has_value();
  const std::vector<Value> sources = TRY(load_merge_sources(ws, selection.ids, reconstruction));
  const std::string folder_id = core::json::member_text(sources.front(), "folder_id");
  // The automatic key covers the folder and the revisions of the sources, so it can be made only
  // after they are loaded. The lookup that follows also catches a manual merge published in the
  // meantime.
  const std::string key = selection.manual_key ? *selection.manual_key
                                               : automatic_request_key(selection.payload, sources);
  {
    auto guard = TRY(workspace_database::lock_writer_checked(ws.writer()));
    if (auto found = load_memo_following_merge(guard.connection(), key))
      return check_request_reuse(*found, selection.payload);
  }
  // The slot, the cancel registration and the disk reservation below are local objects that give
  // back what they hold when the function returns, on errors too.
  auto slot = TRY(admit_merge());
  auto registration = TRY(register_cancel(key, options.cancel));
  const media_core::CancelFlag* flag = registration.flag().get();
  // A cancel may have been requested under this key before the merge registered, so the flag can
  // already be set here.
  TRY(check_cancelled(registration));
  TRY(check_merge_limits(sources));
  std::vector<std::string> content_hashes;
  // Hashes of the recordings as loaded now. Publication compares against them to notice an edit
  // made while the audio was being joined.
  for (const Value& s : sources) content_hashes.push_back(content_hash(s));
  // The sample budgets decode every source in full: they run beside the hashing, and their
  // outcome counts only once the staging folder exists.
  auto inspected = inspect_source_audio(sources, flag);
  const auto audio = TRY(std::move(inspected.audio));
  TRY(check_cancelled(registration));

  const std::string id = core::new_uuid_v4();
  const std::string title = member(selection.payload, "title").is_string()
                                ? member(selection.payload, "title").get<std::string>()
                                : default_merge_title(sources);
  auto paths = staging_paths(ws.dir(), id);
  workspace::claim_upload_folder(id);
  TRY(ensure_owned_directory(paths.staging));
  const auto budgets = TRY(std::move(inspected.budgets));
  uint64_t budget_sum = 0;
  // Capping at every step keeps the sum in range however large the budgets are. At the cap the
  // reservation is 134,217,728 + 4 * 691,200,000 = 2,899,017,728 bytes.
  for (uint64_t b : budgets) budget_sum = std::min(budget_sum + b, kMaxBudgetSamples);
  auto reservation = TRY(reserve_disk_space(paths.staging, kSpaceMargin + 4 * budget_sum));

  // The receipt ties the folder to its recording and request. It is written before any audio, so
  // an interrupted merge can still be identified from the disk.
  Value receipt = Value::object();
  receipt["memo_id"] = id;
  receipt["request_key"] = key;
  receipt["version"] = 1;
  TRY(core::fs::write_new_file(paths.staging / kReceiptName, core::json::write_compact(receipt), 0600, true));
  TRY(ensure_owned_directory(paths.final_dir));
  // Syncing a file does not make its name durable; the directory that holds the entry has to be
  // synced as well, and so does the parent of each new directory.
  TRY(core::fs::fsync_dir(paths.staging));
  TRY(core::fs::fsync_dir(paths.staging.parent_path()));
  TRY(core::fs::fsync_dir(paths.final_dir.parent_path()));
  step("receipt_written");

  const auto combined = paths.staging / "combined.wav";
  const auto durations = TRY(assemble_combined_audio(sources, paths.staging, combined, flag, budgets));
  TRY(check_cancelled(registration));
  MergedTranscript composed = compose_merged_transcript(sources, durations);
  // The audio identities are indexed like the sources, while the composed entries are matched by
  // ID, so this holds even if the two orders differ. An entry that matches no source gets no hash.
  for (Value& entry : composed.merge_sources) {
    if (!entry.is_object()) continue;
    for (size_t i = 0; i < sources.size(); ++i)
      if (core::json::strict_equal(member(sources[i], "id"), member(entry, "memo_id"))) {
        entry["audio_sha256"] = audio[i].sha256;
        entry["audio_size"] = audio[i].size;
        break;
      }
  }
  const auto audio_path = paths.final_dir / "audio.wav";
  // Contents first, then the rename, then the directory: in another order a crash could leave
  // audio.wav present but incomplete. The rename refuses to replace an existing file.
  TRY(fsync_file(combined));
  TRY(core::fs::rename_noreplace(combined, audio_path));
  TRY(core::fs::fsync_dir(paths.final_dir));
  step("audio_moved");

  const std::string now = core::now_rfc3339(clock);
  Value revisions = Value::array();
  for (const Value& e : composed.merge_sources) revisions.push_back(member(e, "source_revision"));
  Value memo = Value::object();
  memo["id"] = id;
  memo["title"] = title;
  memo["source_name"] = "combined.wav";
  memo["source_path"] = audio_path.string();
  memo["source_kind"] = "local";
  memo["folder_id"] = folder_id;
  memo["status"] = "ready";
  memo["step"] = "Combined recording ready";
  memo["progress"] = 100;
  memo["duration"] = composed.duration_seconds;
  memo["language"] = first_language(sources);
  memo["summary_language"] = first_member(sources, "summary_language");
  memo["template"] = first_member(sources, "template");
  memo["diarize"] = false;
  memo["notes"] = "";
  memo["starred"] = false;
  memo["deleted_at"] = nullptr;
  memo["created_at"] = now;
  memo["updated_at"] = now;
  memo["revision"] = 1;
  memo["translations"] = Value::object();
  memo["bookmarks"] = Value::array();
  memo["error"] = "";
  memo["warning"] = "";
  memo["asr_complete"] = true;
  memo["merged"] = true;
  // Later requests are recognized by these two fields: load_published_merge compares the key, and
  // check_request_reuse compares the payload. Without them a repeat of the request could not be
  // matched to this recording.
  memo["merge_request_id"] = key;
  memo["merge_request_payload"] = selection.payload;
  memo["merge_revision"] = 1;
  memo["auto_processing"] = Value{{"summary", "off"}, {"transcription", "complete"}};
  memo["segments"] = composed.segments;
  memo["speaker_names"] = composed.speaker_names;
  memo["merge_sources"] = composed.merge_sources;
  memo["merge_snapshot"] = Value{{"segments_hash", segments_hash(memo)},
                                 {"speaker_names", composed.speaker_names},
                                 {"source_revisions", revisions},
                                 {"created_at", now}};
  memo["merge_status"] = Value{{"stale", false}, {"stale_count", 0}, {"missing_count", 0},
                               {"audio_missing_count", 0}, {"checked_at", now}};
  // Runs after the move because it is given the audio's final path, and before the hash is
  // refreshed because it may change the segments.
  TRY(transcript_timing::merged_recording_timing(memo, sources, durations, audio_path));
  // The timing step may settle speakers the composition left open: the snapshot describes the
  // transcript as stored, so that an unedited merge reads as current.
  memo["merge_snapshot"]["segments_hash"] = segments_hash(memo);
  if (reconstruction) {
    const Value& ctx = *options.reconstruction;
    const bool intermediate = core::json::is_true(member(ctx, "intermediate"));
    memo["reconstruction_intermediate"] = member(ctx, "intermediate");
    memo["recorder_reconstruction_intent"] = Value{{"enabled", true}};
    memo["recorder_summary_state"] = "held_for_reconstruction";
    memo["recorder_auto_summary"] = member(ctx, "auto_summary");
    memo["recorder_device_id"] = member(ctx, "device_id");
    memo["recorder_reconstruction"] = member(ctx, "reconstruction");
    // An intermediate join keeps the "ready" status set above; only the final recording waits for
    // speaker identification.
    if (!intermediate) {
      memo["status"] = "waiting_speakers";
      memo["step"] = "Combined · waiting for speaker identification";
      memo["speaker_diarization"] = Value{{"state", "pending"}};
    }
  }

  // Publication: the claim, the recording and the sources' links together or not at all.
  step("publication");
  auto guard = TRY(workspace_database::lock_writer_checked(ws.writer()));
  storage::Connection& conn = guard.connection();
  // IMMEDIATE takes SQLite's write lock at the start, so what the checks below read cannot be
  // changed by another connection before the commit.
  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return core::fail(database_error_text(begun.error()));
  auto rollback = [&conn] { (void)conn.exec("ROLLBACK"); };
  // Gives true once committed, false when another merge already holds the claim, and an error
  // otherwise. It never rolls back itself; the caller does so in both of the latter cases, which
  // also covers a COMMIT that failed and left the transaction open.
  auto publish = [&]() -> core::Result<bool> {
    Value claim = Value::object();
    claim["created_at"] = now;
    claim["ids"] = selection.payload["source_memo_ids"];
    claim["memo_id"] = id;
    claim["request_key"] = key;
    auto stmt = conn.prepare("INSERT INTO records(id,kind,payload) VALUES(?1,'merge_claim',?2) ON CONFLICT(id) DO NOTHING");
    if (!stmt) return core::fail(database_error_text(stmt.error()));
    const auto claim_id = claim_record_id(key);
    const auto claim_text = core::json::write_compact(claim);
    if (auto b = stmt->bind_text(1, claim_id); !b) return core::fail(database_error_text(b.error()));
    if (auto b = stmt->bind_text(2, claim_text); !b) return core::fail(database_error_text(b.error()));
    auto inserted = stmt->execute();
    if (!inserted) return core::fail(database_error_text(inserted.error()));
    // No row inserted means the claim ID exists already. This comes before the cancel check, so
    // the loser of the race goes on to wait for the winner's result.
    if (*inserted == 0) return false;
    TRY(check_cancelled(registration));
    if (reconstruction) {
      const Value& ctx = *options.reconstruction;
      // The stored job is read as well as the flag, because a cancel recorded in the database need
      // not have reached this merge's flag.
      const Value& run_key = member(member(ctx, "reconstruction"), "run_key");
      if (!run_key.is_string()) return core::fail("Reconstruction run missing");
      const Value job = TRY(workspace_database::load_record(conn, "reconstruction_job", run_key.get<std::string>()));
      if (core::json::is_true(member(job, "cancel_requested"))) return core::fail(std::string(media_core::kMergeCancelled));
    }
    TRY(verify_sources_unchanged(conn, sources, folder_id, content_hashes, audio, reconstruction));
    TRY(workspace_database::save_record(conn, "memo", memo));
    // For a final reconstruction the links go on the recordings listed in original_ids, not on the
    // ones joined here. If that list is not an array, no link is written.
    if (reconstruction && !core::json::is_true(member(*options.reconstruction, "intermediate"))) {
      TRY(check_reconstruction_snapshots(conn, *options.reconstruction, flag));
      std::vector<std::string> originals;
      if (const Value& o = member(member(*options.reconstruction, "reconstruction"), "original_ids"); o.is_array())
        originals = shared::collect_json_strings(o.get_ref<const Value::array_t&>());
      TRY(mark_sources_merged_into(conn, originals, id));
    } else {
      TRY(mark_sources_merged_into(conn, selection.ids, id));
    }
    step("publication_commit");
    if (auto committed = conn.exec("COMMIT"); !committed) return core::fail(database_error_text(committed.error()));
    step("published");
    return true;
  };
  auto published = publish();
  if (!published) {
    rollback();
    return std::unexpected(published.error());
  }
  if (!*published) {
    rollback();
    // await_request_result takes the writer lock on each poll, so this guard has to be given up
    // first.
    guard.release();
    return await_request_result(ws, key, selection.payload, clock);
  }
  // The committed record now points into the final folder, so the folder must outlive this call.
  // On every earlier return the mark stays as staging_paths set it.
  paths.remove_final = false;
  guard.release();
  return memo;
}

}  // namespace recording_merge
