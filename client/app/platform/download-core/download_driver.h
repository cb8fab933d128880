#pragma once
// The download engine's one entry: a verified destination answers at once; otherwise probe,
// continue or replace the saved plan, fetch every range on its own thread, then stop paused (the
// side files stay for a later run) or join the parts, check size and SHA-256, move the file into
// place and remove every side file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/error.h"
#include "download_records.h"
#include "download_transfer.h"

namespace calbrest_download_core {

using DownloadOutcome = std::variant<DownloadResult, DownloadStatus>;  // Completed, Paused

core::Result<DownloadOutcome> download(DownloadRequest request, const DownloadOptions& options,
                                       const DownloadControl& control, const ProgressCallback& callback);

// The existing file's result when it has the size (if given) and the digest; nothing otherwise.
core::Result<std::optional<DownloadResult>> verified_existing(const std::filesystem::path& destination,
                                                              std::optional<uint64_t> size, const std::string& sha256);

// Joins the parts into D.assembling (each part removed once it is joined), checks it and renames it
// to the destination. A digest that does not match clears the state too, so the next run fetches
// afresh rather than joining the same bad bytes for ever.
core::Result<DownloadResult> assemble(const std::filesystem::path& destination, const DownloadState& state,
                                      std::optional<uint64_t> size, const std::optional<std::string>& sha256,
                                      bool overwrite, bool resumed);

core::Status remove_partial_files(const std::filesystem::path& destination, uint64_t count);
core::Status cleanup(const std::filesystem::path& destination, uint64_t count);

}  // namespace calbrest_download_core
