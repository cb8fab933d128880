/*
 * Finds the media core's shared library, opens it and forwards calls to it through a table of
 * function pointers. Candidate paths are tried in order, the chosen one is opened and its symbols
 * resolved, and the result, success or failure, is kept in one lazy value for the whole process.
 * Each forwarding function first asks for that value, so a load failure comes back as an error
 * before the library is touched. A code returned by the library itself, even a failing one, is a
 * successful result here, and callers must check both.
 */
#include "media_core_binding/media_core.h"

#include <dlfcn.h>

#include <system_error>
#include <utility>

#include "core/lazy.h"

namespace media_core_binding {
namespace {

constexpr const char* kMediaCoreSoname = "libmaltorin_core.so.0";
constexpr const char* kMediaLoadFailure = "Could not load the media library: ";

// Fills one slot of the table, taking its type from the slot. An absent name is appended to the
// list instead of stopping the search, so one error names them all, as in "lacks mt_last_error,
// mt_probe_import_audio_with_details".
template <class F>
void resolve_media_function(void* handle, const char* name, F& out, std::string& missing) {
  if (void* p = ::dlsym(handle, name)) {
    out = reinterpret_cast<F>(p);
    return;
  }
  if (!missing.empty()) missing += ", ";
  missing += name;
}

core::Result<MediaCoreLibrary> load_first_media_core() {
  const auto candidates = media_core_library_candidates();
  for (const auto& candidate : candidates) {
    // The error code keeps the existence check from throwing; a path that cannot be examined
    // counts as absent. A bare name has no slash and goes straight to the loader, which does its
    // own search.
    std::error_code ec;
    // A path that is there decides: a broken library beside the program is reported, not passed over.
    if (candidate.find('/') == std::string::npos || std::filesystem::exists(candidate, ec))
      return load_media_core_library(candidate);
  }
  return load_media_core_library(kMediaCoreSoname);
}

const core::Lazy<core::Result<MediaCoreLibrary>>& process_media_core() {
  // Allocated once and never deleted, so pointers into the result stay valid even while other
  // static objects are destroyed at exit.
  static const auto* library = new core::Lazy<core::Result<MediaCoreLibrary>>(load_first_media_core);
  return *library;
}

}  // namespace

std::vector<std::string> media_core_library_candidates() {
  std::vector<std::string> out;
  std::error_code ec;
  // When the link cannot be read, the place beside the executable is left out and the other
  // candidates still apply.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) out.push_back((exe.parent_path() / kMediaCoreSoname).string());
#ifdef MALTORIN_CORE_BUILD_PATH
  out.emplace_back(MALTORIN_CORE_BUILD_PATH);
#endif
  out.emplace_back(kMediaCoreSoname);
  return out;
}

core::Result<MediaCoreLibrary> load_media_core_library(const std::string& library) {
  // RTLD_NOW makes unresolved functions fail here, where the error can be reported, and not in the
  // middle of a later call. RTLD_LOCAL keeps the library's symbols from being used to resolve
  // libraries loaded afterwards.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror may return null, in which case the library's name stands in for the reason.
    const char* why = ::dlerror();
    return core::fail(kMediaLoadFailure + (why ? std::string(why) : library));
  }
  MediaCoreLibrary lib;
  std::string missing;
  resolve_media_function(handle, "mt_available_disk_bytes", lib.available_disk_bytes, missing);
  resolve_media_function(handle, "mt_extract_audio_wav", lib.extract_audio_wav, missing);
  resolve_media_function(handle, "mt_extract_audio_wav_bounded", lib.extract_audio_wav_bounded, missing);
  resolve_media_function(handle, "mt_last_error", lib.last_error, missing);
  resolve_media_function(handle, "mt_probe_import_audio_with_duration", lib.probe_import_audio_with_duration, missing);
  resolve_media_function(handle, "mt_probe_import_audio_with_details", lib.probe_import_audio_with_details, missing);
  resolve_media_function(handle, "mt_query_system_resources", lib.query_system_resources, missing);
  resolve_media_function(handle, "mt_query_system_resources_for_gpu", lib.query_system_resources_for_gpu, missing);
  resolve_media_function(handle, "mt_validate_recorder_audio", lib.validate_recorder_audio, missing);
  // An incomplete library is closed again, and its table with null slots never leaves this
  // function.
  if (!missing.empty()) {
    ::dlclose(handle);
    return core::fail(kMediaLoadFailure + library + " lacks " + missing);
  }
  // The handle is dropped without closing it: the pointers in the table are valid only while the
  // library stays mapped.
  return lib;
}

core::Result<const MediaCoreLibrary*> media_core() {
  const auto& loaded = process_media_core().get();
  if (!loaded) return std::unexpected(loaded.error());
  // Points into the process-wide value, so callers neither own nor free it.
  return &*loaded;
}

core::Result<int32_t> extract_audio_wav_bounded(const std::filesystem::path& input, const std::filesystem::path& output,
                                                int32_t sample_rate, MediaShouldCancelFn should_cancel, void* user,
                                                uint64_t max_samples) {
  const auto* lib = TRY(media_core());
  return lib->extract_audio_wav_bounded(input.c_str(), output.c_str(), sample_rate, should_cancel, user, max_samples);
}

core::Result<int32_t> probe_import_audio_with_duration(const std::filesystem::path& path, double* seconds) {
  const auto* lib = TRY(media_core());
  return lib->probe_import_audio_with_duration(path.c_str(), seconds);
}

core::Result<int32_t> validate_recorder_audio(const std::filesystem::path& path, MediaShouldCancelFn should_cancel,
                                              void* user, RecorderAudioInfo* out) {
  const auto* lib = TRY(media_core());
  // The null argument is the output path; without one the recording is only checked.
  return lib->validate_recorder_audio(path.c_str(), nullptr, should_cancel, user, out);
}

core::Result<int32_t> probe_import_audio_with_details(const std::filesystem::path& path, double* seconds,
                                                      char* format_name, uint32_t format_name_capacity,
                                                      int32_t* duration_source) {
  const auto* lib = TRY(media_core());
  return lib->probe_import_audio_with_details(path.c_str(), seconds, format_name, format_name_capacity,
                                              duration_source);
}

core::Result<int32_t> query_system_resources(SystemResources* out) {
  const auto* lib = TRY(media_core());
  return lib->query_system_resources(out);
}

core::Result<int32_t> query_system_resources_for_gpu(const char* adapter_name, SystemResources* out) {
  const auto* lib = TRY(media_core());
  return lib->query_system_resources_for_gpu(adapter_name, out);
}

// Asking for the text goes through the same lazy load, so it can be the call that first opens the
// library. A failed load and a null text both give an empty string.
std::string last_error() {
  const auto lib = media_core();
  if (!lib) return {};
  const char* text = (*lib)->last_error();
  return text ? text : "";
}

}  // namespace media_core_binding
