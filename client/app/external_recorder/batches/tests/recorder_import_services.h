// Import services for the recorder's tests: the simulator's bytes stand for 12 s of valid audio,
// and a publication receipt holds when the file still hashes to it.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/digest.h"
#include "workspace/imports/import_services.h"

namespace recorder_test {

inline void accept_simulated_recordings(workspace::ImportServices& s) {
  s.validate_import_file = [](const std::filesystem::path&, std::string_view) -> core::Result<workspace::ProbedDuration> {
    return workspace::ProbedDuration{true, 12.0};
  };
  s.reconcile_publication_receipt = [](const std::filesystem::path& audio, std::string_view sha) -> core::Result<bool> {
    auto h = core::sha256_file_hex(audio);
    return h && *h == sha;
  };
}

}  // namespace recorder_test
