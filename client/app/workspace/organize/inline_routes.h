#pragma once
// The routes the voice_api router answers itself: the update install ("POST" updates/install),
// the matching of the other "updates/" routes, the model refresh and the cancellation of a
// recording merge. The install is matched before the router takes a version access. (The trash
// check is trash::check_trash_async, served through the registry.)
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace workspace {

inline constexpr std::string_view kUpdateStateUnavailable = "update_state_unavailable";
inline constexpr std::string_view kUpdateInstallBlocked = "update_install_blocked";
inline constexpr std::string_view kUpdateResponseInvalid = "update_response_invalid";

// {"ok": true}: the answer of a route that only acknowledges.
inline core::json::Value ok_answer() { return core::json::Value{{"ok", true}}; }

// What the install route needs of the update service, which registers its implementation in the
// application's managed state (the router answers the subsystem's marker while none is). read_gate takes the status lock, then the
// job lock, reads, and releases them (job first); record_blocked and journal run under the job lock.
class UpdateInstallPort {
 public:
  struct Gate {
    bool install_allowed = false;  // `install_ready` and the service's own conditions for starting now
    std::optional<std::string> current_operation_id;
  };
  virtual ~UpdateInstallPort() = default;
  virtual bool available() = 0;
  virtual Gate read_gate() = 0;
  virtual std::vector<std::string> install_blockers() = 0;
  // Sets reason "safe_point_blocked", the blocked reasons and error "update_install_blocked", and
  // journals "update_install_blocked".
  virtual void record_blocked(const std::vector<std::string>& reasons) = 0;
  virtual void journal(std::string_view event) = 0;
  // False when no restart request was made.
  virtual bool request_restart(bool interrupt_work) = 0;
  virtual void record_failure(std::string_view error_code, std::string_view reason_code) = 0;
  virtual core::json::Value current_status() = 0;
};

// "POST" updates/install.
core::Result<core::json::Value> update_install_route(UpdateInstallPort& updates,
                                                     const core::json::Value& body);

// The other "updates/" routes: the operation name ("check", "status", "notice", "prompt", "cancel",
// "prepare", "preferences") of the row the method and the whole path match, else
// "update_response_invalid".
core::Result<std::string> match_updates_route(std::string_view method, std::string_view path_part);

// "POST" memos/merge/cancel: asks `request_cancel` with "manual:" and the trimmed id when there is
// one; always the "ok" answer.
core::json::Value merge_cancel_route(const core::json::Value& body,
                                     const std::function<void(const std::string& owner)>& request_cancel);

// "POST" models/refresh: starts the check and answers at once.
core::json::Value model_refresh_route(const std::function<void()>& begin_model_check);

}  // namespace workspace
