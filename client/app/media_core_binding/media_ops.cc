/*
 * Turns the media core's C calls into typed results with messages fit to show. An operation first
 * copies its paths into NUL-checked strings, then gets the loaded library, makes the call and
 * hands the return code to a mapping step. Several of those steps are separate functions that take
 * plain codes and buffers, so they can be used without the library. Failure text must be read on
 * the thread that made the call, straight after it, because the library keeps its latest error per
 * thread.
 */
#include "media_core_binding/media_ops.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "core/unicode.h"
#include "media_core_binding/media_core.h"

namespace media_core {

namespace {

namespace mcb = media_core_binding;

// Copies the text at once, since the pointer belongs to the library, and repairs invalid UTF-8.
// Null means no text was given, which stays distinct from an empty one.
std::optional<std::string> library_last_error(const mcb::MediaCoreLibrary& lib) {
  const char* text = lib.last_error();
  if (text == nullptr) return std::nullopt;
  return core::unicode::sanitize_utf8(text);
}

}  // namespace

// A C string ends at its first NUL, so a path holding one would reach the library cut short and
// name a different file. For the three bytes a, NUL, b the error gives position 1.
core::Result<std::string> to_c_path(std::string_view bytes) {
  if (const auto nul = bytes.find('\0'); nul != std::string_view::npos)
    return core::fail(fmt::format("nul byte found in provided data at position: {}", nul));
  return std::string(bytes);
}

std::string c_buffer_text(const char* buffer, size_t capacity) {
  // The length is bounded by the capacity, so a buffer filled to the last byte without a
  // terminator is not read past its end.
  return core::unicode::sanitize_utf8(std::string_view(buffer, ::strnlen(buffer, capacity)));
}

// For "audio extraction", code -6 gives "audio extraction failed: -6" whatever the last error
// says. Code -9 with the reason "disk full" gives "audio extraction failed: disk full", and
// without a reason falls back to the number. Codes -100 and -101 without a reason give "audio
// extraction internal error (native exception)".
std::string native_error_text(std::string_view context, int32_t code, std::optional<std::string_view> last_error) {
  // An exception caught at the boundary says its reason, and so does a conversion that failed
  // (-9): its reason is the system's (a full disk), which the person must be told to act on.
  // Other codes are bare.
  if (code != -100 && code != -101 && code != -9) return fmt::format("{} failed: {}", context, code);
  if (code == -9) {
    if (last_error && !last_error->empty()) return fmt::format("{} failed: {}", context, *last_error);
    return fmt::format("{} failed: {}", context, code);
  }
  if (last_error && !last_error->empty()) return fmt::format("{} failed: {}", context, *last_error);
  return fmt::format("{} internal error (native exception)", context);
}

// Recognises failures by their finished text, so the wording here must change together with
// native_error_text and validated_audio_of. Extraction texts are rebuilt and compared whole. A
// failed validation with code -6 matches by prefix because its reason varies, while -10 counts
// only with this exact reason.
bool audio_cannot_be_decoded(std::string_view failure) {
  for (const int32_t code : {-6, -7, -10})
    if (failure == native_error_text("audio extraction", code, std::nullopt)) return true;
  return failure.starts_with("Recording audio validation failed (-6): ") ||
         failure == "Recording audio validation failed (-10): no valid audio samples decoded";
}

// Fetches the last error itself, for callers that hold only a code. If the library could not be
// loaded, the message is made from the code alone.
std::string native_error(std::string_view context, int32_t code) {
  const auto lib = mcb::media_core();
  std::optional<std::string> last;
  if (lib) last = library_last_error(**lib);
  return native_error_text(context, code, last ? std::optional<std::string_view>(*last) : std::nullopt);
}

// An unlisted code becomes "unknown", so a new value from the library does not turn into an error.
std::string_view duration_source_text(int32_t code) {
  switch (code) {
    case 0:
      return "pts";
    case 1:
      return "stream";
    case 2:
      return "bitrate";
    default:
      return "unknown";
  }
}

// Called by the library during its work with the flag passed as user data. A null flag means the
// operation cannot be cancelled.
int32_t cancel_flag_probe(void* flag) {
  return flag ? static_cast<const CancelFlag*>(flag)->load(std::memory_order_acquire) : 0;
}

// The same probe with sequentially consistent ordering, used for the bounded extraction.
int32_t bounded_cancel_probe(void* flag) {
  return flag ? static_cast<const CancelFlag*>(flag)->load(std::memory_order_seq_cst) : 0;
}

// A failed query gives one fixed text, without the library's code or reason.
core::Result<uint64_t> available_disk_bytes(const std::filesystem::path& path) {
  const auto c_path = TRY(to_c_path(path.native()));
  const auto* lib = TRY(mcb::media_core());
  uint64_t bytes = 0;
  if (lib->available_disk_bytes(c_path.c_str(), &bytes) != 0) return core::fail(std::string(kFreeSpaceFailed));
  return bytes;
}

// Cancellation is tested first so that it keeps its own short text and is not reported as a
// damaged recording. The message buffer is read only for the other failures.
core::Result<ValidatedRecorderAudio> validated_audio_of(int32_t code, const RecorderAudioInfo& info) {
  if (code == kCancelledCode) return core::fail("cancelled");
  if (code != 0)
    return core::fail(fmt::format("Recording audio validation failed ({}): {}", code,
                                  c_buffer_text(info.message, sizeof info.message)));
  // A zero code alone is not enough: the duration must be finite and positive, and rate and
  // channels nonzero. A structure the library left zeroed is therefore refused.
  if (!std::isfinite(info.duration_seconds) || info.duration_seconds <= 0 || info.sample_rate == 0 ||
      info.channels == 0)
    return core::fail("Recording audio validation returned invalid metadata");
  return ValidatedRecorderAudio{c_buffer_text(info.codec, sizeof info.codec), info.duration_seconds,
                                info.sample_rate, info.channels};
}

namespace {

// Reduces an unsigned flag to 0 or 1, so a large value cannot turn negative in the signed return
// type.
int32_t unsigned_cancel_probe(void* flag) {
  return flag && static_cast<const std::atomic<uint32_t>*>(flag)->load(std::memory_order_acquire) != 0 ? 1 : 0;
}

// Shared by both overloads, which differ only in flag type. The probe must match the type behind
// the flag pointer, since the cast inside the probe is unchecked.
core::Result<ValidatedRecorderAudio> validate_with_probe(const std::filesystem::path& input,
                                                         const std::filesystem::path& output,
                                                         MediaShouldCancelFn probe, void* flag) {
  const auto c_input = TRY(to_c_path(input.native()));
  std::optional<std::string> c_output;
  // An empty output path becomes a null pointer, which asks for validation without a written copy.
  if (!output.empty()) c_output = TRY(to_c_path(output.native()));
  const auto* lib = TRY(mcb::media_core());
  RecorderAudioInfo info{};
  const int32_t rc =
      lib->validate_recorder_audio(c_input.c_str(), c_output ? c_output->c_str() : nullptr, probe, flag, &info);
  return validated_audio_of(rc, info);
}

}  // namespace

core::Result<ValidatedRecorderAudio> validate_recorder_audio(const std::filesystem::path& input,
                                                             const std::filesystem::path& output,
                                                             const CancelFlag* cancel) {
  // The C interface takes a non-const pointer; the probe casts it back to const and only reads it.
  return validate_with_probe(input, output, cancel_flag_probe, const_cast<CancelFlag*>(cancel));
}

core::Result<ValidatedRecorderAudio> validate_recorder_audio(const std::filesystem::path& input,
                                                             const std::filesystem::path& output,
                                                             const std::atomic<uint32_t>& cancel) {
  return validate_with_probe(input, output, unsigned_cancel_probe, const_cast<std::atomic<uint32_t>*>(&cancel));
}

core::Result<bool> extract_audio_wav(const std::filesystem::path& input, const std::filesystem::path& output,
                                     int32_t sample_rate, const CancelFlag* cancel) {
  const auto c_input = TRY(to_c_path(input.native()));
  const auto c_output = TRY(to_c_path(output.native()));
  const auto* lib = TRY(mcb::media_core());
  // The cast below treats the atomic as a plain 32-bit word. This stops the build if the flag ever
  // has another size or needs a lock.
  static_assert(sizeof(CancelFlag) == sizeof(int32_t) && CancelFlag::is_always_lock_free);
  // The library reads the flag's word itself.
  const int32_t rc = lib->extract_audio_wav(c_input.c_str(), c_output.c_str(), sample_rate,
                                            reinterpret_cast<const int32_t*>(cancel));
  if (rc == 0) return true;
  // A file without an audio stream is an ordinary answer, false, and not an error.
  if (rc == kNoAudioStream) return false;
  return core::fail(native_error_text("audio extraction", rc, library_last_error(*lib)));
}

// Unlike the unbounded extraction, a cancelled run gets its own fixed text here instead of a
// numbered failure.
core::Result<bool> bounded_extraction_result(int32_t code, std::optional<std::string_view> last_error) {
  if (code == 0) return true;
  if (code == kNoAudioStream) return false;
  if (code == kCancelledCode) return core::fail(std::string(kMergeCancelled));
  return core::fail(native_error_text("bounded audio extraction", code, last_error));
}

core::Result<bool> extract_audio_wav_bounded(const std::filesystem::path& input, const std::filesystem::path& output,
                                             int32_t sample_rate, const CancelFlag* cancel, uint64_t max_samples) {
  const auto c_input = TRY(to_c_path(input.native()));
  const auto c_output = TRY(to_c_path(output.native()));
  const auto* lib = TRY(mcb::media_core());
  const int32_t rc = lib->extract_audio_wav_bounded(c_input.c_str(), c_output.c_str(), sample_rate,
                                                    bounded_cancel_probe, const_cast<CancelFlag*>(cancel), max_samples);
  // These three outcomes need no reason, so the last error is fetched only for real failures,
  // before another call on this thread can replace it.
  if (rc == 0 || rc == kNoAudioStream || rc == kCancelledCode) return bounded_extraction_result(rc, std::nullopt);
  const auto last = library_last_error(*lib);
  return bounded_extraction_result(rc, last ? std::optional<std::string_view>(*last) : std::nullopt);
}

// A nonzero code rejects the file, but weak metadata does not: a duration that is zero, negative
// or not finite is left unset, and so is a format name that is empty or invalid UTF-8.
core::Result<ImportAudioProbe> import_probe_of(int32_t code, double seconds, const char* format, size_t capacity,
                                               int32_t duration_source) {
  if (code != 0) return core::fail("invalid-media-container");
  ImportAudioProbe probe;
  if (std::isfinite(seconds) && seconds > 0) probe.duration_seconds = seconds;
  const std::string_view raw(format, ::strnlen(format, capacity));
  if (!raw.empty() && core::unicode::is_valid_utf8(raw)) probe.container_format = std::string(raw);
  probe.duration_source = std::string(duration_source_text(duration_source));
  return probe;
}

core::Result<ImportAudioProbe> probe_import_audio(const std::filesystem::path& path) {
  const auto c_path = TRY(to_c_path(path.native()));
  const auto* lib = TRY(mcb::media_core());
  double seconds = 0;
  char format[32] = {};
  // Starts at a value that maps to "unknown", which is what the caller sees if the library reports
  // no source.
  int32_t source = 3;
  const int32_t rc = lib->probe_import_audio_with_details(c_path.c_str(), &seconds, format, sizeof format, &source);
  return import_probe_of(rc, seconds, format, sizeof format, source);
}

// Without an adapter name the general query runs; with one, the query for that adapter. An
// embedded NUL is refused before the library is loaded, with a message that speaks of the adapter
// and not of a path.
core::Result<SystemResources> query_system_resources(const std::optional<std::string>& gpu_adapter) {
  std::optional<std::string> name;
  if (gpu_adapter) {
    auto c_name = to_c_path(std::string_view(*gpu_adapter));
    if (!c_name) return core::fail(fmt::format("Invalid GPU adapter name: {}", c_name.error().message));
    name = std::move(*c_name);
  }
  const auto* lib = TRY(mcb::media_core());
  SystemResources out{};
  const int32_t rc = name ? lib->query_system_resources_for_gpu(name->c_str(), &out) : lib->query_system_resources(&out);
  if (rc != 0) return core::fail(native_error_text("system resource probe", rc, library_last_error(*lib)));
  return out;
}

// Gives only the processor's brand text, trimmed because such names can carry padding spaces.
std::string resource_text(const SystemResources& resources) {
  return std::string(core::unicode::trim(c_buffer_text(resources.cpu_brand, sizeof resources.cpu_brand)));
}

}  // namespace media_core
