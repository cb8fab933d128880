#include "app_setup/media_probe.h"

#include <cmath>
#include <cstring>
#include <string>

#include "media_core_binding/media_core.h"

namespace app_setup {

namespace {

// The probe answers -5 both for a file without an audio stream and for one whose audio gives no
// clean packet early on. The strict check tells the first apart before it decodes anything.
bool has_no_audio_stream(const std::filesystem::path& file) {
  RecorderAudioInfo info{};
  const auto rc = media_core_binding::validate_recorder_audio(file, nullptr, nullptr, &info);
  return rc && *rc == -5 &&
         std::string_view(info.message, strnlen(info.message, sizeof info.message)) == "recording has no audio stream";
}

}  // namespace

core::Result<workspace::ProbedDuration> probe_import_media(const std::filesystem::path& file,
                                                           std::string_view /*import_id*/) {
  double seconds = 0;
  char format[32] = {};
  int32_t source = 3;
  const auto rc = media_core_binding::probe_import_audio_with_details(file, &seconds, format, sizeof format, &source);
  if (!rc) return std::unexpected(rc.error());
  if (*rc == -5 && has_no_audio_stream(file)) return core::fail(std::string(kNoAudioTrack));
  if (*rc != 0) return core::fail("File is not valid audio");
  workspace::ProbedDuration probed;
  probed.known = seconds > 0 && std::isfinite(seconds);
  probed.seconds = probed.known ? seconds : 0;
  return probed;
}

void install_import_media_probe() {
  workspace::ImportServices services = *workspace::import_services();
  services.validate_import_file = probe_import_media;
  workspace::set_import_services(std::move(services));
}

}  // namespace app_setup
