#pragma once
// What every display probe program does around its real GtkShell: start GTK, run the main loop with
// a watchdog, poll the page on timers, and leave its report for the test (testing/display_test.h).
// Everything here runs on the main thread.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "shell/shell.h"

namespace vtest::probe {

// The GtkShell on the test X server, its web views on the renderer the program chooses; nothing
// when GTK cannot start (the reason is on stderr). Call it before the probe starts any thread.
std::unique_ptr<shell::Shell> create_shell();

// Runs the main loop over `windows`, calling `on_ready` once they are up. A probe that never quits
// is ended with exit code 3 after `limit` (a minute unless said; times kTimeScale), so its test
// fails instead of hanging. Returns the code given to quit(), or 2 when the shell failed (the reason is on stderr).
int run(shell::Shell& sh, std::vector<shell::WindowConfig> windows, std::function<shell::Status()> on_ready = {},
        std::chrono::seconds limit = std::chrono::seconds(60));

// Calls `step` every `interval` on the main loop, the first time after one interval, until it
// returns false.
void every(std::chrono::milliseconds interval, std::function<bool()> step);
// Calls `fn` once on the main loop after `delay`.
void after(std::chrono::milliseconds delay, std::function<void()> fn);

// The window's pixels, saved to `png`: how many distinct colours it shows, the share of the
// commonest one and the mean brightness of its top rows (the menu bar), or {"error": ...}.
core::json::Value window_pixels(shell::Window& w, const std::filesystem::path& png);

// Writes `report` to <out>/report.json and ends the main loop with 0.
void finish(shell::Shell& sh, const std::filesystem::path& out, const core::json::Value& report);

// A page walk to evaluate in the window: it runs once, when the page and its navigation are ready,
// with the helpers every walk uses in scope (V, frame, sleep, until(test, step, limit; the limit
// times kTimeScale), $, and fits,
// the list of what runs outside the window or is cut off); `steps` are the walk's own statements.
std::string page_walk(std::string_view steps);

// Where a probe shows its main window: its size and theme, from the probe's command line.
struct WalkWindow {
  int width = 0;
  int height = 0;
  std::string theme;  // "light" or "dark"
};

// The walk's requests every probe answers. "probe_view" saves the main window's pixels as
// <out>/<view>.png under the view's name in shots(); "probe_focus" gives the main window the
// keyboard focus, as a person's click would; the first "probe_report" takes the walk's report,
// adds "pixels" and what `complete` adds (what the probe itself saw), and finishes.
class WalkReport {
 public:
  WalkReport(shell::Shell& sh, std::filesystem::path out, std::function<void(core::json::Value&)> complete = {});
  // True when `r` was one of them; it is answered then.
  bool handle(shell::CommandRequest& r);
  bool reported() const { return reported_; }
  const core::json::Value& shots() const { return shots_; }

 private:
  shell::Shell& sh_;
  std::filesystem::path out_;
  std::function<void(core::json::Value&)> complete_;
  core::json::Value shots_ = core::json::Value::object();
  bool reported_ = false;
};

// Runs the main loop over `main` shown at `at`'s size (visible, not centred), placed at 0,0 in its
// theme once up, and calls `step` with the window every 200 ms until `done()`: `step` evaluates the
// walk, which runs once when the page is ready. Returns as run() does.
int run_walk(shell::Shell& sh, shell::WindowConfig main, const WalkWindow& at, std::function<bool()> done,
             std::function<void(shell::Window&)> step, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace vtest::probe
