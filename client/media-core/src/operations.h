/*
 * Declares the media, upload and machine-query operations that are called from behind the exports'
 * frame. The operations that return int32_t hand back a status code, which the exit log treats as
 * success when it is 0, while their results travel through out pointers, a string reference or
 * files at the given paths. Long-running ones also take a progress callback with an opaque user
 * pointer, and some take a cancel flag or a cancel callback.
 */
#pragma once
// The bodies of the exports; exports.cc adds the call frame around them.
#include <cstdint>
#include <string>

#include "maltorin/maltorin_core.h"

namespace maltorin {

int32_t extract_audio_wav(const char* input_path, const char* output_wav, int32_t sample_rate,
                          const int32_t* cancel_flag, MediaShouldCancelFn should_cancel, void* user,
                          uint64_t max_samples);

// Both catch every exception themselves.
int32_t validate_recorder_audio(const char* input_path, const char* output_wav, MediaShouldCancelFn should_cancel,
                                void* user, RecorderAudioInfo* out);
int32_t probe_import_audio_with_details(const char* path, double* out_duration_seconds, char* out_format_name,
                                        uint32_t format_name_capacity, int32_t* out_duration_source);

// A default-constructed record is all zeros with valid false, so readers should test valid before
// they take a zero as a measurement.
struct SystemResourceInfo {
  std::string cpu_brand;
  uint32_t logical_cpu_count = 0;
  uint64_t total_memory_bytes = 0;
  uint64_t available_memory_bytes = 0;
  bool valid = false;
};
// Follows the same convention as SystemResourceInfo: zeros mean something only once valid is true.
struct GpuMemoryInfo {
  std::string name;
  uint32_t adapter_value = 0;
  uint64_t dedicated_bytes = 0;
  uint64_t shared_bytes = 0;
  uint64_t budget_bytes = 0;
  uint64_t usage_bytes = 0;
  uint32_t kind = 0;
  bool valid = false;
};
SystemResourceInfo query_system_resources();
GpuMemoryInfo query_gpu_memory(const char* adapter_name);
// Another platform's graphics query: always the all-zero record here.
GpuMemoryInfo query_d3d11_gpu_memory(const void* device);
int32_t query_system_resources_for_gpu(const char* adapter_name, SystemResources* out);
int32_t available_disk_bytes(const char* path, uint64_t* out_bytes);

// The result is a std::string owned by the caller, so it has to be copied into plain memory before
// it can cross a C interface.
int32_t upload_file(const char* server_url, const char* file_path, uint64_t chunk_size, const char* state_dir,
                    const char* access_token, const char* strategy, MediaProgressFn progress, void* user,
                    std::string& result);
int32_t start_analysis_job(const char* server_url, const char* access_token, const char* file_name,
                           const char* strategy, std::string& result);
int32_t download_manifest(const char* server_url, const char* job_id, const char* output_path,
                          MediaProgressFn progress, void* user);

// The flag is passed by address so that a change made during the run can be seen; it must stay
// alive until the call returns.
int32_t transcode_video(const char* input_path, const char* output_path, double fps, int32_t short_side,
                        const char* state_dir, bool hardware_decode, const int32_t* cancel_flag,
                        MediaProgressFn progress, void* user);

int32_t export_highlight_clip(const char* input_path, const char* output_path, double start_seconds,
                              double end_seconds);
int32_t extract_thumbnail(const char* input_path, const char* output_jpeg, double at_seconds, int32_t max_height);
int32_t extract_analysis_frames(const char* input_path, const char* output_dir, double interval_seconds,
                                int32_t max_height, bool hardware_decode, const int32_t* cancel_flag,
                                MediaProgressFn progress, void* user, int32_t* out_frame_count);

}  // namespace maltorin
