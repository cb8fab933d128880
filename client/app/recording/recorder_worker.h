#pragma once
// The recorder worker: the one thread ("vesperlyn-recorder") that owns a recording. It takes one
// command at a time from the front's queue, runs the capture step at least every 20 ms (intake,
// resampling to 48 kHz, mixing by wall-clock time, 16-bit PCM into "recording.wav", the limits),
// publishes the state, checkpoints "active.json" every 250 ms and looks at the devices every 2 s.
// At its start it recovers a recording an earlier run left behind. While a recording runs it
// changes its sources on request or after a failure (audio_controls.cc) and switches the system
// output on request (playback_output.cc).
//
// Everything here runs on the worker thread except what the front reads from the shared snapshot.
// Waits take the injected clock, so a test drives hours of recording through a manual clock.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/oneshot.h"
#include "recording/capture/capture_control.h"
#include "recording/integrity/integrity.h"
#include "recording/recorder_front.h"
#include "recording/screenshot.h"
#include "recording/session_record.h"
#include "recording/settings.h"
#include "recording/state_documents.h"
#include "recording/transcription/live_session.h"
#include "recording/wav_writer.h"
#include "storage/sqlite.h"

namespace workspace {
class Workspace;
}

namespace recording {

using core::json::Value;

inline constexpr std::string_view kLiveEndedUnexpectedly =
    "Live transcription stopped unexpectedly. The saved audio can be transcribed afterward.";
inline constexpr uint64_t kRecordingLimitSamples = 2'073'600'000;  // 12 hours at 48 kHz
inline constexpr size_t kResamplerQueueLimit = 2'880'000;         // 60 s at 48 kHz
inline constexpr size_t kCaptureChannelCapacity = 8'192;
inline constexpr auto kCommandWait = std::chrono::milliseconds(20);
inline constexpr auto kMinStepInterval = std::chrono::milliseconds(20);
inline constexpr auto kStallThreshold = std::chrono::seconds(2);
inline constexpr auto kDeviceQueryLimit = std::chrono::seconds(5);

inline constexpr std::string_view kFellBehindText =
    "Audio capture fell behind. The recording was saved; start a new session.";
inline constexpr std::string_view kLimitReachedText =
    "The 12-hour recording limit was reached. Start a new recording to continue.";
inline constexpr std::string_view kAlreadyActive = "A recording is already active.";
inline constexpr std::string_view kNoSource = "Select at least one audio source.";
inline constexpr std::string_view kOutputUnresolved =
    "A system output change is still unresolved. Restart the app before recording.";
inline constexpr std::string_view kRetrySaving = "Your audio remains on disk. Retry saving: ";
inline constexpr std::string_view kInterruptedOnDisk = "An interrupted recording is still on disk: ";

// One source's way from its own rate to 48 kHz.
struct Resampler {
  std::deque<float> output;
  std::vector<float> input;
  double position = 0;
  double input_rate = 0;

  void clear() {
    output.clear();
    input.clear();
    position = 0;
  }
  // Appends the block and interpolates every output sample it allows.
  void push(const float* samples, size_t count, double rate);
};

// A source's reconnect state.
struct ReconnectSlot {
  std::optional<core::Clock::MonoTime> due;
  bool scheduled = false;
  bool fallback = false;
  uint8_t attempts = 0;
};

// The wait before the next reconnect attempt after `attempts` failed ones.
std::chrono::milliseconds reconnect_delay(uint8_t attempts);
// Whether a failure with this reason code is tried again after `attempts` attempts.
bool reconnect_allowed(std::string_view reason_code, uint8_t attempts);

// What live transcription asks of subsystems built elsewhere; an unset member answers its pending
// error (the program fills what exists, tests fill all).
struct LiveServices {
  // The batch speech model in effect: the live model.
  std::function<core::Result<std::string>()> batch_model;
  // Why a live transcription with this model cannot run ("live_model_unavailable",
  // "live_runtime_unavailable"), or none.
  std::function<std::optional<std::string>(std::string_view model_id)> unavailable_reason;
  // The cloud live-session authorisation for a start request: null when no cloud session applies.
  std::function<core::Result<Value>(const Value& request)> authorize_cloud;
  // Whether a cloud speech connection with live capability resolves, read on the connection of the
  // workspace writer the caller holds (the lock is not re-entrant: it must not be taken again).
  std::function<core::Result<bool>(storage::Connection& writer)> cloud_live_connection;
  std::function<std::string()> current_locale;
  // Starts a live transcription; the real sessions with the program's environment when unset.
  std::function<std::unique_ptr<transcription::LiveTranscription>(transcription::LiveStartOptions)> start;
  // Runs the hand-off after a stop that had a live transcription; a detached stop finalizer when unset.
  std::function<void(std::shared_ptr<transcription::LiveTranscription> live, const std::string& session_id)> hand_off;
};

// The meeting notice's part of the 2 s tick; the notice lives above the recorder. Unset members do
// nothing (no notice).
struct MeetingNoticeTick {
  // Whether the notice waits on microphone activity (ready, with applications enabled).
  std::function<bool()> wants_input_nudge;
  // Re-evaluates a browser offer that is waiting to become due.
  std::function<void()> recheck_browser;
};

// What the worker needs from the program; tests fill it with temporary folders and fakes.
struct WorkerDeps {
  workspace::Workspace* workspace = nullptr;  // the memo commit; required
  std::filesystem::path workspace_dir;        // holds "uploads" and "voice.sqlite3"
  std::filesystem::path recording_dir;        // holds "active.json" and "preferences.json"
  // The capture-integrity connection the set-up opened; opened at the first need when none.
  std::optional<storage::Connection> integrity;
  const core::Clock* clock = nullptr;         // the real one when unset
  // The capture worker's start wait and change deadlines (real threads answer them); real when unset.
  const core::Clock* capture_clock = nullptr;
  std::shared_ptr<RecorderFront> front;       // required
  RecordingPreferences preferences;
  // Set on a first run: `preferences` are replaced by its answer before anything else runs.
  std::shared_ptr<const FirstRunPreferences> first_run;
  bool preferences_file_missing = false;  // no "preferences.json" when the recorder was built
  // Runs on the "vesperlyn-device-query" thread; the child query when unset.
  std::function<core::Result<Value>(const std::string& operation_id, const std::optional<std::string>& session_id,
                                    bool verbose)>
      query_devices;
  // Front-end events ("recording-state", "recording-saved"); dropped when unset. The shell's error
  // when the event could not be handed over.
  std::function<core::Status(std::string_view event, const Value& payload)> emit;
  // Hides the "recorder" window when it exists (at a start and after a saved stop); the shell's
  // error when hiding failed. Nothing is hidden when unset.
  std::function<core::Status()> hide_recorder_window;
  // The "Recording saved" notification, when the preferences want it; never waits, a failure is
  // ignored. None when unset.
  std::function<void()> notify_saved;
  // "show": brings the main window forward on the main thread, handing it the body; the window
  // shell's error when the task cannot be posted.
  std::function<core::Status(const Value& body)> show_main_window;
  // "live-model": the readiness of local batch transcription (the speech runtime and the model's
  // download); unset, not ready.
  std::function<Value()> batch_asr_readiness;
  // The slow side of the "preferences" and "permission" commands.
  SettingsPlatform settings;
  // ql_recording_power_activity; when unset, the hold shared with the recorder's downloads.
  std::function<bool(bool active)> power_activity;
  LiveServices live;
  // Posts a task to the main thread, and the status item's refresh run there: a change of phase
  // or whole second queues one refresh unless one is queued. None when either is unset.
  std::function<void(std::function<void()> task)> post_main;
  std::function<void()> update_status_item;
  // Meeting detection learns the preferences' mode and applications and whether a recording is busy.
  std::function<void(const std::string& mode, const std::vector<std::string>& apps, bool busy)> meeting_context;
  MeetingNoticeTick meeting_notice;
  // Meeting applications that meeting detection sees using the microphone now, in observation
  // order: key and running instance. None when unset.
  std::function<std::vector<Association>()> observed_meeting_apps;
  // The meeting instances a stopped recording handled: meeting detection offers them no recording
  // again. Nothing is remembered when unset.
  std::function<void(const std::vector<Association>&)> remember_meeting_instances;
  // ql_input_activity_nudge; the bound capture library when unset.
  std::function<void()> input_activity_nudge;
  // Whether the autostart entry starts the program at login, read once when the loop begins into the
  // preferences; an error counts as off. Unset: the stored preferences stand.
  std::function<core::Result<bool>()> launch_at_login;
  // What the "vesperlyn-screenshot" thread asks of the window shell and the capture library; with
  // a member unset no screenshot is saved.
  ScreenshotServices screenshot;
};

// A devices request waiting for its query.
// The one message of a device query's thread: its answer and when it was finished.
struct DeviceQueryMessage {
  core::Result<Value> result;
  core::Clock::MonoTime finished;
};

struct DeviceQuery {
  core::OneShot<DeviceQueryMessage> result;
  std::vector<ReplySender> replies;  // every request that joined the query
  std::string operation_id;
  std::optional<std::string> session_id;
  core::Clock::MonoTime started;
  uint64_t generation = 0;
  bool timeout_noted = false;
  bool verbose = false;
};

// A source change handed to the capture worker, waiting for its answer: the user's change of a
// source or a reconnect (a recovery).
struct PendingSourceChange {
  capture::SourceChangeTicket ticket;
  std::string operation_id;
  Session updated;  // committed once the capture worker has switched
  int slot = 0;
  bool recovery = false;
  uint8_t attempts = 0;
  bool fallback = false;
  core::Clock::MonoTime started;
  std::optional<ReplySender> reply;
};

// A switch of the system's default output running on "vesperlyn-playback-output".
struct PlaybackOutcome {
  std::string outcome;  // "confirmed", "unchanged", "rejected" or "unconfirmed"
  core::Clock::MonoTime finished;
};
struct PlaybackOutputChange {
  core::OneShot<PlaybackOutcome> result;
  std::optional<ReplySender> reply;  // taken out at the deadline
  std::string operation_id;
  std::string session_id;
  std::string previous_integrity;
  std::string target;
  core::Clock::MonoTime started;
  Value snapshot;
  std::shared_ptr<std::atomic<bool>> cancel;
  bool timed_out = false;
  std::optional<PlaybackOutcome> arrived;  // an answer received at or after the deadline
};

inline constexpr auto kPlaybackWindow = std::chrono::seconds(5);
inline constexpr std::string_view kPlaybackLateText =
    "The output change did not complete in time. Check the recording before continuing.";
inline constexpr std::string_view kPlaybackUnconfirmedText =
    "The output change could not be confirmed. Check the recording before continuing.";

// True when an entry of `list` has an "id" text equal to `id`.
bool device_list_contains(std::string_view id, const Value& list);
// The reason code the front end gets for a failed audio-controls change.
std::string audio_control_reason(std::string_view text);
// "unchanged" and "rejected": the system output was left as it was.
bool output_left_unchanged(std::string_view outcome);

inline constexpr auto kReconnectLimit = std::chrono::seconds(8);

// What a recording takes from the sources' choices.
struct DeviceChoices {
  std::string_view microphone;  // a device id, "default" or "off"
  bool microphone_muted = false;
  bool system_audio = false;
  std::string_view output;  // a device id or "default"
};
// The devices a recording would use now through `snapshot`: [microphone, output], each a device
// id or null. A muted or "off" microphone and the output without system audio use none; "default"
// is the microphone marked `is_default` and the snapshot's `output_id`, so a change of the default
// device is a change of route; a device the snapshot no longer lists is null.
Value effective_device_pair(const Value& snapshot, const DeviceChoices& choices);

// A devices answer held back while a route change reconnects the sources.
struct DeferredDevicesReply {
  std::vector<ReplySender> replies;
  std::string session_id;
  Value snapshot;
};

class RecorderWorker {
 public:
  explicit RecorderWorker(WorkerDeps deps);
  ~RecorderWorker();
  RecorderWorker(const RecorderWorker&) = delete;
  RecorderWorker& operator=(const RecorderWorker&) = delete;

  // The whole loop: recovery, then commands until "shutdown" or a closed queue.
  void run();
  // The end of the loop: every command still waiting is released unanswered.
  void end_loop();
  // One pass of the loop (tests drive it directly): take at most one command (waiting at most
  // `wait`), then the polling steps and the capture step; false once the loop should end.
  bool run_once(std::chrono::nanoseconds wait);
  // Runs once when the loop begins, before the recovery.
  void read_launch_at_login();
  // Runs once when the loop begins.
  void recover_interrupted_recording();

  // The steps, public for tests.
  std::optional<std::string> capture_tick();
  Answer handle_action(std::string_view name, const Value& body);
  // `quit` is given when a quit caused the stop; its stage follows the stop.
  core::Result<Value> stop_recording(const std::shared_ptr<QuitStopState>& quit = nullptr);
  void start_device_query(std::optional<ReplySender> reply);
  void poll_device_query();
  void publish_state();
  // Decision after a failed reconnect of `slot`: a retry scheduled or the other source recording
  // alone (nothing), or the reason when reconnecting gives up and the recording cannot go on.
  std::optional<std::string> handle_reconnect_failure(int slot, const std::string& reason_code, uint8_t attempts,
                                                      bool fallback);

  // A source's device went away: its reconnect is due at once and the session is checkpointed.
  core::Status note_device_change(int slot);
  // Collects the pending source change, then starts the due reconnect, if any.
  void advance_reconnects();
  // Schedules the reconnect of every source whose route entry differs from the stored key, and of
  // `source` when the capture reported the change (`from_event`).
  void note_route_change(bool from_event, int source);
  // The stop's hand-over of the recording's meeting applications to meeting detection.
  void remember_handled_meetings();
  // A device query found the route changed: reconnect what changed; the error when recovery gave up.
  core::Status handle_device_route_change(bool from_event, int source);
  // Stops the recording after a failed recovery; the text the waiting requester gets.
  std::string fail_recording_after_recovery();
  // The capture reported "audio-device-changed": the source is reconnected, or the recording is
  // stopped when that gives up (the text the requester gets).
  std::optional<std::string> reconnect_changed_device();
  // Answers the held devices reply once no reconnect is pending any more.
  void settle_deferred_device_reply();
  // Each turn: follows the live transcription's own progress in its control ("starting" ->
  // "active", "stopping" -> "off", an unexpected end reported on the transcript).
  void supervise_live_transcription();

  // "audio-controls": one change of a source. Success means `reply` was answered with the updated
  // session or moved into the pending change; an error leaves `reply` to the caller.
  core::Status apply_audio_controls(const Value& args, std::optional<ReplySender>& reply, bool recovery,
                                    uint8_t attempts, bool fallback);
  // Copies the changed source into the session and persists it; the session as JSON.
  core::Result<Value> commit_source_change(const Session& updated, int slot);
  // Persists the session after an interruption; the first reason stays the recording's.
  core::Status persist_session_checkpoint(std::string_view reason);
  // Runs the due reconnect slot; the reason when reconnecting gave up and the recording cannot go on.
  std::optional<std::string> run_due_source_reconnect();
  // Whether the device the session chose for `slot` is in the device snapshot (for "default": a
  // default device of that kind is).
  bool chosen_device_listed(int slot) const;
  // Schedules the reconnect of a lost source whose device has come back since the last snapshot.
  void rearm_lost_sources();

  // "playback-output": an error, or nothing when the change runs and `reply` will be answered.
  std::optional<std::string> start_playback_output_change(const Value& args, std::optional<ReplySender>& reply);
  void poll_playback_output_change();
  core::Status persist_playback_change(const std::string& operation_id, const std::string& state);

  // Read-only views for tests.
  const std::string& phase() const { return phase_; }
  const std::optional<Session>& session() const { return session_; }
  uint64_t samples_written() const { return samples_written_; }
  std::array<float, 2> levels() const { return levels_; }
  const std::string& error() const { return error_; }
  const ReconnectSlot& slot(int i) const { return slots_[size_t(i)]; }
  bool source_lost(int i) const { return lost_[size_t(i)].has_value(); }
  const std::optional<Value>& device_snapshot() const { return devices_; }
  const Value& route_key() const { return route_key_; }
  bool devices_reply_deferred() const { return deferred_devices_.has_value(); }
  bool device_query_in_flight() const { return query_.has_value(); }
  bool reconnect_in_flight() const { return change_.has_value(); }
  bool source_change_pending() const { return change_.has_value(); }
  bool playback_change_pending() const { return playback_.has_value(); }
  bool playback_unconfirmed() const { return playback_unconfirmed_; }
  bool screenshot_pending() const { return screenshot_.has_value(); }
  const std::string& interruption_reason() const { return interruption_reason_; }
  uint64_t stall_count() const { return stall_count_; }
  const capture::AudioSink& audio_sink() const { return audio_; }
  std::filesystem::path active_file() const;
  const std::optional<LiveTranscriptionControl>& live_control() const { return live_control_; }
  transcription::LiveTranscription* live_transcription() const { return live_.get(); }
  // Tests: a recording that has run for `samples` already (the file holds only what was written).
  void set_samples_written_for_tests(uint64_t samples) { samples_written_ = samples; }

 private:
  const core::Clock& clock() const { return *clock_; }
  Answer start_recording(const Value& request);
  // The workspace's preferences record with its defaults; empty when it cannot be read.
  Value workspace_preferences();
  // effective_device_pair of the running session's choices, else of the preferences.
  Value current_device_pair() const;
  // The interface language in effect now ("en", "ru" or "zh-CN").
  std::string interface_locale() const;
  // The speech model live transcription would use; an error when the program gave no way to choose.
  core::Result<std::string> live_batch_model();
  Answer pause();
  Answer resume();
  Answer update(const Value& body);
  Answer mark(const Value& body);
  Answer apply_live_default();
  Answer screenshot();
  // Collects a finished screenshot, if any, without waiting.
  void poll_screenshot();
  Answer switch_live(const Value& body);
  Answer switch_live_checked(const Value& body);
  std::optional<std::string> live_unavailable_reason(const std::string& model);
  void journal_live_skipped(const std::string& session_id, const std::string& model, const std::string& reason);
  std::unique_ptr<transcription::LiveTranscription> begin_live(const Session& s, bool translation,
                                                               const std::string& pair, double offset,
                                                               std::optional<transcription::LiveTranscriptState> previous,
                                                               const Value& cloud);
  void end_capture();
  void release_power();
  void dispatch(RecorderCommand command, bool& keep_going);
  void poll_settings();
  void stop_with(const std::string& text, std::string_view stop_reason);
  void checkpoint_tick();
  // Devices, the microphone-activity nudge and the meeting notice's browser recheck.
  void two_second_tick();
  core::Result<Value> commit_memo(const Session& session, bool recovered, std::optional<double> duration);
  core::Result<Value> finalize_recording_audio(const Session& session, bool recovered);
  // Validates and repairs the session's audio: the samples it holds, or the repair's error text.
  core::Result<uint64_t> repair_session_audio(const Session& session);
  // What an earlier run left in "active.json".
  void recover_active_session();
  // The folders under "uploads" that an interrupted import left and nothing owns: removed, so
  // that killed imports do not keep their partial files for ever. Recording folders are left to
  // the recovery of "active.json".
  void sweep_leftover_imports();
  void answer_query(DeviceQuery& query, const core::Result<Value>& answer);
  void reconnect_failed(int slot, const std::string& text, uint8_t attempts, bool fallback);
  void finish_source_change(PendingSourceChange done, core::Result<bool> answer);
  core::Status check_source_availability(const Session& updated, int slot, const Value& args);
  core::Status commit_integrity(const std::optional<std::string>& reason, const std::optional<integrity::Operation>& op,
                                std::optional<Receipt>* stored = nullptr);
  void finish_playback_change(PlaybackOutputChange change, std::optional<PlaybackOutcome> message);
  Value playback_reply(const PlaybackOutputChange& change, const std::string& outcome, const std::string& integrity) const;

  WorkerDeps deps_;
  const core::Clock* clock_;
  // The clock as the detached device-query threads read it: cleared when the worker goes, so a
  // thread that outlives it never reads a clock that is gone.
  struct ClockLease {
    std::mutex mu;
    const core::Clock* clock = nullptr;  // guarded by mu
  };
  std::shared_ptr<ClockLease> query_clock_ = std::make_shared<ClockLease>();
  capture::AudioSink audio_;
  std::optional<storage::Connection> integrity_;

  std::string phase_ = "idle";
  std::optional<Session> session_;
  std::string error_;
  Value saved_;
  std::optional<WavWriter> writer_;
  std::optional<capture::CaptureControl> capture_;
  std::array<Resampler, 2> resamplers_;
  std::array<ReconnectSlot, 2> slots_;
  // A source the reconnects gave up on while the other one records on: it is off in the session
  // until its device is listed again (`listed`: in the last snapshot seen), then reconnected.
  struct LostSource {
    bool listed = false;
  };
  std::array<std::optional<LostSource>, 2> lost_;
  // The changed route a device query last handed to the reconnects ("" when none differs).
  std::string noted_route_key_;
  uint64_t accepted_samples_ = 0;
  uint64_t samples_written_ = 0;
  std::array<float, 2> levels_{};
  core::Clock::MonoTime last_tick_;
  uint64_t stall_count_ = 0;
  uint64_t max_stall_ms_ = 0;
  std::optional<core::Clock::MonoTime> last_stall_report_;
  uint64_t suppressed_stalls_ = 0;
  std::optional<std::string> automatic_stop_reason_;
  bool power_held_ = false;
  uint32_t checkpoint_failures_ = 0;
  std::optional<LiveTranscriptionControl> live_control_;
  std::unique_ptr<transcription::LiveTranscription> live_;
  std::optional<transcription::LiveTranscriptState> retained_live_;

  std::optional<Value> devices_;
  uint64_t devices_generation_ = 0;
  uint64_t device_generation_ = 0;
  std::optional<DeviceQuery> query_;
  // The session's routes when they were last settled (start, committed source change).
  Value route_key_;
  std::optional<DeferredDevicesReply> deferred_devices_;
  // A settings command running on its own thread, and the commands that wait for it.
  struct PendingSettings {
    SettingsReceiver result;
    ReplySender reply;
  };
  std::optional<PendingSettings> settings_op_;
  std::deque<RecorderCommand> deferred_;
  std::optional<PendingSourceChange> change_;
  std::optional<PlaybackOutputChange> playback_;
  bool playback_unconfirmed_ = false;  // kept until the program restarts
  std::optional<PendingScreenshot> screenshot_;
  ScreenshotSlot screenshot_slot_;
  std::string interruption_reason_;

  std::optional<std::string> last_emitted_;
  std::optional<std::tuple<std::string, std::vector<std::string>, bool>> last_meeting_context_;
  core::Clock::MonoTime tick_250_;
  core::Clock::MonoTime tick_2s_;
};

}  // namespace recording
