#ifndef MALTORIN_CORE_H
#define MALTORIN_CORE_H
/*
 * libmaltorin_core: the media core library's whole public interface.
 *
 * Every mt_ function returning int32_t answers 0 for success and a negative code for failure.
 * A failure that comes with a text stores "<operation>: <text>" as the last error (mt_last_error).
 * -100 and -101 are exceptions caught at the boundary, -203 is cancellation ("cancelled").
 * Text handed out through a char** out-argument is malloc'd by the library; release it with mt_free.
 * All other pointers stay owned by their side. Texts are NUL-terminated UTF-8.
 *
 * Thread safety: every export may be called from any thread, several at once. Progress and cancel
 * callbacks run on the calling thread except where a function says otherwise. Another thread may set
 * a cancel flag (const int32_t*) while the call runs: the library reads it with atomic loads, and the
 * setter stores it atomically too.
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MALTORIN_CORE_VERSION "0.1.0"

#if defined(__GNUC__)
#define MT_API __attribute__((visibility("default")))
#else
#define MT_API
#endif

/* Fraction 0..1, a short fixed stage text, the caller's pointer. */
typedef void (*MediaProgressFn)(double fraction, const char* stage, void* user);
/* Nonzero cancels the operation that asks. */
typedef int32_t (*MediaShouldCancelFn)(void* user);

typedef struct SystemResources {
  uint32_t logical_cpu_count;
  uint64_t total_memory_bytes;
  uint64_t available_memory_bytes;
  uint64_t gpu_dedicated_bytes;
  uint64_t gpu_shared_bytes;
  uint64_t gpu_budget_bytes;
  uint64_t gpu_usage_bytes;
  uint32_t memory_valid;
  uint32_t gpu_memory_valid;
  uint32_t gpu_memory_kind; /* 0 unknown, 1 dedicated, 2 unified */
  char gpu_name[256];
  char cpu_brand[256];
  uint32_t gpu_adapter_value;
} SystemResources;

typedef struct RecorderAudioInfo {
  double duration_seconds;
  int32_t sample_rate;
  int32_t channels;
  char codec[64];
  char message[512]; /* failure text; "cancelled" when cancelled; empty on success */
} RecorderAudioInfo;

typedef struct TranscodeOptions {
  double fps;                /* <= 0 means 1.0 */
  int32_t short_side;        /* <= 0 means 480 */
  const char* state_dir;     /* NULL: no resumption */
  int32_t hardware_decode;   /* nonzero tries hardware decoding */
  const int32_t* cancel_flag;
} TranscodeOptions;

typedef struct UploadOptions {
  uint64_t chunk_size;       /* 0 means 4194304 */
  const char* state_dir;     /* NULL or empty means "." */
  const char* access_token;  /* required */
  const char* strategy;      /* NULL or empty means "auto" */
} UploadOptions;

/* Mono signed 16-bit PCM WAV at sample_rate (8000..48000). */
MT_API int32_t mt_extract_audio_wav(const char* input_path, const char* output_wav, int32_t sample_rate,
                                    const int32_t* cancel_flag);
/* As above, strict about damaged input, and at most max_samples output samples (0: -2). */
MT_API int32_t mt_extract_audio_wav_bounded(const char* input_path, const char* output_wav, int32_t sample_rate,
                                            MediaShouldCancelFn should_cancel, void* user, uint64_t max_samples);

MT_API int32_t mt_probe_import_audio(const char* path);
MT_API int32_t mt_probe_import_audio_with_duration(const char* path, double* out_duration_seconds);
/* out_duration_source: 0 timestamps, 1 stream, 2 bit rate, 3 unknown. Every out-argument may be NULL. */
MT_API int32_t mt_probe_import_audio_with_details(const char* path, double* out_duration_seconds,
                                                  char* out_format_name, uint32_t format_name_capacity,
                                                  int32_t* out_duration_source);
/* Strict decode of a recorder recording; with output_wav a 16-bit PCM copy at its own rate. */
MT_API int32_t mt_validate_recorder_audio(const char* input_path, const char* output_wav,
                                          MediaShouldCancelFn should_cancel, void* user, RecorderAudioInfo* out);

MT_API int32_t mt_query_system_resources(SystemResources* out);
MT_API int32_t mt_query_system_resources_for_gpu(const char* gpu_adapter_name, SystemResources* out);
MT_API int32_t mt_available_disk_bytes(const char* path, uint64_t* out_bytes);

MT_API int32_t mt_transcode(const char* input_path, const char* output_path, const TranscodeOptions* options,
                            MediaProgressFn progress, void* user);
MT_API int32_t mt_export_highlight_clip(const char* input_path, const char* output_path, double start_seconds,
                                        double end_seconds);
MT_API int32_t mt_extract_thumbnail(const char* input_path, const char* output_jpeg, double at_seconds,
                                    int32_t max_height);
MT_API int32_t mt_extract_analysis_frames(const char* input_path, const char* output_dir, double interval_seconds,
                                          int32_t max_height, int32_t hardware_decode, const int32_t* cancel_flag,
                                          MediaProgressFn progress, void* user, int32_t* out_frame_count);

MT_API int32_t mt_upload(const char* server_url, const char* file_path, const UploadOptions* options,
                         MediaProgressFn progress, void* user, char** out_response);
MT_API int32_t mt_start_analysis(const char* server_url, const char* access_token, const char* file_name,
                                 const char* strategy, char** out_response);
/* The fourth argument is not read. */
MT_API int32_t mt_download_manifest(const char* server_url, const char* job_id, const char* output_path,
                                    const void* reserved, MediaProgressFn progress, void* user);

MT_API void mt_free(void* p);
/* The latest failure's text at the moment of the call ("" before any failure), never NULL. The
 * text is the calling thread's own copy: it stays valid until this thread calls mt_last_error again,
 * whatever other threads report meanwhile. */
MT_API const char* mt_last_error(void);
MT_API const char* mt_version(void);

#ifdef __cplusplus
}
#endif

#endif /* MALTORIN_CORE_H */
