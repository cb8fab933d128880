#pragma once
// A recorder worker on a real workspace folder, the deterministic capture library and a manual
// clock: the test pushes audio through the library and moves the clock.
#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "recording/recorder_worker.h"
#include "workspace/workspace.h"

namespace rectest {

struct FakeCapture {
  void (*reset)() = nullptr;
  void (*add_input)(const char*, const char*, int32_t, double, bool) = nullptr;
  void (*add_output)(const char*, const char*, int32_t, double, bool) = nullptr;
  int32_t (*push)(const char*, const float*, int32_t) = nullptr;
  void (*remove)(const char*) = nullptr;
  int32_t (*power_activities)() = nullptr;
};

// Binds the fake library for the program's calls and resolves its controls; false on failure.
bool bind_fake_capture(const std::filesystem::path& library, FakeCapture& out);

// Binds the fake library afresh with the devices of `device_snapshot` (a microphone "mic" and
// speakers "speakers", mono at 48 kHz), with empty save services; false on failure.
bool bind_fake_devices(const std::filesystem::path& library, FakeCapture& out);

// A snapshot the worker accepts.
core::json::Value device_snapshot();

struct Rig {
  // `adjust` changes the worker's dependencies last, before the worker is made.
  explicit Rig(const std::filesystem::path& dir, recording::RecordingPreferences prefs = {},
               recording::LiveServices live = {}, recording::ScreenshotServices screenshot = {},
               const std::function<void(recording::WorkerDeps&)>& adjust = {});
  ~Rig();

  // Runs the tasks posted to the main thread, as the main thread would.
  void run_main_tasks();
  // Runs passes until the first device query is adopted.
  bool settle_devices();
  // `ms` of constant audio per source at the devices' rates ("mic", "speakers", mono), in 20 ms steps, one pass per step.
  void record(int ms, float mic, float system);

  FakeCapture fake;
  double mic_rate = 48000;
  double system_rate = 48000;

  std::filesystem::path dir;
  core::ManualClock clock;
  std::optional<workspace::Workspace> ws;
  std::shared_ptr<recording::RecorderFront> front;
  std::unique_ptr<recording::RecorderWorker> worker;
  std::vector<std::pair<std::string, core::json::Value>> events;
  int status_posts = 0;  // status-item updates posted (the test plays the main thread)
  std::vector<std::function<void()>> main_tasks;  // posted, not yet run
};

// A real live transcription session whose worker ends at once: its queue shows what the recorder
// fed it, and nothing runs behind the test's back.
std::unique_ptr<recording::transcription::LiveTranscription> start_idle_live(
    recording::transcription::LiveStartOptions options);

// How many running sources of the fake library take audio from `device` (one silent frame each).
int sources_on(const FakeCapture& fake, const char* device);

// Every sample of a 16-bit mono WAV file.
std::vector<int16_t> read_samples(const std::filesystem::path& wav);

}  // namespace rectest
