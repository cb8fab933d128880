#pragma once
// The media check of an import finish: the media import admission, with media that holds no audio
// stream at all (a video without sound) told apart; the probed duration comes back.
#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "workspace/imports/import_services.h"

namespace app_setup {

inline constexpr std::string_view kNoAudioTrack = "This file has no audio track";

// "File is not valid audio" when the library refuses the file; kNoAudioTrack for media without
// any audio stream (a video without sound).
core::Result<workspace::ProbedDuration> probe_import_media(const std::filesystem::path& file,
                                                           std::string_view import_id);

// Installs probe_import_media as the imports' validate_import_file.
void install_import_media_probe();

}  // namespace app_setup
