// The deterministic test build's sound system: devices kept in memory, audio pushed by the test on
// its own thread and delivered synchronously. A source's stop waits for a delivery in flight, so
// no callback runs after stop returns (a stop from inside its own callback only marks it).
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "activity_source.h"
#include "backend.h"
#include <nlohmann/json.hpp>
#include "downmix.h"
#include "vesperlyn_capture_fake.h"

namespace capture {

namespace {

// Simulates a sound system in memory, so that devices appear, deliver, change and vanish exactly
// when a test says so. The ql_fake_ device functions edit one shared FakeWorld; FakeBackend reads
// it to list devices and start a FakeSource, whose owner is the Handle given to the caller while
// the world keeps a weak pointer. A push takes a snapshot from live_sources() and delivers on the
// pushing thread. A source's delivery_ lock may be held when world().mu is taken, never the
// reverse. FakeActivity stands apart, with its own lock and streams.
struct FakeDevice {
  std::string id, name;
  uint32_t native = 0;
  bool input = false;
  uint32_t channels = 1;
  double rate = 48000;
};

class FakeSource;

// mu guards all the fields below, not just the device list. It is not recursive, so code that
// holds it must not call live_sources() or a backend method that locks it again.
struct FakeWorld {
  std::mutex mu;
  std::vector<FakeDevice> devices;  // guarded by mu
  // These hold ids, not pointers. Removing a device leaves its id here, so a "default" start then
  // fails until a device with that id is added again or another default is set.
  std::string default_input, default_output;
  uint32_t next_native = 1;
  bool mic_authorised = true;
  int32_t output_mode = 0;
  int32_t power = 0;
  std::vector<std::weak_ptr<FakeSource>> sources;

  // Caller holds mu. The pointer goes into the vector, so it must not be used after the lock is
  // released or a device is added or removed. With duplicate ids the first one added is found.
  FakeDevice* find(const std::string& id) {
    for (auto& d : devices)
      if (d.id == id) return &d;
    return nullptr;
  }
};

// Allocated once and never deleted, so it is still usable by code that runs during static
// destruction at exit.
FakeWorld& world() {
  static auto* w = new FakeWorld();
  return *w;
}

class FakeSource : public CaptureSource, public std::enable_shared_from_this<FakeSource> {
 public:
  FakeSource(std::string device, bool mic, uint32_t channels, double rate, SourceCallbacks cb)
      : device_(std::move(device)), mic_(mic), channels_(channels), rate_(rate), cb_(std::move(cb)) {}

  bool is_microphone() const override { return mic_; }

  // Brings back a source whose device went away. It succeeds only if a device with the same id has
  // the channel count and rate the source started with: after a start at 2 channels and 48000, a
  // device re-added with 1 channel gives false. A source still running returns true without
  // looking at the device.
  bool restart() override {
    std::lock_guard lock(delivery_);
    if (stopped_) return false;
    if (running_) return true;
    std::lock_guard wl(world().mu);
    const FakeDevice* d = world().find(device_);
    if (d == nullptr || d->channels != channels_ || d->rate != rate_) return false;
    running_ = true;
    return true;
  }

  void stop() override {
    // The delivering thread already holds delivery_ while the callback runs, so locking it again
    // here would deadlock. The flag alone is enough: the next deliver() sees it and refuses.
    if (delivering_thread_.load() == std::this_thread::get_id()) {
      stopped_ = true;
      return;
    }
    std::lock_guard lock(delivery_);
    stopped_ = true;
  }

  const std::string& device() const { return device_; }

  // Returns whether the callback was called. delivery_ stays locked throughout the callback, which
  // is what makes a stop() from another thread wait for it.
  bool deliver(const float* interleaved, int32_t frames) {
    std::lock_guard lock(delivery_);
    if (stopped_ || !running_) return false;
    // The buffer is a member, so its capacity is reused from push to push; the callback's pointer
    // holds only until the next delivery.
    mono_.resize(static_cast<size_t>(std::max(frames, 0)));
    downmix_interleaved(interleaved, mono_.size(), channels_, mono_.data());
    delivering_thread_ = std::this_thread::get_id();
    cb_.audio(mono_.data(), frames, rate_);
    delivering_thread_ = std::thread::id();
    return true;
  }

  // Marks the source as not running, then reports the loss. The failure callback runs after
  // delivery_ is released, so it may call stop() or restart(), which take that lock. A second call
  // finds running_ false and reports nothing.
  void device_gone() {
    {
      std::lock_guard lock(delivery_);
      if (stopped_ || !running_) return;
      running_ = false;
    }
    if (mic_) {
      cb_.failure("audio-device-changed", 1);
    } else {
      cb_.failure("System audio stopped: The audio output was removed.", 0);
    }
  }

 private:
  std::string device_;
  bool mic_;
  uint32_t channels_;
  double rate_;
  SourceCallbacks cb_;
  std::mutex delivery_;
  bool running_ = true;   // guarded by delivery_
  bool stopped_ = false;  // guarded by delivery_ (or set by the delivering thread itself)
  std::vector<float> mono_;
  std::atomic<std::thread::id> delivering_thread_{};
};

// Returns strong references, so a source outlives the caller's loop even if a callback drops its
// Handle. The callers act on the sources after world().mu is released, because callbacks and
// restart() may need it. Expired entries are swept out on the way.
std::vector<std::shared_ptr<FakeSource>> live_sources() {
  std::lock_guard lock(world().mu);
  std::vector<std::shared_ptr<FakeSource>> out;
  auto& list = world().sources;
  list.erase(std::remove_if(list.begin(), list.end(), [](auto& w) { return w.expired(); }), list.end());
  for (auto& w : list)
    if (auto s = w.lock()) out.push_back(std::move(s));
  return out;
}

class FakeBackend final : public AudioBackend {
 public:
  DeviceLists devices() override {
    std::lock_guard lock(world().mu);
    DeviceLists lists;
    lists.reachable = true;
    for (const auto& d : world().devices) {
      DeviceEntry e{d.id, d.name, d.native, false};
      if (d.input) {
        e.is_default = d.id == world().default_input;
        lists.inputs.push_back(e);
      } else {
        e.is_default = d.id == world().default_output;
        lists.outputs.push_back(e);
      }
    }
    lists.default_output = world().default_output;
    return lists;
  }

  bool microphone_authorised() override {
    std::lock_guard lock(world().mu);
    return world().mic_authorised;
  }

  CaptureResult<std::unique_ptr<CaptureSource>> start_microphone(const std::string& uid, SourceCallbacks cb) override {
    std::lock_guard lock(world().mu);
    // Permission is tested before the device, so a refused microphone gives the permission failure
    // even when the id is unknown too.
    if (!world().mic_authorised)
      return std::unexpected(CaptureFailure::permission(
          "Allow Vesperlyn microphone access in your desktop's privacy settings."));
    const std::string id = uid == "default" ? world().default_input : uid;
    const FakeDevice* d = world().find(id);
    if (d == nullptr || !d->input)
      return std::unexpected(CaptureFailure::message(
          uid == "default" ? "No active microphone is available."
                           : "The selected microphone is disconnected. Choose another microphone or Smart selection."));
    return make(id, true, *d, std::move(cb));
  }

  CaptureResult<std::unique_ptr<CaptureSource>> start_system_audio(const std::string& output, SourceCallbacks cb) override {
    std::lock_guard lock(world().mu);
    const std::string id = output == "default" ? world().default_output : output;
    const FakeDevice* d = world().find(id);
    if (d == nullptr || d->input) return std::unexpected(CaptureFailure::message("The selected audio output is unavailable."));
    return make(id, false, *d, std::move(cb));
  }

  bool output_settable() override {
    std::lock_guard lock(world().mu);
    return world().output_mode != 1;
  }

  OutputSwitch set_default_output(const std::string& id) override {
    std::lock_guard lock(world().mu);
    switch (world().output_mode) {
      case 1: return OutputSwitch::not_settable;
      case 2: return OutputSwitch::failed;
      case 3: return OutputSwitch::applied;  // accepted, never followed
      // The id is not checked against the device list; an unknown one becomes the default as it
      // stands.
      default: world().default_output = id; return OutputSwitch::applied;
    }
  }

  std::string default_output() override {
    std::lock_guard lock(world().mu);
    return world().default_output;
  }

  bool begin_power_activity() override {
    std::lock_guard lock(world().mu);
    ++world().power;
    return true;
  }
  void end_power_activity() override {
    std::lock_guard lock(world().mu);
    --world().power;
  }

 private:
  // Caller holds world().mu.
  static std::unique_ptr<CaptureSource> make(const std::string& id, bool mic, const FakeDevice& d, SourceCallbacks cb) {
    // The table owns the source; the world keeps a weak reference for pushes.
    auto shared = std::make_shared<FakeSource>(id, mic, d.channels, d.rate, std::move(cb));
    // The caller holds world().mu, as this list requires. Only a weak pointer is stored, so the
    // source ends with its Handle and is not kept alive by the world.
    world().sources.push_back(shared);
    return std::make_unique<Handle>(std::move(shared));
  }

  struct Handle final : CaptureSource {
    explicit Handle(std::shared_ptr<FakeSource> s) : source(std::move(s)) {}
    // Dropping the handle stops the source, so a push that still holds a reference to it delivers
    // nothing more.
    ~Handle() override { source->stop(); }
    bool is_microphone() const override { return source->is_microphone(); }
    bool restart() override { return source->restart(); }
    void stop() override { source->stop(); }
    std::shared_ptr<FakeSource> source;
  };
};

}  // namespace

AudioBackend& audio_backend() {
  static auto* backend = new FakeBackend();
  return *backend;
}

// Streams as the test sets them; a change calls the watcher at once on the caller's thread.
class FakeActivity final : public ActivitySource {
 public:
  std::optional<std::vector<AudioStream>> read() override {
    std::lock_guard lock(mu);
    return streams;
  }
  bool watch(std::function<void()> changed) override {
    std::lock_guard lock(mu);
    watcher = std::move(changed);
    return true;
  }
  void unwatch() override {
    std::lock_guard lock(mu);
    watcher = nullptr;
  }
  // The watcher is copied under the lock and called after it is released, so it can call read() or
  // unwatch() without deadlock.
  void set(std::optional<std::vector<AudioStream>> s) {
    std::function<void()> w;
    {
      std::lock_guard lock(mu);
      streams = std::move(s);
      w = watcher;
    }
    if (w) w();
  }

 private:
  std::mutex mu;
  // An empty list means that nothing is streaming; nullopt is a different answer, set by passing
  // null to ql_fake_set_streams.
  std::optional<std::vector<AudioStream>> streams = std::vector<AudioStream>{};  // guarded by mu
  std::function<void()> watcher;                                                  // guarded by mu
};

FakeActivity& fake_activity() {
  static auto* a = new FakeActivity();
  return *a;
}

ActivitySource& activity_source() { return fake_activity(); }

}  // namespace capture

using capture::world;

extern "C" {

void ql_fake_reset(void) {
  // Must come before the lock: stop() waits for delivery_, and the thread holding that may itself
  // be waiting for world().mu. next_native is left as it is, so native numbers do not repeat after
  // a reset.
  for (auto& s : capture::live_sources()) s->stop();
  std::lock_guard lock(world().mu);
  world().devices.clear();
  world().sources.clear();
  world().default_input.clear();
  world().default_output.clear();
  world().mic_authorised = true;
  world().output_mode = 0;
  world().power = 0;
}

static void add_device(const char* id, const char* name, int32_t channels, double rate, bool is_default, bool input) {
  if (id == nullptr) return;
  std::lock_guard lock(world().mu);
  // The strings are copied, so the caller keeps its own. A channel count below 1 becomes 1, which
  // keeps the down-mix from dividing by zero.
  capture::FakeDevice d{id, name ? name : "", world().next_native++, input,
                        static_cast<uint32_t>(channels < 1 ? 1 : channels), rate};
  world().devices.push_back(d);
  if (is_default) (input ? world().default_input : world().default_output) = id;
}

void ql_fake_add_input(const char* id, const char* name, int32_t channels, double rate, bool is_default) {
  add_device(id, name, channels, rate, is_default, true);
}

void ql_fake_add_output(const char* id, const char* name, int32_t channels, double rate, bool is_default) {
  add_device(id, name, channels, rate, is_default, false);
}

void ql_fake_remove_device(const char* id) {
  if (id == nullptr) return;
  {
    std::lock_guard lock(world().mu);
    auto& list = world().devices;
    list.erase(std::remove_if(list.begin(), list.end(), [&](auto& d) { return d.id == id; }), list.end());
  }
  // The device is already off the list here, so a restart() made from the failure callback fails
  // as it would with the device unplugged.
  for (auto& s : capture::live_sources())
    if (s->device() == id) s->device_gone();
}

// Changes the device, not the sources already started on it: those keep reading pushes with their
// original channel count and rate. New starts, and restarts after a loss, see the new values.
void ql_fake_set_format(const char* id, int32_t channels, double rate) {
  if (id == nullptr) return;
  std::lock_guard lock(world().mu);
  if (auto* d = world().find(id)) {
    d->channels = static_cast<uint32_t>(channels < 1 ? 1 : channels);
    d->rate = rate;
  }
}

// Returns how many sources took the frames: two running sources on one device give 2, a stopped
// one adds nothing. The callbacks have returned by the time this does.
int32_t ql_fake_push(const char* device_id, const float* interleaved, int32_t frames) {
  if (device_id == nullptr || (interleaved == nullptr && frames > 0)) return 0;
  int32_t delivered = 0;
  for (auto& s : capture::live_sources())
    if (s->device() == device_id && s->deliver(interleaved, frames)) ++delivered;
  return delivered;
}

void ql_fake_set_microphone_authorised(bool authorised) {
  std::lock_guard lock(world().mu);
  world().mic_authorised = authorised;
}

void ql_fake_set_output_behaviour(int32_t mode) {
  std::lock_guard lock(world().mu);
  world().output_mode = mode;
}

int32_t ql_fake_power_activities(void) {
  std::lock_guard lock(world().mu);
  return world().power;
}

void ql_fake_set_streams(const char* streams_json) {
  try {
    if (streams_json == nullptr) {
      capture::fake_activity().set(std::nullopt);
      return;
    }
    // The list is built in full before set() is called, so malformed JSON or a field of the wrong
    // type throws first and leaves the previous streams in place.
    std::vector<capture::AudioStream> list;
    for (const auto& e : nlohmann::json::parse(streams_json)) {
      capture::AudioStream s;
      if (e.contains("pid") && e["pid"].is_number_integer()) s.pid = e["pid"].get<int>();
      s.input = e.value("input", false);
      s.running = e.value("running", true);
      s.app_name = e.value("app_name", "");
      list.push_back(std::move(s));
    }
    capture::fake_activity().set(std::move(list));
  } catch (...) {
  }
}

}  // extern "C"
