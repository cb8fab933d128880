// The streams of the audio server for the input-activity observer: record streams (source
// outputs) and playback streams (sink inputs) with their client's pid. A connection of its own,
// separate from the capture sources', so a slow listing never holds up audio delivery.
#include <pulse/pulseaudio.h>

#include <cstdlib>
#include <mutex>

#include "activity_source.h"

namespace capture {

namespace {

class PulseActivity final : public ActivitySource {
 public:
  std::optional<std::vector<AudioStream>> read() override {
    std::lock_guard lock(mu_);
    if (!connect()) return std::nullopt;
    pa_threaded_mainloop_lock(ml_);
    Listing listing{ml_};
    bool ok = wait(pa_context_get_source_output_info_list(ctx_, &on_source_output, &listing));
    ok = ok && wait(pa_context_get_sink_input_info_list(ctx_, &on_sink_input, &listing));
    pa_threaded_mainloop_unlock(ml_);
    if (!ok || listing.failed) return std::nullopt;
    return std::move(listing.streams);
  }

  bool watch(std::function<void()> changed) override {
    std::lock_guard lock(mu_);
    if (!connect()) return false;
    pa_threaded_mainloop_lock(ml_);
    changed_ = std::move(changed);
    pa_context_set_subscribe_callback(
        ctx_,
        [](pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
          auto* me = static_cast<PulseActivity*>(self);
          if (me->changed_) me->changed_();
        },
        this);
    const bool ok = wait(pa_context_subscribe(
        ctx_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SINK_INPUT),
        &on_success, ml_));
    pa_threaded_mainloop_unlock(ml_);
    return ok;
  }

  void unwatch() override {
    std::lock_guard lock(mu_);
    if (!ctx_) return;
    pa_threaded_mainloop_lock(ml_);
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    changed_ = nullptr;
    pa_threaded_mainloop_unlock(ml_);
  }

 private:
  struct Listing {
    pa_threaded_mainloop* ml;
    std::vector<AudioStream> streams;
    bool failed = false;
  };

  static AudioStream stream_of(pa_proplist* props, bool input, bool corked) {
    AudioStream s;
    s.input = input;
    s.running = !corked;
    if (const char* pid = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID)) {
      char* end = nullptr;
      const long v = std::strtol(pid, &end, 10);
      if (end != pid && *end == '\0' && v > 0) s.pid = static_cast<int>(v);
    }
    if (const char* name = pa_proplist_gets(props, PA_PROP_APPLICATION_NAME)) s.app_name = name;
    return s;
  }

  static void on_source_output(pa_context*, const pa_source_output_info* i, int eol, void* data) {
    auto* l = static_cast<Listing*>(data);
    if (eol < 0) l->failed = true;
    if (i) l->streams.push_back(stream_of(i->proplist, true, i->corked != 0));
    if (eol) pa_threaded_mainloop_signal(l->ml, 0);
  }
  static void on_sink_input(pa_context*, const pa_sink_input_info* i, int eol, void* data) {
    auto* l = static_cast<Listing*>(data);
    if (eol < 0) l->failed = true;
    if (i) l->streams.push_back(stream_of(i->proplist, false, i->corked != 0));
    if (eol) pa_threaded_mainloop_signal(l->ml, 0);
  }
  static void on_success(pa_context*, int, void* ml) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0);
  }

  // With the loop locked: waits for `op` to finish; false when it could not be started or the
  // connection broke meanwhile.
  bool wait(pa_operation* op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) break;
      pa_threaded_mainloop_wait(ml_);
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

  static void on_state(pa_context*, void* ml) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0); }

  // Under mu_: a ready context, made again when the server went away.
  bool connect() {
    if (!ml_) {
      ml_ = pa_threaded_mainloop_new();
      if (!ml_ || pa_threaded_mainloop_start(ml_) < 0) {
        if (ml_) pa_threaded_mainloop_free(ml_);
        ml_ = nullptr;
        return false;
      }
    }
    pa_threaded_mainloop_lock(ml_);
    bool ready = ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY;
    if (!ready) {
      if (ctx_) {
        pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
        pa_context_disconnect(ctx_);
        pa_context_unref(ctx_);
        ctx_ = nullptr;
      }
      ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "Vesperlyn activity");
      if (ctx_) {
        pa_context_set_state_callback(ctx_, &on_state, ml_);
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
          for (;;) {
            const pa_context_state_t s = pa_context_get_state(ctx_);
            if (s == PA_CONTEXT_READY) {
              ready = true;
              break;
            }
            if (!PA_CONTEXT_IS_GOOD(s)) break;
            pa_threaded_mainloop_wait(ml_);
          }
        }
      }
    }
    pa_threaded_mainloop_unlock(ml_);
    return ready;
  }

  std::mutex mu_;  // one caller at a time; the loop lock is taken inside it
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::function<void()> changed_;  // guarded by the loop lock
};

}  // namespace

ActivitySource& activity_source() {
  static auto* source = new PulseActivity();
  return *source;
}

}  // namespace capture
