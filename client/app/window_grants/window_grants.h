#pragma once
// Which shell operations the pages of each window may invoke.
//
// Pages invoke the application's own commands (never checked here) and the operations of the
// shell's nine built-in modules and five plug-ins. The grants are built once with the application
// context and never change: the standard sets of the nine modules, five further window operations
// and the save dialog for the four windows `main`, `meeting-notice`, `recorder` and
// `recording-popover`, and the open dialog for `main` alone. Grants follow the window's label (no
// web-view labels, no wildcards) and hold only for the application's own pages.
//
// Read-only after construction; any thread may check.
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error.h"

namespace window_grants {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kMeetingNoticeWindow = "meeting-notice";
inline constexpr const char* kRecorderWindow = "recorder";
inline constexpr const char* kRecordingPopoverWindow = "recording-popover";

enum class OriginKind { AppPages, Remote };

struct Operation {
  std::string module;  // "window", "dialog", ...
  std::string name;    // "close", "save", ...
  bool operator<(const Operation& o) const { return std::tie(module, name) < std::tie(o.module, o.name); }
  bool operator==(const Operation&) const = default;
};

// One module's or plug-in's operations and its standard set (15 catalogues, "core" among them).
struct PermissionCatalogue {
  std::string name;
  std::vector<std::string> operations;  // every operation: an allow and a deny permission each
  std::vector<std::string> standard_set;
};

struct FrontendGrant {
  std::vector<std::string> windows;   // exact labels
  std::vector<std::string> webviews;  // always empty
  OriginKind origin = OriginKind::AppPages;
};

using FrontendGrantTable = std::map<Operation, std::vector<FrontendGrant>>;

const std::vector<PermissionCatalogue>& permission_catalogues();
FrontendGrantTable build_frontend_grants(const std::vector<PermissionCatalogue>& catalogues);

// One invocation by a page.
struct Invocation {
  bool app_command = false;  // one of the application's own commands
  Operation operation;       // otherwise the shell operation
  std::string window_label;
  std::string webview_label;
  OriginKind origin = OriginKind::AppPages;
};

// The shell's access checker: the grants plus the (empty) refusals, scopes and global scopes, and
// the flag that would subject the application's commands to the table too (off).
class AccessChecker {
 public:
  AccessChecker(FrontendGrantTable grants, std::vector<PermissionCatalogue> catalogues);

  // Ok, or the refusal "<module>.<name> not allowed on window <label>".
  core::Status check(const Invocation& invocation) const;
  // The operations a window label may invoke from an application page.
  std::vector<Operation> granted_to(std::string_view window_label) const;
  const FrontendGrantTable& grants() const { return grants_; }
  const std::vector<PermissionCatalogue>& catalogues() const { return catalogues_; }

 private:
  FrontendGrantTable grants_;
  std::vector<PermissionCatalogue> catalogues_;
  std::vector<Operation> refused_;  // empty
  bool app_commands_checked_ = false;
};

AccessChecker build_access_checker();

}  // namespace window_grants
