/*
 * Takes a request to quit through to the application's exit or to a refusal that leaves it
 * running. A request claims the shared quit state, journals itself and starts a coordinator
 * thread, which asks about unfinished downloads, shuts the recorder down and stops the recording,
 * in that order. Every way out of that run before the exit is allowed ends in one refusal
 * clean-up. The generation number ties a run to its request, and threads from the default starter
 * are counted so that the exit path can wait for them.
 */
#include "external_recorder/quit_coordinator.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/clock_wait.h"
#include "core/journal.h"

namespace external_recorder {
namespace {

namespace ds = diagnostic_startup;

// Runs the refusal clean-up once, also when the body ends abnormally.
class Refusal {
 public:
  // Keeps references only, so the ports and the decision have to outlive this object.
  Refusal(const QuitPorts& ports, ds::QuitDecision& decision, uint64_t generation)
      : ports_(ports), decision_(decision), generation_(generation) {}
  // Does nothing after an explicit refusal or a disarm. An exception must not leave a destructor,
  // so one thrown by a port ends here.
  ~Refusal() {
    if (!armed_) return;
    try {
      refuse(std::nullopt);
    } catch (...) {
      // The decision's own destructor still journals it.
    }
  }
  // Without a reason the decision keeps the one it already holds. Disarming comes first, so a port
  // that throws midway does not make the destructor run the clean-up again.
  void refuse(std::optional<std::string_view> reason) {
    armed_ = false;
    if (reason) decision_.set_reason(std::string(*reason));
    ds::QuitState& s = ds::quit_state();
    // A newer request keeps its own running flag.
    if (s.generation.load() == generation_) s.quit_in_progress.store(false);
    ports_.lifecycle_complete(generation_, false);
    const std::string why = decision_.record() ? decision_.record()->reason_code : std::string();
    decision_.complete(false, why);
  }
  void disarm() { armed_ = false; }

 private:
  const QuitPorts& ports_;
  ds::QuitDecision& decision_;
  uint64_t generation_;
  bool armed_ = true;
};

// The coordinator threads still running; the exit path waits for them before the application goes.
struct RunningCoordinators {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  int running = 0;
};

RunningCoordinators& running_coordinators() {
  static RunningCoordinators* r = new RunningCoordinators();  // a late thread may still leave it
  return *r;
}

// False means that no thread was started and the body will not run.
bool start_counted_thread(std::function<void()> body) {
  RunningCoordinators& r = running_coordinators();
  {
    std::lock_guard lock(r.mu);
    // Counted before the thread exists, so a waiter cannot see zero between the start and the
    // body's first step.
    ++r.running;
  }
  try {
    std::thread([body = std::move(body)] {
      // Constructed ahead of the body, so its destructor lowers the count only once the body has
      // returned.
      struct Leave {
        ~Leave() {
          RunningCoordinators& r = running_coordinators();
          std::lock_guard lock(r.mu);
          --r.running;
          r.cv.notify_all();
        }
      } leave;
      body();
    }).detach();
    return true;
  } catch (...) {
    std::lock_guard lock(r.mu);
    --r.running;
    r.cv.notify_all();
    return false;
  }
}

// True means quit and give up the download, since the OK button carries the quit label.
bool confirm_download_cancel(const QuitPorts& ports) {
  const bool has_main = ports.present_main_window();
  const std::string locale = ports.current_locale();
  QuitPorts::Dialog d;
  d.ok_label = ports.translate(locale, kConfirmQuitLabel);
  d.cancel_label = ports.translate(locale, kKeepDownloadingLabel);
  d.message = ports.translate(locale, kDownloadUnfinishedText);
  d.title = ports.translate(locale, kDownloadInProgressTitle);
  d.attach_to_main = has_main;
  return ports.ask(d);
}

}  // namespace

void run_quit_coordinator(const QuitPorts& ports, ds::QuitDecision decision, uint64_t generation) {
  // Set up before the first port is called, so a throw from any step up to the disarm still ends
  // in a refusal.
  Refusal refusal(ports, decision, generation);
  try {
    if (ports.transfer_in_progress() && !confirm_download_cancel(ports)) return refusal.refuse("cancelled");
    if (auto wound = ports.begin_shutdown(); !wound) {
      const std::string locale = ports.current_locale();
      QuitPorts::Dialog d;
      d.message = ports.translate(locale, wound.error().message);
      d.title = ports.translate(locale, kUnableToQuitTitle);
      d.ok_label = "OK";
      (void)ports.ask(d);
      return refusal.refuse("external_recorder_shutdown_failed");
    }
    // Reached only after the shutdown succeeded. If the stop fails the program goes on running, so
    // the recorder's quit flag is cleared and its window shown again.
    auto stopped = ports.request_stop_for_quit(generation);
    if (!stopped) {
      ports.clear_recorder_quit_flag();
      ports.show_recorder();
      return refusal.refuse("stop_failed");
    }
    // Allowed, in this order, so the exit path never sees the flag without the outcome.
    ports.lifecycle_complete(generation, true);
    // A null result stands for nothing to save, and any other value for a saved recording.
    decision.set_reason(stopped->is_null() ? "no_recording" : "recording_saved");
    // Has to come before the decision is moved away, or the destructor would refuse a quit that
    // was just allowed, using a moved-from decision.
    refusal.disarm();
    ds::store_pending(std::move(decision));
    ds::quit_state().quit_allowed.store(true);
    ports.exit_app(0);
  } catch (const std::exception&) {
    // Unwound: the refusal runs with the reason the decision holds.
  }
}

namespace {

void journal_quit_request(std::string_view source, uint64_t generation,
                          const std::function<RecordingGlance()>& recording) {
  const RecordingGlance glance = recording ? recording() : RecordingGlance{};
  nlohmann::json fields{{"source", std::string(source)},
                        {"quit_generation", generation},
                        {"recording_active", glance.active}};
  if (glance.session_id) fields["session_id"] = *glance.session_id;
  runtime_journal::record("app", "quit_requested", fields);
}

}  // namespace

// Returns the generation of the quit under way: a repeated request joins the running one and gets
// its number. 0 means that no coordinator could be started.
uint64_t request_app_quit(std::string_view source, std::function<QuitPorts()> make_ports, const core::Clock& clock,
                          std::function<bool(std::function<void()>)> start_thread,
                          const std::function<RecordingGlance()>& recording,
                          const std::function<std::unique_lock<std::mutex>()>& operation_lock) {
  ds::QuitState& s = ds::quit_state();
  std::unique_lock<std::mutex> operations;
  // Held across both the flag and begin_quit, so another request that takes the same lock sees the
  // two together. It is released before the journalling, which calls back into the caller's code.
  if (operation_lock) operations = operation_lock();
  // The exchange lets exactly one of several simultaneous requests see false and go on.
  if (s.quit_in_progress.exchange(true)) {
    const uint64_t current = s.generation.load();
    if (operations.owns_lock()) operations.unlock();
    journal_quit_request(source, current, recording);
    return current;
  }
  ds::QuitDecision decision = ds::begin_quit(clock);
  if (operations.owns_lock()) operations.unlock();
  // Read now because the decision is moved into the body below.
  const uint64_t generation = decision.record()->quit_generation;
  journal_quit_request(source, generation, recording);
  auto body = [make_ports = std::move(make_ports), generation,
               d = std::make_shared<ds::QuitDecision>(std::move(decision))]() mutable {
    // Made on the coordinator thread and kept for the whole run, which holds references to it.
    const QuitPorts ports = make_ports();
    run_quit_coordinator(ports, std::move(*d), generation);
  };
  if (!start_thread) start_thread = start_counted_thread;
  // std::function needs a callable it can copy, so the copies share this one body.
  auto shared_body = std::make_shared<decltype(body)>(std::move(body));
  if (!start_thread([shared_body] { (*shared_body)(); })) {
    // The body blocks on dialogs that the main thread shows, so it cannot run here instead: the
    // request is refused and the program keeps running. Dropping the body records the decision.
    if (s.generation.load() == generation) s.quit_in_progress.store(false);
    shared_body.reset();
    return 0;
  }
  return generation;
}

// Covers threads from start_counted_thread only, since a start_thread passed in by the caller is
// not counted.
bool wait_for_quit_coordinators(std::chrono::milliseconds bound, const core::Clock& clock) {
  RunningCoordinators& r = running_coordinators();
  std::unique_lock lock(r.mu);
  return core::wait_until_on(r.cv, lock, clock, core::deadline_after(clock, bound), [&] { return r.running == 0; });
}

}  // namespace external_recorder
