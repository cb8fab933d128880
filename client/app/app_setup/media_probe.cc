/*
 * Runs an imported file through the media admission and passes its duration and decoded copy to
 * the imports, as their validate_import_file callback.
 */
#include "app_setup/media_probe.h"

#include "media_import/media_import.h"

namespace app_setup {

core::Result<workspace::ProbedDuration> probe_import_media(const std::filesystem::path& file,
                                                           std::string_view import_id) {
  auto admitted = media_import::admit_media_file(file, import_id, media_import::decoded_copy_path(file));
  if (!admitted) return std::unexpected(admitted.error());
  workspace::ProbedDuration probed;
  // `known` must be read before `seconds`: a file of unknown length also gives 0 there.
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
