// A program of its own that uses the journal the way the application does, for tests that need
// several processes or a real crash: journal_probe <data dir> <mode> [count].
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "core/crash_capture.h"
#include "core/journal.h"
#include "core/panic.h"
#include "core/thread_names.h"
#include "crash_metadata/build_identity.h"
#include "crash_metadata/os_crashes.h"
#include "diagnostic_bridge/sdk_start.h"
#include "runtime_journal/journal.h"

namespace {

// How long a flush may take before the probe gives up: only a writer that never answers takes it.
constexpr std::chrono::minutes kFlushLimit{2};

void write_records(int count) {
  for (int i = 0; i < count; ++i)
    runtime_journal::record("app", "step", nlohmann::json{{"step_index", i}, {"stage", "prepare"}});
}

// A store to a page that allows nothing: a real SIGSEGV, and no null pointer for the
// undefined-behaviour checker of a sanitized build to stop at first.
void write_to_forbidden_page() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::_Exit(5);
  *static_cast<volatile int*>(page) = 1;
}

// Recursion with a page-sized frame and work after each call, so it cannot become a loop: it
// runs into the guard page below the stack.
[[gnu::noinline]] int overflow_stack(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth == std::numeric_limits<int>::max()) return 0;
  return overflow_stack(depth + 1) + frame[0];
}

void fault(const std::string& how) {
  if (how == "overflow") std::printf("%d\n", overflow_stack(0));
  write_to_forbidden_page();
}

// A record whose field the journal checks against the built-in model lists, the way a runtime's
// stop reports its model.
void record_model_step() {
  runtime_journal::record("local-ai", "runtime_stop_requested", nlohmann::json{{"model", "no-such-model"}});
}

// Crash capture as the application installs it.
core::crash::CaptureOptions crash_options(const std::filesystem::path& data) {
  core::crash::CaptureOptions options;
  options.report_dir = crash_metadata::crash_report_dir(data);
  options.proc_name = "vesperlyn_app";
  options.launch_time = crash_metadata::process_start_time().value_or("");
  options.file_stem = "session";
  return options;
}

// Records from the process's exit: a static object made before main is destroyed after every
// table first used in main, and an exit handler registered in main runs after main's own statics.
struct RecordsAtExit {
  bool armed = false;
  ~RecordsAtExit() {
    if (armed) record_model_step();
  }
};
RecordsAtExit g_records_at_exit;

// The scan reads the previous identity without waiting and sees none while another thread holds
// the journal's lock; the program scans again at each export, so a scan that met a busy journal is
// asked again here. An identity that is really incomplete stays so and still fails the test.
nlohmann::json scan_crashes(const std::filesystem::path& data) {
  nlohmann::json out;
  for (int attempt = 0; attempt < 200; ++attempt) {
    out = crash_metadata::observe_os_crashes(data, 0, 4'000'000'000);
    if (out["gap"] != "previous_session_identity_incomplete" ||
        !runtime_journal::status()["previous_identity"].is_object())
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::filesystem::path data = argv[1];
  const std::string mode = argv[2];
  const int count = argc > 3 ? std::atoi(argv[3]) : 10;
  core::set_current_thread_name("main");
  // early-flush: a flush asked before the journal starts, as an exit path before the start may.
  const bool early_flush_failed = mode == "early-flush" && !runtime_journal::flush_within(std::chrono::seconds(2));
  // early-records: records made before the journal starts, one of them of an unknown module; what
  // the diagnostic bridge is shown of them.
  nlohmann::json bridged = nlohmann::json::array();
  std::optional<diagnostic_bridge::ScopedEventTap> tap;
  if (mode == "early-records") {
    tap.emplace([&](const diagnostic_sdk::EventInput& e, const std::optional<diagnostic_sdk::ReportPlan>&) {
      bridged.push_back(e.field_values);
    });
    runtime_journal::record("app", "step", nlohmann::json{{"count", 41}, {"not_a_known_key", 1}});
    runtime_journal::record("Journal", "step", nlohmann::json{{"stage", "refused"}});
    tap.reset();
  }
  // exit-records[-started]: records after the last flush and while the process exits, in a process
  // that never starts the journal (a test program, a query child) or one that did.
  if (mode.starts_with("exit-records")) {
    g_records_at_exit.armed = true;
    std::atexit(record_model_step);
    record_model_step();
    if (mode == "exit-records") return 0;
  }
  // exit-records-thread: the journal cannot start (a file stands where its folder goes) and a
  // thread goes on recording while the process exits.
  if (mode == "exit-records-thread") {
    std::ofstream(data / runtime_journal::kJournalDirName) << "in the way";
    runtime_journal::initialize(data, "normal");
    std::thread([] {
      for (;;) record_model_step();
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
  }
  // kill-at-start: a process killed the moment its journal has started.
  if (mode == "kill-at-start") {
    runtime_journal::initialize(data, "normal");
    ::raise(SIGKILL);
  }
  // crash-at-start-thread: the application's start (the journal, then crash capture) and at once a
  // fault on a second thread, with nothing flushed.
  if (mode == "crash-at-start-thread") {
    runtime_journal::initialize(data, "normal");
    if (!core::crash::install(crash_options(data))) return 3;
    std::thread([] { fault("store"); }).join();
    return 4;
  }
  runtime_journal::initialize(data, "normal");
  runtime_journal::install_panic_hook();
  runtime_journal::record_launch_initialized("normal");
  if (mode == "exit-records-started") {
    record_model_step();
    (void)runtime_journal::flush_within(kFlushLimit);
    return 0;
  }
  if (mode == "write") {
    write_records(count);
    runtime_journal::record_main_exit("accepted");
    return runtime_journal::flush_within(kFlushLimit) ? 0 : 1;
  }
  if (mode == "hold") {
    write_records(count);
    if (!runtime_journal::flush_within(kFlushLimit)) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // unlisted: records of a module or an event outside the allow-lists, after the start.
  if (mode == "unlisted") {
    runtime_journal::record("translation", "step", nlohmann::json{{"stage", "refused"}});
    runtime_journal::record("pipeline", "summary_started", nlohmann::json{{"stage", "summary"}});
    runtime_journal::record("app", "step", nlohmann::json{{"stage", "prepare"}});
  }
  if (mode == "status" || mode == "early-flush" || mode == "early-records" || mode == "unlisted") {
    // The crash scan's look at the previous identity only tries the journal's lock, and the
    // executable's hash thread takes that lock when it ends: wait for it, so the scan below meets
    // an idle journal however slow the machine is.
    const auto hash_deadline = std::chrono::steady_clock::now() + kFlushLimit;
    while (runtime_journal::status()["binary_sha256"] == "pending" &&
           std::chrono::steady_clock::now() < hash_deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool flushed = runtime_journal::flush_within(kFlushLimit);
    nlohmann::json out{{"flushed", flushed},
                       {"early_flush_failed", early_flush_failed},
                       {"bridged", bridged},
                       {"status", runtime_journal::status()},
                       {"crashes", scan_crashes(data)}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
  }
  // crash[-overflow][-thread]: a store to a forbidden page or a stack overflow, on the main thread
  // or on a second one.
  if (mode.starts_with("crash") || mode == "panic") {
    if (!core::crash::install(crash_options(data))) return 3;
    write_records(count);
    if (!runtime_journal::flush_within(kFlushLimit)) return 1;
    if (mode == "panic") {
      std::thread([] {
        core::set_current_thread_name("vesperlyn-recorder");
        // The message is the kind of text that must never reach the journal.
        core::panic("secret sk-live-planted /home/someone/meeting.wav");
      }).join();
    }
    const std::string how = mode.find("-overflow") != std::string::npos ? "overflow" : "store";
    if (mode.ends_with("-thread")) {
      std::thread([how] { fault(how); }).join();
    } else {
      fault(how);
    }
  }
  return 4;
}
