/*
 * Offers to record when a known meeting app is using audio input, and drives the small window that
 * shows the offer. NoticeCore keeps the state and turns snapshots, settings and user actions into
 * an Update without touching the window. The free functions call it under the state's mutex and
 * pass the Update to apply_update after unlocking, which writes the journal, sends events and
 * posts showing and hiding to the main thread. create_window registers the shared state, and
 * without it snapshots and actions have no effect.
 */
#include "recording_windows/meeting_notice/meeting_notice.h"

#include <algorithm>
#include <cmath>

#include "app_runtime/native_text.h"
#include "capture_callbacks/capture_callbacks.h"
#include "core/journal.h"
#include "core/uuid.h"
#include "recording/recorder_worker.h"
#include "recording_windows/popover/popover.h"
#include "shared_rules/selection_rules.h"

namespace recording::meeting_notice {

namespace {

using Json = core::json::Value;

Json text_or_null(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

bool valid_uuid(const std::optional<std::string>& id) { return shared_rules::uuid_text_filter(id).has_value(); }

// Strict on purpose of type: a missing member, the number 1 or the text "true" all count as false.
bool is_true(const Json& snapshot, const char* key) {
  const auto& v = core::json::member(snapshot, key);
  return v.is_boolean() && v.get<bool>();
}

bool non_empty_text(const Json& v) { return v.is_string() && !v.get<std::string>().empty(); }

}  // namespace

Json View::to_json() const {
  return Json{{"app", text_or_null(app)},         {"app_name", text_or_null(app_name)},
              {"operation_id", text_or_null(operation_id)}, {"replacing", replacing},
              {"busy", busy},                     {"starting", starting}};
}

// The order is the priority when several apps are active, with the browser last. A key outside
// this list is never offered, even if it is active and enabled.
const std::vector<std::string>& candidate_order() {
  static const std::vector<std::string> order{"zoom", "teams", "google-meet", "webex", "slack", "discord", "browser"};
  return order;
}

double clamp_height(double height) {
  // NaN compares false with both limits, so clamp would pass it on. Finite values are limited: 50
  // becomes 140 and 1000 becomes 480.
  if (!std::isfinite(height)) return kDefaultHeight;
  return std::clamp(height, 140.0, 480.0);
}

// The clock is kept as a pointer and must outlive this object. An empty new_id falls back to
// random UUIDs.
NoticeCore::NoticeCore(const Clock& clock, std::function<std::string()> new_id)
    : clock_(&clock), new_id_(new_id ? std::move(new_id) : std::function<std::string()>(&core::new_uuid_v4)) {}

bool NoticeCore::is_offerable(const std::string& key) const {
  // Google Meet runs in a browser, so enabling it also allows an offer for the browser key.
  const bool enabled = enabled_apps_.contains(key) || (key == "browser" && enabled_apps_.contains("google-meet"));
  if (!ready_ || !input_known_ || active_apps_.empty()) return false;
  if (!active_apps_.contains(key) || !enabled) return false;
  if (key == "browser") {
    if (!browser_active_since_) return false;
    // The browser must have been on input for two full seconds, which filters out brief use. At
    // exactly two seconds it qualifies.
    if (clock_->mono_now() - *browser_active_since_ < std::chrono::seconds(2)) return false;
  }
  return !dismissed_apps_.contains(key);
}

// Picks the app to offer, rewrites view_ and describes the difference from the previous view.
// Setters and actions end here, so the caller has to apply the result or the window falls behind
// the state.
Update NoticeCore::compute_update() {
  Update out;
  const View before = view_;
  std::optional<std::string> chosen;
  // The current offer stays as long as it qualifies. If Teams is offered and Zoom becomes active
  // later, Teams remains although Zoom ranks higher.
  if (view_.app && is_offerable(*view_.app)) {
    chosen = view_.app;
  } else {
    for (const auto& key : candidate_order())
      if (is_offerable(key)) {
        chosen = key;
        break;
      }
  }
  // A different app starts a new operation with a fresh id, so a late click that carries the old
  // id can be told apart and ignored.
  if (chosen && before.app != chosen) {
    view_.operation_id = new_id_();
    view_.starting = false;
    out.visibility = std::make_pair(*view_.operation_id, true);
  } else if (!chosen && before.app) {
    auto id = std::move(view_.operation_id);
    // A moved-from optional still counts as holding a value, so it has to be reset to become
    // empty.
    view_.operation_id.reset();
    view_.starting = false;
    if (id) out.visibility = std::make_pair(*id, false);
  }
  std::optional<std::string> name;
  if (chosen)
    if (auto it = app_names_.find(*chosen); it != app_names_.end()) name = it->second;
  view_.app = chosen;
  view_.app_name = name;
  view_.replacing = recording_busy_;
  view_.busy = false;
  // The starting flag is not compared here. finish_handoff covers the one case where only that
  // flag has changed.
  const bool unchanged = view_.replacing == before.replacing && !before.busy && view_.app == before.app &&
                         view_.app_name == before.app_name && view_.operation_id == before.operation_id;
  out.view = view_;
  out.height = height_;
  // Hide is reported once, on the change from shown to not shown. Later calls without an offer
  // give State or None.
  if (!chosen) {
    if (shown_) {
      shown_ = false;
      out.kind = Update::Kind::Hide;
    } else {
      out.kind = unchanged ? Update::Kind::None : Update::Kind::State;
    }
    return out;
  }
  const bool was_shown = shown_;
  shown_ = true;
  // Show is also used when the app changes while the notice is visible, because the window is
  // placed according to the app. The same app with a new name or replacing flag needs only State.
  if (was_shown && before.app == chosen) out.kind = unchanged ? Update::Kind::None : Update::Kind::State;
  else out.kind = Update::Kind::Show;
  return out;
}

Update NoticeCore::on_snapshot(const Json& snapshot) {
  // All three flags must be true for the snapshot to count. Otherwise an empty process list could
  // not be told from a failed query.
  if (is_true(snapshot, "supported") && is_true(snapshot, "watching") && is_true(snapshot, "query_succeeded")) {
    std::set<std::string> active;
    std::map<std::string, std::string> names;
    std::vector<std::pair<std::string, std::string>> observed;
    const auto& processes = core::json::member(snapshot, "processes");
    if (processes.is_array())
      for (const auto& p : processes) {
        if (!p.is_object()) continue;
        const auto& input = core::json::member(p, "input_active");
        const auto& key = core::json::member(p, "app_key");
        if (!input.is_boolean() || !input.get<bool>() || !non_empty_text(key)) continue;
        const auto k = key.get<std::string>();
        active.insert(k);
        // A process without a usable pid still makes its app active but is not listed as observed.
        // An app with several processes appears once for each pid.
        if (auto pid = core::json::as_unsigned(core::json::member(p, "pid"))) observed.emplace_back(k, std::to_string(*pid));
        const auto& name = core::json::member(p, "app_name");
        // The first name seen for an app is kept when several of its processes report one.
        if (non_empty_text(name)) names.try_emplace(k, name.get<std::string>());
      }
    if (active.contains("browser")) {
      // Set only when the browser first appears, as restarting it with each snapshot could keep
      // the two seconds from ever passing.
      if (!browser_active_since_) browser_active_since_ = clock_->mono_now();
    } else {
      browser_active_since_.reset();
    }
    // A dismissal lasts until the app leaves the input. When it comes back, for its next meeting,
    // it can be offered again.
    std::erase_if(dismissed_apps_, [&](const std::string& k) { return !active.contains(k); });
    // Copied before active is moved from on the next line. This copy survives a failed snapshot,
    // while active_apps_ is cleared by one.
    snapshot_apps_ = active;
    active_apps_ = std::move(active);
    app_names_ = std::move(names);
    observed_ = std::move(observed);
    input_known_ = true;
  } else {
    // Dismissals are left alone here, so one failed query does not bring back an offer the user
    // has already turned down.
    active_apps_.clear();
    app_names_.clear();
    observed_.clear();
    browser_active_since_.reset();
    input_known_ = false;
  }
  return compute_update();
}

std::optional<Update> NoticeCore::set_context(const std::string& mode, const std::vector<std::string>& keys, bool busy) {
  std::set<std::string> enabled;
  // Manual mode leaves the set empty, so nothing can be offered. Using a set also means that a new
  // order or repeated keys do not count as a change.
  if (mode != "manual") enabled.insert(keys.begin(), keys.end());
  if (enabled == enabled_apps_ && busy == recording_busy_) return std::nullopt;
  enabled_apps_ = std::move(enabled);
  recording_busy_ = busy;
  return compute_update();
}

Update NoticeCore::set_ready(bool ready) {
  ready_ = ready;
  return compute_update();
}

// The browser can become offerable by time alone, without a new snapshot, so this is called to
// look again. It does nothing while a notice is shown.
std::optional<Update> NoticeCore::recheck_browser() {
  if (!browser_active_since_ || shown_) return std::nullopt;
  return compute_update();
}

// Actions are dropped when there is no offer, when a start is already under way, or when the id
// belongs to another offer. An action without an id applies to whatever is offered now.
bool NoticeCore::ignores_action(const std::optional<std::string>& operation_id) const {
  if (!view_.app || view_.starting) return true;
  return operation_id && view_.operation_id != operation_id;
}

// Dismisses the other active apps along with the offered one. With Zoom and Teams both active,
// turning down Zoom would otherwise bring up Teams at once.
void NoticeCore::dismiss_current() {
  // Keys in both the latest and the latest valid snapshot, and the offered key.
  for (const auto& k : active_apps_)
    if (snapshot_apps_.contains(k)) dismissed_apps_.insert(k);
  if (view_.app) dismissed_apps_.insert(*view_.app);
}

// Only marks the offer as starting. The notice stays until finish_handoff reports the outcome, and
// a second start before that is ignored.
std::optional<View> NoticeCore::start(const std::optional<std::string>& operation_id) {
  if (ignores_action(operation_id)) return std::nullopt;
  view_.starting = true;
  return view_;
}

std::optional<std::pair<std::optional<std::string>, Update>> NoticeCore::dismiss(const std::optional<std::string>& operation_id) {
  if (ignores_action(operation_id)) return std::nullopt;
  dismiss_current();
  // Copied first, because compute_update clears the id when no offer is left.
  auto id = view_.operation_id;
  return std::make_pair(std::move(id), compute_update());
}

std::optional<Update> NoticeCore::finish_handoff(const std::optional<std::string>& operation_id, bool ok) {
  // Rejects an outcome only if both ids exist and differ, so a result that arrives after the offer
  // has gone is still taken in.
  if (operation_id && view_.operation_id && view_.operation_id != operation_id) return std::nullopt;
  const bool was_starting = view_.starting;
  view_.starting = false;
  // A successful start handles the meeting, so its apps are dismissed. After a failure the offer
  // can stay.
  if (ok) dismiss_current();
  Update u = compute_update();
  // A failed hand-over leaves the same offer, which the rules see as unchanged; the notice still
  // has to learn that it may start again.
  if (u.kind == Update::Kind::None && was_starting && shown_) u.kind = Update::Kind::State;
  return u;
}

// Clears the offer without dismissing anything. If the app is still active, the next update offers
// it again under a new id.
void NoticeCore::hide() {
  shown_ = false;
  view_ = View{};
}

// Keys that are not active may be passed too, but the next valid snapshot removes them from the
// dismissed set.
Update NoticeCore::remember_handled(const std::vector<std::string>& keys) {
  dismissed_apps_.insert(keys.begin(), keys.end());
  return compute_update();
}

MeetingNoticeState::MeetingNoticeState(const core::Clock& clock, std::function<std::string()> new_id)
    : core(clock, std::move(new_id)) {}

// ---------------------------------------------------------------------------------------------

namespace {

std::shared_ptr<MeetingNoticeState> state_of(app::App& app) { return app.state.get<MeetingNoticeState>(); }

void record_window_positioned(const std::optional<std::string>& operation_id, const char* stage, const char* outcome) {
  Json fields{{"stage", stage}, {"outcome", outcome}};
  // The id can come from a request, so it is written to the journal only if it has the form of a
  // UUID.
  if (valid_uuid(operation_id)) fields["operation_id"] = *operation_id;
  runtime_journal::record("recording.capture", "meeting_notice_window_positioned", fields);
}

void hide_window(app::App& app) {
  (void)app.shell.emit_to(kWindowLabel, "meeting-notice-state", View{}.to_json());
  if (auto w = app.shell.window(kWindowLabel)) (void)w->hide();
}

}  // namespace

// Returns where the window ended up, in the words used by the journal: next to the app for 1, or
// the screen fallback for 0.
core::Result<std::string> position_and_show(shell::Window& window, const std::string& key, double height) {
  auto native = window.native_handle();
  if (!native) return core::fail(native.error().message);
  // A C string ends at its first zero byte, so a key that contains one would be cut to a different
  // key. An empty key is passed instead.
  const std::string c_key = key.find('\0') == std::string::npos ? key : std::string();
  const auto* lib = capture_library();
  // A missing library or function gives -1, which ends in the same failure as any other unexpected
  // result.
  const int32_t r = lib && lib->notice_position_and_show ? lib->notice_position_and_show(*native, c_key.c_str(), kWidth, height) : -1;
  if (r == 1) return std::string("app_window");
  if (r == 0) return std::string("screen_fallback");
  return core::fail(kPositionFailed);
}

// The state is sent before the window is placed. A missing window or a failed placement is
// recorded in the journal and not reported to the caller.
void show_step(app::App& app, const View& view, const std::string& key, double height, const std::optional<std::string>& operation_id) {
  (void)app.shell.emit_to(kWindowLabel, "meeting-notice-state", view.to_json());
  auto w = app.shell.window(kWindowLabel);
  if (!w) {
    record_window_positioned(operation_id, "screen_fallback", "failed");
    return;
  }
  auto placed = position_and_show(*w, key, height);
  if (placed) record_window_positioned(operation_id, placed->c_str(), "ok");
  else record_window_positioned(operation_id, "screen_fallback", "failed");
}

// Must be called without the state's lock, as it reaches into the shell and the journal.
void apply_update(app::App& app, const Update& update) {
  if (update.visibility && valid_uuid(update.visibility->first))
    runtime_journal::record("recording.capture", "meeting_notice_visibility_changed",
                            {{"operation_id", update.visibility->first}, {"visible", update.visibility->second}});
  switch (update.kind) {
    case Update::Kind::None:
      return;
    case Update::Kind::State:
      (void)app.shell.emit_to(kWindowLabel, "meeting-notice-state", update.view.to_json());
      return;
    case Update::Kind::Hide:
      app.shell.post_main([&app] { hide_window(app); });
      return;
    case Update::Kind::Show: {
      const View view = update.view;
      const std::string key = view.app.value_or("");
      const double height = update.height;
      // The values are captured by copy because update may be gone when the main thread runs this.
      // The app is captured by reference and has to outlive the posted task.
      app.shell.post_main([&app, view, key, height] { show_step(app, view, key, height, view.operation_id); });
      return;
    }
  }
}

core::Status create_window(app::App& app) {
  shell::WindowConfig c;
  c.label = kWindowLabel;
  c.url = "app://localhost/index.html?meeting-notice";
  c.title = app::translate(app, app::current_locale(app), "Vesperlyn Recording");
  c.width = static_cast<int>(kWidth);
  c.height = static_cast<int>(kDefaultHeight);
  // Created hidden. It becomes visible when a Show update places it.
  c.visible = false;
  c.resizable = false;
  c.decorations = false;
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.transparent = true;
  c.focus = false;
  c.center = false;
  auto window = app.shell.create_window(c);
  if (!window) return core::fail(window.error().message);
  if (auto native = (*window)->native_handle(); native)
    if (const auto* lib = capture_library(); lib && lib->notice_style) lib->notice_style(*native);
  // Registered last, so a window that could not be created leaves no state behind.
  app.state.manage(std::make_shared<MeetingNoticeState>(*app.clock));
  return {};
}

namespace {

// Computes an update under the state's lock and applies it after the lock is released.
template <typename Compute>
void update_notice(app::App& app, Compute&& compute) {
  auto st = state_of(app);
  if (!st) return;
  Update u;
  {
    std::lock_guard lock(st->mu);
    u = compute(st->core);
  }
  apply_update(app, u);
}

}  // namespace

void on_input_activity(app::App& app, const Json& snapshot) {
  update_notice(app, [&](NoticeCore& core) { return core.on_snapshot(snapshot); });
}

// Does not go through update_notice, because set_context may return nothing when mode, keys and
// busy leave the state as it was.
void set_recording_context(app::App& app, const std::string& mode, const std::vector<std::string>& keys, bool busy) {
  auto st = state_of(app);
  if (!st) return;
  std::optional<Update> u;
  {
    std::lock_guard lock(st->mu);
    u = st->core.set_context(mode, keys, busy);
  }
  if (u) apply_update(app, *u);
}

void set_ready(app::App& app, bool ready) {
  update_notice(app, [&](NoticeCore& core) { return core.set_ready(ready); });
}

// An unknown action or missing state is an error, while an action that no longer fits the offer
// answers false. The lock covers only the core call.
core::Result<bool> handle_action(app::App& app, const std::string& action, const std::optional<std::string>& operation_id) {
  if (action != "start" && action != "dismiss") return core::fail(kUnsupportedAction);
  auto st = state_of(app);
  if (!st) return core::fail(kStateUnavailable);
  if (action == "start") {
    std::optional<View> view;
    {
      std::lock_guard lock(st->mu);
      view = st->core.start(operation_id);
    }
    if (!view) return false;
    (void)app.shell.emit_to(kWindowLabel, "meeting-notice-state", view->to_json());
    if (valid_uuid(view->operation_id))
      runtime_journal::record("recording.capture", "meeting_notice_start_requested", {{"operation_id", *view->operation_id}});
    // The application is activated first, then the main window is shown and focused, and only then
    // is it told to start recording.
    if (const auto* lib = capture_library(); lib && lib->app_activate) lib->app_activate();
    if (auto main = app.shell.window("main")) {
      (void)main->show();  // also brings a minimised window back
      (void)main->focus();
    }
    (void)app.shell.emit_to("main", "meeting-notice-action", Json{{"action", "start"}, {"operation_id", text_or_null(view->operation_id)}});
    return true;
  }
  std::optional<std::pair<std::optional<std::string>, Update>> r;
  {
    std::lock_guard lock(st->mu);
    r = st->core.dismiss(operation_id);
  }
  if (!r) return false;
  if (valid_uuid(r->first)) runtime_journal::record("recording.capture", "meeting_notice_dismissed", {{"operation_id", *r->first}});
  apply_update(app, r->second);
  return true;
}

// False means that the outcome was not used, either because no state exists or because the id
// belongs to another offer.
core::Result<bool> finish_handoff(app::App& app, const std::optional<std::string>& operation_id, bool ok) {
  auto st = state_of(app);
  if (!st) return false;
  std::optional<Update> u;
  {
    std::lock_guard lock(st->mu);
    u = st->core.finish_handoff(operation_id, ok);
  }
  if (!u) return false;
  apply_update(app, *u);
  return true;
}

// Hides the window directly on the calling thread, unlike a Hide update, so a failure can be
// returned. A missing window counts as success.
core::Status hide(app::App& app) {
  if (auto st = state_of(app)) {
    std::lock_guard lock(st->mu);
    st->core.hide();
  }
  (void)app.shell.emit_to(kWindowLabel, "meeting-notice-state", View{}.to_json());
  if (auto w = app.shell.window(kWindowLabel)) TRY(w->hide());
  return {};
}

core::Status resize_window(app::App& app, double height) {
  const double h = clamp_height(height);
  bool shown = false;
  if (auto st = state_of(app)) {
    std::lock_guard lock(st->mu);
    // The height is stored even while the notice is hidden, so that a later Show can use it.
    st->core.set_height(h);
    shown = st->core.shown();
  }
  auto w = app.shell.window(kWindowLabel);
  if (!w) return {};
  // A visible notice is resized through the capture library. A hidden one gets a plain size,
  // rounded to whole units.
  if (shown) {
    auto native = w->native_handle();
    if (!native) return core::fail(native.error().message);
    if (const auto* lib = capture_library(); lib && lib->notice_resize) lib->notice_resize(*native, kWidth, h);
    return {};
  }
  return w->set_size(static_cast<int>(kWidth), static_cast<int>(std::lround(h)));
}

Json get_view(app::App& app) {
  auto st = state_of(app);
  if (!st) return View{}.to_json();
  std::lock_guard lock(st->mu);
  return st->core.view().to_json();
}

void recheck_browser(app::App& app) {
  auto st = state_of(app);
  if (!st) return;
  std::optional<Update> u;
  {
    std::lock_guard lock(st->mu);
    u = st->core.recheck_browser();
  }
  if (u) apply_update(app, *u);
}

bool wants_input_nudge(app::App& app) {
  auto st = state_of(app);
  if (!st) return false;
  std::lock_guard lock(st->mu);
  return st->core.wants_input_nudge();
}

// Returns a copy made under the lock, so the caller can use it while new snapshots arrive.
std::vector<std::pair<std::string, std::string>> observed_apps(app::App& app) {
  auto st = state_of(app);
  if (!st) return {};
  std::lock_guard lock(st->mu);
  return st->core.observed();
}

void remember_handled(app::App& app, const std::vector<std::string>& keys) {
  update_notice(app, [&](NoticeCore& core) { return core.remember_handled(keys); });
}

// Both callbacks refer to the app by reference, so the app must outlive the tick they are stored
// in.
MeetingNoticeTick worker_tick(app::App& app) {
  return {.wants_input_nudge = [&app] { return wants_input_nudge(app); },
          .recheck_browser = [&app] { recheck_browser(app); }};
}

// An empty result means that the name is not handled here, so the caller can look elsewhere.
// Errors of a known request come back inside the inner result.
std::optional<core::Result<Json>> handle_request(app::App& app, const std::string& name, const Json& args,
                                                const std::function<RecordingContext()>& context) {
  using R = core::Result<Json>;
  // These readers treat a member of the wrong type like a missing one.
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto& v = core::json::member(args, key);
    return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
  };
  auto flag = [&](const char* key, bool missing) {
    const auto& v = core::json::member(args, key);
    return v.is_boolean() ? v.get<bool>() : missing;
  };
  auto number = [&](const char* key, double missing) {
    const auto& v = core::json::member(args, key);
    return v.is_number() ? v.get<double>() : missing;
  };
  auto status = [](core::Status s) -> R {
    if (!s) return core::fail(s.error().message);
    return Json(nullptr);
  };
  auto answer = [](core::Result<bool> r) -> R {
    if (!r) return core::fail(r.error().message);
    return Json(*r);
  };
  if (name == "meeting-notice-ready") {
    const bool ready = flag("ready", true);
    // The recording context is set before the notice becomes ready, so the first possible offer
    // already follows the current mode, apps and busy state. In the other order an offer could be
    // made from old settings.
    if (ready && context) {
      const auto c = context();
      set_recording_context(app, c.mode, c.enabled_apps, c.recording_busy);
    }
    set_ready(app, ready);
    return R(Json(nullptr));
  }
  if (name == "meeting-notice-state") return R(get_view(app));
  // A missing action becomes an empty text, which handle_action refuses as unsupported.
  if (name == "meeting-notice-action") return answer(handle_action(app, text("action").value_or(""), text("operation_id")));
  // Without an explicit true the hand-over counts as failed, which keeps the offer from being
  // dismissed by an incomplete answer.
  if (name == "meeting-notice-handoff-result") return answer(finish_handoff(app, text("operation_id"), flag("ok", false)));
  if (name == "meeting-notice-size") return status(resize_window(app, number("height", kDefaultHeight)));
  if (name == "meeting-notice-hide") return status(hide(app));
  if (name == "popover-size") return status(popover::resize_window(app, number("height", popover::kDefaultHeight)));
  if (name == "popover-hide") return status(popover::hide(app));
  return std::nullopt;
}

}  // namespace recording::meeting_notice
