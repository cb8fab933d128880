// The streams of the audio server for the input-activity observer: record streams (source
// outputs) and playback streams (sink inputs) with their client's pid. A connection of its own,
// separate from the capture sources', so a slow listing never holds up audio delivery.
//
// The main thread never waits for a connected server: every request runs on the source's own loop
// thread and its answer arrives there. read() answers the last listing the source holds; only a
// connection that was just made is waited for, briefly, until its first listing. On every
// connection the source subscribes to stream changes and lists the streams; each change lists
// them again, and each finished listing calls the watcher. A connection that broke (the server
// stopped or restarted) is made anew at the next read(), with its subscription.
//
// States of the connection (all under the loop lock): none -> connecting (read() made a context)
// -> ready (the state callback subscribed and started a listing) -> broken (the state callback
// dropped the listing and the subscription) -> none (the next read() released the context).
#include <pulse/pulseaudio.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "activity_source.h"

namespace capture {

namespace {

// Microseconds a read waits for a new connection's first listing (the main thread's read of the
// observer is itself bounded at 500 ms).
constexpr pa_usec_t kFirstListingBound = 250 * PA_USEC_PER_MSEC;

class PulseActivity final : public ActivitySource {
 public:
  std::optional<std::vector<AudioStream>> read() override {
    if (!start_loop()) return std::nullopt;
    pa_threaded_mainloop_lock(ml_);
    if (!ctx_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) connect_locked();
    if (!streams_ && !std::exchange(first_awaited_, true)) await_first_listing_locked();
    auto streams = streams_;
    pa_threaded_mainloop_unlock(ml_);
    return streams;
  }

  bool watch(std::function<void()> changed) override {
    if (!start_loop()) return false;
    pa_threaded_mainloop_lock(ml_);
    changed_ = std::move(changed);
    const bool live = subscribed_;
    pa_threaded_mainloop_unlock(ml_);
    return live;
  }

  void unwatch() override {
    if (!start_loop()) return;
    pa_threaded_mainloop_lock(ml_);
    changed_ = nullptr;
    pa_threaded_mainloop_unlock(ml_);
  }

 private:
  struct Listing {
    PulseActivity* owner;
    std::vector<AudioStream> streams;
    bool failed = false;
    int open = 2;  // the two lists still running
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

  // On the loop thread: one list of the two ended; the second end publishes the listing.
  static void list_ended(Listing* l, int eol) {
    if (eol < 0) l->failed = true;
    if (--l->open > 0) return;
    std::unique_ptr<Listing> done(l);  // owned by the source until now
    done->owner->finish_listing(*done);
  }
  static void on_source_output(pa_context*, const pa_source_output_info* i, int eol, void* data) {
    auto* l = static_cast<Listing*>(data);
    if (i) l->streams.push_back(stream_of(i->proplist, true, i->corked != 0));
    if (eol) list_ended(l, eol);
  }
  static void on_sink_input(pa_context*, const pa_sink_input_info* i, int eol, void* data) {
    auto* l = static_cast<Listing*>(data);
    if (i) l->streams.push_back(stream_of(i->proplist, false, i->corked != 0));
    if (eol) list_ended(l, eol);
  }

  // Loop lock held: lists both kinds of streams unless a listing runs (then lists again after it).
  void list_locked() {
    if (listing_) {
      relist_ = true;
      return;
    }
    auto listing = std::make_unique<Listing>(Listing{this, {}, false, 2});
    pa_operation* a = pa_context_get_source_output_info_list(ctx_, &on_source_output, listing.get());
    pa_operation* b = a ? pa_context_get_sink_input_info_list(ctx_, &on_sink_input, listing.get()) : nullptr;
    if (!a || !b) {
      // The context is breaking; its state callback drops the connection. A cancelled list never
      // calls back.
      if (a) {
        pa_operation_cancel(a);
        pa_operation_unref(a);
      }
      return;
    }
    pa_operation_unref(a);
    pa_operation_unref(b);
    listing_ = listing.release();
  }

  void finish_listing(Listing& l) {
    listing_ = nullptr;
    if (!l.failed) streams_ = std::move(l.streams);
    pa_threaded_mainloop_signal(ml_, 0);
    if (std::exchange(relist_, false)) list_locked();
    if (!l.failed && changed_) changed_();
  }

  // Loop lock held: a broken or released context cancels its lists, which never call back.
  void drop_connection_locked() {
    delete std::exchange(listing_, nullptr);
    streams_.reset();
    subscribed_ = false;
    relist_ = false;
  }

  static void on_subscribed(pa_context*, int success, void* self) {
    auto* me = static_cast<PulseActivity*>(self);
    me->subscribed_ = success != 0 && me->ctx_ && pa_context_get_state(me->ctx_) == PA_CONTEXT_READY;
  }

  static void on_event(pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
    static_cast<PulseActivity*>(self)->list_locked();
  }

  static void on_state(pa_context* c, void* self) {
    auto* me = static_cast<PulseActivity*>(self);
    if (c != me->ctx_) return;
    const pa_context_state_t s = pa_context_get_state(c);
    if (s == PA_CONTEXT_READY) {
      pa_context_set_subscribe_callback(c, &on_event, me);
      const auto mask =
          static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SINK_INPUT);
      if (pa_operation* op = pa_context_subscribe(c, mask, &on_subscribed, me)) pa_operation_unref(op);
      me->list_locked();
    } else if (!PA_CONTEXT_IS_GOOD(s)) {
      me->drop_connection_locked();
      pa_threaded_mainloop_signal(me->ml_, 0);
    }
  }

  static void on_wait_over(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* me = static_cast<PulseActivity*>(self);
    me->wait_over_ = true;
    pa_threaded_mainloop_signal(me->ml_, 0);
  }

  // Loop lock held, once per connection: a connection being made answers its first listing within
  // a moment, so a start or a reconnection reads the streams instead of reporting the server
  // unavailable. Bounded: a server that does not answer is reported unavailable after the bound.
  void await_first_listing_locked() {
    if (!ctx_) return;
    wait_over_ = false;
    pa_time_event* bound = pa_context_rttime_new(ctx_, pa_rtclock_now() + kFirstListingBound, &on_wait_over, this);
    if (!bound) return;
    while (!streams_ && !wait_over_ && ctx_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)))
      pa_threaded_mainloop_wait(ml_);
    pa_threaded_mainloop_get_api(ml_)->time_free(bound);
  }

  // Loop lock held: releases a broken context and starts connecting a new one; never waits.
  void connect_locked() {
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    drop_connection_locked();
    first_awaited_ = false;
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "Vesperlyn activity");
    if (!ctx_) return;
    pa_context_set_state_callback(ctx_, &on_state, this);
    (void)pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
  }

  // The loop thread, started once; false when it cannot be started.
  bool start_loop() {
    std::call_once(loop_once_, [this] {
      pa_threaded_mainloop* ml = pa_threaded_mainloop_new();
      if (ml && pa_threaded_mainloop_start(ml) >= 0) {
        ml_ = ml;
      } else if (ml) {
        pa_threaded_mainloop_free(ml);
      }
    });
    return ml_ != nullptr;
  }

  std::once_flag loop_once_;
  pa_threaded_mainloop* ml_ = nullptr;  // set once under loop_once_
  // Everything below is guarded by the loop lock.
  pa_context* ctx_ = nullptr;
  std::optional<std::vector<AudioStream>> streams_;  // the last listing on the current connection
  bool subscribed_ = false;
  Listing* listing_ = nullptr;  // the listing under way, owned here until its second list ends
  bool relist_ = false;
  bool first_awaited_ = false;  // read() waited for the current connection's first listing
  bool wait_over_ = false;      // that wait's bound has passed
  std::function<void()> changed_;
};

}  // namespace

ActivitySource& activity_source() {
  static auto* source = new PulseActivity();
  return *source;
}

}  // namespace capture
