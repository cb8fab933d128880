// The mt_ exports: argument defaults, the call frame, and the out-text rule.
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"
#include "operations.h"

using maltorin::internal::framed;

namespace {

// Copies `text` into a malloc'd block stored through `out`; false when the allocation failed.
bool hand_out(const std::string& text, char** out) {
  // One byte beyond size() leaves room for the terminator: "ok" takes 3 bytes. The block comes
  // from malloc because mt_free releases with std::free; memory from new would not match it.
  auto* p = static_cast<char*>(std::malloc(text.size() + 1));
  *out = p;
  // By now *out already holds null, so a caller that looks at the pointer after a failed
  // allocation finds no stale value.
  if (p == nullptr) return false;
  // data() is null-terminated, so copying size() + 1 bytes brings the terminator along. An
  // embedded zero byte is copied too, but a C reader stops at it.
  std::memcpy(p, text.data(), text.size() + 1);
  return true;
}

// The out-text rule of the two service calls: the result text on success (-2 when it cannot be
// handed out), a non-empty failure text on failure.
int32_t with_out_text(int32_t rc, const std::string& text, char** out) {
  // A -2 from here means that the operation itself succeeded and just its text was lost. For an
  // upload, the service has completed it and the state file is gone by then.
  if (rc == 0) return hand_out(text, out) ? 0 : -2;
  // The return value is ignored on purpose: rc already tells the failure, and a lost text must not
  // replace it. With an empty text *out is not written at all, so callers should set their pointer
  // to null before the call.
  if (!text.empty()) hand_out(text, out);
  return rc;
}

}  // namespace

extern "C" {

int32_t mt_extract_audio_wav(const char* input_path, const char* output_wav, int32_t sample_rate,
                             const int32_t* cancel_flag) {
  return framed("extract_audio_wav", [&] {
    // A null callback makes the cancel flag the one that is polled, and a budget of 0 selects the
    // unbounded mode.
    return maltorin::extract_audio_wav(input_path, output_wav, sample_rate, cancel_flag, nullptr, nullptr, 0);
  });
}

int32_t mt_extract_audio_wav_bounded(const char* input_path, const char* output_wav, int32_t sample_rate,
                                     MediaShouldCancelFn should_cancel, void* user, uint64_t max_samples) {
  return framed("extract_audio_wav_bounded", [&] {
    // The operation reads max_samples == 0 as "no budget", so a caller whose budget has just run
    // out would get an unlimited extraction. Zero is therefore refused here, before the shared
    // code sees it.
    if (max_samples == 0)
      return maltorin::internal::fail_native(-2, "extract_audio_wav_bounded", "no remaining sample budget");
    return maltorin::extract_audio_wav(input_path, output_wav, sample_rate, nullptr, should_cancel, user, max_samples);
  });
}

int32_t mt_probe_import_audio(const char* path) {
  // The three probe exports run the same operation and pass null, or capacity 0, for the outputs
  // their signature lacks. A change to the probe therefore reaches all three.
  return maltorin::probe_import_audio_with_details(path, nullptr, nullptr, 0, nullptr);
}

int32_t mt_probe_import_audio_with_duration(const char* path, double* out_duration_seconds) {
  return maltorin::probe_import_audio_with_details(path, out_duration_seconds, nullptr, 0, nullptr);
}

int32_t mt_probe_import_audio_with_details(const char* path, double* out_duration_seconds, char* out_format_name,
                                           uint32_t format_name_capacity, int32_t* out_duration_source) {
  return maltorin::probe_import_audio_with_details(path, out_duration_seconds, out_format_name, format_name_capacity,
                                                   out_duration_source);
}

int32_t mt_validate_recorder_audio(const char* input_path, const char* output_wav, MediaShouldCancelFn should_cancel,
                                   void* user, RecorderAudioInfo* out) {
  return maltorin::validate_recorder_audio(input_path, output_wav, should_cancel, user, out);
}

int32_t mt_query_system_resources(SystemResources* out) {
  // A null adapter name stands for "no particular GPU asked for"; otherwise this is the same query
  // as the export below.
  return maltorin::query_system_resources_for_gpu(nullptr, out);
}

int32_t mt_query_system_resources_for_gpu(const char* gpu_adapter_name, SystemResources* out) {
  return maltorin::query_system_resources_for_gpu(gpu_adapter_name, out);
}

int32_t mt_available_disk_bytes(const char* path, uint64_t* out_bytes) {
  return framed("available_disk_bytes", [&] { return maltorin::available_disk_bytes(path, out_bytes); });
}

int32_t mt_transcode(const char* input_path, const char* output_path, const TranscodeOptions* options,
                     MediaProgressFn progress, void* user) {
  return framed("transcode", [&] {
    // These defaults hold when options is null. They are not the same as a zero-filled struct:
    // null leaves hardware decoding on, while hardware_decode == 0 in a struct turns it off.
    double fps = 1.0;
    int32_t short_side = 480;
    const char* state_dir = nullptr;
    bool hardware = true;
    const int32_t* cancel = nullptr;
    if (options != nullptr) {
      // Zero and negative values fall back to the default, and so does NaN, since it fails the > 0
      // comparison. An fps of 0.5 is kept: one frame every two seconds is a valid request.
      fps = options->fps > 0 ? options->fps : 1.0;
      short_side = options->short_side > 0 ? options->short_side : 480;
      state_dir = options->state_dir;
      hardware = options->hardware_decode != 0;
      cancel = options->cancel_flag;
    }
    return maltorin::transcode_video(input_path, output_path, fps, short_side, state_dir, hardware, cancel, progress,
                                     user);
  });
}

int32_t mt_export_highlight_clip(const char* input_path, const char* output_path, double start_seconds,
                                 double end_seconds) {
  return framed("export_highlight_clip", [&] {
    return maltorin::export_highlight_clip(input_path, output_path, start_seconds, end_seconds);
  });
}

int32_t mt_extract_thumbnail(const char* input_path, const char* output_jpeg, double at_seconds, int32_t max_height) {
  return framed("extract_thumbnail",
                [&] { return maltorin::extract_thumbnail(input_path, output_jpeg, at_seconds, max_height); });
}

int32_t mt_extract_analysis_frames(const char* input_path, const char* output_dir, double interval_seconds,
                                   int32_t max_height, int32_t hardware_decode, const int32_t* cancel_flag,
                                   MediaProgressFn progress, void* user, int32_t* out_frame_count) {
  return framed("extract_analysis_frames", [&] {
    // The C interface carries the switch as an int32_t; any nonzero value, not just 1, turns
    // hardware decoding on.
    return maltorin::extract_analysis_frames(input_path, output_dir, interval_seconds, max_height,
                                             hardware_decode != 0, cancel_flag, progress, user, out_frame_count);
  });
}

int32_t mt_upload(const char* server_url, const char* file_path, const UploadOptions* options,
                  MediaProgressFn progress, void* user, char** out_response) {
  // Checked before anything is sent: without a place for the response, the upload would run to its
  // end and its file name could not be returned.
  if (out_response == nullptr) return -1;
  return framed("upload", [&] {
    UploadOptions o = options != nullptr ? *options : UploadOptions{0, nullptr, nullptr, nullptr};
    std::string text;
    int32_t rc = maltorin::upload_file(server_url, file_path, o.chunk_size, o.state_dir, o.access_token, o.strategy,
                                       progress, user, text);
    // The text is copied out inside the framed call, while the local string still exists. The
    // caller owns the copy and gives it back through mt_free.
    return with_out_text(rc, text, out_response);
  });
}

int32_t mt_start_analysis(const char* server_url, const char* access_token, const char* file_name,
                          const char* strategy, char** out_response) {
  // The same early check as in mt_upload: a job must not be started when its id cannot be handed
  // back.
  if (out_response == nullptr) return -1;
  return framed("start_analysis", [&] {
    std::string text;
    int32_t rc = maltorin::start_analysis_job(server_url, access_token, file_name, strategy, text);
    return with_out_text(rc, text, out_response);
  });
}

int32_t mt_download_manifest(const char* server_url, const char* job_id, const char* output_path,
                             const void* /*reserved*/, MediaProgressFn progress, void* user) {
  return framed("download_manifest",
                [&] { return maltorin::download_manifest(server_url, job_id, output_path, progress, user); });
}

// Releases the texts that mt_upload and mt_start_analysis hand out. Callers must use this and not
// their own free, which may belong to another C runtime. Null is allowed, as std::free ignores it.
void mt_free(void* p) { std::free(p); }

// The pointer is passed on as it is, not copied by hand_out, so it must not be given to mt_free.
const char* mt_last_error(void) { return maltorin::internal::last_native_error(); }

const char* mt_version(void) { return MALTORIN_CORE_VERSION; }

}  // extern "C"
