/*
 * Turns a job's recording into normalized.wav in the memo's upload folder and checks by SHA-256
 * that source, WAV and stored transcript belong together. run_normalize_stage wraps normalize in a
 * stage span; normalize either keeps the existing WAV or extracts a partial one, checks it and
 * renames it into place. Both ways then share one tail: hash, record, length check, waveform file,
 * journal entry. Memo and progress go through the host, and MaltorinMedia does the media work with
 * media_core.
 */
#include "pipeline/normalize_stage.h"

#include <cmath>
#include <fmt/format.h>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/fs.h"
#include "core/journal.h"
#include "core/json.h"
#include "core/little_endian.h"
#include "core/uuid.h"
#include "local_ai_models/file_hash.h"
#include "media_core_binding/media_ops.h"
#include "pipeline/json_lookup.h"
#include "processing_progress/stage_span.h"
#include "transcript_timing/media_hash.h"

namespace pipeline {
namespace {

using core::le16;
using core::le32;

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kRevisionChanged =
    "The transcript changed during generation. Generate again using the current transcript; existing summaries "
    "were preserved.";
constexpr const char* kCloudMediaChanged =
    "Recording media changed or its original identity is unavailable; existing text and speaker evidence were "
    "preserved.";
constexpr const char* kNewSourceNeeded =
    "Recording media changed. Explicitly retranscribe to establish a new source; existing text was preserved.";
constexpr const char* kAudioChanged =
    "Recording audio changed; existing text and speaker evidence were preserved. Explicitly retranscribe the "
    "changed recording.";
constexpr const char* kTooLong = "Choose a recording shorter than 12 hours";

using json_lookup::at;

// A job without a cancel flag counts as never cancelled.
bool job_cancelled(const NormalizeJob& job) { return job.cancel && job.cancel->load(std::memory_order_acquire) != 0; }

// The error is dropped so that a failed cleanup does not replace the failure being reported.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::string io_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// normalized.wav is replaced only by renaming a finished and checked partial file, so a refusal or
// cancellation before that leaves the old one in place.
core::Result<NormalizedAudio> normalize(const NormalizeJob& job, NormalizeHost& host, const json& span_context) {
  // The id becomes a folder name: only the canonical form may, so no other text can reach a path.
  if (core::canonical_uuid(job.memo_id) != job.memo_id) return core::fail("Recording id is not valid");
  host.report_progress("organize", "prepare");
  TRY(host.publish_checking("Preparing audio"));
  const json memo = TRY(host.load_memo_for_processing(job.memo_id));

  // Applies only to a finished transcript that needs no new transcription: at revision 5, a
  // request that expects 4 is refused, and so is one that names no revision.
  if (at(memo, "/asr_complete") == true && at(memo, "/generation/needs_asr") != true &&
      at(memo, "/revision") != at(job.request, "/expected_revision"))
    return core::fail(kRevisionChanged);

  const fs::path folder = TRY(host.data_root()) / "uploads" / job.memo_id;
  const fs::path normalized = folder / "normalized.wav";
  const fs::path partial = folder / "normalized.partial.wav";
  const fs::path previous = folder / "normalized.previous.wav";

  const json& source_member = at(memo, "/source_path");
  if (!source_member.is_string()) return core::fail("Recording file is missing");
  const fs::path source = source_member.get<std::string>();
  const std::string source_hash = TRY(transcript_timing::cached_file_sha256(source));

  const bool cloud = at(memo, "/provenance/asr/profile") == "cloud";
  const bool speakers_requested = !at(job.request, "/speaker_count").is_null();
  // A missing hash compares as null and is refused too, so speakers are not put on a cloud
  // transcript whose audio cannot be shown to be this file.
  if (cloud && speakers_requested && at(memo, "/provenance/asr/source_media_sha256") != source_hash)
    return core::fail(kCloudMediaChanged);

  bool reuse = false;
  std::error_code ec;
  if (fs::is_regular_file(normalized, ec) && at(memo, "/audio_normalization/source_media_sha256") == source_hash) {
    // Both halves must hold: the WAV was made from this source, and its bytes are still the
    // recorded ones. A WAV that cannot be hashed is extracted again and does not fail the stage.
    auto current = transcript_timing::cached_file_sha256(normalized);
    reuse = current && at(memo, "/audio_normalization/normalized_sha256") == *current;
  }
  // Only here may a changed recording take the place of the old source: transcription is still
  // needed and the request does not mark the source as complete.
  const bool new_source = at(job.request, "/source_complete") != true && at(memo, "/generation/needs_asr") == true;

  if (!reuse) {
    // The normalization record is asked first, the transcript's provenance second. With neither
    // there is nothing to contradict, and the source is accepted.
    json bound = at(memo, "/audio_normalization/source_media_sha256");
    if (!bound.is_string()) bound = at(memo, "/provenance/asr/source_media_sha256");
    if (bound.is_string() && bound != source_hash && !new_source) return core::fail(kNewSourceNeeded);

    // extract_wav takes the flag by reference, so a job without one passes this constant zero.
    static const std::atomic<int32_t> kNeverCancelled{0};
    TRY(core::fs::ensure_dir(folder, 0700));
    auto extracted = host.media().extract_wav(source, partial, job.cancel ? *job.cancel : kNeverCancelled);
    // Cancellation is looked at first, even after a successful extraction, so a cancelled job does
    // not report a media error.
    if (extracted.kind != NormalizeMedia::Extracted::Ok || job_cancelled(job)) {
      remove_quietly(partial);
      if (job_cancelled(job) || extracted.kind == NormalizeMedia::Extracted::Cancelled)
        return core::fail("Processing cancelled");
      if (extracted.kind == NormalizeMedia::Extracted::Failed) return core::fail(extracted.message);
      return core::fail("No audio stream was found in this file");
    }
    auto refuse = [&](const std::string& message) -> core::Result<NormalizedAudio> {
      remove_quietly(partial);
      return core::fail(message);
    };
    // Hashed directly, as the model files are: its failure is the operating system's text.
    auto partial_hash = local_ai_models::sha256_file(partial, local_ai_models::never_stopped);
    if (!partial_hash) return refuse(partial_hash.error().message);
    // The source could change while it was being extracted; the WAV would then be bound to a hash
    // it was not made from.
    auto again = transcript_timing::cached_file_sha256(source);
    if (!again) return refuse(again.error().message);
    if (*again != source_hash) return refuse(kAudioChanged);
    // Different bytes mean the stored transcript was made from other audio. A new source skips
    // this, and so does a cloud transcript with speakers requested, whose source hash was already
    // matched above.
    const json& asr_normalized = at(memo, "/provenance/asr/normalized_sha256");
    if (!new_source && (!cloud || !speakers_requested) && asr_normalized.is_string() &&
        asr_normalized != *partial_hash)
      return refuse(kAudioChanged);
    // Last look at the flag before normalized.wav is replaced.
    if (job_cancelled(job)) return refuse("Processing cancelled");
    // Copied, not moved, so normalized.wav exists until the rename below. An existing previous
    // file is not overwritten: after several replacements it still holds the first WAV set aside.
    if (fs::exists(normalized, ec) && !fs::exists(previous, ec)) {
      fs::copy_file(normalized, previous, ec);
      if (ec) return refuse(io_text(ec));
    }
    fs::rename(partial, normalized, ec);
    if (ec) return refuse(io_text(ec));
  }

  const std::string normalized_hash = TRY(transcript_timing::cached_file_sha256(normalized));
  // Comes before the length check, so a recording refused as too long has had its hashes recorded.
  TRY(host.record_audio_normalization(source_hash, normalized_hash));
  const double seconds = TRY(wav_duration_seconds(normalized));
  if (seconds > kMaxNormalizedSeconds) return core::fail(kTooLong);
  TRY(ensure_waveform_file(host, normalized, folder / "waveform.json"));

  json bound = span_context.is_object() ? span_context : json::object();
  bound["stage"] = "normalize";
  bound["outcome"] = "success";
  bound["reason_code"] = reuse ? "cache_hit" : "cache_miss";
  bound["digest"] = normalized_hash;
  bound["provider_ref"] = source_hash;
  runtime_journal::record("chain", "source_bound", std::move(bound));
  return NormalizedAudio{normalized, source_hash, normalized_hash, seconds, source};
}

}  // namespace

core::Result<double> MaltorinMedia::validate_source(const fs::path& source, const std::atomic<int32_t>& cancel) {
  const auto validated = media_core::validate_recorder_audio(source, {}, &cancel);
  if (!validated) return std::unexpected(validated.error());
  return validated->duration_seconds;
}

NormalizeMedia::Extraction MaltorinMedia::extract_wav(const fs::path& source, const fs::path& out,
                                                      const std::atomic<int32_t>& cancel) {
  // The 12-hour limit is checked on the written file's header afterwards.
  const auto extracted = media_core::extract_audio_wav(source, out, kNormalizedRate, &cancel);
  // Checked before the result, so an extraction that stopped because of the flag is reported as
  // cancelled and not as failed.
  if (cancel.load(std::memory_order_acquire) != 0) return {Extracted::Cancelled, {}};
  if (!extracted) return {Extracted::Failed, extracted.error().message};
  return {*extracted ? Extracted::Ok : Extracted::NoAudio, {}};
}

// Walks the chunks up to "data" and uses the size declared there, not the file's length. Expects a
// WAV at kNormalizedRate, the rate extract_wav asks for. Each pass reads a chunk head or fails, so
// the loop ends with the file.
core::Result<double> wav_duration_seconds(const fs::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  if (!in) return core::fail(fmt::format("Invalid WAV file: {}", std::strerror(errno)));
  unsigned char riff[12];
  if (!in.read(reinterpret_cast<char*>(riff), 12) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0)
    return core::fail("Invalid WAV file: no RIFF/WAVE header");
  uint16_t channels = 0;
  uint16_t bits = 0;
  uint32_t rate = 0;
  for (;;) {
    unsigned char head[8];
    if (!in.read(reinterpret_cast<char*>(head), 8)) return core::fail("Invalid WAV file: no data chunk");
    const uint32_t size = le32(head + 4);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      unsigned char fmt_chunk[16];
      if (size < 16 || !in.read(reinterpret_cast<char*>(fmt_chunk), 16))
        return core::fail("Invalid WAV file: short format chunk");
      channels = le16(fmt_chunk + 2);
      rate = le32(fmt_chunk + 4);
      bits = le16(fmt_chunk + 14);
      // Skips the rest of a longer format chunk and the pad byte after an odd size: 18 leaves 2
      // bytes to skip, 19 leaves 3 plus 1.
      in.seekg(static_cast<std::streamoff>(size - 16 + (size & 1)), std::ios::cur);
    } else if (std::memcmp(head, "data", 4) == 0) {
      // Zeros also mean that no format chunk came before the data. Refusing them keeps both
      // divisions below from dividing by zero.
      if (channels == 0 || bits == 0 || bits % 8 != 0 || rate == 0)
        return core::fail("Invalid WAV file: bad format chunk");
      // Example: 64000 bytes at 16 bits are 32000 samples, which in 2 channels make 16000 frames.
      // Both divisions drop an incomplete remainder.
      const uint64_t samples = size / (bits / 8u);
      return static_cast<double>(samples / channels) / static_cast<double>(kNormalizedRate);
    } else {
      in.seekg(static_cast<std::streamoff>(size + (size & 1)), std::ios::cur);
    }
  }
}

core::Status ensure_waveform_file(NormalizeHost& host, const fs::path& normalized, const fs::path& waveform) {
  std::error_code ec;
  if (fs::exists(waveform, ec)) return {};
  // Measured before anything is written: a failure leaves no file behind, so a later run measures
  // again.
  const json measured = TRY(host.measure_normalized_audio(normalized));
  // Replaced atomically: a crash mid-write must not leave a torn file that is then never rewritten.
  return core::fs::atomic_replace(waveform, core::json::write_compact(measured));
}

core::Result<NormalizedAudio> run_normalize_stage(std::string_view stage, const NormalizeJob& job, NormalizeHost& host,
                                                  const core::Clock& clock) {
  auto span = StageSpan::begin(stage, job.span_context, clock);
  // A refusal comes back as a result, so the span is ended with it just as with a success.
  auto result = normalize(job, host, job.span_context);
  std::move(span).end_with_result(result);
  return result;
}

}  // namespace pipeline
