// The platform-free rules of the capture library: meeting identity, the input-activity observer on
// a manual clock, notice placement and the quit deferral's generation protocol.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "input_activity.h"
#include "meeting_identity.h"
#include "notice_geometry.h"
#include "quit_deferral.h"

namespace capture {
namespace {

using nlohmann::json;

// A non-empty Flatpak id decides alone; otherwise the executable name must match whole, ignoring
// case. For a browser the address matters too: none gives "browser", a Meet address gives
// "google-meet", and another address gives no key at all. The host is compared whole and without
// regard to case, but the scheme must be lower case.
TEST(MeetingIdentity, KeysOfIdentities) {
  struct Case {
    const char* flatpak;
    const char* exe;
    std::optional<std::string_view> url;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"", "zoom", {}, "zoom"},
      {"", "ZOOM", {}, "zoom"},
      {"", "zoom-helper", {}, std::nullopt},  // exact names, no prefixes
      {"us.zoom.Zoom", "zoom", {}, "zoom"},
      {"us.zoom.Zoom.Extra", "zoom", {}, std::nullopt},  // a Flatpak id decides alone
      {"", "teams-for-linux", {}, "teams"},
      {"com.slack.Slack", "slack", {}, "slack"},
      {"", "firefox", {}, "browser"},
      {"org.mozilla.firefox", "firefox", {}, "browser"},
      {"", "chromium", std::string_view("https://MEET.GOOGLE.COM/abc-defg-hij"), "google-meet"},
      {"", "chromium", std::string_view("HTTPS://meet.google.com/abc"), std::nullopt},
      {"", "chromium", std::string_view("https://example.com/"), std::nullopt},
      {"", "chromium", std::string_view("https://meet.google.com.evil.example/"), std::nullopt},
      {"", "gedit", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(meeting_key(c.flatpak, c.exe, c.url), c.key) << c.flatpak << " " << c.exe;
  // Only the name and arguments are filled in, so the browser is recognised by its name and the
  // address comes from the --app= argument.
  ProcessInfo p;
  p.name = "google-chrome";
  p.args = {"google-chrome", "--profile-directory=Default", "--app=https://meet.google.com/x"};
  EXPECT_EQ(meeting_key(p), "google-meet");
  EXPECT_EQ(meeting_key_of_title("Meet - abc-defg-hij - Chromium"), "google-meet");
  // The title must have "Meet" as a word of its own; "Meeting" merely starts with the same
  // letters.
  EXPECT_EQ(meeting_key_of_title("Meeting notes - Firefox"), std::nullopt);
  // The id lies between "app-flatpak-" and the final "-4242.scope". A path without such a unit
  // gives an empty id, which meeting_key takes as not being a Flatpak.
  EXPECT_EQ(flatpak_id_of_cgroup("0::/user.slice/app-flatpak-us.zoom.Zoom-4242.scope\n"), "us.zoom.Zoom");
  EXPECT_EQ(flatpak_id_of_cgroup("0::/user.slice/session-2.scope\n"), "");
}

// A process table in memory, keyed by pid, so list() returns the processes in ascending pid order
// and read() gives nothing for an unknown pid.
class FakeProcesses : public ProcessTable {
 public:
  void add(int pid, int ppid, std::string name) {
    ProcessInfo p;
    p.pid = pid;
    p.ppid = ppid;
    p.name = name;
    p.exe = "/usr/bin/" + name;
    p.args = {name};
    table[pid] = p;
  }
  std::vector<ProcessInfo> list() override {
    std::vector<ProcessInfo> out;
    for (auto& [pid, p] : table) out.push_back(p);
    return out;
  }
  std::optional<ProcessInfo> read(int pid) override {
    auto it = table.find(pid);
    if (it == table.end()) return std::nullopt;
    return it->second;
  }
  std::map<int, ProcessInfo> table;
};

// A stream source under the test's control: it hands out whatever the test last set, counts the
// reads, and keeps the observer's change callback so that the test can fire it.
class ScriptedStreams : public ActivitySource {
 public:
  std::optional<std::vector<AudioStream>> read() override {
    ++reads;
    return streams;
  }
  bool watch(std::function<void()> c) override {
    changed = std::move(c);
    return watch_ok;
  }
  void unwatch() override { changed = nullptr; }
  // No value stands for a server that cannot be read, an empty vector for a readable one without
  // streams.
  std::optional<std::vector<AudioStream>> streams = std::vector<AudioStream>{};
  std::function<void()> changed;
  bool watch_ok = true;
  int reads = 0;
};

// Timers on a clock the test moves.
class ManualTimers : public MainTimers {
 public:
  uint64_t after(std::chrono::milliseconds d, std::function<void()> w) override {
    // Ids start at 1, so 0 is never the id of a job.
    jobs[++next] = {now + d, std::move(w)};
    return next;
  }
  void cancel(uint64_t id) override { jobs.erase(id); }
  // Only queued here; it runs at the start of the next pass in advance().
  void post(std::function<void()> w) override { posted.push_back(std::move(w)); }
  // Runs what falls due within the span, in order of time. Jobs scheduled by other jobs count as
  // well, so a timer that renews itself every 2 s fires five times in one advance of 10 s.
  void advance(std::chrono::milliseconds d) {
    const auto until = now + d;
    for (;;) {
      // The queue is emptied before its work runs, so work that posts more fills a fresh vector
      // instead of changing the one being walked.
      for (auto& p : std::exchange(posted, {})) p();
      auto due = jobs.end();
      // Finds the earliest job that is due. The strict comparison gives a tie to the lower id, the
      // job scheduled first.
      for (auto it = jobs.begin(); it != jobs.end(); ++it)
        if (it->second.first <= until && (due == jobs.end() || it->second.first < due->second.first)) due = it;
      if (due == jobs.end()) break;
      // The clock stops at the job's own due time, so a timer it sets counts from there and not
      // from the end of the span.
      now = due->second.first;
      // Moved out and erased before it runs, because the work may add or cancel jobs and so change
      // the map.
      auto work = std::move(due->second.second);
      jobs.erase(due);
      work();
    }
    now = until;
  }
  std::chrono::milliseconds now{0};
  uint64_t next = 0;
  std::map<uint64_t, std::pair<std::chrono::milliseconds, std::function<void()>>> jobs;
  std::vector<std::function<void()>> posted;
};

class Observer : public ::testing::Test {
 protected:
  Observer() {
    procs.add(100, 1, "zoom");
    // Names match whole, so this one has no key by itself; it can count as Zoom only through its
    // parent, pid 100.
    procs.add(101, 100, "zoom-audio");  // a helper of Zoom
    procs.add(200, 1, "firefox");
    procs.add(300, 1, "chromium");
    procs.add(400, 1, "recorder-tool");
  }
  void set(std::vector<AudioStream> s) { streams.streams = std::move(s); }
  // The first flag marks a recording stream, the second one that is running and not corked.
  static AudioStream in(int pid) { return {pid, true, true, ""}; }
  static AudioStream out(int pid) { return {pid, false, true, ""}; }
  // Reads the latest snapshot emitted, so at least one must have been. Because the observer emits
  // on change, the last one still describes the present state after a refresh that emitted
  // nothing.
  std::vector<int> listed() const {
    std::vector<int> pids;
    const json snapshot = json::parse(emitted.back());
    for (const auto& p : snapshot["processes"]) pids.push_back(p["pid"]);
    return pids;
  }
  InputActivityObserver::Callback record() {
    return [this](const std::string& t) { emitted.push_back(t); };
  }

  FakeProcesses procs;
  ScriptedStreams streams;
  ManualTimers timers;
  // Built from the three fakes above and therefore declared after them: members are constructed in
  // this order and destroyed in reverse, so the fakes outlive the observer.
  InputActivityObserver obs{streams, procs, timers};
  std::vector<std::string> emitted;
};

// A recording process is listed if it plays itself, or if a process with the same app key plays.
// Having no key is not a shared key: pid 400 stays out while only Firefox plays.
TEST_F(Observer, CapturingIsListedOnlyWhileTheSameProcessOrAppKeyPlays) {
  struct Case {
    std::vector<AudioStream> streams;
    std::vector<int> listed;
  };
  const std::vector<Case> cases{
      {{in(400)}, {}},                     // records, plays nothing
      {{in(400), out(400)}, {400}},        // the same process plays
      {{in(101), out(100)}, {101}},        // Zoom's helper records while Zoom plays
      {{in(200), out(300)}, {200}},        // two browsers share the key "browser"
      {{in(400), out(200)}, {}},           // a keyless recorder and a browser playing
      {{AudioStream{400, true, false, ""}, out(400)}, {}},   // a corked record stream is no capture
      {{out(400), in(100), in(400), out(100)}, {100, 400}},  // sorted by pid
  };
  obs.start(record());
  for (const auto& c : cases) {
    set(c.streams);
    // Refreshes at once, without the manual clock having to move.
    obs.nudge();
    EXPECT_EQ(listed(), c.listed) << emitted.back();
  }
  // The last row left pids 100 and 400, so index 0 is Zoom and index 1 the recorder without a key.
  // Writing the parsed JSON out again sorts the keys and drops spaces, so equal text proves that
  // form.
  const json last = json::parse(emitted.back());
  EXPECT_EQ(last.dump(), emitted.back()) << "keys sorted, compact";
  EXPECT_EQ(last["processes"][0]["app_key"], "zoom");
  EXPECT_TRUE(last["processes"][1]["app_key"].is_null());
}

TEST_F(Observer, EmitsOnlyOnChangeAndAgainAfterARestart) {
  obs.start(record());
  EXPECT_EQ(emitted.size(), 1u);
  obs.nudge();
  timers.advance(std::chrono::seconds(10));  // five fallback refreshes, nothing new
  EXPECT_EQ(emitted.size(), 1u);
  // The source is still read while nothing is emitted: once at the start and five times by the
  // fallback, at 2, 4, 6, 8 and 10 s.
  EXPECT_GE(streams.reads, 6);
  std::vector<std::string> second;
  obs.start([&](const std::string& t) { second.push_back(t); });  // same snapshot: no call
  EXPECT_TRUE(second.empty());
  // Stopping also forgets the last snapshot, which is why the start below emits again although
  // nothing has changed.
  EXPECT_EQ(obs.stop(), json({{"watching", false}, {"processes", json::array()}}));
  obs.start(record());
  EXPECT_EQ(emitted.size(), 2u);
}

TEST_F(Observer, ABurstOfChangesRefreshesOnce150msAfterItsStart) {
  obs.start(record());
  const int before = streams.reads;
  // Changes arrive at 0, 10 and so on up to 90 ms, and the loop ends at 100 ms. The first one sets
  // the deadline; if each later one moved it, the refresh would come at 240 ms instead of 150.
  for (int i = 0; i < 10; ++i) {
    streams.changed();
    timers.advance(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(streams.reads, before);
  timers.advance(std::chrono::milliseconds(50));  // 150 ms after the first change
  EXPECT_EQ(streams.reads, before + 1);
  // The refresh at 150 ms restarts the fallback, so it is due at 2150 ms and not at 2000; this
  // step ends at 2149.
  timers.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(streams.reads, before + 1);
  timers.advance(std::chrono::milliseconds(1));  // the fallback, 2 s after that refresh
  EXPECT_EQ(streams.reads, before + 2);
}

TEST_F(Observer, DelayedWorkOfAnEarlierGenerationDoesNothing) {
  obs.start(record());
  // Must come before the stop: unwatch() empties the function, and calling an empty std::function
  // throws.
  streams.changed();
  obs.stop();
  const int reads = streams.reads;
  timers.advance(std::chrono::seconds(5));
  EXPECT_EQ(streams.reads, reads);
  EXPECT_TRUE(timers.jobs.empty());
}

TEST_F(Observer, AnUnreadableServerAndAMissingWatchAreUnhealthy) {
  // The watch itself succeeds here, yet a failed read is enough to make the listener unhealthy.
  streams.streams.reset();
  json s = obs.start(record());
  EXPECT_FALSE(s["query_succeeded"]);
  EXPECT_FALSE(s["listener_healthy"]);
  EXPECT_EQ(s["processes"], json::array());
  // A stream without a pid cannot be tied to a process, so it is counted as unknown.
  streams.streams = std::vector<AudioStream>{AudioStream{std::nullopt, true, true, ""}};
  streams.watch_ok = true;
  s = obs.start(record());
  EXPECT_TRUE(s["listener_healthy"]);
  EXPECT_EQ(s["unknown_count"], 1);
  ScriptedStreams broken;
  broken.watch_ok = false;
  InputActivityObserver other(broken, procs, timers);
  // The callback may be null; the state is then taken from the returned snapshot.
  EXPECT_FALSE(other.start(nullptr)["listener_healthy"]);
}

using geometry::Rect;
using geometry::Screen;

// The result is -1 without a screen, 0 for a screen's corner and 1 for a meeting window's corner.
// The notice sits 16 inside the top right: on the first screen x is 1920 - 380 - 16 = 1524 and y
// is 32 + 16 = 48, as y grows downwards.
TEST(NoticeGeometry, Placement) {
  // The first rectangle is the whole screen, the second its visible part; here a strip of 32 at
  // the top is taken.
  const Screen one{{0, 0, 1920, 1080}, {0, 32, 1920, 1048}};
  const Screen two{{1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}};
  struct Case {
    std::vector<Screen> screens;
    std::optional<Rect> meeting;
    std::optional<geometry::Point> mouse;
    double w, h;
    int result;
    Rect frame;
  };
  // In the spanning row the window covers 120 of the first screen's width and 680 of the second's,
  // so the second is used and x is 2600 - 380 - 16 = 2204. The last two rows show the limits: 100
  // by 1000 becomes 240 by 480, and a height of 50 becomes 140.
  const std::vector<Case> cases{
      {{}, std::nullopt, std::nullopt, 380, 222, -1, {}},
      {{one}, std::nullopt, std::nullopt, 380, 222, 0, {1920 - 380 - 16, 48, 380, 222}},
      {{one, two}, std::nullopt, geometry::Point{2000, 10}, 380, 222, 0, {3200 - 380 - 16, 16, 380, 222}},
      {{one}, Rect{100, 100, 800, 600}, std::nullopt, 380, 222, 1, {900 - 380 - 16, 116, 380, 222}},
      // near the right and top edges: kept 16 inside the visible frame
      {{one}, Rect{1500, 0, 420, 300}, std::nullopt, 380, 222, 1, {1920 - 380 - 16, 48, 380, 222}},
      // spanning two screens: the larger part wins
      {{one, two}, Rect{1800, 100, 800, 400}, std::nullopt, 380, 222, 1, {2600 - 380 - 16, 116, 380, 222}},
      {{one}, std::nullopt, std::nullopt, 100, 1000, 0, {1920 - 240 - 16, 48, 240, 480}},
      {{one}, std::nullopt, std::nullopt, 380, 50, 0, {1920 - 380 - 16, 48, 380, 140}},
  };
  for (const auto& c : cases) {
    const auto p = geometry::place_notice(c.screens, std::nullopt, c.meeting, c.mouse, c.w, c.h);
    EXPECT_EQ(p.result, c.result);
    // Without a screen there is no placement, so the frame is not checked.
    if (c.result >= 0) {
      EXPECT_EQ(p.frame, c.frame);
    }
  }
  // Resizing at the top-right margin grows left and downwards.
  EXPECT_EQ(geometry::resize_notice({1524, 48, 380, 222}, one, 380, 400), (Rect{1524, 48, 380, 400}));
  // The right edge stays at 1524 + 380 = 1904, so a width of 500 moves x to 1404.
  EXPECT_EQ(geometry::resize_notice({1524, 48, 380, 222}, one, 500, 222), (Rect{1404, 48, 500, 222}));
  // A visible frame shorter than the notice and both margins keeps the bottom margin.
  const Screen low{{0, 0, 1920, 332}, {0, 32, 1920, 300}};
  // 400 plus two margins of 16 does not fit in a height of 300. The bottom edge stays at 332 - 16
  // = 316, which puts the top at -84, above the screen.
  EXPECT_EQ(geometry::resize_notice({1524, 48, 380, 222}, low, 380, 400), (Rect{1524, 332 - 400 - 16, 380, 400}));
}

// The largest window that qualifies wins. In the last list each window fails for its own reason:
// too small, not on layer 0, or fully transparent. The predicate accepts everything, so it plays
// no part in that.
TEST(NoticeGeometry, MeetingWindowChoice) {
  auto win = [](double w, double h, int layer = 0, double alpha = 1) {
    geometry::WindowInfo i;
    i.layer = layer;
    i.alpha = alpha;
    i.pid = 7;
    i.bounds = Rect{0, 0, w, h};
    return i;
  };
  auto all = [](const geometry::WindowInfo&) { return true; };
  EXPECT_EQ(geometry::find_meeting_window({win(300, 200), win(800, 600)}, all)->width, 800);
  EXPECT_EQ(geometry::find_meeting_window({win(300, 200), win(200, 150)}, all)->width, 300);
  EXPECT_FALSE(geometry::find_meeting_window({win(150, 90), win(800, 600, 1), win(800, 600, 0, 0)}, all));
}

// The callback returns the generation that will answer the quit, or 0 to refuse at once. An answer
// resumes the waiting event only if the generations match, while the highest generation answered
// is recorded separately. In the last row 7 is recorded first, then 6 resumes its event with false
// and the record stays at 7.
TEST(QuitDeferral, GenerationProtocol) {
  // Each row: what the callback returns (and answers inside it), later answers, and what the
  // event's reply saw.
  struct Case {
    const char* name;
    uint64_t returns;
    std::optional<std::pair<uint64_t, bool>> inside;
    std::vector<std::pair<uint64_t, bool>> later;
    std::optional<bool> resumed;
    uint64_t completed;
  };
  const std::vector<Case> cases{
      {"refused at once", 0, {}, {}, false, 0},
      {"answered inside the callback", 5, std::pair<uint64_t, bool>{5, true}, {}, true, 5},
      {"answered later, refused", 5, {}, {{5, false}}, false, 5},
      {"an answer for another generation resumes nothing", 6, {}, {{5, true}}, std::nullopt, 5},
      {"an older answer is not recorded but still resumes its event", 6, {}, {{7, true}, {6, false}}, false, 7},
  };
  for (const auto& c : cases) {
    // The callback needs the object it is being passed to, so it goes through a pointer that is
    // set after construction and before handle() runs it.
    QuitDeferral* self = nullptr;
    QuitDeferral d([&]() -> uint64_t {
      if (c.inside) self->complete(c.inside->first, c.inside->second);
      return c.returns;
    });
    self = &d;
    // Stays without a value until the event is answered, which keeps "still waiting" apart from
    // "refused".
    std::optional<bool> resumed;
    d.handle(QuitEvent{[&](bool a) { resumed = a; }}, true);
    for (auto [g, a] : c.later) d.complete(g, a);
    EXPECT_EQ(resumed, c.resumed) << c.name;
    EXPECT_EQ(d.completed_generation(), c.completed) << c.name;
  }
  // A second event while one is pending is refused; the first stays pending.
  QuitDeferral d([] { return uint64_t{9}; });
  std::optional<bool> first, second;
  d.handle(QuitEvent{[&](bool a) { first = a; }}, true);
  d.handle(QuitEvent{[&](bool a) { second = a; }}, true);
  EXPECT_EQ(second, false);
  EXPECT_FALSE(first);
  d.complete(9, true);
  EXPECT_EQ(first, true);
  // Off the main loop: refused, nothing asked.
  int asked = 0;
  // The comma expression counts the call and then returns generation 1, so the zero below proves
  // that the callback was not run.
  QuitDeferral off([&] { return ++asked, uint64_t{1}; });
  std::optional<bool> r;
  off.handle(QuitEvent{[&](bool a) { r = a; }}, false);
  EXPECT_EQ(r, false);
  EXPECT_EQ(asked, 0);
  d.complete(8, false);  // older than 9: completed stays 9 / allowed
  EXPECT_EQ(d.completed_generation(), 9u);
  EXPECT_TRUE(d.completed_allowed());
}

}  // namespace
}  // namespace capture
