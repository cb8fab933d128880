// The sound system behind the shipped library: an audio server spoken to through libpulse (the
// server of PipeWire speaks the same protocol). One threaded main loop and one context serve the
// whole process; they are made on first use and made again when the server went away.
//
// A microphone is a record stream on a source. System audio is the sound of the other programs
// that play into a sink: one monitor stream per playback stream of theirs (added and dropped as
// they come and go), mixed in time with a record stream on the sink's whole monitor, whose own
// samples are never delivered: it only paces the mix, so silence fills the time when nothing else
// plays and this program's own sound (its window's included) never reaches the recording.
// Streams ask for float samples in the device's own channel count and rate and are mixed down
// here. The read callbacks run on the main loop's thread with the loop lock held, so a stop that
// disconnects the streams under that lock guarantees no callback after it returns.
#include <pulse/pulseaudio.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backend.h"
#include "downmix.h"
#include "processes.h"

namespace capture {

namespace {

class Loop {
 public:
  // Locks the main loop unless already on its thread (inside one of its callbacks).
  class Guard {
   public:
    explicit Guard(pa_threaded_mainloop* ml) : ml_(ml), owns_(ml && !pa_threaded_mainloop_in_thread(ml)) {
      if (owns_) pa_threaded_mainloop_lock(ml_);
    }
    ~Guard() {
      if (owns_) pa_threaded_mainloop_unlock(ml_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool waitable() const { return owns_; }

   private:
    pa_threaded_mainloop* ml_;
    bool owns_;
  };

  // True when the context is connected, making it (again) when the server went away. The main
  // loop is made once and never freed: streams of an earlier context still refer to it.
  bool connect() {
    std::lock_guard lock(mu_);
    if (!ml_) {
      ml_ = pa_threaded_mainloop_new();
      if (!ml_) return false;
      if (pa_threaded_mainloop_start(ml_) < 0) {
        pa_threaded_mainloop_free(ml_);
        ml_ = nullptr;
        return false;
      }
    }
    Guard g(ml_);
    if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return true;
    if (!g.waitable()) return false;  // on the loop's own thread nothing can be waited for
    drop_context();
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "Vesperlyn");
    if (!ctx_) return false;
    pa_context_set_state_callback(ctx_, &Loop::on_state, ml_);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      drop_context();
      return false;
    }
    for (;;) {
      const pa_context_state_t s = pa_context_get_state(ctx_);
      if (s == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(s)) {
        drop_context();
        return false;
      }
      pa_threaded_mainloop_wait(ml_);
    }
    subscribe();
    return true;
  }

  pa_threaded_mainloop* mainloop() const { return ml_; }
  pa_context* context() const { return ctx_; }

  // Waits for an operation started under `g`; the operation's callback signals the loop.
  void wait(Guard& g, pa_operation* op) {
    if (!op) return;
    if (g.waitable()) {
      while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(ml_);
    }
    pa_operation_unref(op);
  }

  std::string last_error() const { return ctx_ ? pa_strerror(pa_context_errno(ctx_)) : "Connection refused"; }

 private:
  static void on_state(pa_context*, void* ml) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0); }

  void drop_context() {
    if (!ctx_) return;
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }

  void subscribe();

  std::mutex mu_;  // guards (re)connection
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
};

Loop& loop() {
  // Never destroyed: sources may still be stopped from other threads at exit.
  static auto* l = new Loop();
  return *l;
}

struct SourceInfo {
  std::string name, description;
  uint32_t index = PA_INVALID_INDEX;
  uint32_t monitor_of_sink = PA_INVALID_INDEX;
  pa_sample_spec format{};
};
struct SinkInfo {
  std::string name, description, monitor;
  uint32_t index = PA_INVALID_INDEX;
  pa_sample_spec format{};
};
struct Server {
  std::string default_sink, default_source;
};

struct Snapshot {
  bool reachable = false;
  Server server;
  std::vector<SourceInfo> sources;
  std::vector<SinkInfo> sinks;
};

// Reads the server's state; with the loop locked by the caller.
Snapshot read_snapshot(Loop::Guard& g) {
  Snapshot snap;
  Loop& l = loop();
  struct Ctx {
    Snapshot* snap;
    pa_threaded_mainloop* ml;
  } c{&snap, l.mainloop()};
  l.wait(g, pa_context_get_server_info(
                l.context(),
                [](pa_context*, const pa_server_info* i, void* u) {
                  auto* cx = static_cast<Ctx*>(u);
                  if (i) {
                    cx->snap->server.default_sink = i->default_sink_name ? i->default_sink_name : "";
                    cx->snap->server.default_source = i->default_source_name ? i->default_source_name : "";
                  }
                  pa_threaded_mainloop_signal(cx->ml, 0);
                },
                &c));
  l.wait(g, pa_context_get_source_info_list(
                l.context(),
                [](pa_context*, const pa_source_info* i, int eol, void* u) {
                  auto* cx = static_cast<Ctx*>(u);
                  if (eol == 0 && i)
                    cx->snap->sources.push_back({i->name ? i->name : "", i->description ? i->description : "", i->index,
                                                i->monitor_of_sink, i->sample_spec});
                  if (eol != 0) pa_threaded_mainloop_signal(cx->ml, 0);
                },
                &c));
  l.wait(g, pa_context_get_sink_info_list(
                l.context(),
                [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                  auto* cx = static_cast<Ctx*>(u);
                  if (eol == 0 && i)
                    cx->snap->sinks.push_back({i->name ? i->name : "", i->description ? i->description : "",
                                              i->monitor_source_name ? i->monitor_source_name : "", i->index,
                                              i->sample_spec});
                  if (eol != 0) pa_threaded_mainloop_signal(cx->ml, 0);
                },
                &c));
  snap.reachable = true;
  return snap;
}

Snapshot snapshot() {
  if (!loop().connect()) return {};
  Loop::Guard g(loop().mainloop());
  return read_snapshot(g);
}

const SourceInfo* find_source(const Snapshot& s, const std::string& name) {
  for (const auto& x : s.sources)
    if (x.name == name) return &x;
  return nullptr;
}
const SinkInfo* find_sink(const Snapshot& s, const std::string& name) {
  for (const auto& x : s.sinks)
    if (x.name == name) return &x;
  return nullptr;
}

bool same_format(const pa_sample_spec& a, const pa_sample_spec& b) {
  return a.rate == b.rate && a.channels == b.channels;
}

// The programs of the web engine that play what this program's window plays.
bool is_web_engine_process(const std::string& name) { return name == "WebKitWebProcess" || name == "WebKitGPUProcess"; }

// The executable of this process ("" when unreadable).
const std::string& own_executable() {
  static const std::string* exe = [] {
    const auto self = system_processes().read(static_cast<int>(::getpid()));
    return new std::string(self ? self->exe : std::string());
  }();
  return *exe;
}

// Whether a playback stream is this program's own: played by this process, by a web-engine
// process this process started, or by a process of this same program. Other children (a browser
// or player the desktop opened for us) are other programs whose sound belongs in the recording.
bool is_own_stream(const pa_sink_input_info& info) {
  const char* text = info.proplist ? pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (!text) return false;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || pid <= 0) return false;
  if (pid == static_cast<long>(::getpid())) return true;
  const auto process = system_processes().read(static_cast<int>(pid));
  if (!process) return false;
  if (process->ppid == ::getpid() && is_web_engine_process(process->name)) return true;
  return !process->exe.empty() && process->exe == own_executable();
}

// One record stream. Lives until stop; callbacks reach it only while the stream is connected.
class PulseSource final : public CaptureSource {
 public:
  // `sink`: for system audio, the sink whose monitor `device` is.
  PulseSource(bool mic, std::string device, uint32_t device_index, uint32_t sink, pa_sample_spec device_format,
              SourceCallbacks cb)
      : mic_(mic), device_(std::move(device)), device_index_(device_index), sink_(sink), cb_(std::move(cb)) {
    format_.format = PA_SAMPLE_FLOAT32NE;
    format_.rate = device_format.rate;
    format_.channels = device_format.channels;
  }
  ~PulseSource() override { stop(); }

  bool is_microphone() const override { return mic_; }

  // With the loop unlocked, once the source is among the live ones (so no playback stream that
  // starts meanwhile is missed).
  CaptureResult<void> open() {
    Loop::Guard g(loop().mainloop());
    auto opened = connect_stream(g);
    if (opened && !mic_) loop().wait(g, pa_context_get_sink_input_info_list(loop().context(), &offer_input, loop().mainloop()));
    return opened;
  }

  bool restart() override {
    if (!loop().connect()) return false;
    Loop::Guard g(loop().mainloop());
    if (stopped_) return false;
    if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) return true;
    const Snapshot snap = read_snapshot(g);
    const SourceInfo* now = find_source(snap, device_);
    if (!now || !same_format(now->format, format_)) return false;
    device_index_ = now->index;
    return connect_stream(g).has_value();
  }

  void stop() override {
    pa_threaded_mainloop* ml = loop().mainloop();
    if (!ml) return;
    Loop::Guard g(ml);
    stopped_ = true;
    drop_stream();
    for (auto& tap : taps_) tap->close();
    taps_.clear();
  }

  // From the context's subscription, on the loop thread.
  void source_removed(uint32_t index) {
    if (index == device_index_ && stream_) fail_running("The audio device was removed.");
  }

  // On the loop thread: a playback stream as the server describes it now. Another program's
  // stream on the sink gets a monitor stream of its own; one that moved elsewhere loses it.
  void input_seen(const pa_sink_input_info& info) {
    if (mic_ || stopped_) return;
    Tap* tap = live_tap(info.index);
    if (info.sink != sink_) {
      if (tap) tap->close();
      return;
    }
    if (tap || own_inputs_.contains(info.index)) return;
    if (is_own_stream(info)) {
      own_inputs_.insert(info.index);
      return;
    }
    auto added = std::make_unique<Tap>(info.index);
    if (added->open(loop().context(), device_, format_)) taps_.push_back(std::move(added));
  }

  // On the loop thread: the playback stream is gone; what its monitor already gave is still mixed.
  void input_removed(uint32_t index) {
    own_inputs_.erase(index);
    if (Tap* tap = live_tap(index)) tap->close();
  }

  // Answers of the server's playback-stream queries, on the loop thread: offered to every live
  // source, so no answer refers to a source that may have gone meanwhile.
  static void offer_input(pa_context*, const pa_sink_input_info* info, int eol, void* ml);

 private:
  CaptureResult<void> connect_stream(Loop::Guard& g) {
    drop_stream();
    pa_context* ctx = loop().context();
    const char* what = mic_ ? "Vesperlyn microphone" : "Vesperlyn system audio";
    stream_ = pa_stream_new(ctx, what, &format_, nullptr);
    if (!stream_) return std::unexpected(CaptureFailure::other(loop().last_error()));
    failed_reported_ = false;
    pa_stream_set_state_callback(stream_, &PulseSource::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseSource::on_read, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = static_cast<uint32_t>(pa_frame_size(&format_) * 1024);
    // A stream on a chosen device must not wander to another one when that device goes.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, device_.c_str(), &attr, flags) < 0) {
      const std::string err = loop().last_error();
      drop_stream();
      return std::unexpected(CaptureFailure::other(err));
    }
    if (g.waitable()) {
      for (;;) {
        const pa_stream_state_t s = pa_stream_get_state(stream_);
        if (s == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(s)) {
          const std::string err = loop().last_error();
          drop_stream();
          return std::unexpected(CaptureFailure::other(err));
        }
        pa_threaded_mainloop_wait(loop().mainloop());
      }
    }
    return {};
  }

  void drop_stream() {
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  void fail_running(const std::string& description) {
    if (failed_reported_ || stopped_) return;
    failed_reported_ = true;
    if (mic_) {
      cb_.failure("audio-device-changed", 1);
    } else {
      cb_.failure("System audio stopped: " + description, 0);
    }
  }

  static void on_state(pa_stream* s, void* u) {
    auto* self = static_cast<PulseSource*>(u);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
      if (pa_stream_get_state(s) != PA_STREAM_UNCONNECTED && self->stream_ == s) {
        self->fail_running(loop().last_error());
      }
    }
    pa_threaded_mainloop_signal(loop().mainloop(), 0);
  }

  static void on_read(pa_stream* s, size_t, void* u) {
    auto* self = static_cast<PulseSource*>(u);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0) return;
      if (bytes == 0) return;
      if (data != nullptr && !self->stopped_) {
        const size_t frames = bytes / pa_frame_size(&self->format_);
        if (self->mono_.size() < frames) self->mono_.resize(frames);
        if (self->mic_) {
          downmix_interleaved(static_cast<const float*>(data), frames, self->format_.channels, self->mono_.data());
        } else {
          self->mix(frames);
        }
        self->cb_.audio(self->mono_.data(), static_cast<int32_t>(frames), static_cast<double>(self->format_.rate));
      }
      pa_stream_drop(s);
    }
  }

  // The monitor of one playback stream of another program: its samples, mixed down, wait in
  // `pending` until the sink's monitor paces them out.
  class Tap {
   public:
    explicit Tap(uint32_t input) : input_(input) {}
    ~Tap() { close(); }
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    bool open(pa_context* ctx, const std::string& monitor, const pa_sample_spec& format) {
      format_ = format;
      stream_ = pa_stream_new(ctx, "Vesperlyn system audio", &format_, nullptr);
      if (!stream_) return false;
      if (pa_stream_set_monitor_stream(stream_, input_) < 0) {
        close();
        return false;
      }
      pa_stream_set_state_callback(stream_, &Tap::on_state, this);
      pa_stream_set_read_callback(stream_, &Tap::on_read, this);
      pa_buffer_attr attr;
      std::memset(&attr, 0xff, sizeof attr);
      attr.fragsize = static_cast<uint32_t>(pa_frame_size(&format_) * kFragmentFrames);
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
      if (pa_stream_connect_record(stream_, monitor.c_str(), &attr, flags) < 0) {
        close();
        return false;
      }
      return true;
    }

    // Stops the monitor stream; what it gave is still mixed out.
    void close() {
      if (!stream_) return;
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
      primed_ = true;  // the tail plays out whatever its length
    }

    bool open_for(uint32_t input) const { return stream_ && input_ == input; }
    bool finished() const { return !stream_ && pending_.empty(); }

    // Adds up to `frames` of what waits into `mono`. Mixing starts once a little is held, so that
    // the two streams' deliveries, which arrive in any order, never leave a gap mid-sound.
    void mix_into(float* mono, size_t frames) {
      if (!primed_ && pending_.size() >= kPrimeFrames) primed_ = true;
      if (!primed_) return;
      const size_t n = std::min(frames, pending_.size());
      for (size_t i = 0; i < n; ++i) mono[i] += pending_[i];
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
      if (pending_.empty() && stream_) primed_ = false;
    }

   private:
    static constexpr size_t kFragmentFrames = 1024;
    static constexpr size_t kPrimeFrames = 2 * kFragmentFrames;

    static void on_state(pa_stream* s, void* u) {
      const pa_stream_state_t st = pa_stream_get_state(s);
      // The server ends a monitor when its playback stream goes or moves to another sink.
      if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) static_cast<Tap*>(u)->close();
    }

    static void on_read(pa_stream* s, size_t, void* u) {
      auto* self = static_cast<Tap*>(u);
      const void* data = nullptr;
      size_t bytes = 0;
      while (self->stream_ == s && pa_stream_readable_size(s) > 0) {
        if (pa_stream_peek(s, &data, &bytes) < 0) return;
        if (bytes == 0) return;
        const size_t frames = bytes / pa_frame_size(&self->format_);
        const size_t at = self->pending_.size();
        self->pending_.resize(at + frames, 0.0f);  // a hole stays silent
        if (data != nullptr)
          downmix_interleaved(static_cast<const float*>(data), frames, self->format_.channels, self->pending_.data() + at);
        pa_stream_drop(s);
      }
      // Without the pace (its stream stopped), hold no more than two seconds.
      const size_t limit = static_cast<size_t>(self->format_.rate) * 2;
      if (self->pending_.size() > limit)
        self->pending_.erase(self->pending_.begin(),
                             self->pending_.begin() + static_cast<std::ptrdiff_t>(self->pending_.size() - limit));
    }

    uint32_t input_;
    pa_sample_spec format_{};
    pa_stream* stream_ = nullptr;
    std::vector<float> pending_;
    bool primed_ = false;
  };

  Tap* live_tap(uint32_t input) {
    for (auto& tap : taps_)
      if (tap->open_for(input)) return tap.get();
    return nullptr;
  }

  // One block of system audio, paced by the sink's monitor: the other programs' sound, else silence.
  void mix(size_t frames) {
    std::fill(mono_.begin(), mono_.begin() + static_cast<std::ptrdiff_t>(frames), 0.0f);
    for (auto& tap : taps_) tap->mix_into(mono_.data(), frames);
    std::erase_if(taps_, [](const std::unique_ptr<Tap>& tap) { return tap->finished(); });
  }

  bool mic_;
  std::string device_;
  uint32_t device_index_;
  uint32_t sink_;
  SourceCallbacks cb_;
  pa_sample_spec format_{};
  // Guarded by the main loop lock.
  pa_stream* stream_ = nullptr;
  bool stopped_ = false;
  bool failed_reported_ = false;
  std::vector<float> mono_;  // reused, so the read path allocates once per stream
  std::vector<std::unique_ptr<Tap>> taps_;  // system audio: the other programs' streams on the sink
  std::set<uint32_t> own_inputs_;           // system audio: this program's streams there, left out
};

// Live sources for the subscription to reach; guarded by the main loop lock.
std::vector<PulseSource*>& live() {
  static auto* v = new std::vector<PulseSource*>();
  return *v;
}

void PulseSource::offer_input(pa_context*, const pa_sink_input_info* info, int eol, void* ml) {
  if (info)
    for (auto* s : live()) s->input_seen(*info);
  if (eol != 0 && ml) pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0);
}

class Tracked final : public CaptureSource {
 public:
  explicit Tracked(std::unique_ptr<PulseSource> s) : source_(std::move(s)) {
    Loop::Guard g(loop().mainloop());
    live().push_back(source_.get());
  }
  CaptureResult<void> open() { return source_->open(); }
  ~Tracked() override {
    source_->stop();
    Loop::Guard g(loop().mainloop());
    std::erase(live(), source_.get());
  }
  bool is_microphone() const override { return source_->is_microphone(); }
  bool restart() override { return source_->restart(); }
  void stop() override { source_->stop(); }

 private:
  std::unique_ptr<PulseSource> source_;
};

// Device changes: a removed source stops the streams that read it. Playback streams that start,
// change or end add and drop the system-audio monitors.
void Loop::subscribe() {
  pa_context_set_subscribe_callback(
      ctx_,
      [](pa_context* c, pa_subscription_event_type_t t, uint32_t index, void*) {
        const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && type == PA_SUBSCRIPTION_EVENT_REMOVE) {
          for (auto* s : live()) s->source_removed(index);
        } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
          if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
            for (auto* s : live()) s->input_removed(index);
          } else if (auto* op = pa_context_get_sink_input_info(c, index, &PulseSource::offer_input, nullptr)) {
            pa_operation_unref(op);
          }
        }
      },
      nullptr);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT);
  if (auto* op = pa_context_subscribe(ctx_, mask, nullptr, nullptr)) pa_operation_unref(op);
}

CaptureResult<std::unique_ptr<CaptureSource>> open_source(bool mic, const std::string& device, uint32_t index,
                                                          uint32_t sink, pa_sample_spec format, SourceCallbacks cb) {
  if (format.channels == 0 || format.rate == 0)
    return std::unexpected(CaptureFailure::message("No active microphone is available."));
  auto tracked = std::make_unique<Tracked>(std::make_unique<PulseSource>(mic, device, index, sink, format, std::move(cb)));
  if (auto opened = tracked->open(); !opened) return std::unexpected(opened.error());
  return tracked;
}

}  // namespace

// Power activity through the login manager: see power_logind.cc.
bool logind_inhibit_begin();
void logind_inhibit_end();

namespace {

class PulseBackend final : public AudioBackend {
 public:
  DeviceLists devices() override {
    const Snapshot snap = snapshot();
    DeviceLists lists;
    lists.reachable = snap.reachable;
    for (const auto& s : snap.sources) {
      if (s.monitor_of_sink != PA_INVALID_INDEX) continue;  // monitors are not microphones
      lists.inputs.push_back({s.name, s.description, s.index, s.name == snap.server.default_source});
    }
    for (const auto& s : snap.sinks) lists.outputs.push_back({s.name, s.description, s.index, s.name == snap.server.default_sink});
    lists.default_output = snap.server.default_sink;
    return lists;
  }

  bool microphone_authorised() override { return true; }

  CaptureResult<std::unique_ptr<CaptureSource>> start_microphone(const std::string& uid, SourceCallbacks cb) override {
    const Snapshot snap = snapshot();
    if (!snap.reachable) return std::unexpected(CaptureFailure::message("No active microphone is available."));
    const std::string name = uid == "default" ? snap.server.default_source : uid;
    const SourceInfo* info = find_source(snap, name);
    if (!info || info->monitor_of_sink != PA_INVALID_INDEX)
      return std::unexpected(CaptureFailure::message(
          uid == "default" ? "No active microphone is available."
                           : "The selected microphone is disconnected. Choose another microphone or Smart selection."));
    return open_source(true, info->name, info->index, PA_INVALID_INDEX, info->format, std::move(cb));
  }

  CaptureResult<std::unique_ptr<CaptureSource>> start_system_audio(const std::string& output, SourceCallbacks cb) override {
    const Snapshot snap = snapshot();
    if (!snap.reachable) return std::unexpected(CaptureFailure::message("The selected audio output is unavailable."));
    const std::string name = output == "default" ? snap.server.default_sink : output;
    const SinkInfo* sink = find_sink(snap, name);
    if (!sink) return std::unexpected(CaptureFailure::message("The selected audio output is unavailable."));
    const SourceInfo* monitor = find_source(snap, sink->monitor);
    if (!monitor) return std::unexpected(CaptureFailure::message("The selected audio output is unavailable."));
    return open_source(false, monitor->name, monitor->index, sink->index, monitor->format, std::move(cb));
  }

  bool output_settable() override { return loop().connect(); }

  OutputSwitch set_default_output(const std::string& id) override {
    if (!loop().connect()) return OutputSwitch::not_settable;
    Loop::Guard g(loop().mainloop());
    struct Ctx {
      pa_threaded_mainloop* ml;
      int ok = 0;
    } c{loop().mainloop()};
    loop().wait(g, pa_context_set_default_sink(
                       loop().context(), id.c_str(),
                       [](pa_context*, int success, void* u) {
                         auto* cx = static_cast<Ctx*>(u);
                         cx->ok = success;
                         pa_threaded_mainloop_signal(cx->ml, 0);
                       },
                       &c));
    return c.ok ? OutputSwitch::applied : OutputSwitch::failed;
  }

  std::string default_output() override { return snapshot().server.default_sink; }

  bool begin_power_activity() override {
    return logind_inhibit_begin();
  }
  void end_power_activity() override { logind_inhibit_end(); }
};

}  // namespace

AudioBackend& audio_backend() {
  static auto* backend = new PulseBackend();
  return *backend;
}

}  // namespace capture
