#pragma once
// Which directory holds the workspace. By default the application data directory; the user may
// choose another folder, which takes effect at the next start. The choice is kept in
// `workspace-location.json` in the application data directory, and each chosen folder other than
// the default carries the marker `.vesperlyn-workspace.json` naming the application identifier.
//
// Start-up never fails because of the location file: an unusable configured location falls back
// to the application data directory (event `workspace_location_startup` / `fallback`). Only a
// database open error at the configured directory (no fallback: opening the default instead would
// hide the user's data behind an empty workspace), or any open error at the default, fails it.
//
// Journal events: module "app", fields `operation_id` (text or null) and `outcome`.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/uuid.h"
#include "storage/open_error.h"
#include "workspace/workspace.h"
#include "workspace_location/location_dialogs.h"
#include "workspace_location/location_records.h"

namespace workspace_location {

inline constexpr uint64_t kMaxRecordBytes = 16'384;
inline constexpr std::string_view kWriteProbePrefix = ".vesperlyn-write-";

// Error codes of a request (returned as the error's message).
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kFolderNotEmpty = "folder_not_empty";
inline constexpr std::string_view kFailed = "failed";
// A path that cannot be written into JSON as it is.
inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

class LocationStatus {
 public:
  explicit LocationStatus(bool location_unavailable) : location_unavailable_(location_unavailable) {}

  std::optional<std::string> pending_directory() const;
  void set_pending_directory(std::optional<std::string> directory);
  bool location_unavailable() const { return location_unavailable_.load(std::memory_order_acquire); }
  void clear_location_unavailable() { location_unavailable_.store(false, std::memory_order_release); }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> pending_directory_;  // guarded by mu_
  std::atomic<bool> location_unavailable_;
};

// Held by one request at a time.
struct LocationPicker {
  std::mutex mu;
};

struct DialogLabels {
  std::string title;
  std::string explanation;
  std::string confirm;
  std::string cancel;
};

struct WorkspaceOpenFailure {
  storage::DatabaseOpenError error;
  std::filesystem::path directory;
  bool is_custom_location = false;
  std::string display_text() const { return error.display_text(); }
};

// A start-up failure: a database open failure, or any other open error at the default directory.
struct StartupFailure {
  std::optional<WorkspaceOpenFailure> database;
  core::Error error;
};

struct Startup {
  workspace::Workspace workspace;
  std::unique_ptr<LocationStatus> status;
};

std::expected<Startup, StartupFailure> resolve_startup_location(const std::filesystem::path& app_data_dir,
                                                                std::string_view app_identifier,
                                                                const workspace::OpenOptions& open_options = {});

struct RequestContext {
  LocationPicker& picker;
  LocationStatus& status;
  LocationDialogs& dialogs;
  std::filesystem::path app_data_dir;  // as the window shell's path resolver gives it
  std::string app_identifier;
  // The data directory of the running application (the local model stores' data root).
  std::function<core::Result<std::filesystem::path>()> data_root;
};

// The directory now configured; nothing when the request was cancelled or skipped; or an error
// whose message is one of the codes above.
core::Result<std::optional<std::string>> request_location_change(RequestContext& context,
                                                                 const std::string& calling_window,
                                                                 const DialogLabels& labels,
                                                                 const core::Uuid& operation_id);

struct CandidateCheck {
  bool marker_needed = false;
};
core::Result<CandidateCheck> check_candidate(const std::filesystem::path& folder, const std::filesystem::path& app_data_dir,
                                             std::string_view app_identifier);
bool marker_matches(const std::filesystem::path& folder, std::string_view app_identifier);

// Errors of a missing file carry the reason code "not_found".
core::Result<Location> read_location_file(const std::filesystem::path& path);
core::Status write_location_file(const std::filesystem::path& path, const Location& location);
// Never replaces an existing marker.
core::Status write_marker(const std::filesystem::path& path, const Owner& owner);
core::Result<bool> clear_location_file(const std::filesystem::path& app_data_dir);

void record_event(std::string_view event, const std::optional<core::Uuid>& operation_id, std::string_view outcome);

// True when `inner` lies inside `outer` (whole components; equal paths are not inside).
bool path_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace workspace_location
