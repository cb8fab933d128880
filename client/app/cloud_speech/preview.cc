/*
 * Gathers what a user must see before a recording is sent: the resolved destination, the file's
 * hash, its duration and its names, returned as one JSON preview; no audio is transmitted here.
 * prepare_and_send_file reads the record under the writer's lock, releases it for the slow file
 * work, then locks again and compares, so a changed file or record fails instead of giving a stale
 * preview. Durations are cached under the file's hash and the record's identity, and the cancel
 * flag and deadline are checked between the steps.
 */
#include "cloud_speech/preview.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "cloud_ai/config.h"
#include "cloud_ai/selections.h"
#include "cloud_ai/tables.h"
#include "local_ai_models/file_hash.h"
#include "media_core_binding/media_ops.h"
#include "transcript_timing/media_hash.h"
#include "workspace_database/record_store.h"

namespace cloud_asr {

using core::json::member;

namespace {

// Mirrors the preview's flag into the media layer's while a measurement runs: the router raises
// it once it gave up waiting, and the measurement must stop then rather than hold its slot.
class PreviewCancelRelay {
 public:
  // The thread keeps references to both flags, so they must outlive the relay. It copies one way
  // and stops after raising the target once.
  PreviewCancelRelay(const core::CancelFlag& from, std::atomic<int32_t>& to)
      : thread_([this, &from, &to] {
          // Polled on the real clock: this is no deadline, and a manual clock would race ahead.
          while (!done_.cancelled()) {
            if (from.cancelled()) {
              to.store(1, std::memory_order_release);
              return;
            }
            (void)core::real_clock().sleep_for(std::chrono::milliseconds(10), &done_);
          }
        }) {}
  ~PreviewCancelRelay() {
    // Must come before the join: with no cancellation from outside, this flag is what ends the
    // loop.
    done_.cancel();
    thread_.join();
  }
  PreviewCancelRelay(const PreviewCancelRelay&) = delete;
  PreviewCancelRelay& operator=(const PreviewCancelRelay&) = delete;

 private:
  // Declared before thread_ so that it exists when the thread starts reading it.
  core::CancelFlag done_;
  std::thread thread_;
};

}  // namespace

// Compares everything but the duration, so a lookup key can carry any value there.
bool AudioDurationCache::same_key(const Entry& a, const Entry& b) {
  return a.generation == b.generation && a.workspace_root == b.workspace_root && a.source_path == b.source_path &&
         a.memo_id == b.memo_id && a.source_sha256 == b.source_sha256;
}

std::optional<double> AudioDurationCache::find(const Entry& key) const {
  std::lock_guard lock(mu_);
  for (const Entry& e : entries_)
    if (same_key(e, key)) return e.duration;
  return std::nullopt;
}

void AudioDurationCache::insert(Entry entry) {
  std::lock_guard lock(mu_);
  // Removing an equal entry first keeps keys unique and moves the renewed one to the newest end.
  // Eviction then takes the oldest insertion; a find does not refresh an entry.
  std::erase_if(entries_, [&](const Entry& e) { return same_key(e, entry); });
  while (entries_.size() >= kDurationCacheEntries) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

size_t AudioDurationCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Shared by the whole process and built on first use, which C++ makes thread-safe for a local
// static.
AudioDurationCache& audio_duration_cache() {
  static AudioDurationCache cache;
  return cache;
}

core::Status check_preparation_deadline(const core::CancelFlag& cancel, core::Clock::MonoTime deadline,
                                        const core::Clock& clock) {
  // Reaching the deadline exactly already counts as passed, and a cancellation gives the same
  // message.
  if (cancel.cancelled() || clock.mono_now() >= deadline) return core::fail(std::string(kPreparationTimedOut));
  return {};
}

core::Result<double> measure_recorder_audio(const std::filesystem::path& path, const std::atomic<int32_t>* cancel) {
  auto validated = media_core::validate_recorder_audio(path, {}, cancel);
  if (!validated) return std::unexpected(validated.error());
  return validated->duration_seconds;
}

core::Result<Value> prepare_and_send_file(const PreviewInput& in) {
  const core::Clock& clock = *in.clock;
  const core::CancelFlag& cancel = *in.cancel;
  auto deadline_check = [&] { return check_preparation_deadline(cancel, in.deadline, clock); };
  TRY(deadline_check());
  if (in.role == "transcription_file" && in.memo_id.empty()) return core::fail("Choose the recording to send");

  std::optional<Value> resolved;
  Value memo;
  int64_t generation = 0;
  {
    // Held only for this block, so other writers are not kept waiting while the file is hashed and
    // measured.
    auto guard = TRY(workspace_database::lock_writer_checked(*in.writer));
    storage::Connection& conn = guard.connection();
    std::optional<std::string_view> model;
    if (in.model_id) model = *in.model_id;
    resolved = TRY(cloud_ai::resolve_audio_connection(conn, in.memo_id, in.role, model));
    if (!in.memo_id.empty()) {
      memo = TRY(workspace_database::load_record(conn, "memo", in.memo_id));
      generation = TRY(cloud_ai::memo_lifecycle_generation(conn, in.memo_id));
    }
  }
  Value preview = Value::object();
  preview["role"] = in.role;
  preview["memo_id"] = in.memo_id;
  preview["resolved"] = resolved ? Value{{"mode", "cloud"}, {"destination", cloud_ai::clone_resolved_model(*resolved)}}
                                 : Value{{"mode", "local"}, {"destination", nullptr}};
  // Without a recording the answer is just the role and destination. A transcription_file request
  // never gets here, as it was refused above.
  if (in.memo_id.empty()) return preview;

  if (!member(memo, "deleted_at").is_null()) return core::fail("Restore this recording before sending audio");
  const Value& source_v = member(memo, "source_path");
  if (!source_v.is_string()) return core::fail("Recording audio is unavailable");
  const std::filesystem::path source = source_v.get<std::string>();
  const auto identity = TRY(transcript_timing::file_identity(source));
  const local_ai_models::ContinueCheck stop = [&] { return deadline_check(); };
  const std::string digest = TRY(local_ai_models::sha256_file(source, stop));

  AudioDurationCache& cache = in.cache ? *in.cache : audio_duration_cache();
  // The 0 is a placeholder until the duration is known. A changed file has another digest and so
  // misses the cache.
  AudioDurationCache::Entry key{in.workspace_root, in.memo_id, source, digest, generation, 0};
  std::optional<double> duration = cache.find(key);
  const bool measured = !duration;
  if (!duration) {
    // The media layer's flag, raised from the preparation's own for as long as it measures.
    std::atomic<int32_t> media_cancel{cancel.cancelled() ? 1 : 0};
    core::Result<double> got = 0.0;
    {
      // The inner scope joins the relay's thread before media_cancel, which it writes to, goes
      // away.
      PreviewCancelRelay relay(cancel, media_cancel);
      got = in.measure ? in.measure(source, &media_cancel) : measure_recorder_audio(source, &media_cancel);
    }
    if (!got) return core::fail("The audio duration could not be determined locally; no audio was sent");
    duration = *got;
  }
  TRY(deadline_check());
  // Two hours is inclusive: 7200.0 passes and 7200.5 fails. NaN would slip through both
  // comparisons, hence the separate test.
  if (!std::isfinite(*duration) || *duration <= 0 || *duration > 7200.0) return core::fail(std::string(kPreviewDuration));
  if (TRY(transcript_timing::file_identity(source)) != identity)
    return core::fail(std::string(kPreviewAudioChanged));
  // Hashed again after measuring, with an identity check on either side, so the digest and
  // duration describe the same bytes even if the file was replaced meanwhile.
  if (TRY(local_ai_models::sha256_file(source, stop)) != digest) return core::fail(std::string(kPreviewAudioChanged));
  if (TRY(transcript_timing::file_identity(source)) != identity)
    return core::fail(std::string(kPreviewAudioChanged));

  // This second lock is held until the return, so the record is compared and the preview filled in
  // under it.
  auto guard = TRY(workspace_database::lock_writer_checked(*in.writer));
  const Value again = TRY(workspace_database::load_record(guard.connection(), "memo", in.memo_id));
  if (!member(again, "deleted_at").is_null()) return core::fail(std::string(kPreviewRecordingChanged));
  const int64_t generation_again = TRY(cloud_ai::memo_lifecycle_generation(guard.connection(), in.memo_id));
  if (generation_again != generation || member(again, "source_path") != member(memo, "source_path") ||
      member(again, "source_name") != member(memo, "source_name") || member(again, "title") != member(memo, "title"))
    return core::fail(std::string(kPreviewRecordingChanged));
  TRY(deadline_check());
  // Stored only after every check has passed, so a duration from a file or record that changed
  // midway never enters the cache. A cached value is not inserted again.
  if (measured) {
    key.duration = *duration;
    cache.insert(std::move(key));
  }
  preview["source_sha256"] = digest;
  preview["filename"] = member(memo, "source_name");
  preview["title"] = member(memo, "title");
  preview["duration_seconds"] = *duration;
  preview["scope"] = "entire selected recording audio";
  return preview;
}

}  // namespace cloud_asr
