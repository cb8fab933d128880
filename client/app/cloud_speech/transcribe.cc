/*
 * Sends a recording's audio to a cloud model and returns the answer tied to the exact bytes that
 * were sent. transcribe_recording records a run, compares the audio with the confirmed digest,
 * freezes a copy beside it and checks again before it fetches the key and posts the copy. The
 * run's payload carries the ids through these steps, and the result is returned without being
 * written into the recording. The last two functions clear away copies that stayed behind,
 * recognising them by their names.
 */
#include "cloud_speech/transcribe.h"

#include "chain_log/stage_span_call.h"
#include "cloud_ai/config.h"
#include "cloud_ai/selections.h"
#include "cloud_speech/file_send.h"
#include "cloud_speech/runs.h"
#include "core/digest.h"
#include "core/uuid.h"
#include "processing_progress/stage_span.h"
#include "transcript_timing/media_hash.h"
#include "workspace_database/record_store.h"

namespace cloud_asr {

using core::json::member;

namespace {

// Removes the send copy on every way out; a failed removal is ignored.
struct SendCopyRemover {
  std::filesystem::path path;
  ~SendCopyRemover() {
    if (path.empty()) return;
    // The error_code form does not throw on a failed removal; an exception leaving a destructor
    // would end the program.
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// The reference is a hash of the run id, so the request span and the later receipt share it
// without showing the id. Without a chain object the context starts from the memo id.
Value transcribe_request_context(const std::optional<Value>& chain, std::string_view memo_id, const Value& payload) {
  Value context = chain && chain->is_object() ? *chain : Value{{"memo_id", memo_id}};
  context["provider_ref"] = core::sha256_hex(core::json::member_text(payload, "run_id"));
  return context;
}

}  // namespace

core::Result<AudioIdentity> load_recording_audio_identity(workspace_database::WorkspaceWriter& writer,
                                                          std::string_view memo_id) {
  Value memo;
  {
    // The lock is given up at the end of this block, so hashing a long file does not hold up other
    // writers.
    auto guard = TRY(workspace_database::lock_writer_checked(writer));
    memo = TRY(workspace_database::load_record(guard.connection(), "memo", memo_id));
  }
  if (!member(memo, "deleted_at").is_null()) return core::fail("Restore this recording before sending audio");
  const Value& source = member(memo, "source_path");
  if (!source.is_string()) return core::fail("Recording audio is unavailable");
  std::string digest = TRY(transcript_timing::cached_file_sha256(source.get<std::string>()));
  return AudioIdentity{std::move(memo), std::move(digest)};
}

core::Result<Value> transcribe_recording(const TranscribeInput& in) {
  const std::atomic<int32_t>* cancel = in.cancel;
  // The lambda copies the pointer, so the flag it points to must outlive the run. A null pointer
  // means the run cannot be cancelled.
  auto run = TRY(record_run(*in.writer, in.memo_id, in.destination,
                            [cancel] { return cancel != nullptr && cancel->load(std::memory_order_acquire) != 0; },
                            *in.clock));
  if (in.chain_context && in.chain_context->is_object()) {
    for (const char* name : {"task_id", "attempt_id", "operation_id"})
      if (in.chain_context->contains(name)) run.payload[name] = (*in.chain_context)[name];
    TRY(update_run_payload(run));
  }
  const AudioIdentity identity = TRY(load_recording_audio_identity(*in.writer, in.memo_id));
  const Value& confirmed = member(in.destination, "source_sha256");
  if (!confirmed.is_string() || confirmed.get_ref<const std::string&>() != identity.source_sha256)
    return core::fail(std::string(kSelectedAudioChanged));
  // Written as a negation so that NaN is refused too; 7200.0 is still accepted.
  if (!(in.duration_seconds > 0 && in.duration_seconds <= 7200.0))
    return core::fail("Cloud transcription supports positive audio up to two hours per request");

  SendCopyRemover copy;
  const std::filesystem::path copy_path =
      in.audio_path.parent_path() / (std::string(kSendCopyPrefix) + core::new_uuid_v4() + ".wav");
  {
    std::error_code ec;
    // Set before copying starts, so that a half-written copy is removed as well.
    copy.path = copy_path;
    if (!std::filesystem::copy_file(in.audio_path, copy_path, std::filesystem::copy_options::none, ec) || ec)
      return core::fail("Could not freeze the audio send copy");
  }
  // Catches audio that changed while it was being copied; the second load below catches a
  // recording that was deleted or given other audio meanwhile.
  const std::string audio_sha = TRY(transcript_timing::cached_file_sha256(in.audio_path));
  const std::string copy_sha = TRY(transcript_timing::cached_file_sha256(copy_path));
  if (audio_sha != copy_sha) return core::fail(std::string(kFreezeChanged));
  const AudioIdentity again = TRY(load_recording_audio_identity(*in.writer, in.memo_id));
  if (again.source_sha256 != identity.source_sha256) return core::fail(std::string(kFreezeChanged));

  // Fetched only now, so a refusal above does not load the key.
  std::string key = TRY(cloud_ai::resolve_selected_model(*in.writer, in.destination));
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(copy_path, ec);
  if (ec) return core::fail("Audio send copy unavailable");
  // Noted before the request goes out, so a process that dies while sending has already recorded
  // the attempt.
  TRY(mark_send_attempt(run, size, in.duration_seconds));

  FilePostInput post;
  post.writer = in.writer;
  post.memo_id = in.memo_id;
  post.destination = in.destination;
  post.key = std::move(key);
  post.path = copy_path;
  post.submitted_seconds = in.duration_seconds;
  post.cancel = in.cancel;
  auto posted = chain_log::run_in_stage_span(
      "request", transcribe_request_context(in.chain_context, in.memo_id, run.payload),
      [&post] {
        auto answer = post_audio_file(post);
        // Overwrites the key as soon as the answer is back, whether the post succeeded or not.
        post.key.assign(post.key.size(), '\0');
        return answer;
      },
      *in.clock);
  if (!posted) return std::unexpected(posted.error());
  Value result = std::move(*posted);
  TRY(record_provider_result(run, result));

  Value receipt = transcribe_request_context(in.chain_context, in.memo_id, run.payload);
  receipt["digest"] = member(run.payload, "provider_request_ref");
  receipt["reason_code"] = "provider_complete";
  // The span is opened and closed at once, as a receipt and not a measurement. A partial answer is
  // still returned as a success, so the caller has to look at "complete".
  pipeline::StageSpan::begin("asr", std::move(receipt), *in.clock)
      .end_with_outcome(core::json::is_true(member(result, "complete")) ? "complete" : "partial", Value::object());

  result["run_id"] = member(run.payload, "run_id");
  result["target"] = cloud_ai::clone_resolved_model(in.destination);
  // Must be computed here, while the copy still exists; it is removed on return.
  result["normalized_sha256"] = TRY(transcript_timing::cached_file_sha256(copy_path));
  result["source_sha256"] = identity.source_sha256;
  return result;
}

}  // namespace cloud_asr

namespace cloud_asr {

// The name must fit exactly: "audio-verify-", a 36-character id and ".wav" make 13 + 36 + 4 = 53
// characters. An id not already in canonical spelling is refused, which protects similarly named
// files.
bool is_leftover_audio_copy_name(std::string_view name) {
  auto uuid_between = [&](std::string_view prefix, std::string_view suffix) {
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() != prefix.size() + 36 + suffix.size())
      return false;
    const std::string_view id = name.substr(prefix.size(), 36);
    const auto canonical = core::canonical_uuid(id);
    return canonical && *canonical == id;
  };
  return uuid_between(kSendCopyPrefix, ".wav") || uuid_between("audio-verify-", ".wav") ||
         uuid_between("audio-verify-", ".json");
}

// Copies still in use have the same names, so this must not run while audio is being sent or
// verified.
void remove_leftover_audio_copies(const std::filesystem::path& workspace_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator folders(workspace_dir / "uploads", ec);
  if (ec) return;
  for (const fs::directory_entry& folder : folders) {
    // is_directory follows links, so linked folders are excluded separately to keep the removal
    // inside uploads.
    if (!folder.is_directory(ec) || folder.is_symlink(ec)) continue;
    fs::directory_iterator files(folder.path(), ec);
    if (ec) continue;
    for (const fs::directory_entry& file : files) {
      if (!is_leftover_audio_copy_name(file.path().filename().string())) continue;
      // symlink_status looks at the entry itself, so a link with a matching name is left alone.
      if (fs::symlink_status(file.path(), ec).type() != fs::file_type::regular) continue;
      fs::remove(file.path(), ec);
    }
  }
}

}  // namespace cloud_asr
