#include "app_setup/media_probe.h"

#include <string>

#include <fmt/format.h>

#include "media_core_binding/media_ops.h"
#include "media_import/media_import.h"

namespace app_setup {

namespace {

// The probe answers -5 both for a file without an audio stream and for one whose audio gives no
// clean packet early on. The strict check tells the first apart before it decodes anything.
bool has_no_audio_stream(const std::filesystem::path& file) {
  const auto validated = media_core::validate_recorder_audio(file, {}, nullptr);
  return !validated && validated.error().message == fmt::format("Recording audio validation failed ({}): {}",
                                                                 media_core::kNoAudioStream,
                                                                 "recording has no audio stream");
}

}  // namespace

core::Result<workspace::ProbedDuration> probe_import_media(const std::filesystem::path& file,
                                                           std::string_view import_id) {
  auto admitted = media_import::admit_media_file(file, import_id, media_import::decoded_copy_path(file));
  if (!admitted) {
    if (has_no_audio_stream(file)) return core::fail(std::string(kNoAudioTrack));
    return std::unexpected(admitted.error());
  }
  workspace::ProbedDuration probed;
  probed.known = admitted->seconds.has_value();
  probed.seconds = admitted->seconds.value_or(0);
  probed.audio = admitted->decoded_copy;
  return probed;
}

void install_import_media_probe() {
  workspace::ImportServices services = *workspace::import_services();
  services.validate_import_file = probe_import_media;
  workspace::set_import_services(std::move(services));
}

}  // namespace app_setup
