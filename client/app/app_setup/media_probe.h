#pragma once
// The media check of an import finish: the media import admission; the duration of what decodes
// comes back, with the decoded copy when only part of the file decodes.
#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "workspace/imports/import_services.h"

namespace app_setup {

// "File is not valid audio" for every refused file; the reason is only in the journal.
core::Result<workspace::ProbedDuration> probe_import_media(const std::filesystem::path& file,
                                                           std::string_view import_id);

// Installs probe_import_media as the imports' validate_import_file.
void install_import_media_probe();

}  // namespace app_setup
