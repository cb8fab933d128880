#include "app_setup/media_probe.h"

#include "media_import/media_import.h"

namespace app_setup {

core::Result<workspace::ProbedDuration> probe_import_media(const std::filesystem::path& file,
                                                           std::string_view import_id) {
  const auto seconds = TRY(media_import::admit_media_file(file, import_id));
  workspace::ProbedDuration probed;
  probed.known = seconds.has_value();
  probed.seconds = seconds.value_or(0);
  return probed;
}

void install_import_media_probe() {
  workspace::ImportServices services = *workspace::import_services();
  services.validate_import_file = probe_import_media;
  workspace::set_import_services(std::move(services));
}

}  // namespace app_setup
