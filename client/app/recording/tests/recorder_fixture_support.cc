/*
 * Puts a real recorder worker on top of a controllable capture library, a manual clock and
 * recorded callbacks. Binding the library comes first, then the rig is built, devices are settled,
 * and recording alternates pushed audio, clock steps and worker passes on the calling thread.
 * Tasks for the main thread only pile up until the test runs them. What the worker emits and posts
 * lands in the rig's own members, which the tests read directly.
 */
#include "recorder_fixture_support.h"

#include <chrono>
#include <thread>
#include <utility>

#include "capture_callbacks/capture_library.h"
#include "core/wav_reader.h"
#include "recording/memo_save.h"

namespace rectest {

namespace fs = std::filesystem;
using core::json::Value;

bool bind_fake_capture(const fs::path& library, FakeCapture& out) {
  if (!recording::bind_capture_library(library)) return false;
  // Opening the same path again yields the image already loaded, so these controls act on the
  // state the recorder's calls see. The handle stays open to keep the pointers valid.
  void* h = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return false;
  out.reset = reinterpret_cast<void (*)()>(::dlsym(h, "ql_fake_reset"));
  out.add_input = reinterpret_cast<decltype(out.add_input)>(::dlsym(h, "ql_fake_add_input"));
  out.add_output = reinterpret_cast<decltype(out.add_output)>(::dlsym(h, "ql_fake_add_output"));
  out.push = reinterpret_cast<decltype(out.push)>(::dlsym(h, "ql_fake_push"));
  out.remove = reinterpret_cast<decltype(out.remove)>(::dlsym(h, "ql_fake_remove_device"));
  out.power_activities = reinterpret_cast<decltype(out.power_activities)>(::dlsym(h, "ql_fake_power_activities"));
  // One missing symbol fails the whole binding; the other pointers may be set by then.
  return out.reset && out.add_input && out.add_output && out.push && out.remove && out.power_activities;
}

bool bind_fake_devices(const fs::path& library, FakeCapture& out) {
  if (!bind_fake_capture(library, out)) return false;
  // Clears devices left by an earlier test before adding this one's.
  out.reset();
  out.add_input("mic", "Microphone", 1, 48000, true);
  out.add_output("speakers", "Speakers", 1, 48000, true);
  recording::set_save_services({});
  return true;
}

Value device_snapshot() {
  return Value{{"microphones", Value::array({Value{{"id", "mic"}, {"is_default", true}}})},
               {"outputs", Value::array({Value{{"id", "speakers"}, {"is_default", true}}})},
               {"output_id", "speakers"},
               {"system_audio_supported", true},
               {"output_selection_supported", true}};
}

std::unique_ptr<recording::transcription::LiveTranscription> start_idle_live(
    recording::transcription::LiveStartOptions options) {
  recording::transcription::LiveEnvironment env;
  // The given body is dropped and an empty thread returned, so it can be joined but never drains
  // the queue.
  env.spawn_thread = [](std::function<void()>) { return std::thread([] {}); };
  return recording::transcription::start_live_transcription(std::move(env), std::move(options));
}

Rig::Rig(const fs::path& d, recording::RecordingPreferences prefs, recording::LiveServices live,
         recording::ScreenshotServices screenshot, const std::function<void(recording::WorkerDeps&)>& adjust)
    : dir(d) {
  auto opened = workspace::Workspace::open(dir);
  // If the workspace does not open, the worker gets a null workspace pointer.
  if (opened) ws.emplace(std::move(*opened));
  front = std::make_shared<recording::RecorderFront>();
  recording::WorkerDeps deps;
  deps.workspace = ws ? &*ws : nullptr;
  deps.workspace_dir = dir;
  deps.recording_dir = dir / "recording";
  fs::create_directories(deps.recording_dir);
  deps.clock = &clock;
  deps.front = front;
  deps.preferences = std::move(prefs);
  deps.live = std::move(live);
  deps.screenshot = std::move(screenshot);
  // This callback and the emit one keep the rig's address, so the rig must stay where it is.
  deps.post_main = [this](std::function<void()> task) {
    ++status_posts;
    main_tasks.push_back(std::move(task));
  };
  deps.update_status_item = [] {};
  deps.query_devices = [](const std::string&, const std::optional<std::string>&, bool) -> core::Result<Value> {
    return device_snapshot();
  };
  deps.emit = [this](std::string_view event, const Value& payload) -> core::Status {
    events.emplace_back(std::string(event), payload);
    return {};
  };
  if (adjust) adjust(deps);
  worker = std::make_unique<recording::RecorderWorker>(std::move(deps));
}

// The worker goes first: the event and task lists are declared after it, so they would otherwise
// be destroyed while its callbacks could still write to them.
Rig::~Rig() { worker.reset(); }

void Rig::run_main_tasks() {
  // The list is taken out before the loop, so a task may post another; that one waits for the next
  // call.
  for (auto tasks = std::exchange(main_tasks, {}); auto& task : tasks) task();
}

bool Rig::settle_devices() {
  worker->start_device_query(std::nullopt);
  // The deadline runs on real time, since nothing here advances the manual clock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    worker->poll_device_query();
    if (worker->device_snapshot()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void Rig::record(int ms, float mic, float system) {
  for (int t = 0; t < ms; t += 20) {
    // At 48000 Hz a step is 48000 / 50 = 960 samples. A length that is no multiple of 20 is
    // rounded up: 50 ms makes three steps.
    std::vector<float> m(size_t(mic_rate / 50), mic);
    std::vector<float> s(size_t(system_rate / 50), system);
    if (fake.push) {
      fake.push("mic", m.data(), int32_t(m.size()));
      fake.push("speakers", s.data(), int32_t(s.size()));
    }
    clock.advance(std::chrono::milliseconds(20));
    worker->run_once(std::chrono::nanoseconds(0));
  }
}

int sources_on(const FakeCapture& fake, const char* device) {
  const float frame[8] = {};
  // Without a bound library the answer is -1, which differs from zero sources.
  return fake.push ? fake.push(device, frame, 1) : -1;
}

std::vector<int16_t> read_samples(const fs::path& wav) {
  auto reader = core::WavReader::open(wav);
  // An unreadable file gives the same empty list as one without samples.
  if (!reader) return {};
  auto all = reader->read_i16(size_t(reader->total_samples()));
  return all ? *all : std::vector<int16_t>{};
}

}  // namespace rectest
