/*
 * Decides whether selected recordings may be merged, and checks again before publication that they
 * are still the same. Loading reads the records under the writer lock and gathers the reasons
 * against them; the size and duration limits then work from file sizes and stored durations,
 * before the costly pass that hashes and decodes the audio. The final check loads each record
 * again and compares it with the content hashes and audio identities taken earlier. Both the
 * loading and the final check go through the same eligibility test, so they must be given the same
 * reconstruction flag.
 */
#include "recording_merge/merge_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>

#include "core/digest.h"
#include "core/parallel.h"
#include "core/unicode.h"
#include "processing_status/busy_status.h"
#include "recording_merge/merge_digests.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace recording_merge {

namespace fs = std::filesystem;

namespace {

using core::json::member;

bool gate_closed(const Value& memo) {
  return core::json::is_true(member(member(memo, "recorder_reconstruction_intent"), "enabled")) &&
         !core::json::is_true(member(memo, "reconstruction_intermediate"));
}

// Reconstruction merges recordings that the gate would hold back for that very reconstruction.
// Nulling the intent on a copy opens the gate, while the trash, NAS, busy, transcript and audio
// tests still apply and the caller's record stays as it was.
std::optional<std::string> reason_for(const Value& memo, bool reconstruction) {
  if (!reconstruction) return ineligibility_reason(memo);
  Value copy = memo;
  if (copy.is_object()) copy["recorder_reconstruction_intent"] = nullptr;
  return ineligibility_reason(copy);
}

std::string path_text(const Value& memo) { return core::json::member_text(memo, "source_path"); }

}  // namespace

std::string title_of(const Value& memo) {
  const Value& t = member(memo, "title");
  return t.is_string() ? t.get<std::string>() : "Recording";
}

// Blankness is judged on trimmed text, but the path itself is used untrimmed, so " /a.wav" counts
// as relative and is refused.
bool audio_file_present(const Value& source_path) {
  if (!source_path.is_string()) return false;
  const auto& text = source_path.get_ref<const std::string&>();
  if (core::unicode::trim(text).empty()) return false;
  const fs::path p(text);
  if (!p.is_absolute()) return false;
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Returns the first reason that applies, worded to follow the quoted title in a message, or
// nothing when the recording can be merged. The file system is asked last, after the tests that
// need only the record.
std::optional<std::string> ineligibility_reason(const Value& memo) {
  if (!member(memo, "deleted_at").is_null()) return "is in Trash";
  if (core::json::text_is(member(memo, "source_kind"), "nas"))
    return "is stored on the NAS; merge works with Local AI recordings on this device";
  if (const Value& status = member(memo, "status");
      status.is_string() && pipeline::is_busy_status(status.get_ref<const std::string&>()))
    return "is still being processed";
  if (gate_closed(memo)) {
    const Value& state = member(member(memo, "recorder_reconstruction"), "state");
    constexpr const char* kWaiting = "is waiting for conversation reconstruction or speaker identification";
    if (core::json::text_is(state, "pending") || core::json::text_is(state, "claimed") ||
        core::json::text_is(state, "preparing"))
      return kWaiting;
    // A record that is already merged also waits until its speaker diarization is complete,
    // whatever its reconstruction state says.
    if (core::json::is_true(member(memo, "merged")) &&
        !core::json::text_is(member(member(memo, "speaker_diarization"), "state"), "complete"))
      return kWaiting;
  }
  const Value& segments = member(memo, "segments");
  if (!core::json::is_true(member(memo, "asr_complete")) || !segments.is_array() || segments.empty())
    return "does not have a transcript yet";
  if (!audio_file_present(member(memo, "source_path"))) return "audio is no longer available on this device";
  return std::nullopt;
}

core::Result<std::vector<Value>> load_merge_sources(workspace::Workspace& ws, std::span<const std::string> ids,
                                                    bool reconstruction) {
  // The guard lives until the function returns, so all records are read under one hold of the
  // writer lock.
  auto guard = TRY(workspace_database::lock_writer_checked(ws.writer()));
  std::vector<Value> out;
  std::vector<std::string> problems;
  for (const auto& id : ids) {
    auto memo = workspace_database::load_record(guard.connection(), "memo", id);
    if (!memo) {
      problems.emplace_back("one selected recording is no longer available");
      continue;
    }
    if (auto reason = reason_for(*memo, reconstruction)) {
      problems.push_back(fmt::format("\"{}\" {}", title_of(*memo), *reason));
      continue;
    }
    out.push_back(std::move(*memo));
  }
  // Problems are collected over the whole selection, so one message names them all, for example:
  // "A" is in Trash; one selected recording is no longer available. A single problem is enough to
  // return no sources.
  if (!problems.empty()) {
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    return core::fail(fmt::format("These recordings cannot be merged: {}. Remove them or finish processing first.",
                                  joined));
  }
  if (!out.empty()) {
    const std::string folder = core::json::member_text(out.front(), "folder_id");
    for (const Value& m : out)
      if (core::json::member_text(m, "folder_id") != folder)
        return core::fail("Merge recordings from the same workspace only");
  }
  return out;
}

// Works from file sizes and the durations stored in the records; decoded durations are tested
// later, in source_sample_budget. The limits are inclusive: three files of exactly 4 GiB add up to
// exactly the 12 GiB total and pass.
core::Status check_merge_limits(std::span<const Value> sources) {
  uint64_t total_bytes = 0;
  double total_seconds = 0;
  for (const Value& s : sources) {
    struct stat st {};
    if (::stat(path_text(s).c_str(), &st) != 0) return core::fail(std::string(kSourceUnavailable));
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size == 0) return core::fail("A source recording is empty");
    if (size > kMaxSourceBytes) return core::fail(fmt::format("\"{}\" is too large to merge safely", title_of(s)));
    total_bytes += size;
    double d = 0;
    if (const Value& dv = member(s, "duration"); dv.is_number()) d = dv.get<double>();
    // A duration that is absent, negative or not a number counts as 0 here, so it neither fails
    // the check nor lowers the total.
    if (std::isnan(d) || d < 0) d = 0;
    total_seconds += d;
  }
  if (total_bytes > kMaxTotalBytes) return core::fail("The selected recordings are too large to merge safely");
  if (total_seconds > kMaxMergeSeconds) return core::fail(std::string(kTooLong));
  return {};
}

// Rounds up so that a fraction of a sample is never cut off: 10 seconds give 11 × 16,000 = 176,000
// samples.
uint64_t sample_budget_for(double seconds) { return static_cast<uint64_t>(std::ceil((seconds + 1.0) * 16'000.0)); }

core::Result<std::vector<uint64_t>> source_sample_budgets(std::span<const Value> sources,
                                                          const media_core::CancelFlag* cancel) {
  std::vector<uint64_t> out;
  for (const Value& s : sources) out.push_back(TRY(source_sample_budget(s, cancel)));
  return out;
}

core::Result<uint64_t> source_sample_budget(const Value& source, const media_core::CancelFlag* cancel) {
  const auto audio = TRY(media_core::validate_recorder_audio(path_text(source), {}, cancel));
  if (audio.duration_seconds > kMaxMergeSeconds) return core::fail("A source exceeds the safe merge duration");
  return sample_budget_for(audio.duration_seconds);
}

SourceAudioInspection inspect_source_audio(std::span<const Value> sources, const media_core::CancelFlag* cancel) {
  // Every slot starts as a failure, so results can be written by index. A worker writes only to
  // the slots of its range, and a failed hash does not stop the budget for the same source.
  std::vector<core::Result<AudioIdentity>> hashes(sources.size(), core::fail(""));
  std::vector<core::Result<uint64_t>> budgets(sources.size(), core::fail(""));
  core::parallel_ranges(sources.size(), 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      hashes[i] = hash_audio_file(path_text(sources[i]), cancel);
      budgets[i] = source_sample_budget(sources[i], cancel);
    }
  });
  SourceAudioInspection out{std::vector<AudioIdentity>(), std::vector<uint64_t>()};
  for (auto& h : hashes) {
    // Walking the slots in order makes the reported error depend on the selection, not on which
    // thread ended first. The loop must stop here, because once the list has been replaced by an
    // error there is no vector left to append to.
    if (!h) {
      out.audio = std::unexpected(std::move(h.error()));
      break;
    }
    out.audio->push_back(std::move(*h));
  }
  for (auto& b : budgets) {
    if (!b) {
      out.budgets = std::unexpected(std::move(b.error()));
      break;
    }
    out.budgets->push_back(*b);
  }
  return out;
}

core::Result<AudioIdentity> hash_audio_file(const fs::path& path, const media_core::CancelFlag* cancel) {
  // O_NONBLOCK keeps the open from hanging if the path names a FIFO without a writer; reads of a
  // regular file are unaffected.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::fail(core::os_error_text(errno));
  core::Sha256 sha;
  std::vector<char> block(65'536);
  uint64_t count = 0;
  for (;;) {
    // The flag is polled before each block of up to 64 KiB, so a cancel takes effect within one
    // read.
    if (cancel && cancel->load() != 0) {
      ::close(fd);
      return core::fail(std::string(media_core::kMergeCancelled));
    }
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return core::fail(core::os_error_text(err));
    }
    if (n == 0) break;
    sha.update(std::string_view(block.data(), static_cast<size_t>(n)));
    // The size is counted from the bytes read rather than taken from stat, so digest and size
    // describe the same bytes.
    count += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return AudioIdentity{sha.finish_hex(), count};
}

core::Result<std::vector<AudioIdentity>> hash_source_audio(std::span<const Value> sources,
                                                           const media_core::CancelFlag* cancel) {
  std::vector<AudioIdentity> out;
  for (const Value& s : sources) out.push_back(TRY(hash_audio_file(path_text(s), cancel)));
  return out;
}

// Entry i of sources, content_hashes and audio must describe the same recording. Record tests come
// before the audio hash, so a changed record is refused without reading its whole file.
core::Status verify_sources_unchanged(storage::Connection& conn, std::span<const Value> sources,
                                      std::string_view folder_id, std::span<const std::string> content_hashes,
                                      std::span<const AudioIdentity> audio, bool reconstruction) {
  const size_t n = std::min({sources.size(), content_hashes.size(), audio.size()});
  for (size_t i = 0; i < n; ++i) {
    auto now = workspace_database::load_record(conn, "memo", core::json::member_text(sources[i], "id"));
    if (!now) return core::fail("A source recording changed or was deleted during merging");
    if (reason_for(*now, reconstruction) || core::json::member_text(*now, "folder_id") != folder_id)
      return core::fail("A source recording changed workspace or state during merging. Try again");
    // The revision and the content hash must both match the loaded record; the hash also covers
    // the segments and speaker names.
    if (!core::json::strict_equal(member(*now, "revision"), member(sources[i], "revision")) ||
        content_hash(*now) != content_hashes[i])
      return core::fail(std::string(kSourceChanged));
    // The path comes from the record as it is now, and the null flag means this hash cannot be
    // cancelled.
    auto identity = hash_audio_file(path_text(*now), nullptr);
    if (!identity) return core::fail("A source recording's audio was removed during merging");
    if (identity->sha256 != audio[i].sha256 || identity->size != audio[i].size)
      return core::fail(std::string(kSourceAudioChanged));
  }
  return {};
}

}  // namespace recording_merge
