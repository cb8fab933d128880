#pragma once
// The meeting notice: offers to record a meeting application that the user enabled once it uses the
// microphone. NoticeCore is the state and its rules (no window, no clock of its own, no journal);
// the functions below it keep one NoticeCore behind a mutex in the shell's managed state, and do the
// window work, emits and journal writes after the mutex is released.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app_runtime/app.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace recording {
struct MeetingNoticeTick;
}

namespace recording::meeting_notice {

inline constexpr const char* kWindowLabel = "meeting-notice";
inline constexpr double kWidth = 380;
inline constexpr double kDefaultHeight = 222;
inline constexpr const char* kStateUnavailable = "Meeting notice state is unavailable";
inline constexpr const char* kUnsupportedAction = "Unsupported meeting notice action";
inline constexpr const char* kPositionFailed = "Could not position meeting notice window";

struct View {
  std::optional<std::string> app, app_name, operation_id;
  bool replacing = false, busy = false, starting = false;
  bool operator==(const View&) const = default;
  core::json::Value to_json() const;
};

struct Update {
  enum class Kind { None, State, Hide, Show };
  Kind kind = Kind::None;
  View view;
  double height = kDefaultHeight;
  // (operation id, visible) to journal.
  std::optional<std::pair<std::string, bool>> visibility;
};

class NoticeCore {
 public:
  using Clock = core::Clock;
  explicit NoticeCore(const Clock& clock, std::function<std::string()> new_id);

  bool is_offerable(const std::string& key) const;
  Update compute_update();

  // Each answers the update to apply; none when nothing is to be done.
  Update on_snapshot(const core::json::Value& snapshot);
  std::optional<Update> set_context(const std::string& mode, const std::vector<std::string>& keys, bool busy);
  Update set_ready(bool ready);
  std::optional<Update> recheck_browser();

  // start: the view to emit; none when ignored.
  std::optional<View> start(const std::optional<std::string>& operation_id);
  // dismiss: the id before the computation and the update; none when ignored.
  std::optional<std::pair<std::optional<std::string>, Update>> dismiss(const std::optional<std::string>& operation_id);
  std::optional<Update> finish_handoff(const std::optional<std::string>& operation_id, bool ok);
  void hide();
  // Applications a recording handled: not offered again until they stop using the microphone.
  Update remember_handled(const std::vector<std::string>& keys);
  // The meeting applications of the latest valid snapshot using the microphone, in its order:
  // (key, process id as text).
  const std::vector<std::pair<std::string, std::string>>& observed() const { return observed_; }

  View view() const { return view_; }
  bool shown() const { return shown_; }
  double height() const { return height_; }
  void set_height(double h) { height_ = h; }
  bool wants_input_nudge() const { return ready_ && !enabled_apps_.empty(); }
  const std::set<std::string>& dismissed_apps() const { return dismissed_apps_; }

 private:
  bool ignores_action(const std::optional<std::string>& operation_id) const;
  void dismiss_current();

  const Clock* clock_;
  std::function<std::string()> new_id_;
  View view_;
  std::optional<Clock::MonoTime> browser_active_since_;
  std::set<std::string> enabled_apps_, active_apps_, snapshot_apps_, dismissed_apps_;
  std::map<std::string, std::string> app_names_;
  std::vector<std::pair<std::string, std::string>> observed_;
  double height_ = kDefaultHeight;
  bool ready_ = false, recording_busy_ = false, input_known_ = false, shown_ = false;
};

// Fixed order in which keys are offered.
const std::vector<std::string>& candidate_order();
// 140..480; not a finite number: 222.
double clamp_height(double height);

// The managed state of the notice window.
struct MeetingNoticeState {
  explicit MeetingNoticeState(const core::Clock& clock, std::function<std::string()> new_id = {});
  std::mutex mu;
  NoticeCore core;  // guarded by mu
};

core::Status create_window(app::App& app);
void on_input_activity(app::App& app, const core::json::Value& snapshot);
void set_recording_context(app::App& app, const std::string& mode, const std::vector<std::string>& keys, bool busy);
void set_ready(app::App& app, bool ready);
core::Result<bool> handle_action(app::App& app, const std::string& action, const std::optional<std::string>& operation_id);
core::Result<bool> finish_handoff(app::App& app, const std::optional<std::string>& operation_id, bool ok);
core::Status hide(app::App& app);
core::Status resize_window(app::App& app, double height);
core::json::Value get_view(app::App& app);
void recheck_browser(app::App& app);
bool wants_input_nudge(app::App& app);
// The recorder's view of meeting detection: what uses the microphone now, and the applications a
// stopped recording handled.
std::vector<std::pair<std::string, std::string>> observed_apps(app::App& app);
void remember_handled(app::App& app, const std::vector<std::string>& keys);
// The two above, for the recorder loop's 2 s tick.
MeetingNoticeTick worker_tick(app::App& app);

// What the recording service tells the notice when its front end reports ready.
struct RecordingContext {
  std::string mode;
  std::vector<std::string> enabled_apps;
  bool recording_busy = false;
};
// The notice's front-end requests ("meeting-notice-ready", "-state", "-action", "-handoff-result",
// "-size", "-hide") and the popover's ("popover-size", "popover-hide"), run on the main thread;
// none for any other name. `context` is asked only by a ready request.
std::optional<core::Result<core::json::Value>> handle_request(app::App& app, const std::string& name,
                                                              const core::json::Value& args,
                                                              const std::function<RecordingContext()>& context);

void apply_update(app::App& app, const Update& update);
void show_step(app::App& app, const View& view, const std::string& key, double height, const std::optional<std::string>& operation_id);
// "app_window" or "screen_fallback", or "Could not position meeting notice window" / the shell's error.
core::Result<std::string> position_and_show(shell::Window& window, const std::string& key, double height);

}  // namespace recording::meeting_notice
