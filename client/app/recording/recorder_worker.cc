/*
 * Runs a recording from start to saved memo on one loop: run() recovers what an earlier run left,
 * then repeats run_once() until it answers false. A turn takes at most one command, polls the
 * pending work (settings, device query, output switch, screenshot, reconnects, live
 * transcription), and lets capture_tick() mix the queued audio into the session's 48 kHz WAV file.
 * phase_ and session_ decide which actions are accepted, and publish_state() copies them to the
 * front and the event stream. While a session runs, checkpoint_tick() rewrites the active session
 * file about every 250 ms, which is what recover_active_session() reads after a kill.
 * stop_recording() is the common end for manual, automatic and quit stops; when the memo cannot be
 * saved it keeps the session in "save_failed", and a further stop tries again.
 */
#include "recording/recorder_worker.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "capture_callbacks/capture_callbacks.h"
#include "core/detached.h"
#include "core/fs.h"
#include "core/journal.h"
#include "core/error.h"
#include "core/thread_names.h"
#include "core/time.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "diagnostic_bridge/events.h"
#include "cloud_ai/config.h"
#include "locale/catalogue.h"
#include "locale/language_tag.h"
#include "locale/locale_state.h"
#include "recording/device_query.h"
#include "recording/integrity/integrity.h"
#include "recording/memo_save.h"
#include "recording/recording_helpers.h"
#include "recording/stop_finalizer.h"
#include "recording/upload_sweep.h"
#include "resource_health/resource_health.h"
#include "version_access/version_access.h"
#include "workspace/settings_route.h"
#include "workspace/upload_claims.h"
#include "workspace/workspace.h"
#include "workspace_database/writer.h"

namespace recording {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A task posted with the front it needs; members go in reverse, so the task before the front.
struct FrontTask {
  std::shared_ptr<RecorderFront> front;
  std::function<void()> task;
};

// Dividing a count of written samples by this gives seconds: 144,000 samples are 3 s. The stall
// report below uses the same rate in milliseconds, 48 samples each.
constexpr double kRateHz = 48'000.0;

// Equal or reversed times give 0, since a negative count cast to uint64_t would become a huge
// number. Fractions are cut off, so 1.9 ms reads as 1.
uint64_t ms_between(core::Clock::MonoTime from, core::Clock::MonoTime to) {
  if (to <= from) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

Value null_or(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

// Decides whether microphone samples enter the mix, and so also the gain. A microphone that does
// not count still has its queue emptied in capture_tick(), and stop_recording() uses the same test
// to name the input source.
bool microphone_counts(const Session& s) { return s.microphone != "off" && !s.microphone_muted; }


// Uses the machine's local time zone to the minute. The text is 16 characters for a four-digit
// year, such as "2031-04-09 08:05", so it fits the buffer with its terminator; the words around it
// come from the catalogue for the given locale.
std::string default_title(const core::Clock& clock, std::string_view locale) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.wall_now());
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return locale::translate_with(locale, "native.recording.defaultTitle", {{"time", buf}});
}

// Tells a string member from a missing or differently typed one, so update() changes just the
// fields a request carries and leaves the others as they are.
bool has_text(const Value& body, std::string_view key) { return core::json::as_string(core::json::member(body, key)).has_value(); }
std::string text_or(const Value& body, std::string_view key, std::string fallback = {}) {
  auto s = core::json::as_string(core::json::member(body, key));
  return s ? std::string(*s) : std::move(fallback);
}
// Returned by value, so the session's transcription_choice owns its data once the request is gone.
Value copy_or_null(const Value& body, std::string_view key) {
  const Value& v = core::json::member(body, key);
  return v;
}

// The least a device reading must hold before poll_device_query() accepts it; anything less is
// handled as a failed query. The permission members are not demanded, because they are read as
// optional strings. contains() comes before each index, as a const JSON object has nothing to
// return for a missing key.
bool valid_snapshot(const Value& v) {
  return v.is_object() && v.contains("microphones") && v["microphones"].is_array() && v.contains("outputs") &&
         v["outputs"].is_array() && v.contains("system_audio_supported") && v["system_audio_supported"].is_boolean();
}

// Counts Unicode code points in UTF-8 by passing over continuation bytes, those of the form
// 10xxxxxx. "é" is C3 A9: C3 counts, A9 does not, so the result is 1, and a four-byte emoji also
// counts 1. The text limits in update() and mark() are therefore not byte limits.
size_t scalar_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// Converts a chunk to 48 kHz by linear interpolation and appends it to output. position is a
// fractional index into input, and both survive between calls so that chunks join without a gap.
// At 24 kHz the step is 0.5: input 0, 1 yields 0 and 0.5, the sample 1 stays behind, and a
// following 2 yields 1 and 1.5.
void Resampler::push(const float* samples, size_t count, double rate) {
  // Leftover input has the old spacing, and position was counted in it, so neither can be joined
  // to samples of a new rate. Samples already converted stay in output.
  if (rate != input_rate) {
    input.clear();
    position = 0;
    input_rate = rate;
  }
  input.insert(input.end(), samples, samples + count);
  // A zero step would never move position and the loop below would not end, so input without a
  // positive rate is dropped.
  if (input_rate <= 0) {
    input.clear();
    return;
  }
  const double step = input_rate / kRateHz;
  // Interpolation reads input[i + 1], so the last sample waits until a later chunk supplies its
  // neighbour.
  while (position + 1 < double(input.size())) {
    const size_t i = size_t(position);
    const float f = float(position - double(i));
    float out = input[i] * (1.0f - f) + input[i + 1] * f;
    // One infinite or NaN input sample would otherwise spread into the mix; it becomes silence.
    if (!std::isfinite(out)) out = 0;
    output.push_back(out);
    position += step;
  }
  // With a step above 1, position can pass the end of input, so the erase is capped and the
  // remainder carried over. Two samples at a step of 3 leave position at 3: both are erased and
  // position becomes 1, which skips one sample of the next chunk.
  const size_t k = std::min(input.size(), size_t(position));
  input.erase(input.begin(), input.begin() + std::ptrdiff_t(k));
  position -= double(k);
}

RecorderWorker::RecorderWorker(WorkerDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? deps_.clock : &core::real_clock()),
      audio_(std::make_shared<capture::AudioQueue>(kCaptureChannelCapacity)) {
  // All three marks begin at the present, so the first checkpoint and the first two-second turn
  // come a full interval after construction.
  last_tick_ = tick_250_ = tick_2s_ = clock().mono_now();
  query_clock_->clock = clock_;
  // Moving out of an optional leaves it engaged with a moved-from value, so it is reset to leave
  // integrity_ as the one holder of the connection.
  if (deps_.integrity) {
    integrity_.emplace(std::move(*deps_.integrity));
    deps_.integrity.reset();
  }
  // This callback and the two after it are later called without a test for emptiness, so each must
  // be filled here when the caller left it out.
  if (!deps_.query_devices) {
    deps_.query_devices = [](const std::string& op, const std::optional<std::string>& session, bool verbose) {
      return query_devices_in_child(op, session, verbose);
    };
  }
  if (!deps_.input_activity_nudge) {
    deps_.input_activity_nudge = [] {
      const CaptureLibrary* lib = capture_library();
      if (lib && lib->input_activity_nudge) lib->input_activity_nudge();
    };
  }
  if (!deps_.power_activity) {
    deps_.power_activity = shared_power_activity;
  }
}

RecorderWorker::~RecorderWorker() {
  {
    // Device query threads are detached and can outlive the worker. They read the clock only under
    // this mutex and send nothing once the pointer is null, so none of them touches a clock that
    // may be gone after this point.
    std::lock_guard lock(query_clock_->mu);
    query_clock_->clock = nullptr;
  }
  if (playback_) {
    // The switch sees the flag within 0.1 s; it must not outlive the workspace it writes to.
    playback_->cancel->store(true, std::memory_order_release);
    (void)playback_->result.wait(std::chrono::seconds(1));
  }
  end_capture();
  release_power();
}

fs::path RecorderWorker::active_file() const { return deps_.recording_dir / std::string(kActiveSessionFileName); }

// power_held_ is true only after power_activity(true) answered true, and it is cleared here. Holds
// and releases therefore stay paired, and a second call does nothing.
void RecorderWorker::release_power() {
  if (!power_held_) return;
  (void)deps_.power_activity(false);
  power_held_ = false;
}

void RecorderWorker::end_capture() { capture_.reset(); }

// An error here means that there is no model to name, not that recording must fail:
// start_recording() turns it into a reason for skipping live transcription, and
// switch_live_checked() goes on with an empty model name.
core::Result<std::string> RecorderWorker::live_batch_model() {
  if (!deps_.live.batch_model) return core::fail("No live transcription model is configured");
  return deps_.live.batch_model();
}

// ---- state publication --------------------------------------------------------------------

void RecorderWorker::publish_state() {
  RecordingSnapshot snap;
  snap.phase = phase_;
  snap.session = session_;
  // Time shown is audio written, not clock time, so a pause adds nothing to it.
  snap.seconds = session_ ? double(samples_written_) / kRateHz : 0;
  snap.levels = levels_;
  snap.error = error_;
  snap.preferences = deps_.preferences;
  snap.saved = saved_;
  // The first match wins. A switch still running hides an unconfirmed earlier one, and both hide a
  // reconnect. A lost source counts as reconnecting only during a session, while a scheduled slot
  // counts in any case.
  snap.playback_output_status = playback_              ? "pending"
                                 : playback_unconfirmed_ ? "unconfirmed"
                                 : (change_ && change_->recovery) || slots_[0].scheduled || slots_[1].scheduled ||
                                           (session_ && (lost_[0] || lost_[1]))
                                     ? "reconnecting"
                                     : "idle";
  snap.live_transcription_control = live_control_;
  snap.live_transcription_available = true;
  if (session_) snap.session->samples = samples_written_;
  // The status item is refreshed on a new phase or a new whole second of recording: going from 2.9
  // to 3.0 s counts, from 3.1 to 3.3 s does not. The comparison and the replacement share one
  // lock, which is released before any callback runs.
  bool changed = false;
  {
    auto guard = deps_.front->snapshot_mu.lock();
    const RecordingSnapshot& old = deps_.front->snapshot;
    changed = old.phase != snap.phase ||
              (snap.phase == "recording" && uint64_t(std::max(0.0, old.seconds)) != uint64_t(std::max(0.0, snap.seconds)));
    deps_.front->snapshot = snap;
  }
  if (changed && deps_.post_main && deps_.update_status_item) {
    // The posted task keeps the front, whose flag it clears when run or dropped, alive.
    auto post = [post_main = deps_.post_main, front = deps_.front](std::function<void()> task) {
      post_main([held = FrontTask{front, std::move(task)}] { held.task(); });
    };
    run_on_main_once(post, deps_.front->status_update_pending, deps_.update_status_item);
  }
  if (deps_.meeting_context) {
    // The observer is called only when the mode, the application list or the busy flag differs
    // from the last call, although this method runs several times a second during a recording.
    const bool busy = meeting_busy(session_.has_value(), phase_);
    auto context = std::make_tuple(deps_.preferences.mode, deps_.preferences.meeting_apps, busy);
    if (last_meeting_context_ != context) {
      deps_.meeting_context(std::get<0>(context), std::get<1>(context), busy);
      last_meeting_context_ = std::move(context);
    }
  }
  std::string json = snap.to_json();
  // Without a session the state can stay the same for hours, so JSON identical to the last one
  // sent is counted and left out. During a session every state goes out.
  if (!session_) {
    if (last_emitted_ && *last_emitted_ == json) {
      resource_health::activity().recording_publishes_suppressed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  core::Status emitted;
  if (deps_.emit) {
    auto value = core::json::parse(json);
    emitted = value ? deps_.emit("recording-state", *value) : core::Status(std::unexpected(value.error()));
  }
  // A failed emission is dropped; forgetting what was last emitted lets the next one retry it.
  if (!emitted) {
    last_emitted_.reset();
    return;
  }
  resource_health::activity().recording_publishes_emitted.fetch_add(1, std::memory_order_relaxed);
  // Only idle states are remembered. Forgetting the text during a session makes the first idle
  // state afterwards go out, even if it equals the one sent before the recording.
  if (!session_)
    last_emitted_ = std::move(json);
  else
    last_emitted_.reset();
}

// ---- capture step ------------------------------------------------------------------------

std::optional<std::string> RecorderWorker::capture_tick() {
  // 1. Intake.
  while (auto chunk = audio_->try_pop()) {
    // Chunks are taken off the queue before they are judged, so audio that arrives during a pause
    // or for an unknown slot is thrown away instead of being heard later. Slot 0 is the microphone
    // and slot 1 the system audio.
    const int slot = chunk->slot;
    if (phase_ != "recording" || (slot != 0 && slot != 1) || !capture_) continue;
    {
      const auto& shared = capture_->shared();
      // A slot's generation must match the chunk's, so audio left from a source that has since
      // been replaced or disabled does not mix with its successor's. The lock covers just this
      // test; the resampling below runs without it.
      std::lock_guard lock(shared->mu);
      if (shared->stop_requested || !shared->enabled[size_t(slot)] ||
          shared->generation[size_t(slot)] != chunk->generation)
        continue;
    }
    // Counted in the source's own rate, before resampling, so it can differ from samples_written_
    // even when nothing was lost.
    accepted_samples_ += chunk->samples.size();
    Resampler& r = resamplers_[size_t(slot)];
    r.push(chunk->samples.data(), chunk->samples.size(), chunk->sample_rate);
    // Converted audio grows past the limit when it comes in faster than the loop writes it out.
    // Returning a text reports a failure, and the callers end the recording with it.
    if (r.output.size() > kResamplerQueueLimit) return std::string(kFellBehindText);
  }
  // 2.
  if (phase_ != "paused" && phase_ != "recording") return std::nullopt;
  // 3. Source failure.
  if (std::string failure = capture::take_pending_failure(); !failure.empty()) {
    // Source failures are looked at while paused too, so a device lost during a pause is handled
    // before the recording resumes. Without a session there is no id to journal, and the text goes
    // straight to the caller.
    if (!session_) return failure;
    runtime_journal::record("recording.capture", "capture_failed",
                            {{"session_id", session_->id},
                             {"source", source_kind(*session_)},
                             {"reason_code", capture::last_failure_kind()},
                             {"accepted_samples", accepted_samples_},
                             {"processed_samples", samples_written_},
                             {"outcome", "failed"}});
    return failure;
  }
  // 4.
  if (phase_ != "recording") return std::nullopt;
  // The clock, not the arriving audio, sets how many samples are written. A source that delivers
  // nothing gives silence, and so the file keeps pace with the time that passes.
  const auto now = clock().mono_now();
  const auto e = now - last_tick_;
  // last_tick_ is left alone here, so a short interval is not lost but added to the next turn's.
  if (e < kMinStepInterval) return std::nullopt;
  // 5. Samples due.
  const double e_seconds = std::chrono::duration<double>(e).count();
  // Only whole samples can be written: 10.01 ms are 480.48 samples, so 480 are due.
  const uint64_t t = uint64_t(std::floor(e_seconds * kRateHz));
  // What remains up to the length limit. The comparison comes first because the subtraction is
  // unsigned and would wrap to a huge budget if the count were past the limit.
  const uint64_t budget = session_ ? (samples_written_ >= kRecordingLimitSamples ? 0 : kRecordingLimitSamples - samples_written_)
                                   : kRecordingLimitSamples;
  uint64_t v = 0;
  if (e <= kStallThreshold) {
    v = std::min(budget, t);
    // Moves on by the time of the samples written, not to now. After 480 of 480.48 samples the
    // remaining 0.01 ms counts for the next turn; jumping to now would drop such a fraction on
    // each turn and make the file run short.
    last_tick_ += std::chrono::duration_cast<core::Clock::MonoTime::duration>(std::chrono::duration<double>(double(v) / kRateHz));
  } else {
    ++stall_count_;
    const uint64_t gap_ms = ms_between(last_tick_, now);
    max_stall_ms_ = std::max(max_stall_ms_, gap_ms);
    // After a stall only audio that was really captured is written, measured by the fuller of the
    // two queues. For a 5 s gap with 48,000 samples buffered, 240,000 are due but 48,000 are
    // written, so the other 4 s are not filled with silence.
    const uint64_t buffered = std::max(resamplers_[0].output.size(), resamplers_[1].output.size());
    v = std::min(budget, std::min(buffered, t));
    // At most one stall is journaled per 60 s. Those in between are counted, and the next report
    // carries their number.
    if (last_stall_report_ && now - *last_stall_report_ < 60s) {
      ++suppressed_stalls_;
    } else {
      runtime_journal::record(
          "recording.capture", "capture_tick_stalled",
          {{"session_id", session_ ? session_->id : std::string()},
           {"gap_ms", gap_ms},
           {"buffered_ms", Value::array({resamplers_[0].output.size() * 1000 / 48000, resamplers_[1].output.size() * 1000 / 48000})},
           {"written_ms", v / 48},
           {"outcome", "recovered"},
           {"suppressed", suppressed_stalls_}});
      suppressed_stalls_ = 0;
      last_stall_report_ = now;
    }
    // The part of the gap that had no audio is given up here. Without this, the next turn would
    // see the same gap and report it again.
    last_tick_ = now;
  }
  // 6.
  if (!session_) return std::string("Recording session is missing");
  if (!writer_) return std::string("Recording file is unavailable");
  // 7. Mixing.
  const bool mic = microphone_counts(*session_);
  const bool sys = session_->system_audio;
  // With both sources in use, two full-scale samples add up to 2.0 and half gain brings them back
  // to 1.0. A single source keeps its full level.
  const float gain = mic && sys ? 0.5f : 1.0f;
  float peak_a = 0, peak_b = 0;
  std::vector<float> live_copy;
  const bool feed_live = live_ && live_control_ && live_control_->enabled;
  if (feed_live) live_copy.reserve(size_t(v));
  for (uint64_t i = 0; i < v; ++i) {
    float a = 0, b = 0;
    // Both queues lose one sample per step even when their source does not count. A muted source
    // would otherwise pile up old audio, play it after unmuting and run behind the other one.
    if (!resamplers_[0].output.empty()) {
      if (mic) a = resamplers_[0].output.front();
      resamplers_[0].output.pop_front();
    }
    if (!resamplers_[1].output.empty()) {
      if (sys) b = resamplers_[1].output.front();
      resamplers_[1].output.pop_front();
    }
    float m = (a + b) * gain;
    int16_t s = 0;
    // A NaN has no defined conversion to an integer, so the sample stays 0. Other values are
    // clamped before scaling and cut toward zero: 1.0 becomes 32767, 0.5 becomes 16383 and -1.0
    // becomes -32767.
    if (!std::isnan(m)) {
      m = std::clamp(m, -1.0f, 1.0f);
      s = int16_t(std::clamp(std::trunc(m * 32767.0f), -32768.0f, 32767.0f));
    }
    // Live transcription gets the rounded sample turned back into a float, so it hears the same
    // mix as the file holds.
    if (feed_live) live_copy.push_back(float(s) / 32768.0f);
    if (auto w = writer_->write_sample(s); !w) return "Could not save audio: " + w.error().message;
    // Peaks are taken per source before the gain, so a level meter shows each source at its own
    // strength, and a muted one at zero.
    if (!std::isnan(a)) peak_a = std::max(peak_a, std::fabs(a));
    if (!std::isnan(b)) peak_b = std::max(peak_b, std::fabs(b));
  }
  if (feed_live && !live_copy.empty()) transcription::push_live_samples(*live_, live_copy);
  // 10.
  samples_written_ += v;
  levels_ = {v ? peak_a : 0.0f, v ? peak_b : 0.0f};
  if (session_) session_->samples = samples_written_;
  // Reaching the limit is returned like a failure, which makes the caller stop and save. The
  // budget above keeps the count from going past it, and the samples of this turn are already
  // written.
  if (samples_written_ >= kRecordingLimitSamples) return std::string(kLimitReachedText);
  return std::nullopt;
}

// ---- start -------------------------------------------------------------------------------

std::string RecorderWorker::interface_locale() const {
  return deps_.live.current_locale ? deps_.live.current_locale() : locale::current_locale();
}

// An empty object stands for no workspace as well as for a writer that cannot be locked, so the
// language lookups in start_recording() simply fall through to their next choice.
Value RecorderWorker::workspace_preferences() {
  if (!deps_.workspace) return Value::object();
  auto writer = workspace_database::lock_writer_checked(deps_.workspace->writer());
  if (!writer) return Value::object();  // the start goes on with the interface language
  return workspace::read_preferences(writer->connection());
}

// The checks up to the route come first and change nothing. After that the start goes to
// "starting" and acquires things in order: audio file, integrity record, capture, session file.
// session_ is set only near the end, so a failure on the way leaves no session behind, and
// fail_after undoes the steps already taken.
Answer RecorderWorker::start_recording(const Value& request) {
  auto access = version_access::acquire_version_access(true);
  if (!access) return std::unexpected(access.error());
  if (session_) return core::fail(std::string(kAlreadyActive));
  if (playback_ || playback_unconfirmed_) return core::fail(std::string(kOutputUnresolved));
  // A device list is required, and it must belong to the current device generation. A query that
  // has run past its time limit also refuses the start, even when an older list is still there.
  if (!devices_ || devices_generation_ < device_generation_ || (query_ && query_->timeout_noted))
    return core::fail(kDeviceQueryFailed);
  const RecordingPreferences& prefs = deps_.preferences;
  if (prefs.microphone == "off" && !prefs.system_audio) return core::fail(std::string(kNoSource));
  const bool live_wanted = prefs.live_transcription || prefs.live_translation;
  // 6. Route: none, local, cloud (with its authorisation) or unavailable (with its reason).
  std::optional<std::string> route_reason;
  Value cloud_auth = nullptr;
  if (live_wanted) {
    // A route reason does not refuse the recording. It only means that the audio is recorded
    // without live transcription, and the reason is journaled once the session has been set up.
    if (text_or(request, "live_transcription_route") == "off") {
      route_reason = "live_preview_unavailable";
    } else {
      // Without an authoriser (a recorder with no workspace services) nothing selects the cloud.
      auto auth = deps_.live.authorize_cloud ? deps_.live.authorize_cloud(request) : core::Result<Value>(Value(nullptr));
      // A cloud authorisation is used for plain transcription only. When live translation is on,
      // or the request asked for "local", the start goes on without live transcription instead of
      // using the cloud after all.
      if (!auth) route_reason = "live_cloud_unavailable";
      else if (auth->is_object() && (prefs.live_translation || text_or(request, "live_transcription_route") == "local"))
        route_reason = "live_cloud_unavailable";
      else if (auth->is_object()) cloud_auth = *auth;
    }
  }

  error_.clear();
  saved_ = nullptr;
  live_control_.reset();
  retained_live_.reset();
  phase_ = "starting";
  publish_state();
  // 8-9. The live model and whether it can run.
  std::string live_model;
  if (auto model = live_batch_model())
    live_model = *model;
  else if (live_wanted && !route_reason && cloud_auth.is_null())
    route_reason = "live_model_unavailable";
  // The local model is checked only when local transcription would really run: it was wanted,
  // nothing has ruled it out yet and no cloud route was authorised.
  if (live_wanted && !route_reason && cloud_auth.is_null()) route_reason = live_unavailable_reason(live_model);

  Session s;
  s.id = core::new_uuid_v4();
  const std::string title = text_or(request, "title");
  s.title = !core::unicode::is_blank(title) ? title : default_title(clock(), interface_locale());
  s.folder_id = text_or(request, "folder_id");
  s.started_at = core::now_rfc3339(clock());
  s.microphone = prefs.microphone;
  s.system_audio = prefs.system_audio;
  // A microphone that is off also counts as muted, so both the stored controls and the capture
  // call below see it as not in use.
  s.microphone_muted = prefs.microphone == "off";
  s.output = prefs.output;
  s.meeting = text_or(request, "meeting");
  // A recording of a meeting application belongs to every such application in use now.
  if (deps_.observed_meeting_apps && is_associable_meeting_key(s.meeting))
    for (const Association& observed : deps_.observed_meeting_apps())
      if (is_associable_meeting_app(prefs.meeting_apps, observed.key)) s.associated_apps.push_back(observed);
  // The key reference and the redaction policy stay with the live session, out of every file and event.
  s.cloud_audio_intent = cloud_ai::clone_resolved_model(cloud_auth);
  s.live_model = live_model;
  // The request's choice, then the workspace's default, then the interface language.
  const Value workspace_prefs = workspace_preferences();
  // The third choice is left empty here, so a session can have no stored preference. begin_live()
  // resolves such a case with the interface locale.
  auto language = [&](const char* requested, const char* preference) {
    return locale::first_language_preference(core::json::as_string(core::json::member(request, requested)),
                                             core::json::as_string(core::json::member(workspace_prefs, preference)),
                                             std::nullopt);
  };
  s.summary_language_preference = language("summary_language", "default_summary_language");
  s.transcription_language_preference = language("language", "transcription_language");
  s.transcription_choice = {{"model", copy_or_null(request, "model")},
                            {"language", copy_or_null(request, "language")},
                            {"automatic_processing", copy_or_null(request, "automatic_processing")},
                            {"operation_id", copy_or_null(request, "operation_id")}};

  const fs::path wav = recording_audio_path(deps_.workspace_dir, s.id);
  if (!wav.has_parent_path()) return core::fail("Invalid recording path");
  std::error_code ec;
  fs::create_directories(wav.parent_path(), ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  auto created = WavWriter::create(wav);
  if (!created) return std::unexpected(created.error());
  WavWriter writer = std::move(*created);

  // Undoes a start that failed after the audio file was created: closes and deletes the file, and
  // clears the integrity record by its receipt if one was written. It works on the local writer,
  // so it may be called only until writer_ takes that writer over.
  auto fail_after = [&](const core::Error& e, bool integrity_written, const std::optional<Receipt>& receipt) -> Answer {
    phase_ = "idle";
    error_ = e.message;
    writer.close();
    fs::remove(wav, ec);
    if (integrity_written && receipt && integrity_) {
      auto cleared = integrity::clear_integrity(*integrity_, *receipt);
      runtime_journal::record_at_level("recording.capture", "capture_integrity_cleanup",
                                       {{"session_id", s.id},
                                        {"outcome", !cleared ? "error" : (*cleared ? "ok" : "unchanged")},
                                        {"committed", cleared && *cleared}},
                                       cleared ? "info" : "error");
    }
    return std::unexpected(e);
  };

  // 13. Capture integrity.
  const auto integrity_started = clock().mono_now();
  std::optional<Receipt> receipt;
  core::Status committed;
  // The connection is opened at the first start that needs it and then kept for later ones. If
  // opening fails, nothing is stored and the next start tries again.
  if (!integrity_) {
    auto conn = integrity::open_connection(deps_.workspace_dir);
    if (conn) integrity_.emplace(std::move(*conn));
    else committed = std::unexpected(conn.error());
  }
  if (integrity_) {
    integrity::WriteRequest req;
    req.controls = Controls{s.microphone, s.microphone_muted || s.microphone == "off", s.system_audio, s.output};
    // A new session's record: created once, and worth waiting for while the workspace writes.
    req.busy_timeout = integrity::kCreateBusyTimeout;
    req.create_only = true;
    auto r = integrity::write_integrity(*integrity_, s.id, req);
    if (r) receipt = *r;
    else committed = std::unexpected(r.error());
  }
  runtime_journal::record("recording.capture", "capture_integrity_committed",
                          {{"session_id", s.id},
                           {"outcome", committed ? "ok" : "error"},
                           {"committed", committed.has_value()},
                           {"elapsed_ms", ms_between(integrity_started, clock().mono_now())}});
  // No source is opened before the integrity record is committed. Since none was written in this
  // case, there is nothing for fail_after to clear.
  if (!committed) return fail_after(committed.error(), false, receipt);

  runtime_journal::record("recording.capture", "capture_start_requested",
                          {{"session_id", s.id}, {"sample_rate", 48000}, {"source", source_kind(s)}});
  // 15. Capture worker.
  capture::SpawnOptions spawn;
  spawn.clock = deps_.capture_clock;
  auto control = capture::spawn_capture_worker(s.microphone_muted ? "off" : s.microphone, s.system_audio, s.output,
                                               audio_, s.id, spawn);
  if (!control) {
    runtime_journal::record("recording.capture", "capture_start_returned",
                            {{"session_id", s.id}, {"outcome", "error"}, {"reason_code", "capture_start_failed"}});
    return fail_after(control.error(), true, receipt);
  }
  capture_.emplace(std::move(*control));
  runtime_journal::record("recording.capture", "capture_start_returned", {{"session_id", s.id}, {"outcome", "ok"}});
  // 17. active.json.
  if (auto written = write_session_file(active_file(), s); !written) {
    runtime_journal::record("recording.capture", "session_checkpoint_failed",
                            {{"session_id", s.id}, {"checkpoint_persisted", false}});
    end_capture();
    return fail_after(written.error(), true, receipt);
  }
  // 18-20.
  while (audio_->try_pop()) {
  }
  // Whatever was captured while the start was still being set up has been thrown away, and the
  // queues and counters begin at zero, so the first written sample belongs to the time set in
  // last_tick_ below.
  for (auto& r : resamplers_) r.clear();
  accepted_samples_ = 0;
  samples_written_ = 0;
  slots_ = {};
  lost_ = {};
  noted_route_key_.clear();
  interruption_reason_.clear();
  // From here the worker owns the open file, and fail_after must no longer be used.
  writer_.emplace(std::move(writer));
  // 21-22. Live transcription.
  live_.reset();
  if (route_reason) journal_live_skipped(s.id, s.live_model, *route_reason);
  else if (live_wanted) live_ = begin_live(s, prefs.live_translation, prefs.translation_pair, 0, std::nullopt, cloud_auth);
  // A control exists for every session, also when live transcription is off, because
  // switch_live_checked() refuses as stale when there is none. Its revision starts at 0 and grows
  // with each change of state.
  if (live_) live_control_ = LiveTranscriptionControl{s.id, true, "starting", 0.0, 0};
  else live_control_ = LiveTranscriptionControl{s.id, false, "off", std::nullopt, 0};
  runtime_journal::record("recording.capture", "recording_started",
                          {{"session_id", s.id}, {"checkpoint_persisted", true}, {"sample_rate", 48000}});
  diagnostic_bridge::record_recording_started(s.id);
  // 25. Power activity.
  release_power();
  // The answer is remembered, so only an activity that was granted is released later. A refusal is
  // journaled and the recording goes on.
  const bool held = deps_.power_activity(true);
  power_held_ = held;
  runtime_journal::record("recording.capture", "power_activity_changed",
                          {{"session_id", s.id}, {"active", true}, {"outcome", held ? "ok" : "failed"}});
  // 26.
  session_ = std::move(s);
  // The device pair this recording started with. poll_device_query() compares later readings with
  // it to notice a changed route.
  route_key_ = devices_ ? current_device_pair() : Value(nullptr);
  phase_ = "recording";
  // Set after all the setup work, so the time spent on starting does not count as audio that is
  // due.
  last_tick_ = clock().mono_now();
  automatic_stop_reason_.reset();
  suppressed_stalls_ = stall_count_ = max_stall_ms_ = 0;
  last_stall_report_.reset();
  levels_ = {};
  // The recorder window gives way to the recording.
  const bool hidden = !deps_.hide_recorder_window || deps_.hide_recorder_window().has_value();
  runtime_journal::record("recording.capture", "widget_decision",
                          {{"session_id", session_->id},
                           {"widget_decision", hidden ? "disabled" : "failed"},
                           {"surface_reason", "start"}});
  return Value(true);
}

// ---- stop and repair -----------------------------------------------------------------------

core::Result<Value> RecorderWorker::commit_memo(const Session& session, bool recovered, std::optional<double> duration) {
  if (!deps_.workspace) return core::fail("Workspace is unavailable");
  std::optional<LiveTranscriptCheckpoint> live;
  // Live results belong to the session that has just run, so a session recovered from disk is
  // saved without them.
  if (!recovered && retained_live_) live = *retained_live_;
  // The last value tells the save that a live transcription is still held and may yet deliver
  // more. stop_recording() therefore calls this before it gives live_ away.
  SaveContext ctx{*deps_.workspace, live, clock(), !recovered && live_ != nullptr};
  return save_recording_memo(ctx, session, recovered, duration);
}

// Repairs the file and returns its sample count. The journal entry starts out as failed and is
// also handed to the repair, so an error is recorded with whatever fields the repair added.
core::Result<uint64_t> RecorderWorker::repair_session_audio(const Session& session) {
  Value fields = {{"session_id", session.id}, {"outcome", "failed"}};
  auto repaired = repair_recording_wav(recording_audio_path(deps_.workspace_dir, session.id), fields);
  if (repaired) fields["outcome"] = "success";
  runtime_journal::record("recording.stop", "audio_writer_repaired", fields);
  if (!repaired) return core::fail("Cannot repair captured audio: " + repaired.error().message);
  return *repaired;
}

// The repair must come first, because the duration is taken from the samples found in the file and
// not from the session's own count: 96,000 samples give 2 s.
core::Result<Value> RecorderWorker::finalize_recording_audio(const Session& session, bool recovered) {
  const uint64_t samples = TRY(repair_session_audio(session));
  return commit_memo(session, recovered, double(samples) / kRateHz);
}

// Ends the session in a fixed order: cancel pending source work, write the last audio, close
// capture, finalize the file, drain the live transcription, commit the memo, and only then clear
// the session. With no session it answers null, which is not an error. A failed commit returns
// early with the session kept.
core::Result<Value> RecorderWorker::stop_recording(const std::shared_ptr<QuitStopState>& quit) {
  if (!session_) return Value(nullptr);
  // A finished stage is final.
  auto stage = [&](QuitStopStage s) {
    if (quit && !(quit->stage_bits() & kQuitStopFinishedBit)) quit->set_stage(s);
  };
  // Read before phase_ becomes "saving". On a retry the writer is already gone and the file may be
  // incomplete, so the audio goes through the repair instead of being trusted as finalized.
  const bool retry = phase_ == "save_failed";
  slots_ = {};
  lost_ = {};
  noted_route_key_.clear();
  if (change_) {
    // Only a claim that is still open can be abandoned. The atomic exchange settles a race with
    // the other side of the change: if that side claimed it first, its value stays.
    uint8_t open = capture::kClaimOpen;
    (void)change_->ticket.claim->compare_exchange_strong(open, capture::kClaimAbandoned);
    runtime_journal::record("recording.capture", "audio_source_change_returned",
                            {{"session_id", session_->id},
                             {"operation_id", change_->operation_id},
                             {"source", change_->slot == 0 ? "microphone" : "system"},
                             {"outcome", "cancelled"},
                             {"committed", false},
                             {"reason_code", "audio_control_cancelled"},
                             {"recovery_attempted", change_->recovery}});
    if (change_->reply) (void)send_reply(*change_->reply, core::fail("audio_control_cancelled"));
    change_.reset();
  }
  // The switch ends at its next check; its answer is committed to the saved recording.
  if (playback_) playback_->cancel->store(true, std::memory_order_release);
  std::string reason = "manual";
  Value fields = {{"session_id", session_->id}};
  if (quit) {
    // A quit is reported as the reason even when an automatic stop was noted earlier, and its
    // generation goes into the journal entry.
    reason = "quit";
    fields["quit_generation"] = quit->quit_generation();
    quit->set_stopping_session(session_->id);
  } else if (automatic_stop_reason_) {
    reason = "automatic";
    fields["reason_code"] = *automatic_stop_reason_;
    automatic_stop_reason_.reset();
  }
  fields["reason"] = reason;
  runtime_journal::record("recording.stop", "recording_stop_requested", fields);
  stage(QuitStopStage::RecordingStopRequested);
  // Takes in the audio still queued and writes what is due. It has to run before the phase changes
  // and before capture ends, since capture_tick() drops chunks in either case. A failure here is
  // kept in error_ and does not halt the stop.
  if (auto failure = capture_tick()) error_ = *failure;
  phase_ = "saving";
  publish_state();
  runtime_journal::record("recording.capture", "capture_stop_requested", {{"session_id", session_->id}});
  end_capture();
  if (power_held_) {
    const bool ok = deps_.power_activity(false);
    power_held_ = false;
    runtime_journal::record("recording.capture", "power_activity_changed",
                            {{"session_id", session_->id}, {"active", false}, {"outcome", ok ? "ok" : "failed"}});
  }
  runtime_journal::record("recording.capture", "capture_stop_returned", {{"session_id", session_->id}});
  stage(QuitStopStage::CaptureStopped);
  bool writer_failed = false;
  if (writer_) {
    auto done = writer_->finalize();
    writer_.reset();
    writer_failed = !done;
    runtime_journal::record("recording.stop", "audio_writer_finalized",
                            {{"session_id", session_->id}, {"committed", done.has_value()}});
    if (done) stage(QuitStopStage::WavFinalized);
  }
  session_->samples = samples_written_;
  // 10. The live transcription finishes with the audio it was given; its drained result is kept.
  if (live_) retained_live_ = transcription::drain_live_transcription(*live_);
  // The session is cleared further down, but its id, controls and sample count are still needed
  // after that step, so they are taken from this copy.
  const Session copy = *session_;
  // A cleanly finalized file is committed without a separate duration. After a failed finalize or
  // on a retry, the file is repaired and measured first.
  auto memo = (retry || writer_failed) ? finalize_recording_audio(copy, false) : commit_memo(copy, false, std::nullopt);
  // Nothing is thrown away on this path. session_ stays for another stop, and the active session
  // file stays on disk, so recovery can also try at the next start of the program.
  if (!memo) {
    if (live_control_) {
      live_control_->state = "stopping";
      live_control_->enabled = false;
      live_control_->started_at.reset();
      ++live_control_->revision;
      runtime_journal::record("recording.live", "control_transition",
                              {{"session_id", copy.id}, {"state", "stopping"}, {"revision", live_control_->revision}});
    }
    runtime_journal::record("recording.stop", "recording_save_failed", {{"session_id", copy.id}, {"committed", false}});
    diagnostic_bridge::record_recording_failed(copy.id, "", recording_audio_path(deps_.workspace_dir, copy.id).string(),
                                               memo.error().message);
    phase_ = "save_failed";
    error_ = std::string(kRetrySaving) + memo.error().message;
    publish_state();
    return core::fail(error_);
  }
  stage(QuitStopStage::Committed);
  runtime_journal::record("recording.stop", "recording_save_committed",
                          {{"session_id", copy.id},
                           {"memo_id", core::json::member(*memo, "id")},
                           {"committed", true},
                           {"processed_samples", copy.samples},
                           {"stall_count", stall_count_},
                           {"max_stall_ms", max_stall_ms_}});
  const bool microphone_heard = microphone_counts(copy);
  const char* input_source = microphone_heard ? (copy.system_audio ? "mixed" : "microphone")
                                              : (copy.system_audio ? "system_audio" : "unknown");
  diagnostic_bridge::record_recording_stopped(copy.id, core::json::member_text(*memo, "id"), copy.samples,
                                              input_source);
  if (live_) {
    runtime_journal::record("recording.stop", "finalizer_handoff", {{"session_id", copy.id}});
    // Ownership leaves the worker here and live_ becomes null, so a new recording can start while
    // this transcription still finishes. The closure that waits for the result keeps it alive.
    std::shared_ptr<transcription::LiveTranscription> handed(std::move(live_));
    if (deps_.live.hand_off) {
      deps_.live.hand_off(std::move(handed), copy.id);
    } else {
      StopFinalizerInput input;
      input.await_live_result = [handed] {
        return transcription::live_metrics_json(transcription::await_live_finalizer(*handed));
      };
      input.workspace = deps_.workspace;
      input.session_id = copy.id;
      // What the live transcription still finishes after the drain above replaces the draft the
      // memo got, unless someone changed the transcript since this moment.
      input.stop_source_hash = memo_translation_source(*memo);
      FinalizerServices services;
      services.memo_translation_source = [](const Value& m) -> core::Result<std::string> {
        return memo_translation_source(m);
      };
      // Holds its own copies of the workspace handle and the emitter and does not capture this,
      // because it runs on another thread after the worker has moved on.
      services.commit_live_draft = [ws = deps_.workspace, emit = deps_.emit](
                                       const std::string& id, const std::string& hash, const Value& document) {
        if (!ws) return core::Status(core::fail("Workspace is unavailable"));
        FinalizerEmit finalizer_emit;
        if (emit) finalizer_emit = [emit](std::string_view event, const Value& payload) { (void)emit(event, payload); };
        return commit_local_live_draft(*ws, id, hash, document, finalizer_emit);
      };
      services.is_shutting_down = local_runtimes_shutting_down;
      // Counted while it runs: at a quit the program's end waits a moment for it and never frees
      // the workspace it commits to under it.
      const core::Status started = core::start_detached(
          "vesperlyn-stop-finalizer",
          [input = std::move(input), services = std::move(services), clock = clock_]() mutable {
            run_stop_finalizer(std::move(input), services, *clock);
          });
      // The failure is only journaled: the memo is already committed with the result that was
      // drained before the commit.
      if (!started)
        runtime_journal::record_at_level("recording.stop", "finalizer_handoff",
                                         {{"session_id", copy.id}, {"outcome", "failed"}, {"error_class", "thread_spawn_failed"}}, "error");
    }
  }
  // The recording counts as over only now that the memo is committed. saved_ keeps a short summary
  // of it for the state that is published next.
  session_.reset();
  live_control_.reset();
  retained_live_.reset();
  phase_ = "idle";
  levels_ = {};
  samples_written_ = 0;
  saved_ = {{"id", core::json::member(*memo, "id")},
            {"title", core::json::member(*memo, "title")},
            {"duration", core::json::member(*memo, "duration")},
            {"status", core::json::member(*memo, "status")},
            {"folder_id", core::json::member(*memo, "folder_id")}};
  if (deps_.hide_recorder_window) (void)deps_.hide_recorder_window();
  if (deps_.preferences.saved_notification && deps_.notify_saved) deps_.notify_saved();
  std::error_code ec;
  // Removed only after the commit. A kill before this line leaves the file in place, and the next
  // start then recovers the session from it.
  fs::remove(active_file(), ec);
  if (deps_.emit) (void)deps_.emit("recording-saved", *memo);
  return memo;
}

// Passes on the applications noted at the start together with those in use now that the
// preferences allow. It needs session_, so callers run it before stop_recording(), which clears
// the session.
void RecorderWorker::remember_handled_meetings() {
  if (!session_ || session_->associated_apps.empty() || !deps_.remember_meeting_instances) return;
  std::vector<Association> handled = session_->associated_apps;
  if (deps_.observed_meeting_apps)
    for (const Association& observed : deps_.observed_meeting_apps())
      if (is_associable_meeting_app(deps_.preferences.meeting_apps, observed.key)) merge_associated_apps(handled, {observed});
  deps_.remember_meeting_instances(handled);
}

// stop_recording() can replace error_ with a failure from its last capture step, so the original
// text is put back when the stop ends idle. After a failed save the text stays as it is, because
// it then tells the user to retry saving.
void RecorderWorker::stop_with(const std::string& text, std::string_view stop_reason) {
  error_ = text;
  automatic_stop_reason_ = std::string(stop_reason);
  (void)stop_recording();
  if (phase_ == "idle") error_ = text;
}

// ---- recovery ----------------------------------------------------------------------------

void RecorderWorker::sweep_leftover_imports() {
  if (!deps_.workspace) return;
  std::set<std::string> keep;
  if (session_) keep.insert(session_->id);  // waiting in "save_failed"
  core::Result<std::vector<std::string>> found = core::fail("Workspace is unavailable");
  {
    // The writer is held only to find the folders and is released at the end of this block, before
    // files are deleted, so a slow deletion does not block other database work.
    auto writer = workspace_database::lock_writer_checked(deps_.workspace->writer());
    if (!writer) return;
    found = unowned_upload_folders(writer->connection(), deps_.workspace_dir, keep);
  }
  if (!found) return;  // tried again at the next start
  for (const std::string& id : *found) {
    std::error_code ec;
    // A folder that holds recorded audio is left alone, even when nothing in the database owns it.
    if (fs::exists(recording_audio_path(deps_.workspace_dir, id), ec)) continue;
    // An import of this run is claimed, however old its files look; one no claim holds is what a
    // killed run left, however recent.
    (void)workspace::remove_unless_claimed(id, [&] {
      std::error_code removed;
      fs::remove_all(deps_.workspace_dir / "uploads" / id, removed);
    });
  }
}

void RecorderWorker::recover_interrupted_recording() {
  // A session or preferences write cut off by a kill leaves its temporary file; no writer of this
  // folder runs yet, so any is stale (one still held open is skipped). File times are the file
  // system's, not the clock's.
  (void)core::fs::sweep_interrupted_writes(deps_.recording_dir, {.min_age = std::chrono::seconds(0)});
  // Comes before the sweep, because a session that could not be saved is left in session_ and the
  // sweep must spare its folder. Publishing last shows the outcome of both.
  recover_active_session();
  sweep_leftover_imports();
  publish_state();
}

// Turns a session that was cut off into a memo: reads the session file, applies the stored
// integrity record, then repairs and commits the audio. If any step after the reading fails, the
// session is kept in "save_failed", where a stop action retries it and a new start is refused.
void RecorderWorker::recover_active_session() {
  const fs::path path = active_file();
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  auto session = read_active_session(path, clock());
  // The id names the folder the audio is repaired in: only a canonical one names a folder of ours.
  if (session && core::canonical_uuid(session->id) != session->id) session.reset();
  // A file that does not read as a session stays as it is, and so does whatever audio it named.
  if (!session) return;
  Session s = std::move(*session);
  std::optional<std::string> failure;
  // True when the stored integrity record could not be read, as opposed to a failed repair or
  // save. The message is then shown on its own, without the kInterruptedOnDisk text in front.
  bool step3 = false;
  if (!deps_.workspace) {
    failure = integrity::kIntegrityUnavailable;
    step3 = true;
  } else {
    // The lock ends with this block. The commit further down must run without it, since the writer
    // lock is not re-entrant.
    auto writer = workspace_database::lock_writer_checked(deps_.workspace->writer());
    if (!writer) {
      failure = integrity::kIntegrityUnavailable;
      step3 = true;
    } else {
      auto stored = integrity::load_integrity(writer->connection(), s.id);
      if (!stored) {
        failure = stored.error().message;
        step3 = true;
      } else if (*stored) {
        const Receipt& r = **stored;
        // A reason written in the record wins. Otherwise "pending" and "unconfirmed" both mark the
        // change as unconfirmed, "confirmed" marks a route change, and other outcomes leave the
        // value from the session file.
        if (!r.reason.empty()) s.capture_integrity = r.reason;
        else if (r.outcome == "pending" || r.outcome == "unconfirmed") s.capture_integrity = "playback_change_unconfirmed";
        else if (r.outcome == "confirmed") s.capture_integrity = "playback_route_change";
        s.playback_change_pending = r.outcome == "pending";
        // The controls in the database replace those from the session file when the record has
        // any, so the memo is saved with them.
        if (r.controls) {
          s.microphone = r.controls->microphone;
          s.output = r.controls->output;
          s.microphone_muted = r.controls->microphone_muted;
          s.system_audio = r.controls->system_audio;
        }
      }
    }
  }
  if (!failure) {
    auto memo = finalize_recording_audio(s, true);
    if (memo) {
      runtime_journal::record("recording.stop", "recording_save_committed",
                              {{"session_id", s.id},
                               {"memo_id", core::json::member(*memo, "id")},
                               {"committed", true},
                               {"recovery_attempted", true},
                               {"stall_count", stall_count_},
                               {"max_stall_ms", max_stall_ms_}});
      saved_ = {{"id", core::json::member(*memo, "id")},
                {"title", core::json::member(*memo, "title")},
                {"duration", core::json::member(*memo, "duration")},
                {"status", core::json::member(*memo, "status")}};
      fs::remove(path, ec);
      return;
    }
    failure = memo.error().message;
  }
  runtime_journal::record("recording.stop", "recording_save_failed",
                          {{"session_id", s.id}, {"committed", false}, {"recovery_attempted", true}});
  error_ = step3 ? *failure : std::string(kInterruptedOnDisk) + *failure;
  samples_written_ = s.samples;
  // Kept with the sample count from the session file, so the published time and a later retry have
  // something to work with.
  session_ = std::move(s);
  phase_ = "save_failed";
}

// ---- actions -----------------------------------------------------------------------------

Answer RecorderWorker::pause() {
  if (phase_ != "recording") return core::fail("There is no active recording to pause.");
  // Writes the audio due up to this moment, so the pause falls where the user asked for it and not
  // at the last turn.
  if (auto failure = capture_tick()) {
    const std::string text = *failure;
    if (text == "audio-device-changed") {
      // The changed device is reconnected and the pause goes on; only a recovery that gives up ends it.
      if (auto gave_up = reconnect_changed_device()) return core::fail(*gave_up);
    } else {
      // Any failure other than a changed device ends the recording instead of pausing it. The
      // pause is answered with that failure even when the recording itself was saved.
      automatic_stop_reason_ = classify_capture_failure(text);
      error_ = text;
      (void)stop_recording();
      return core::fail(text);
    }
  }
  phase_ = "paused";
  if (live_) transcription::pause_live_transcription(*live_);
  levels_ = {};
  // Converted but unwritten audio from before the pause would otherwise be the first thing heard
  // after resuming.
  for (auto& r : resamplers_) r.clear();
  return Value(true);
}

Answer RecorderWorker::resume() {
  if (phase_ != "paused") return core::fail("There is no paused recording.");
  // Chunks that arrived during the pause are dropped, so none of them is accepted once the phase
  // is "recording" again.
  while (audio_->try_pop()) {
  }
  for (auto& r : resamplers_) r.clear();
  phase_ = "recording";
  if (live_) transcription::resume_live_transcription(*live_);
  // Without this, the whole pause would count as elapsed time and the next step would report it as
  // a stall.
  last_tick_ = clock().mono_now();
  return Value(true);
}

Answer RecorderWorker::update(const Value& body) {
  if (!session_) return core::fail("No current recording");
  if (has_text(body, "title")) {
    const std::string title = text_or(body, "title");
    if (scalar_count(title) > 200) return core::fail("Title must be 200 characters or less.");
    session_->title = title;
  }
  if (has_text(body, "folder_id")) session_->folder_id = text_or(body, "folder_id");
  if (has_text(body, "draft_note")) {
    const std::string note = text_or(body, "draft_note");
    if (scalar_count(note) > 4000) return core::fail("Keep each note under 4,000 characters.");
    // The note keeps the time at which it was begun. Later edits leave it alone, until the draft
    // has become empty again, for example through mark() with a "note".
    if (session_->draft_note.empty()) session_->draft_note_time = double(samples_written_) / kRateHz;
    session_->draft_note = note;
  }
  session_->samples = samples_written_;
  if (auto w = write_session_file(active_file(), *session_); !w) return std::unexpected(w.error());
  return Value(true);
}

Answer RecorderWorker::mark(const Value& body) {
  const std::string kind = text_or(body, "kind", "flag");
  // Notes may be added while paused, but a flag marks a moment in running audio. An unknown kind
  // outside a recording gets this same answer, because the phase is checked first.
  if (kind != "note" && phase_ != "recording") return core::fail("Resume recording to add a highlight.");
  if (kind != "flag" && kind != "note") return core::fail("Unknown highlight type.");
  if (!session_) return core::fail("No current recording");
  // A screenshot under way holds a place of its own.
  if (session_->bookmarks.size() + (screenshot_ ? 1 : 0) > 125)
    return core::fail("This recording has reached the 126-highlight limit.");
  const std::string text = text_or(body, "text");
  if (scalar_count(text) > 4000) return core::fail("Keep each note under 4,000 characters.");
  Value h = {{"id", core::new_uuid_v4()}, {"time", double(samples_written_) / kRateHz}, {"text", text}, {"kind", kind}};
  session_->bookmarks.push_back(h);
  if (kind == "note") session_->draft_note.clear();
  session_->samples = samples_written_;
  if (auto w = write_session_file(active_file(), *session_); !w) return std::unexpected(w.error());
  return h;
}

Answer RecorderWorker::screenshot() {
  // A cancelled screenshot that has not been collected yet must not block a new one.
  if (screenshot_ && screenshot_->cancel && screenshot_->cancel->load(std::memory_order_acquire)) screenshot_.reset();
  QuitCoordination& quit = deps_.front->quit;
  // Takes the quit lock itself, so it must not be called where that lock is already held. The
  // later check under the lock reads the flag directly.
  auto quitting = [&quit] {
    std::lock_guard lock(quit.mu);
    return quit.quitting;
  };
  if (quitting()) return core::fail(std::string(kRecorderUnavailable));
  if (phase_ != "recording") return core::fail("Resume recording to capture a screenshot.");
  if (screenshot_) return core::fail("Finish or cancel the current screenshot first.");
  if (!session_) return core::fail("No current recording");
  // With 125 highlights the screenshot becomes the 126th and is allowed; with 126 it is refused.
  // No place is added for a pending one, since that case was refused just above.
  if (session_->bookmarks.size() > 125) return core::fail("This recording has reached the 126-highlight limit.");

  const std::string shot_id = core::new_uuid_v4();
  const fs::path folder = recording_audio_path(deps_.workspace_dir, session_->id).parent_path() / "highlights";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  const fs::path image = folder / (shot_id + ".png");
  Value highlight = {{"id", shot_id},
                     {"time", double(samples_written_) / kRateHz},
                     {"kind", "screenshot"},
                     {"text", "Screenshot"},
                     {"image_path", image.string()}};

  // Two channels: one brings the screenshot's result to the worker, the other is held by a quit,
  // which can wait on it for the end of the work.
  auto [result_tx, result_rx] = core::make_oneshot<std::string>();
  auto [done_tx, done_rx] = core::make_oneshot<bool>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    // A quit that began meanwhile must not wait for a screenshot it cannot see.
    std::lock_guard lock(quit.mu);
    if (quit.quitting) return core::fail(std::string(kRecorderUnavailable));
    quit.screenshot = QuitScreenshot{std::move(done_rx), shot_id, cancel};
  }
  const core::Status started = core::start_detached(
      "vesperlyn-screenshot", [image, cancel, out = std::move(result_tx), services = deps_.screenshot]() mutable {
        try {
          run_screenshot_thread(image, cancel, std::move(out), services);
        } catch (...) {
          // The closed channel reads as a screenshot that was not saved.
        }
      });
  if (!started) {
    std::lock_guard lock(quit.mu);
    // Withdraws only this screenshot's own entry. The id is compared because the entry is shared
    // and could have been replaced.
    if (quit.screenshot && quit.screenshot->operation_id == shot_id) quit.screenshot.reset();
    return std::unexpected(started.error());
  }
  {
    std::lock_guard lock(screenshot_slot_.mu);
    screenshot_slot_.value = shot_id;
  }
  screenshot_ = PendingScreenshot{std::move(result_rx), std::move(done_tx), session_->id, std::move(highlight), cancel};
  return Value(true);
}

void RecorderWorker::poll_screenshot() {
  if (!screenshot_) return;
  // Read before the step below runs, since that step may clear screenshot_, and the id is still
  // needed to find the matching quit entry.
  const std::string shot_id(core::json::as_string(core::json::member(screenshot_->highlight, "id")).value_or(""));
  const fs::path session_file = active_file();
  // The step works on the worker's own members through this bundle, so a finished screenshot is
  // added to the current session, and screenshot_ is empty afterwards.
  ScreenshotStep step{screenshot_,
                      session_,
                      session_file,
                      error_,
                      screenshot_slot_,
                      deps_.workspace,
                      [this](const std::string& event, const Value& payload) {
                        if (deps_.emit) (void)deps_.emit(event, payload);
                      },
                      [this] { publish_state(); },
                      clock()};
  finish_pending_screenshot(step);
  if (screenshot_) return;
  // Collected (or dropped): a later quit has nothing to wait for.
  std::lock_guard lock(deps_.front->quit.mu);
  auto& waiting = deps_.front->quit.screenshot;
  if (waiting && waiting->operation_id == shot_id) waiting.reset();
}

// Applies the one-time live default. It does nothing when the preferences are not eligible or the
// default was applied before, and it answers true in both cases, so it can be called repeatedly.
Answer RecorderWorker::apply_live_default() {
  RecordingPreferences& p = deps_.preferences;
  if (!deps_.preferences_file_missing && !p.live_transcription_eligible) return Value(true);
  if (p.live_transcription_defaulted) return Value(true);
  if (auto newer = preferences_update_required(p.meeting_app_selection_version)) return core::fail(*newer);
  RecordingPreferences next = p;
  next.live_transcription_defaulted = true;
  next.live_transcription_eligible = true;
  // A choice the user has already made about live transcription stays; only an unset one is turned
  // on.
  if (!next.live_transcription_set) next.live_transcription = true;
  // Written to disk first. TRY returns on failure, which leaves the preferences in memory
  // unchanged, so memory and file do not drift apart and the call can be repeated.
  TRY(write_recording_preferences(deps_.recording_dir / "preferences.json", next));
  p = std::move(next);
  return Value(true);
}

// ---- live transcription -------------------------------------------------------------------

std::optional<std::string> RecorderWorker::live_unavailable_reason(const std::string& model) {
  if (!deps_.live.unavailable_reason) return std::string("live_model_unavailable");
  return deps_.live.unavailable_reason(model);
}

void RecorderWorker::journal_live_skipped(const std::string& session_id, const std::string& model,
                                          const std::string& reason) {
  runtime_journal::record("recording.live", "live_stopped",
                          {{"session_id", session_id}, {"model_id", model}, {"reason_code", reason}, {"outcome", "skipped"}});
}

std::unique_ptr<transcription::LiveTranscription> RecorderWorker::begin_live(
    const Session& s, bool translation, const std::string& pair, double offset,
    std::optional<transcription::LiveTranscriptState> previous, const Value& cloud) {
  transcription::LiveStartOptions o;
  o.session_id = s.id;
  o.recording_path = recording_audio_path(deps_.workspace_dir, s.id);
  o.translation_enabled = translation;
  o.translation_option = pair;
  if (cloud.is_object()) o.cloud_config = cloud;
  o.previous_state = std::move(previous);
  // The offset in seconds at which the live part begins within the recording: 0 when it starts
  // with the session, otherwise the length already written.
  o.start_offset = offset;
  const std::string locale = interface_locale();
  o.language = locale::resolve_language_code(s.transcription_language_preference, locale);
  o.model_id = s.live_model;
  if (deps_.live.start) return deps_.live.start(std::move(o));
  // Without the program's start (no processing service), the session has a queue of its own.
  return transcription::start_live_transcription(
      transcription::default_live_environment(inference_queue::InferenceQueue::create()), std::move(o));
}

// Wraps the checks so that each refusal is journaled in one place, with the error text as its
// reason code.
Answer RecorderWorker::switch_live(const Value& body) {
  auto answer = switch_live_checked(body);
  if (!answer)
    runtime_journal::record("recording.live", "control_rejected",
                            {{"session_id", text_or(body, "session_id")},
                             {"outcome", "failed"},
                             {"reason_code", answer.error().message}});
  return answer;
}

// Turns live transcription on or off within a running session. Turning off only asks the
// transcription to finish, and supervise_live_transcription() moves the state to "off" later.
// Turning on continues from a retained earlier transcript, if there is one. Both answer with the
// control as it stands.
Answer RecorderWorker::switch_live_checked(const Value& body) {
  const auto sid = core::json::as_string(core::json::member(body, "session_id"));
  if (!sid) return core::fail("live_transcription_stale");
  const Value& enabled_value = core::json::member(body, "enabled");
  if (!enabled_value.is_boolean()) return core::fail("live_transcription_failed");
  const bool enabled = enabled_value.get<bool>();
  auto same_session = [&] { return session_ && session_->id == *sid; };
  if (!same_session()) return core::fail("live_transcription_stale");
  if (phase_ != "recording" && phase_ != "paused") return core::fail("live_transcription_busy");
  if (!live_control_) return core::fail("live_transcription_stale");
  const bool cloud_asked =
      session_->cloud_audio_intent.is_object() || core::json::member(body, "cloud_audio_submission").is_object();
  // Only tried: a long database write must not hold up the capture. The connection is resolved
  // on the held writer, since the lock is not re-entrant.
  auto cloud_check = [&](bool refused) -> core::Status {
    if (!deps_.workspace) return core::fail("live_transcription_busy");
    auto lock = workspace_database::try_lock_writer(deps_.workspace->writer());
    if (!lock) return core::fail("live_transcription_busy");
    if (refused) return core::fail("live_transcription_cloud_mid_session_unsupported");
    if (!deps_.live.cloud_live_connection) return {};
    auto resolved = deps_.live.cloud_live_connection(lock->guard.connection());
    if (resolved && *resolved) return core::fail("live_transcription_cloud_mid_session_unsupported");
    return {};
  };
  auto control_json = [&] { return core::json::parse(live_control_->to_json()).value_or(Value(nullptr)); };
  auto journal_control = [&] {
    Value f = {{"session_id", *sid}, {"status", live_control_->state}, {"revision", live_control_->revision}};
    if (live_control_->started_at) f["input_start_ms"] = uint64_t(*live_control_->started_at * 1000.0);
    runtime_journal::record("recording.live", "control_requested", f);
  };

  // Already in the wanted state, so nothing changes and the revision stays. For "on", the cloud
  // check still runs and can refuse.
  if (live_control_->enabled == enabled) {
    if (!enabled) return control_json();
    TRY(cloud_check(cloud_asked));
    return control_json();
  }
  // Reached only when switching on, since a stopping control is already disabled. The old
  // transcription has to be put to rest before a new one can take its place.
  if (live_control_->state == "stopping") return core::fail("live_transcription_busy");
  // Paused too: a source failure still pending fails the switch.
  if (auto failure = capture_tick()) return core::fail("live_transcription_failed");
  if (!same_session()) return core::fail("live_transcription_stale");

  if (!enabled) {
    live_control_->enabled = false;
    live_control_->state = "stopping";
    live_control_->started_at.reset();
    ++live_control_->revision;
    if (live_) transcription::request_live_finish(*live_);
    journal_control();
    return control_json();
  }

  if (cloud_asked) return core::fail("live_transcription_cloud_mid_session_unsupported");
  TRY(cloud_check(false));
  std::string model = session_->live_model;
  if (model.empty()) {
    if (auto batch = live_batch_model()) model = *batch;
  }
  // An unavailable model is not an error to the caller: the unchanged control is returned, still
  // off, and the reason goes to the journal.
  if (auto reason = live_unavailable_reason(model)) {
    journal_live_skipped(std::string(*sid), model, *reason);
    return control_json();
  }
  // The session names the model only once a live transcription runs with it.
  session_->live_model = model;
  const RecordingPreferences& prefs = deps_.preferences;
  bool translation = prefs.live_translation;
  std::string pair = prefs.translation_pair;
  // When live transcription ran earlier in this session, its translation and language pair go on,
  // even if the preferences have changed in the meantime.
  if (retained_live_) {
    const Value& t = retained_live_->translation;
    if (t.is_object()) {
      if (t.contains("enabled") && t["enabled"] == Value(true)) translation = true;
      if (auto retained_pair = payload_pair(t)) pair = std::move(*retained_pair);
    }
  }
  // The capture step above has written what was due, so this is the present end of the recording:
  // 2,880,000 samples give an offset of 60 s.
  const double offset = double(samples_written_) / kRateHz;
  runtime_journal::record("recording.live", "translation_resume_requested",
                          {{"session_id", *sid},
                           {"translation_enabled", translation},
                           {"input_start_ms", uint64_t(offset * 1000.0)}});
  std::optional<transcription::LiveTranscriptState> previous = std::move(retained_live_);
  retained_live_.reset();
  live_ = begin_live(*session_, translation, pair, offset, std::move(previous), nullptr);
  // A transcription begun during a pause has to wait as well; resume() then wakes it like any
  // other.
  if (phase_ == "paused" && live_) transcription::pause_live_transcription(*live_);
  live_control_->enabled = true;
  live_control_->state = "starting";
  live_control_->started_at = offset;
  ++live_control_->revision;
  journal_control();
  return control_json();
}

Answer RecorderWorker::handle_action(std::string_view name, const Value& body) {
  if (name == "start") {
    const bool return_id = core::json::member(body, "return_session_id") == Value(true);
    auto started = start_recording(body);
    if (!started) {
      // start_recording() can fail after it set "starting" but before its own clean-up applies,
      // for instance when the folder cannot be created. This puts the phase back. With a session
      // present, the refusal must leave the running phase alone.
      if (!session_) phase_ = "idle";
      error_ = started.error().message;
      return started;
    }
    if (return_id) return Value{{"session_id", session_ ? Value(session_->id) : Value(nullptr)}};
    return Value(true);
  }
  if (name == "pause") return pause();
  if (name == "resume") return resume();
  if (name == "update") return update(body);
  if (name == "mark") return mark(body);
  if (name == "screenshot") return screenshot();
  if (name == "stop" || name == "shutdown") {
    if (auto id = core::json::as_string(core::json::member(body, "session_id"))) {
      // A stop that names a session takes effect only on that one, so a late request cannot end a
      // recording that was started since.
      if (!session_ || session_->id != *id) return core::fail("recording_session_changed");
    }
    remember_handled_meetings();
    return stop_recording();
  }
  if (name == "retry-meeting")
    return core::fail(session_ ? std::string(kAlreadyActive) : std::string("No automatic start to retry."));
  if (name == "transcript") {
    if (live_) return transcription::live_metrics_json(transcription::finish_live_transcription(*live_));
    if (retained_live_) return transcription::live_metrics_json(*retained_live_);
    return Value(nullptr);
  }
  if (name == "dismiss") {
    if (deps_.hide_recorder_window) (void)deps_.hide_recorder_window();
    return Value(true);
  }
  if (name == "show") {
    if (!deps_.show_main_window) return core::fail("the window shell is not running");
    TRY(deps_.show_main_window(body));
    return Value(true);
  }
  if (name == "live-model") {
    if (!deps_.batch_asr_readiness) return Value{{"ready", false}};
    return deps_.batch_asr_readiness();
  }
  if (name == "apply-live-default") return apply_live_default();
  if (name == "live-transcription") return switch_live(body);
  return core::fail("Unknown recording action");
}

// ---- device queries ----------------------------------------------------------------------

void RecorderWorker::answer_query(DeviceQuery& query, const core::Result<Value>& answer) {
  for (auto& r : query.replies) (void)send_reply(r, answer);
  query.replies.clear();
}

// Starts a reading of the audio devices on its own thread, or lets the request join the one
// already running. poll_device_query() collects the result. Without a reply it is a routine
// reading, which simply does nothing when a query is under way.
void RecorderWorker::start_device_query(std::optional<ReplySender> reply) {
  // While an answer is held back for a reconnect, no query starts: a new one would re-run the route change.
  if (deferred_devices_) {
    if (reply) (void)send_reply(*reply, core::fail("device_query_busy"));
    return;
  }
  const std::optional<std::string> sid = session_ ? std::optional(session_->id) : std::nullopt;
  if (query_) {
    if (query_->session_id != sid) {
      if (reply) (void)send_reply(*reply, core::fail("device_query_stale"));
      return;
    }
    if (!reply) return;
    if (!query_->timeout_noted) {
      // A request joins the running query and gets its result, also when another already waits
      // on it: letting the first go would show its page "Recorder stopped responding" for a
      // reading that is on its way.
      if (!query_->verbose) {
        query_->verbose = true;
        runtime_journal::record("recording.capture", "device_query_started",
                                {{"operation_id", query_->operation_id}, {"session_id", null_or(sid)}});
      }
      query_->replies.push_back(std::move(*reply));
      return;
    }
    // A query past its time limit was answered already; a new request starts afresh.
  }
  DeviceQuery q;
  q.operation_id = core::new_uuid_v4();
  q.session_id = sid;
  q.started = clock().mono_now();
  // The result counts only if the device generation is still the same on arrival; a reading from
  // before a change is answered as stale.
  q.generation = device_generation_;
  // Journaled in full when someone asked for it or when no device list is known. Routine readings
  // that find nothing new stay quiet.
  q.verbose = reply.has_value() || !devices_;
  if (reply) q.replies.push_back(std::move(*reply));
  auto [sender, receiver] = core::make_oneshot<DeviceQueryMessage>();
  q.result = std::move(receiver);
  // The thread's constructor throws when the system cannot give one. The device list is then
  // dropped, which also makes start_recording() refuse until a reading succeeds.
  try {
    std::thread([fn = deps_.query_devices, op = q.operation_id, sid, verbose = q.verbose, lease = query_clock_,
                 out = std::move(sender)]() mutable {
      core::set_current_thread_name("vesperlyn-device-query");
      core::Result<Value> result = core::fail(kDeviceQueryFailed);
      try {
        result = fn(op, sid, verbose);
      } catch (...) {
        result = core::fail(kDeviceQueryFailed);
      }
      // The instant it finished, so a result collected late is still judged by its own time.
      std::lock_guard lock(lease->mu);
      if (lease->clock && !out.receiver_gone())
        out.send(core::Result<DeviceQueryMessage>(DeviceQueryMessage{std::move(result), lease->clock->mono_now()}));
    }).detach();
  } catch (const std::system_error&) {
    runtime_journal::record("recording.capture", "device_query_returned",
                            {{"operation_id", q.operation_id}, {"session_id", null_or(sid)}, {"outcome", "error"}});
    devices_.reset();
    answer_query(q, core::fail(kDeviceQueryFailed));
    return;
  }
  if (q.verbose)
    runtime_journal::record("recording.capture", "device_query_started",
                            {{"operation_id", q.operation_id}, {"session_id", null_or(sid)}});
  query_ = std::move(q);
}

// Collects a finished device query, or notes that it ran too long. A valid reading for the same
// session and generation replaces devices_, and during a session it is also checked for a changed
// route.
void RecorderWorker::poll_device_query() {
  if (!query_) return;
  auto message = query_->result.try_take();
  const auto now = clock().mono_now();
  const std::optional<std::string> sid = session_ ? std::optional(session_->id) : std::nullopt;
  const bool same_session = query_->session_id == sid;
  const bool same_generation = query_->generation == device_generation_;
  std::optional<core::Result<Value>> result;
  std::optional<core::Clock::MonoTime> finished;  // none when the thread ended without a message
  if (message) {
    if (*message) {
      result = std::move((*message)->result);
      finished = (*message)->finished;
    } else {
      result = core::Result<Value>(core::fail(kDeviceQueryFailed));
    }
  }
  const auto elapsed = finished.value_or(now) - query_->started;
  // The query itself can report a timeout before the limit here is reached; both are treated the
  // same way.
  const bool child_timeout = result && !*result && result->error().message == kDeviceQueryTimeout;
  const bool over = elapsed >= kDeviceQueryLimit || child_timeout;
  if (!over && !result) return;
  if (over && !query_->timeout_noted) {
    query_->timeout_noted = true;
    runtime_journal::record("recording.capture", "device_query_returned",
                            {{"operation_id", query_->operation_id},
                             {"session_id", null_or(query_->session_id)},
                             {"outcome", "timeout"},
                             {"elapsed_ms", ms_between(query_->started, now)}});
    if (same_session && same_generation) devices_.reset();
    answer_query(*query_, core::fail(same_session && same_generation ? kDeviceQueryTimeout : "device_query_stale"));
  }
  // Past its limit and still on its way: it stays in flight, so its late result is still collected.
  if (!result) return;
  DeviceQuery q = std::move(*query_);
  query_.reset();
  if (*result && !valid_snapshot(**result)) result = core::Result<Value>(core::fail(kDeviceQueryFailed));
  const Value duration_ms = finished ? Value(ms_between(q.started, *finished)) : Value(nullptr);
  // The session or the devices changed while the query ran, so its reading is not installed and
  // the callers are told to ask again.
  if (!same_session || !same_generation) {
    runtime_journal::record("recording.capture", "device_query_returned",
                            {{"operation_id", q.operation_id}, {"session_id", null_or(q.session_id)}, {"outcome", "stale"},
                             {"elapsed_ms", ms_between(q.started, now)}, {"duration_ms", duration_ms}});
    answer_query(q, core::fail("device_query_stale"));
    return;
  }
  const bool quiet = *result && devices_ && core::json::strict_equal(**result, *devices_) && !q.verbose && !q.timeout_noted;
  if (!quiet) {
    Value status = nullptr, phase = nullptr;
    if (*result) {
      if (auto st = core::json::as_string(core::json::member(**result, "system_audio_permission"))) status = std::string(*st);
      if (auto ph = core::json::as_string(core::json::member(**result, "microphone_permission"))) phase = std::string(*ph);
    }
    runtime_journal::record("recording.capture", "device_query_returned",
                            {{"operation_id", q.operation_id},
                             {"session_id", null_or(q.session_id)},
                             {"outcome", !*result ? "error" : (q.timeout_noted ? "resolved" : "ok")},
                             {"status", status},
                             {"phase", phase},
                             {"elapsed_ms", ms_between(q.started, now)},
                             {"duration_ms", duration_ms}});
  }
  // A reading that came after its limit is journaled as resolved but not installed. The next
  // routine query brings a fresh one.
  if (*result && q.timeout_noted) {
    answer_query(q, *result);
    return;
  }
  if (!*result) {
    if (!q.timeout_noted) devices_.reset();
    answer_query(q, *result);
    return;
  }
  const bool first = !devices_;
  devices_ = **result;
  devices_generation_ = q.generation;
  // With the first list after none was known, the waits of scheduled reconnects are dropped,
  // because there is now something to reconnect to.
  if (first)
    for (auto& s : slots_)
      if (s.scheduled) s.due.reset();
  // The route is compared only during a session and not while an output switch is running, since
  // that switch changes the route itself.
  if (session_ && !playback_) {
    const Value key = current_device_pair();
    if (key.dump() == route_key_.dump()) {
      noted_route_key_.clear();
    } else {
      // A route already noted is being reconnected: a query that finds it unchanged since leaves
      // the retries their waits rather than making each due at once.
      if (key.dump() != noted_route_key_) {
        noted_route_key_ = key.dump();
        if (auto changed = handle_device_route_change(false, 0); !changed) {
          answer_query(q, core::fail(fail_recording_after_recovery()));
          return;
        }
      }
      // The answer waits until the sources are back, so the front end sees the devices in use.
      const bool reconnecting = (change_ && change_->recovery) || slots_[0].scheduled || slots_[1].scheduled;
      // The session is tested again because handling the route change may have ended it.
      if (session_ && !q.replies.empty() && reconnecting) {
        deferred_devices_ = DeferredDevicesReply{std::move(q.replies), session_->id, **result};
        return;
      }
    }
  }
  answer_query(q, *result);
}

// ---- the loop ----------------------------------------------------------------------------

void RecorderWorker::checkpoint_tick() {
  publish_state();
  // Taken before the file writes, so the time they need counts toward the next interval.
  tick_250_ = clock().mono_now();
  if (writer_) {
    // Audio that cannot be flushed ends the recording at once, whereas a failing session file
    // below is retried.
    if (auto f = writer_->flush(); !f) {
      stop_with("Could not save audio: " + f.error().message, "write_failed");
      return;
    }
  }
  if ((phase_ != "recording" && phase_ != "paused") || !session_) return;
  session_->samples = samples_written_;
  auto written = write_session_file(active_file(), *session_);
  if (written) {
    // Written only after earlier failures, with their number, so normal checkpoints add nothing to
    // the journal.
    if (checkpoint_failures_ > 0)
      runtime_journal::record("recording.capture", "checkpoint_persisted",
                              {{"session_id", session_->id},
                               {"checkpoint_persisted", true},
                               {"outcome", "recovered"},
                               {"count", checkpoint_failures_}});
    checkpoint_failures_ = 0;
    return;
  }
  if (checkpoint_failures_ < UINT32_MAX) ++checkpoint_failures_;
  // Only failures in a row count, as any success sets the number back to 0. At 250 ms or more
  // between attempts, 20 of them mean about 5 s without a saved session file. Only the first and
  // the last are journaled.
  if (checkpoint_failures_ >= 20) {
    runtime_journal::record("recording.capture", "session_checkpoint_failed",
                            {{"session_id", session_->id},
                             {"checkpoint_persisted", false},
                             {"outcome", "failed"},
                             {"count", checkpoint_failures_}});
    checkpoint_failures_ = 0;
    stop_with("Could not save recording details: " + written.error().message, "write_failed");
  } else if (checkpoint_failures_ == 1) {
    runtime_journal::record("recording.capture", "session_checkpoint_failed",
                            {{"session_id", session_->id},
                             {"checkpoint_persisted", false},
                             {"outcome", "retrying"},
                             {"count", 1}});
  }
}

void RecorderWorker::dispatch(RecorderCommand command, bool& keep_going) {
  // Filled before the command acts, so it names the session that was present when the command
  // arrived and not the one it may start or end.
  if (command.result_cell) fill_result_cell(*command.result_cell, session_ ? std::optional(session_->id) : std::nullopt);
  if (command.name == "devices") {
    start_device_query(std::move(command.reply));
    return;
  }
  if (command.name == "permission" || command.name == "preferences") {
    // A recorder that started without "preferences.json" is eligible for live transcription, as
    // its one-time live default says.
    const SettingsContext context{deps_.preferences, session_.has_value(), phase_, deps_.recording_dir,
                                  deps_.preferences_file_missing};
    auto started = handle_settings_command(context, command.name, command.payload, deps_.settings);
    if (started) {
      settings_op_ = PendingSettings{std::move(*started), std::move(command.reply)};
      return;
    }
    publish_state();
    (void)send_reply(command.reply, std::unexpected(started.error()));
    return;
  }
  if (command.name == "audio-controls") {
    // The callee gets the reply by reference and may keep it for an answer later. Only when it is
    // still here after a refusal is it answered on the spot, so no request is answered twice.
    std::optional<ReplySender> reply(std::move(command.reply));
    if (auto done = apply_audio_controls(command.payload, reply, false, 0, false); !done) {
      publish_state();
      if (reply) (void)send_reply(*reply, core::fail(audio_control_reason(done.error().message)));
    }
    return;
  }
  if (command.name == "playback-output") {
    std::optional<ReplySender> reply(std::move(command.reply));
    if (auto refused = start_playback_output_change(command.payload, reply); refused && reply)
      (void)send_reply(*reply, core::fail(*refused));
    return;
  }
  // Tells the quit that its stop has been taken off the queue, before the long work of saving
  // starts.
  if (command.quit_stop) command.quit_stop->set_stage(QuitStopStage::RecorderReceived);
  if (command.quit_stop && command.name == "stop") remember_handled_meetings();
  Answer answer = command.quit_stop && command.name == "stop" ? Answer(stop_recording(command.quit_stop))
                                                               : handle_action(command.name, command.payload);
  // Published before the reply, so a caller that reads the state after its answer sees the result
  // of its own command.
  publish_state();
  (void)send_reply(command.reply, std::move(answer));
  if (command.name == "shutdown") keep_going = false;
}

// Moves the live control through "starting", "active", "stopping" and "off", following the
// transcription's own thread. Locks are only tried: when one is busy, the method returns without
// changing the control and the next turn looks again, so capture is not held up.
void RecorderWorker::supervise_live_transcription() {
  if (!live_control_ || !live_) return;
  transcription::LiveShared& shared = *live_->shared();
  const bool ended = !live_->has_worker() || shared.thread_finished.load();
  // The thread ended although nobody asked it to. It is marked as an error unless it already
  // carries one, and the control then leaves its running state below.
  if (ended && live_control_->state != "stopping") {
    std::unique_lock lock(*shared.state_mu, std::try_to_lock);
    if (!lock) return;
    if (shared.state->status != "error")
      transcription::set_error_locked(shared.env, *shared.state, kLiveEndedUnexpectedly);
  }
  // Each turn reads only the status; the whole transcript is copied once, when it is put to rest.
  std::string status;
  Value t;
  {
    std::unique_lock lock(*shared.state_mu, std::try_to_lock);
    if (!lock) return;
    status = shared.state->status;
    if (!shared.translation) t = shared.state->translation;
  }
  if (shared.translation) {
    // Like the transcript, the translation is read only when its lock is free: busy waits a turn.
    auto copied = shared.translation->try_current_state_value();
    if (!copied) return;
    t = std::move(*copied);
  }
  // A translation that is not enabled has nothing to wait for. An enabled one can finish after the
  // transcript, and until then the control stays at "stopping".
  const bool translation_done = core::json::member(t, "enabled") != Value(true) ||
                                core::json::member(t, "complete") == Value(true);
  std::string next = live_control_->state;
  if (live_control_->state == "stopping") {
    if (ended && translation_done) next = "off";
  } else if (ended) {
    next = translation_done ? "off" : "stopping";
  } else if (status == "error") {
    next = "stopping";
  } else if (live_control_->state == "starting" && status != "loading") {
    next = "active";
  }
  if (next == live_control_->state) return;
  transcription::LiveTranscriptState copy;
  if (next == "off") {
    std::unique_lock lock(*shared.state_mu, std::try_to_lock);
    // Leaving here is harmless, because the control has not been changed yet and the same step is
    // worked out again next turn.
    if (!lock) return;
    copy = *shared.state;
    copy.translation = std::move(t);
  }
  live_control_->state = next;
  if (next == "active") {
    live_control_->enabled = true;
  } else {
    live_control_->enabled = false;
    live_control_->started_at.reset();
  }
  ++live_control_->revision;
  runtime_journal::record("recording.live", "control_transition",
                          {{"session_id", live_control_->session_id},
                           {"status", next},
                           {"revision", live_control_->revision}});
  if (next == "off") {
    // The final transcript is kept for the memo, for the "transcript" action and for a later
    // switch back on; the transcription itself is then released.
    retained_live_ = std::move(copy);
    live_.reset();
  }
}

void RecorderWorker::poll_settings() {
  if (!settings_op_) return;
  auto outcome = settings_op_->result.try_take();
  if (!outcome) return;
  // Stays the answer when the other side ended without a result. Other errors are passed on as
  // they are.
  Answer answer = core::fail(std::string(kRecorderStoppedResponding));
  // The preferences are replaced here, on the loop's own thread, so no other step of a turn sees
  // them half changed.
  if (*outcome) answer = install_preferences_result(deps_.preferences, std::move(**outcome));
  else if (outcome->error().reason_code != "reply_channel_closed") answer = std::unexpected(outcome->error());
  publish_state();
  (void)send_reply(settings_op_->reply, std::move(answer));
  settings_op_.reset();
}

// One turn of the loop. A command is handled first, so its effects are in place when the pending
// work is polled and the audio is written in the same turn. It answers false after a shutdown
// command or when the command queue has been closed.
bool RecorderWorker::run_once(std::chrono::nanoseconds wait) {
  bool keep_going = true;
  poll_settings();
  std::optional<RecorderCommand> command;
  // Commands held back during a settings change go before new ones, one per turn, without waiting
  // on the queue.
  if (!settings_op_ && !deferred_.empty()) {
    command = std::move(deferred_.front());
    deferred_.pop_front();
  } else {
    command = deps_.front->commands.pop(wait, clock());
  }
  // While a settings change is pending, the other commands wait, since they could read or write
  // the preferences it is about to replace. A shutdown does not wait.
  if (command && settings_op_ && command->name != "shutdown") {
    // Answered in arrival order once the settings change has finished.
    deferred_.push_back(std::move(*command));
  } else if (command) {
    dispatch(std::move(*command), keep_going);
  } else if (deps_.front->commands.closed()) {
    // No one can send a command any more, so a running recording is saved instead of continuing
    // without control.
    automatic_stop_reason_ = "channel_disconnected";
    (void)stop_recording();
    return false;
  }
  poll_device_query();
  poll_playback_output_change();
  poll_screenshot();
  advance_reconnects();
  settle_deferred_device_reply();
  supervise_live_transcription();
  if (auto failure = capture_tick()) {
    if (playback_ && session_) {
      // The output switch may be what disturbed the capture: the recording ends here.
      (void)persist_session_checkpoint("playback_route_change");
      stop_with(*failure, "playback_route_change");
    } else if (*failure == "audio-device-changed" && session_) {
      (void)reconnect_changed_device();
    } else {
      stop_with(*failure, classify_capture_failure(*failure));
    }
  }
  const auto now = clock().mono_now();
  // Both intervals are measured at the end of a turn, so a slow turn delays them. A missed
  // interval is not made up for: the next one starts from the new mark.
  if (now - tick_250_ >= 250ms) checkpoint_tick();
  if (now - tick_2s_ >= 2s) {
    two_second_tick();
    tick_2s_ = now;
  }
  return keep_going;
}

void RecorderWorker::two_second_tick() {
  // Starts a reading only when none is in flight, so a slow one is not doubled by routine queries.
  if (!query_) start_device_query(std::nullopt);
  if (!settings_op_) {
    bool quitting = false;
    {
      std::lock_guard lock(deps_.front->quit.mu);
      quitting = deps_.front->quit.quitting;
    }
    // Without the nudge, a snapshot that stays the same after the first is never sent again.
    if (!quitting && deps_.meeting_notice.wants_input_nudge && deps_.meeting_notice.wants_input_nudge())
      deps_.input_activity_nudge();
  }
  if (deps_.meeting_notice.recheck_browser) deps_.meeting_notice.recheck_browser();
}

void RecorderWorker::read_launch_at_login() {
  if (!deps_.launch_at_login) return;
  const auto enabled = deps_.launch_at_login();
  // A reading that fails counts as off.
  deps_.preferences.launch_at_login = enabled && *enabled;
}

void RecorderWorker::run() {
  core::set_current_thread_name("vesperlyn-recorder");
  if (deps_.first_run)
    if (auto prefs = deps_.first_run->wait()) deps_.preferences = std::move(*prefs);
  // Comes after the first-run preferences, which replace the whole set and would overwrite this
  // value.
  read_launch_at_login();
  recover_interrupted_recording();
  // Asks for the device list before the first command is taken, because start_recording() refuses
  // until one is known.
  start_device_query(std::nullopt);
  while (run_once(kCommandWait)) {
  }
  end_loop();
}

void RecorderWorker::end_loop() {
  // Nobody takes commands any more: later senders are refused at once ("Recorder is unavailable")
  // and those still queued, held back or waiting on a settings change are dropped unanswered
  // ("Recorder stopped responding"), so no caller waits for ever.
  deferred_.clear();
  settings_op_.reset();
  if (deps_.front) {
    // Closed before it is emptied; in the other order a command could slip in between and stay in
    // the queue.
    deps_.front->commands.close();
    while (deps_.front->commands.try_pop()) {
    }
  }
}

}  // namespace recording
