#pragma once
// Installing a verified image once the application has exited. States of the folders beside the
// installed bundle I (N.app): I.update is the staged copy, I.backup the previous version.
//   before the exchange     I untouched; the image extracted to a private folder, copied (modes
//                           kept) to N.app.update and verified there
//   exchange                renameat2(RENAME_EXCHANGE) swaps I and N.app.update in one step
//   keep the backup         N.app.update (now the previous version) renamed to N.app.backup
//   backup rename failed    exchanged back: the previous version at I again, state "rollback"
#include <filesystem>

#include "core/error.h"
#include "update_publish.h"
#include "update_records.h"
#include "update_seal.h"

namespace calbrest_update_helper_core {

core::Status install(const LineSink& out, const UpdatePolicy& policy, const UpdateRequest& request,
                     const std::filesystem::path& image, const Trust& trust);

core::Status atomic_swap_bundles(const std::filesystem::path& installed, const std::filesystem::path& staged);

// Removes a leftover folder; refuses anything that is not a real directory (a link is never
// followed or removed).
core::Status remove_bundle_if_present(const std::filesystem::path& path);

// N.app -> N.app.update / N.app.backup.
std::filesystem::path staged_path(const std::filesystem::path& installed);
std::filesystem::path backup_path(const std::filesystem::path& installed);

// A private folder under the system's temporary folder, removed with its contents at scope exit.
class TempFolder {
 public:
  static core::Result<TempFolder> create(std::string_view prefix);
  TempFolder(TempFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempFolder& operator=(TempFolder&&) = delete;
  TempFolder(const TempFolder&) = delete;
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace calbrest_update_helper_core
