// The meeting notice's rules as a table of steps on a manual clock, and its operations over a
// headless shell.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/uuid.h"
#include "recording_windows/meeting_notice/meeting_notice.h"
#include "recording_windows/popover/popover.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"

namespace {

using Json = core::json::Value;
using recording::meeting_notice::NoticeCore;
using recording::meeting_notice::Update;
using Kind = Update::Kind;
using namespace std::chrono_literals;

// A valid snapshot with the given keys using input.
Json snap(const std::vector<std::string>& keys) {
  // Process ids are numbered from 100 in the order of keys, so {"zoom", "teams"} gives zoom 100
  // and teams 101. A scenario below compares these numbers as text, so changing the start value or
  // the order breaks it.
  Json processes = Json::array();
  int pid = 100;
  for (const auto& k : keys)
    processes.push_back({{"input_active", true}, {"app_key", k}, {"app_name", k + " app"}, {"pid", pid++}});
  processes.push_back({{"input_active", false}, {"app_key", "slack"}});  // not using input
  processes.push_back({{"input_active", true}, {"app_key", ""}});        // not a meeting app
  return {{"supported", true}, {"watching", true}, {"query_succeeded", true}, {"processes", processes}};
}
// Only query_succeeded differs from the flags of a valid snapshot. It lets a scenario tell a query
// that failed from one that succeeded and found nobody using input.
Json failed_snap() { return {{"supported", true}, {"watching", true}, {"query_succeeded", false}, {"processes", Json::array()}}; }

// The core keeps a pointer to clock and its id callback captures this, so clock and ids are
// declared before core and a Fixture must stay where it was built, neither copied nor moved. The
// counter is raised before use, which makes the first offer "id-1".
struct Fixture {
  core::ManualClock clock;
  int ids = 0;
  NoticeCore core{clock, [this] { return "id-" + std::to_string(++ids); }};
};

// One step of a scenario: what happens, and what the notice then offers.
struct Step {
  std::string what;
  std::function<std::optional<Update>(Fixture&)> act;
  std::optional<Kind> kind;  // none: the step answers no update
  // The application and id expected in the core's view after the step, not in the returned update.
  // Empty means that nothing is offered at that point.
  std::optional<std::string> app;
  std::optional<std::string> id;
  bool starting = false;
};

// on_snapshot answers an update every time, so a step built here needs a kind. Kind::None stands
// for an update with nothing to apply, while an empty kind would fail the has_value comparison in
// the loop.
Step snapshot(std::vector<std::string> keys, std::optional<Kind> kind, std::optional<std::string> app,
              std::optional<std::string> id) {
  // The keys are captured by value because the step runs in the loop, long after this call has
  // returned.
  return {"snapshot", [keys](Fixture& f) { return std::optional(f.core.on_snapshot(snap(keys))); }, kind, app, id};
}
// The clock moves first and the recheck follows, so the recheck sees the full wait. An empty kind
// means recheck_browser had nothing to answer, as when the browser is already offered.
Step wait(std::chrono::milliseconds d, std::optional<Kind> kind, std::optional<std::string> app, std::optional<std::string> id) {
  return {"wait+recheck",
          [d](Fixture& f) {
            f.clock.advance(d);
            return f.core.recheck_browser();
          },
          kind, app, id};
}
// Busy is false in each of these steps, so the table never covers a recording in progress; the
// next test does. An empty kind is expected where the call changes nothing, such as repeating the
// same mode and keys.
Step context(std::string mode, std::vector<std::string> keys, std::optional<Kind> kind, std::optional<std::string> app,
             std::optional<std::string> id) {
  return {"context " + mode, [=](Fixture& f) { return f.core.set_context(mode, keys, false); }, kind, app, id};
}
Step ready(bool r, std::optional<Kind> kind, std::optional<std::string> app, std::optional<std::string> id) {
  return {"ready", [r](Fixture& f) { return std::optional(f.core.set_ready(r)); }, kind, app, id};
}

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// Each scenario gets a fresh Fixture, so ids restart at "id-1" and no dismissal carries over. Its
// steps share that Fixture and depend on their order.
TEST(MeetingNoticeRules, ScenariosOfferHideAndKeepTheirOperationIds) {
  // The enabled key "google-meet" is what allows the process key "browser" to be offered; the two
  // names differ on purpose throughout the table.
  const std::vector<std::string> all{"zoom", "teams", "google-meet"};
  // In a step's kind, Kind::None is an update without work and {} is no update at all. The browser
  // scenario fixes the limit as inclusive: 1500 ms of use is cut by an empty snapshot, counting
  // restarts, 1999 ms is still too short, and 1 ms more reaches 2000 ms and shows the offer.
  const Scenario scenarios[] = {
      {"zoom wins over teams when both start",
       {context("auto", all, Kind::None, {}, {}), ready(true, Kind::None, {}, {}),
        snapshot({"teams", "zoom"}, Kind::Show, "zoom", "id-1"), snapshot({"teams", "zoom"}, Kind::None, "zoom", "id-1")}},
      {"an offered teams stays when zoom starts too",
       {context("auto", all, Kind::None, {}, {}), ready(true, Kind::None, {}, {}),
        snapshot({"teams"}, Kind::Show, "teams", "id-1"), snapshot({"teams", "zoom"}, Kind::None, "teams", "id-1"),
        snapshot({"zoom"}, Kind::Show, "zoom", "id-2")}},
      {"a browser is offered after two seconds of use; a gap restarts the wait",
       {context("auto", {"google-meet"}, Kind::None, {}, {}), ready(true, Kind::None, {}, {}),
        snapshot({"browser"}, Kind::None, {}, {}), wait(1500ms, Kind::None, {}, {}), snapshot({}, Kind::None, {}, {}),
        snapshot({"browser"}, Kind::None, {}, {}), wait(1999ms, Kind::None, {}, {}),
        wait(1ms, Kind::Show, "browser", "id-1"), wait(2s, {}, "browser", "id-1")}},
      {"a browser without google-meet enabled is never offered",
       {context("auto", {"zoom"}, Kind::None, {}, {}), ready(true, Kind::None, {}, {}),
        snapshot({"browser"}, Kind::None, {}, {}), wait(3s, Kind::None, {}, {})}},
      {"manual mode offers nothing",
       {context("manual", all, {}, {}, {}), ready(true, Kind::None, {}, {}), snapshot({"zoom"}, Kind::None, {}, {})}},
      {"nothing before ready; ready false hides an open offer at once",
       {context("auto", all, Kind::None, {}, {}), snapshot({"zoom"}, Kind::None, {}, {}),
        ready(true, Kind::Show, "zoom", "id-1"), ready(false, Kind::Hide, {}, {})}},
      {"a failed query hides the offer; the next good one offers again with a new id",
       {context("auto", all, Kind::None, {}, {}), ready(true, Kind::None, {}, {}),
        snapshot({"zoom"}, Kind::Show, "zoom", "id-1"),
        {"failed snapshot", [](Fixture& f) { return std::optional(f.core.on_snapshot(failed_snap())); }, Kind::Hide, {}, {}},
        snapshot({"zoom"}, Kind::Show, "zoom", "id-2")}},
      {"disabling the offered app hides it",
       {context("auto", all, Kind::None, {}, {}), ready(true, Kind::None, {}, {}),
        snapshot({"zoom"}, Kind::Show, "zoom", "id-1"), context("auto", {"teams"}, Kind::Hide, {}, {}),
        context("auto", {"teams"}, {}, {}, {})}},
      {"dismissed zoom returns only after it stopped using the microphone",
       {context("auto", all, Kind::None, {}, {}), ready(true, Kind::None, {}, {}),
        snapshot({"zoom"}, Kind::Show, "zoom", "id-1"),
        {"dismiss", [](Fixture& f) { return std::optional(f.core.dismiss(std::string("id-1"))->second); }, Kind::Hide, {}, {}},
        snapshot({"zoom"}, Kind::None, {}, {}), snapshot({}, Kind::None, {}, {}), snapshot({"zoom"}, Kind::Show, "zoom", "id-2")}},
      {"a stale id is ignored; start then a failed hand-over keeps the offer",
       {context("auto", all, Kind::None, {}, {}), ready(true, Kind::None, {}, {}),
        snapshot({"zoom"}, Kind::Show, "zoom", "id-1"),
        {"stale start", [](Fixture& f) { EXPECT_FALSE(f.core.start(std::string("id-9"))); return std::optional<Update>(); }, {}, "zoom", "id-1"},
        {"start", [](Fixture& f) { EXPECT_TRUE(f.core.start(std::string("id-1"))); return std::optional<Update>(); }, {}, "zoom", "id-1", true},
        {"second start", [](Fixture& f) { EXPECT_FALSE(f.core.start(std::nullopt)); return std::optional<Update>(); }, {}, "zoom", "id-1", true},
        {"handoff failed", [](Fixture& f) { return f.core.finish_handoff(std::string("id-1"), false); }, Kind::State, "zoom", "id-1"}}},
      {"a good hand-over ends the offer and dismisses what was recorded",
       {context("auto", all, Kind::None, {}, {}), ready(true, Kind::None, {}, {}),
        snapshot({"zoom", "teams"}, Kind::Show, "zoom", "id-1"),
        {"start", [](Fixture& f) { EXPECT_TRUE(f.core.start(std::nullopt)); return std::optional<Update>(); }, {}, "zoom", "id-1", true},
        {"handoff from another offer", [](Fixture& f) { return f.core.finish_handoff(std::string("id-7"), true); }, {}, "zoom", "id-1", true},
        {"handoff ok", [](Fixture& f) { return f.core.finish_handoff(std::string("id-1"), true); }, Kind::Hide, {}, {}},
        snapshot({"zoom", "teams"}, Kind::None, {}, {})}},
      {"apps a stopped recording handled return only after they stopped using the microphone",
       {context("auto", all, Kind::None, {}, {}), ready(true, Kind::None, {}, {}),
        snapshot({"zoom", "teams"}, Kind::Show, "zoom", "id-1"),
        {"handled",
         [](Fixture& f) {
           using Observed = std::vector<std::pair<std::string, std::string>>;
           // Observed applications keep the snapshot's order, with process ids as text. The idle
           // slack row and the row with an empty key that snap adds must not appear.
           EXPECT_EQ(f.core.observed(), (Observed{{"zoom", "100"}, {"teams", "101"}}));
           // Both applications are handed over together, so teams, which is still using the
           // microphone, does not take the place of zoom and the update is a Hide.
           return std::optional(f.core.remember_handled({"zoom", "teams"}));
         },
         Kind::Hide, {}, {}},
        snapshot({"zoom"}, Kind::None, {}, {}), snapshot({}, Kind::None, {}, {}), snapshot({"zoom"}, Kind::Show, "zoom", "id-2")}},
      {"a hide request forgets the offer without dismissing it",
       {context("auto", all, Kind::None, {}, {}), ready(true, Kind::None, {}, {}),
        snapshot({"zoom"}, Kind::Show, "zoom", "id-1"),
        {"hide", [](Fixture& f) { f.core.hide(); return std::optional<Update>(); }, {}, {}, {}},
        snapshot({"zoom"}, Kind::Show, "zoom", "id-2")}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    Fixture f;
    for (size_t i = 0; i < s.steps.size(); ++i) {
      const auto& step = s.steps[i];
      SCOPED_TRACE(std::to_string(i) + ": " + step.what);
      const auto u = step.act(f);
      // This must be an ASSERT: it leaves the test on a mismatch, so the dereference of step.kind
      // below is reached only when both sides hold a value.
      ASSERT_EQ(u.has_value(), step.kind.has_value());
      if (u) {
        EXPECT_EQ(static_cast<int>(u->kind), static_cast<int>(*step.kind));
      }
      // The view is checked after every step, including those that answer no update. That is how a
      // stale start or a foreign hand-over is shown to leave the offer untouched.
      const auto view = f.core.view();
      EXPECT_EQ(view.app, step.app);
      EXPECT_EQ(view.operation_id, step.id);
      EXPECT_EQ(view.starting, step.starting);
      EXPECT_FALSE(view.busy);
    }
  }
}

// Here the recording is busy before the offer appears, so the view starts with replacing set, and
// the offer then lives through the end of that recording.
TEST(MeetingNoticeRules, VisibilityChangesNameTheOfferAndReplacingFollowsTheRecording) {
  Fixture f;
  (void)f.core.set_context("auto", {"zoom"}, true);
  (void)f.core.set_ready(true);
  auto shown = f.core.on_snapshot(snap({"zoom"}));
  ASSERT_TRUE(shown.visibility);
  EXPECT_EQ(*shown.visibility, std::make_pair(std::string("id-1"), true));
  EXPECT_TRUE(shown.view.replacing);
  EXPECT_EQ(shown.view.app_name, "zoom app");
  auto stopped = f.core.set_context("auto", {"zoom"}, false);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(static_cast<int>(stopped->kind), static_cast<int>(Kind::State)) << "same offer, replacing changed";
  // The window stays visible under the same id, so there is no visibility change to journal.
  EXPECT_FALSE(stopped->visibility);
  auto gone = f.core.on_snapshot(snap({}));
  ASSERT_TRUE(gone.visibility);
  // The pair still carries the id of the offer that ended, although the view in the same update is
  // already empty.
  EXPECT_EQ(*gone.visibility, std::make_pair(std::string("id-1"), false));
  // Absent values are written as null instead of being left out, so the front end receives all six
  // keys each time.
  EXPECT_EQ(gone.view.to_json(), Json::parse(R"({"app":null,"app_name":null,"busy":false,"operation_id":null,"replacing":false,"starting":false})"));
  // The nudge depends on ready and on a non-empty set of enabled applications, not on an open
  // offer, so it stays true after the hide.
  EXPECT_TRUE(f.core.wants_input_nudge());
  (void)f.core.set_context("manual", {"zoom"}, false);
  // Zoom is still passed and ready is still set, so this holds only because manual mode leaves the
  // enabled set empty.
  EXPECT_FALSE(f.core.wants_input_nudge());
}

TEST(MeetingNoticeRules, HeightsAreClamped) {
  using recording::meeting_notice::clamp_height;
  EXPECT_EQ(clamp_height(1000), 480);
  EXPECT_EQ(clamp_height(10), 140);
  EXPECT_EQ(clamp_height(300), 300);
  EXPECT_EQ(clamp_height(std::nan("")), 222);
  // Infinity takes the default of 222 and is not cut to the upper limit of 480, so the finite
  // check has to come before the clamping.
  EXPECT_EQ(clamp_height(INFINITY), 222);
}

class MeetingNoticeWindow : public ::testing::Test {
 protected:
  // The main window is created hidden so that a test can see the start action make it visible.
  MeetingNoticeWindow() {
    shell::WindowConfig main;
    main.label = "main";
    main.url = "app://localhost/index.html";
    main.visible = false;
    (void)shell_.create_window(main);
  }
  // The name is searched with its quotes in the dumped detail, so "meeting-notice" would not match
  // an emit of "meeting-notice-state".
  std::vector<Json> emits(const std::string& event) {
    std::vector<Json> out;
    for (const auto& e : shell_.log("emit"))
      if (e.detail.dump().find("\"" + event + "\"") != std::string::npos) out.push_back(e.detail);
    return out;
  }
  // Declaration order matters: app_ is built from the shell and the directory, so it comes last
  // and is destroyed first.
  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
  app::App app_{shell_, dir_.path()};
};

TEST_F(MeetingNoticeWindow, BeforeTheWindowExistsRequestsAnswerTheirFixedTexts) {
  namespace mn = recording::meeting_notice;
  EXPECT_EQ(mn::get_view(app_)["app"], nullptr);
  EXPECT_EQ(mn::handle_action(app_, "start", std::nullopt).error().message, "Meeting notice state is unavailable");
  // The action name is checked before the state, so an unknown action gets its own error even
  // while no state exists.
  EXPECT_EQ(mn::handle_action(app_, "open", std::nullopt).error().message, "Unsupported meeting notice action");
  // Unlike handle_action, a missing state is no error here: the call succeeds and answers false.
  // The resize below likewise succeeds without a window.
  EXPECT_EQ(mn::finish_handoff(app_, std::nullopt, true).value(), false);
  EXPECT_TRUE(mn::resize_window(app_, 300));
  EXPECT_FALSE(mn::wants_input_nudge(app_));
}

TEST_F(MeetingNoticeWindow, AnOfferIsShownStartedAndHandedToTheMainWindow) {
  namespace mn = recording::meeting_notice;
  ASSERT_TRUE(mn::create_window(app_));
  auto notice = shell_.window("meeting-notice");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->current_url(), "app://localhost/index.html?meeting-notice");
  EXPECT_FALSE(*notice->is_visible());
  EXPECT_EQ(notice->state()->width, 380);

  mn::set_recording_context(app_, "auto", {"zoom"}, false);
  mn::set_ready(app_, true);
  mn::on_input_activity(app_, snap({"zoom"}));
  shell_.run_until_idle();  // the show step runs on the main thread
  auto view = mn::get_view(app_);
  ASSERT_EQ(view["app"], "zoom");
  // No id generator is passed in this test, so the id is a real UUID that differs on each run and
  // has to be read back from the view for the later calls.
  const std::string id = view["operation_id"].get<std::string>();
  EXPECT_TRUE(core::Uuid::parse(id)) << id;
  ASSERT_FALSE(emits("meeting-notice-state").empty());
  EXPECT_FALSE(*notice->is_visible()) << "a headless window cannot be placed, so it stays hidden";

  // An id that matches no offer answers false and leaves the offer open, which the start on the
  // next line relies on.
  EXPECT_EQ(mn::handle_action(app_, "dismiss", std::string("00000000-0000-4000-8000-000000000000")).value(), false);
  EXPECT_EQ(mn::handle_action(app_, "start", id).value(), true);
  EXPECT_EQ(mn::get_view(app_)["starting"], true);
  auto actions = emits("meeting-notice-action");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_NE(actions[0].dump().find(id), std::string::npos);
  EXPECT_TRUE(*shell_.window("main")->is_visible());

  EXPECT_EQ(mn::finish_handoff(app_, id, true).value(), true);
  shell_.run_until_idle();
  EXPECT_EQ(mn::get_view(app_)["app"], nullptr);

  // Hidden, the notice's size goes through the shell, clamped.
  ASSERT_TRUE(mn::resize_window(app_, 1000));
  EXPECT_EQ(notice->state()->height, 480);
}

}  // namespace

namespace {

TEST_F(MeetingNoticeWindow, FrontEndRequestsFillTheirDefaults) {
  namespace mn = recording::meeting_notice;
  ASSERT_TRUE(mn::create_window(app_));
  ASSERT_TRUE(recording::popover::create_window(app_));
  int asked = 0;
  auto context = [&] {
    ++asked;
    return mn::RecordingContext{"auto", {"zoom"}, false};
  };
  // The result has two layers. The optional says whether the name is known, and the Result inside
  // says whether the request succeeded, so ASSERT_TRUE(call(...)) checks only the first and
  // ASSERT_TRUE(*call(...)) checks the second.
  auto call = [&](const std::string& name, const Json& args) { return mn::handle_request(app_, name, args, context); };

  EXPECT_FALSE(call("meeting-notice-nope", Json::object()));
  ASSERT_TRUE(call("meeting-notice-ready", Json::object()));  // missing "ready" counts as true
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(mn::wants_input_nudge(app_));
  ASSERT_TRUE(call("meeting-notice-ready", Json{{"ready", false}}));
  EXPECT_EQ(asked, 1) << "only a ready front end asks for the recording context";
  EXPECT_FALSE(mn::wants_input_nudge(app_));

  EXPECT_EQ(call("meeting-notice-action", Json{{"action", "open"}})->error().message, "Unsupported meeting notice action");
  EXPECT_EQ(call("meeting-notice-action", Json{{"action", "start"}})->value(), false) << "nothing is offered";
  // With the state present, a hand-over without an id is accepted while nothing is offered, in
  // contrast to the false that finish_handoff answers before the window is created.
  EXPECT_EQ(call("meeting-notice-handoff-result", Json::object())->value(), true);
  EXPECT_EQ(call("meeting-notice-state", Json::object())->value()["app"], nullptr);

  // A height that is not a number falls back to the default of 222 and the request still succeeds.
  ASSERT_TRUE(*call("meeting-notice-size", Json{{"height", "tall"}}));
  EXPECT_EQ(shell_.window("meeting-notice")->state()->height, 222);
  // The popover has its own limits: 100 is raised to 180, and a request without a height gives
  // 320.
  ASSERT_TRUE(*call("popover-size", Json{{"height", 100}}));
  EXPECT_EQ(shell_.window("recording-popover")->state()->height, 180);
  ASSERT_TRUE(*call("popover-size", Json::object()));
  EXPECT_EQ(shell_.window("recording-popover")->state()->height, 320);
  // Shown first, because otherwise the hide below would pass on a window that was never visible.
  ASSERT_TRUE(shell_.window("recording-popover")->show());
  ASSERT_TRUE(*call("popover-hide", Json::object()));
  EXPECT_FALSE(*shell_.window("recording-popover")->is_visible());
}

}  // namespace
