#pragma once
// The media core (libmaltorin_core and FFmpeg's hundred-odd libraries below it), loaded on first
// use instead of at program start: the window and most processes never decode media, and loading
// that tree costs every start about a tenth of a second.
//
// The library is opened once per process and never closed. The first call of any function below
// loads it, from whichever thread; a failure to load is remembered and every later call answers
// the same error ("Could not load the media library: …") without trying again.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "maltorin/maltorin_core.h"

namespace media_core_binding {

// The functions of the media core the program calls, resolved from one loaded library.
struct MediaCoreLibrary {
  decltype(&mt_available_disk_bytes) available_disk_bytes = nullptr;
  decltype(&mt_extract_audio_wav) extract_audio_wav = nullptr;
  decltype(&mt_extract_audio_wav_bounded) extract_audio_wav_bounded = nullptr;
  decltype(&mt_last_error) last_error = nullptr;
  decltype(&mt_probe_import_audio_with_duration) probe_import_audio_with_duration = nullptr;
  decltype(&mt_probe_import_audio_with_details) probe_import_audio_with_details = nullptr;
  decltype(&mt_query_system_resources) query_system_resources = nullptr;
  decltype(&mt_query_system_resources_for_gpu) query_system_resources_for_gpu = nullptr;
  decltype(&mt_validate_recorder_audio) validate_recorder_audio = nullptr;
};

// Where the program looks, in this order: beside its executable (where it is shipped), the build
// tree's copy (tests and programs run from the build tree), then the soname through the loader's
// normal search.
std::vector<std::string> media_core_library_candidates();

// Opens `library` (a path, or a bare name for the loader's search) and resolves every function of
// MediaCoreLibrary. A file that is missing or not a library, or a library without one of the
// functions, fails with "Could not load the media library: …" and leaves nothing open.
core::Result<MediaCoreLibrary> load_media_core_library(const std::string& library);

// The process's media core: the first candidate that exists (or, when none exists, the soname),
// loaded on the first call.
core::Result<const MediaCoreLibrary*> media_core();

// The library's calls. Each answers the library's own return code, or the load error when the
// library is unavailable.
core::Result<int32_t> extract_audio_wav_bounded(const std::filesystem::path& input, const std::filesystem::path& output,
                                                int32_t sample_rate, MediaShouldCancelFn should_cancel, void* user,
                                                uint64_t max_samples);
core::Result<int32_t> probe_import_audio_with_duration(const std::filesystem::path& path, double* seconds);
core::Result<int32_t> probe_import_audio_with_details(const std::filesystem::path& path, double* seconds,
                                                      char* format_name, uint32_t format_name_capacity,
                                                      int32_t* duration_source);
core::Result<int32_t> query_system_resources(SystemResources* out);
// The strict decode of a recording, without writing a copy.
core::Result<int32_t> validate_recorder_audio(const std::filesystem::path& path, MediaShouldCancelFn should_cancel,
                                              void* user, RecorderAudioInfo* out);
core::Result<int32_t> query_system_resources_for_gpu(const char* adapter_name, SystemResources* out);
// This thread's latest failure text of the library; "" when the library is not loaded.
std::string last_error();

}  // namespace media_core_binding
