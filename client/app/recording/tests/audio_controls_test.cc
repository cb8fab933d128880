// Changes of a running recording's sources ("audio-controls"), the interruption checkpoint and the
// switch of the system output ("playback-output"), on a real workspace folder, the deterministic
// capture library and a manual clock.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "capture_callbacks/capture_callbacks.h"
#include "core/fs.h"
#include "core/journal.h"
#include "recorder_fixture_support.h"
#include "recording/device_query.h"
#include "recording/integrity/integrity.h"
#include "recording/memo_save.h"
#include "recording/recording_helpers.h"
#include "recording/session_record.h"
#include "testing/temp_dir.h"
#include "workspace_database/writer.h"

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using namespace std::chrono_literals;

// What the device query answers; the test changes it between queries.
struct Devices {
  // Guards both fields below. A query may run while a test is replacing the list, so tests hold
  // this lock whenever they change either field after SetUp.
  std::mutex mu;
  Value snapshot;
  std::string error;  // answered in place of the snapshot when not empty
  // The error is looked at first, so a test can make the list unreadable without touching the
  // snapshot, and clearing the error brings the same list back. The snapshot is returned by value,
  // which lets the caller read it after the lock is gone.
  core::Result<Value> get() {
    std::lock_guard lock(mu);
    if (!error.empty()) return core::fail(error);
    return snapshot;
  }
};

// The starting list of the fixture. The system's current output is stated twice, by "output_id"
// and by the is_default mark, and here both say speakers. A test that moves the output has to
// change both to keep the list consistent.
Value two_outputs() {
  return Value{{"microphones", Value::array({Value{{"id", "mic"}, {"is_default", true}}})},
               {"outputs", Value::array({Value{{"id", "speakers"}, {"is_default", true}},
                                         Value{{"id", "headphones"}, {"is_default", false}}})},
               {"output_id", "speakers"},
               {"system_audio_supported", true},
               {"output_selection_supported", true},
               {"playback_output_selection_supported", true}};
}

// Runs a real worker against the fake capture library. Tests change devices in two places that
// have to agree: `fake_` decides what can be opened and what delivers audio, `devices_` decides
// what a device query reports. Time for the worker comes from the rig's manual clock, while the
// waiting loops are bounded by real time.
class AudioControlsTest : public ::testing::Test {
 protected:
  // The library is bound and emptied before devices are added to it, and the devices exist before
  // the rig and its worker are built, so the worker's first query and its first opened source find
  // the same microphone and outputs.
  void SetUp() override {
    ASSERT_TRUE(rectest::bind_fake_capture(CAPTURE_FAKE_LIBRARY, fake_));
    fake_.reset();
    recording::capture::reset_failures_for_tests();
    recording::SaveServices services;
    // Several tests stop a recording and save its memo. With this empty function in place, a save
    // starts no processing behind the test's back.
    services.start_automatic_processing = [] {};
    recording::set_save_services(std::move(services));
    fake_.add_input("mic", "Microphone", 1, 48000, true);
    fake_.add_output("speakers", "Speakers", 1, 48000, true);
    fake_.add_output("headphones", "Headphones", 1, 48000, false);
    // Written without the lock, which is fine here because the worker that queries it is built
    // further down.
    devices_->snapshot = two_outputs();
    rig_ = std::make_unique<rectest::Rig>(dir_.path());
    rig_->fake = fake_;
    // The rig's worker, answering the device query from `devices_`.
    recording::WorkerDeps deps;
    // A plain pointer into the rig, as are the clock below and the rig captured by `emit`. The rig
    // owns the worker too, so the worker must not be moved out of the rig or kept beyond it.
    deps.workspace = &*rig_->ws;
    deps.workspace_dir = dir_.path();
    deps.recording_dir = dir_.path() / "recording";
    deps.clock = &rig_->clock;
    deps.front = rig_->front;
    // The lambda holds its own share of the Devices object, so a query still running when a test
    // ends reads live memory even if the fixture has dropped its pointer. The query's arguments
    // are ignored: each one gets whatever `devices_` holds at that moment.
    deps.query_devices = [d = devices_](const std::string&, const std::optional<std::string>&, bool) -> core::Result<Value> {
      return d->get();
    };
    // Events are collected instead of sent, and reported as delivered. The test of the late
    // playback answer counts "recording-saved" entries in this list.
    deps.emit = [r = rig_.get()](std::string_view event, const Value& payload) -> core::Status {
      r->events.emplace_back(std::string(event), payload);
      return {};
    };
    rig_->worker = std::make_unique<recording::RecorderWorker>(std::move(deps));
  }
  // The rig goes first because its worker uses the capture library and the save services. The
  // devices, the services and the library binding are cleared after it, so the next test begins
  // without anything left from this one.
  void TearDown() override {
    rig_.reset();
    fake_.reset();
    recording::set_save_services({});
    recording::set_capture_library(nullptr);
  }

  recording::RecorderWorker& worker() { return *rig_->worker; }

  // Settles the device query first, so that the session begins with a known list. The action
  // returns the session id because "return_session_id" is set. On failure the result is an empty
  // string, which is why callers assert that the id is not empty before going on.
  std::string start() {
    EXPECT_TRUE(rig_->settle_devices());
    auto started = worker().handle_action("start", Value{{"title", "Sync"}, {"return_session_id", true}});
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    if (!started || !started->is_object()) return {};
    return (*started)["session_id"].get<std::string>();
  }

  // Sends a command through the front and runs passes (with audio) until it is answered.
  core::Result<Value> send(const std::string& name, Value payload, float mic = 0.1f, float system = 0.1f) {
    // Two ways to an answer: dispatch_command may answer at once, for instance with a refusal, and
    // that value is returned without running a pass. Otherwise the sender has been handed over and
    // the answer arrives through `rx` while the passes run.
    auto [tx, rx] = core::make_oneshot<Value>();
    if (auto now = recording::dispatch_command(*rig_->front, name, std::move(payload), std::move(tx), nullptr))
      return *now;
    return await_answer(rx, mic, system);
  }

  // Runs passes (with audio) until `rx` is answered.
  core::Result<Value> await_answer(core::OneShot<Value>& rx, float mic = 0.1f, float system = 0.1f) {
    // The limit is in real time because parts of a change run on other threads, which the manual
    // clock does not drive. Two minutes is only a guard against hanging; the loop leaves as soon
    // as the answer is there.
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    while (!rx.ready() && std::chrono::steady_clock::now() < deadline) {
      // A change needs both passes of the worker and audio from the sources to complete, so each
      // round supplies 20 ms of both levels. The short real sleep then gives the other threads a
      // chance to run.
      rig_->record(20, mic, system);
      if (!rx.ready()) std::this_thread::sleep_for(1ms);
    }
    if (!rx.ready()) return core::fail("no answer");
    return rx.wait(0s);
  }

  // Bypasses the front and passes an empty reply, so the test sees the worker's own error text.
  // `send` goes through the front, where that text has been reduced to a reason code. Success here
  // means the change was accepted, which can be before it is finished.
  core::Status direct(const Value& args) {
    std::optional<recording::ReplySender> none;
    return worker().apply_audio_controls(args, none, false, 0, false);
  }

  // Reads through a connection of its own, so it shows what has been committed to the workspace
  // and not what the worker holds in memory. A failed connection, a failed load and a missing
  // record all give nullopt; a test needing the record asserts it first.
  std::optional<recording::Receipt> receipt(const std::string& id) {
    auto conn = recording::integrity::open_connection(dir_.path());
    if (!conn) return std::nullopt;
    auto r = recording::integrity::load_integrity(*conn, id);
    return r && *r ? std::optional(**r) : std::nullopt;
  }

  // Reads the session back from its file, so that a test can tell a persisted change from one made
  // only in the worker's memory. An unreadable file and text that does not parse both give
  // nullopt.
  std::optional<recording::Session> active_file() {
    auto text = core::fs::read_file(dir_.path() / "recording" / "active.json");
    if (!text) return std::nullopt;
    auto s = recording::Session::from_json(*text);
    return s ? std::optional(*s) : std::nullopt;
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives the rig that
  // works in it. Keep it above `rig_`.
  vtest::TempDir dir_;
  rectest::FakeCapture fake_{};
  std::shared_ptr<Devices> devices_ = std::make_shared<Devices>();
  std::unique_ptr<rectest::Rig> rig_;
};

TEST_F(AudioControlsTest, RefusalsNameTheirReasonAndLeaveTheSessionAlone) {
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  // A copy, not a reference: the comparison after the loop would otherwise compare the session
  // with itself.
  const recording::Session before = *worker().session();
  struct Case {
    Value args;
    std::string text;
  };
  // 1025 characters must be refused just like an empty id.
  const std::string long_id(1025, 'm');
  // The rows also fix what counts as one source. A mute together with system audio is two sources
  // and is refused as such, whereas an output together with system audio is one: the "ghost"
  // output row gets as far as the device lookup. A missing session id is treated like a wrong one.
  // The id with an embedded NUL is built with an explicit length, since a plain literal would end
  // at "m".
  const std::vector<Case> cases = {
      {Value{{"session_id", id}}, "Change one audio source at a time."},
      {Value{{"session_id", id}, {"microphone", "mic"}, {"output", "speakers"}}, "Change one audio source at a time."},
      {Value{{"session_id", id}, {"microphone_muted", true}, {"system_audio", true}}, "Change one audio source at a time."},
      {Value{{"session_id", "3f1c1b6e-0000-4000-8000-000000000000"}, {"microphone", "mic"}}, "audio_control_stale"},
      {Value{{"microphone", "mic"}}, "audio_control_stale"},
      {Value{{"session_id", id}, {"microphone", "mic"}, {"gain", 1}}, "Invalid audio controls"},
      {Value{{"session_id", id}, {"microphone", ""}}, "Invalid microphone"},
      {Value{{"session_id", id}, {"microphone", long_id}}, "Invalid microphone"},
      {Value{{"session_id", id}, {"microphone", std::string("m\0c", 3)}}, "Invalid microphone"},
      {Value{{"session_id", id}, {"microphone_muted", "yes"}}, "Invalid microphone state"},
      {Value{{"session_id", id}, {"system_audio", 1}}, "Invalid system audio state"},
      {Value{{"session_id", id}, {"output", ""}}, "Invalid audio output"},
      {Value{{"session_id", id}, {"microphone", "ghost"}}, "The selected microphone is unavailable."},
      {Value{{"session_id", id}, {"output", "ghost"}, {"system_audio", true}}, "The selected audio output is unavailable."},
  };
  for (const auto& c : cases) {
    auto r = direct(c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error().message, c.text) << c.args.dump();
  }
  ASSERT_TRUE(worker().session());
  // Compares the whole document after all the refusals, so a field changed by any one row shows up
  // here, even if its error text was right.
  EXPECT_EQ(worker().session()->to_json(), before.to_json());
  EXPECT_FALSE(worker().source_change_pending());
  // The front end gets the reason code of the text.
  auto one_at_a_time = send("audio-controls", Value{{"session_id", id}});
  // Seen through the front, the sentence "Change one audio source at a time." has become the
  // general code audio_control_unavailable. The stale refusal is already a code and arrives
  // unchanged.
  ASSERT_FALSE(one_at_a_time);
  EXPECT_EQ(one_at_a_time.error().message, "audio_control_unavailable");
  auto stale = send("audio-controls", Value{{"session_id", "earlier"}, {"microphone", "mic"}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "audio_control_stale");
  // An error can also arrive as JSON from the capture side. Its "audio_control_error" value is
  // given the common prefix: "permission" becomes "audio_control_permission".
  EXPECT_EQ(recording::audio_control_reason(R"({"audio_control_error":"permission"})"), "audio_control_permission");
}

TEST_F(AudioControlsTest, SnapshotRulesForOutputsAndSystemAudio) {
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  {
    // Only the two capability flags are switched off; headphones stays in the list of outputs. The
    // refusals below therefore come from the flags and not from a missing device.
    std::lock_guard lock(devices_->mu);
    devices_->snapshot["output_selection_supported"] = false;
    devices_->snapshot["system_audio_supported"] = false;
  }
  // The worker judges controls by the snapshot it last collected, so the changed flags have no
  // effect until a query has brought them in. The loop after this also collects a query that is
  // still running.
  ASSERT_TRUE(rig_->settle_devices());
  while (worker().device_query_in_flight()) {
    worker().poll_device_query();
    std::this_thread::sleep_for(1ms);
  }
  auto chosen = direct(Value{{"session_id", id}, {"output", "headphones"}});
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().message, "Selecting an audio output is unavailable on this system.");
  auto system = direct(Value{{"session_id", id}, {"system_audio", true}});
  ASSERT_FALSE(system);
  EXPECT_EQ(system.error().message, "System audio capture is unavailable on this system.");
  // Turning it off needs no device.
  EXPECT_TRUE(direct(Value{{"session_id", id}, {"system_audio", false}}));
}

TEST_F(AudioControlsTest, MicrophoneOffThenUnmutedRecordsWithTheDefaultMicrophone) {
  runtime_journal::ScopedCapture journal;
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  rig_->record(100, 0.4f, 0.2f);

  auto off = send("audio-controls", Value{{"session_id", id}, {"microphone", "off"}});
  ASSERT_TRUE(off) << off.error().message;
  // Choosing "off" reports the microphone as muted as well, so the two fields agree although the
  // request named just one of them.
  EXPECT_EQ((*off)["microphone"], "off");
  EXPECT_EQ((*off)["microphone_muted"], true);
  // Only system audio counts now, at full gain.
  rig_->record(100, 0.4f, 0.2f);
  // The mark is taken after one further pass, so the change itself lies before it. The next 100 ms
  // at 48000 samples a second must add exactly 0.1 × 48000 = 4800 samples: losing the microphone
  // neither stalls the recording nor doubles it.
  const uint64_t mark = worker().samples_written();
  rig_->record(100, 0.4f, 0.2f);
  EXPECT_EQ(worker().samples_written(), mark + 4800);
  auto on_disk = active_file();
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->microphone, "off");

  // The request says only "not muted", but the session's microphone is "off", which names no
  // device to go back to. The worker picks "default" in that case, and the session and the
  // integrity record must both show it.
  auto on = send("audio-controls", Value{{"session_id", id}, {"microphone_muted", false}}, 0.4f, 0.2f);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ((*on)["microphone"], "default");
  EXPECT_EQ((*on)["microphone_muted"], false);
  EXPECT_EQ(worker().session()->microphone, "default");
  auto r = receipt(id);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->controls);
  EXPECT_EQ(r->controls->microphone, "default");
  EXPECT_FALSE(r->controls->microphone_muted);

  auto returned = journal.sink().events_named("audio_source_change_returned");
  // One entry for each of the two changes. Both must be marked committed, which means that
  // switching off is recorded as carefully as switching on.
  ASSERT_EQ(returned.size(), 2u);
  for (const auto& e : returned) {
    EXPECT_EQ(e.fields["outcome"], "ok");
    EXPECT_EQ(e.fields["committed"], true);
    EXPECT_EQ(e.fields["source"], "microphone");
    EXPECT_EQ(e.fields["session_id"], id);
  }
  rig_->record(200, 0.4f, 0.2f);
  ASSERT_TRUE(worker().handle_action("stop", Value::object()));
  const auto samples = rectest::read_samples(recording::recording_audio_path(dir_.path(), id));
  ASSERT_FALSE(samples.empty());
  // With both sources recording, the mix is their mean: (0.4 + 0.2) / 2 = 0.3, and 0.3 × 32767 cut
  // to an integer is 9830. The last sample is taken because it lies well after the microphone came
  // back.
  EXPECT_EQ(samples.back(), int16_t(0.3f * 32767.0f));  // both sources again
}

// A source switched off gives its device back (the library no longer feeds it), and switching it on
// opens the device again.
TEST_F(AudioControlsTest, TurningASourceOffReleasesItsDeviceAndTurningItOnOpensItAgain) {
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  struct Case {
    const char* name;
    Value off, on;
    const char* device;
  };
  // The rows share one recording, so each has to leave its source running for the next one. The
  // first row switches off by choosing "off" and on by unmuting, the second uses the mute in both
  // directions, and the third does the same for system audio.
  const Case cases[] = {
      {"microphone off", Value{{"microphone", "off"}}, Value{{"microphone_muted", false}}, "mic"},
      {"microphone muted", Value{{"microphone_muted", true}}, Value{{"microphone_muted", false}}, "mic"},
      {"system audio off", Value{{"system_audio", false}}, Value{{"system_audio", true}}, "speakers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly one source is expected before and after. A count of 2 would mean that the device was
    // opened again without the earlier source having been released.
    EXPECT_EQ(rectest::sources_on(fake_, c.device), 1);
    // The table is constant and was written without the session id, so each request is completed
    // on a copy.
    Value off = c.off;
    off["session_id"] = id;
    auto stopped = send("audio-controls", off);
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_EQ(rectest::sources_on(fake_, c.device), 0);
    Value on = c.on;
    on["session_id"] = id;
    auto started = send("audio-controls", on);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(rectest::sources_on(fake_, c.device), 1);
  }
  EXPECT_EQ(worker().phase(), "recording");
}

TEST_F(AudioControlsTest, ASecondChangeWhileOneIsPendingIsRefused) {
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  std::optional<recording::ReplySender> reply;
  auto [tx, rx] = core::make_oneshot<Value>();
  reply.emplace(std::move(tx));
  // The reply is passed by reference and taken by the worker once the change is pending. Success
  // here says only that the change was accepted; its answer comes later through `rx`.
  ASSERT_TRUE(worker().apply_audio_controls(Value{{"session_id", id}, {"output", "headphones"}}, reply, false, 0, false));
  ASSERT_TRUE(worker().source_change_pending());
  EXPECT_FALSE(reply);  // kept by the pending change
  auto second = direct(Value{{"session_id", id}, {"microphone", "mic"}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Wait for the current audio source change to finish.");
  // This function returns a refusal code, and nullopt when the change was accepted. A pending
  // change of a capture source therefore also blocks a switch of the system output.
  auto playback = worker().start_playback_output_change(Value{{"session_id", id}, {"output_id", "headphones"}}, reply);
  ASSERT_TRUE(playback);
  EXPECT_EQ(*playback, "playback_output_busy");
  // The refused requests must not have disturbed the first change, which still completes and
  // answers with its own output.
  auto answer = await_answer(rx);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["output"], "headphones");
}

// The interruption reason lives in the integrity record and its fallback file; the session itself
// (its document and the published state) is left as it was, and the saved memo still shows it.
TEST_F(AudioControlsTest, TheFirstInterruptionReasonIsKeptInTheIntegrityRecordNotTheSession) {
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  // Two checkpoints with different reasons. The first one explains where the recording was first
  // damaged, so the second succeeds but leaves the stored reason alone.
  ASSERT_TRUE(worker().persist_session_checkpoint("device_route_changed"));
  ASSERT_TRUE(worker().persist_session_checkpoint("playback_route_change"));
  EXPECT_EQ(worker().interruption_reason(), "device_route_changed");
  auto r = receipt(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "device_route_changed");
  // The checkpoint keeps the source choices along with the reason. The output reads "default"
  // because the record holds what was chosen, not the device it resolved to.
  ASSERT_TRUE(r->controls);
  EXPECT_EQ(r->controls->output, "default");
  auto on_disk = active_file();
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->capture_integrity, "");
  ASSERT_TRUE(worker().session());
  EXPECT_EQ(worker().session()->capture_integrity, "");
  // The session's own field stayed empty up to here, so the reason in the memo can only have been
  // brought in from the interruption state when the recording was saved.
  auto memo = worker().handle_action("stop", Value::object());
  ASSERT_TRUE(memo) << memo.error().message;
  EXPECT_EQ(core::json::member(core::json::member(*memo, "recording"), "capture_integrity"), "device_route_changed");
}

TEST_F(AudioControlsTest, WhenBothSlotsAreDueTheOneWithFewerAttemptsRunsFirst) {
  runtime_journal::ScopedCapture journal;
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  // Slot 0 is the microphone and slot 1 the system audio. They are given two attempts and one
  // attempt, so the order of the slots and the order of the attempts disagree, and the result
  // shows which of them decides.
  EXPECT_FALSE(worker().handle_reconnect_failure(0, "audio_control_unavailable", 2, false));
  EXPECT_FALSE(worker().handle_reconnect_failure(1, "audio_control_unavailable", 1, false));
  // Long enough for both waits to have run out, so the choice between the slots is not made by
  // which one is due first.
  rig_->clock.advance(1000ms);
  EXPECT_FALSE(worker().run_due_source_reconnect());
  auto requested = journal.sink().events_named("capture_reconnect_requested");
  ASSERT_EQ(requested.size(), 1u);
  // System audio had one attempt behind it, against two for the microphone, so it goes first and
  // its request is journalled as number 1 + 1 = 2.
  EXPECT_EQ(requested[0].fields["source"], "system");
  EXPECT_EQ(requested[0].fields["count"], 2);
  // While that change runs, no other reconnect starts.
  EXPECT_FALSE(worker().run_due_source_reconnect());
  EXPECT_EQ(journal.sink().events_named("capture_reconnect_requested").size(), 1u);
  // A recovery checkpoints the interruption first.
  EXPECT_EQ(worker().interruption_reason(), "device_route_changed");
}

// ---- route changes seen by a device query ------------------------------------------------------

class RouteChangeTest : public AudioControlsTest {
 protected:
  // The default microphone moves to "usb": the microphone's route changes, the output's does not.
  void move_default_microphone() {
    // The library needs the device as well as the list does: the list makes the worker see a new
    // route, but the reconnect can succeed only if "usb" can really be opened.
    fake_.add_input("usb", "USB Microphone", 1, 48000, true);
    Value snap = two_outputs();
    // "mic" stays in the list and only loses its default mark. A session recording with the
    // "default" microphone changes its route by this, while one that had chosen "mic" by name
    // would not.
    snap["microphones"] = Value::array({Value{{"id", "mic"}, {"is_default", false}},
                                        Value{{"id", "usb"}, {"is_default", true}}});
    // The new list is prepared first and the lock is taken just for the swap.
    std::lock_guard lock(devices_->mu);
    devices_->snapshot = std::move(snap);
  }

  // Starts a devices request and collects only its query (no reconnect advances meanwhile).
  core::OneShot<Value> query_until_collected() {
    // Only the query is polled, without full passes, so the test can look at the worker between
    // seeing a route change and completing the reconnect. The returned receiver may still be
    // unanswered, because such a change holds the answer back.
    auto [tx, rx] = core::make_oneshot<Value>();
    worker().start_device_query(std::move(tx));
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    while (worker().device_query_in_flight() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      worker().poll_device_query();
    }
    EXPECT_FALSE(worker().device_query_in_flight());
    // A name from a structured binding is not moved implicitly on return, so the move has to be
    // written out.
    return std::move(rx);
  }

  // Runs passes with audio until `rx` is answered.
  core::Result<Value> answer_of(core::OneShot<Value>& rx) {
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    while (!rx.ready() && std::chrono::steady_clock::now() < deadline) {
      rig_->record(20, 0.1f, 0.1f);
      if (!rx.ready()) std::this_thread::sleep_for(1ms);
    }
    if (!rx.ready()) return core::fail("no answer");
    return rx.wait(0s);
  }
};

TEST_F(RouteChangeTest, TheDevicesAnswerWaitsForTheReconnectAndOthersAreBusyMeanwhile) {
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  // The key holds the resolved devices: the session's two "default" choices appear as "mic" and
  // "speakers". That is what lets a new default be noticed although the choices themselves stay
  // the same.
  EXPECT_EQ(worker().route_key(), Value::array({"mic", "speakers"}));
  move_default_microphone();

  // After this call the new list has been collected, but its answer is held until the microphone
  // has been reconnected. The caller thus does not get a list whose devices the recording has yet
  // to follow.
  auto rx = query_until_collected();
  EXPECT_TRUE(worker().devices_reply_deferred());
  EXPECT_FALSE(rx.ready());
  EXPECT_TRUE(worker().source_change_pending());  // the microphone reconnects at once
  EXPECT_FALSE(worker().slot(1).scheduled);       // the output's route did not change
  EXPECT_EQ(worker().interruption_reason(), "device_route_changed");

  // A second request is neither queued nor joined to the held one: it is answered at once with an
  // error, before any further pass.
  auto [busy_tx, busy_rx] = core::make_oneshot<Value>();
  worker().start_device_query(std::move(busy_tx));
  ASSERT_TRUE(busy_rx.ready());
  auto busy = busy_rx.wait(0s);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "device_query_busy");

  // The passes complete the reconnect, which releases the held answer. It must carry the new list,
  // the one that caused the reconnect.
  auto answer = answer_of(rx);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(core::json::member(*answer, "microphones"), core::json::member(*devices_->get(), "microphones"));
  EXPECT_FALSE(worker().devices_reply_deferred());
  EXPECT_FALSE(worker().source_change_pending());
  EXPECT_EQ(worker().phase(), "recording");
  // The committed reconnect settles the new route: the next query changes nothing.
  EXPECT_EQ(worker().route_key(), Value::array({"usb", "speakers"}));
  // With the route key brought up to date, the same list is no longer a change, so this answer is
  // ready as soon as the query is collected.
  auto again = query_until_collected();
  ASSERT_TRUE(again.ready());
  EXPECT_TRUE(again.wait(0s));
  EXPECT_FALSE(worker().source_change_pending());
}

TEST_F(RouteChangeTest, WhileAnAnswerIsHeldNoQueryStartsWithoutAReplyEither) {
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  move_default_microphone();
  auto rx = query_until_collected();
  ASSERT_TRUE(worker().devices_reply_deferred());
  // The housekeeping and the reconnect retry ask without a reply target.
  worker().start_device_query(std::nullopt);
  // If a query started here, its result could replace the list whose answer is still being held.
  // Having no reply target is no reason to let it through.
  EXPECT_FALSE(worker().device_query_in_flight());
  auto answer = answer_of(rx);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_FALSE(worker().devices_reply_deferred());
  // The same call as above now starts a query, which shows that the held answer was what stopped
  // it.
  worker().start_device_query(std::nullopt);
  EXPECT_TRUE(worker().device_query_in_flight());
}

TEST_F(RouteChangeTest, AHeldAnswerOutlivingItsRecordingIsStale) {
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  move_default_microphone();
  auto rx = query_until_collected();
  ASSERT_TRUE(worker().devices_reply_deferred());
  // Stopping ends the session the held answer was waiting for, so the reconnect it depends on will
  // not be completed.
  ASSERT_TRUE(worker().handle_action("stop", Value::object()));
  // Called directly, so that the held answer is settled without running whole passes. It must end
  // in an error and not stay unanswered, or its caller would wait for good.
  worker().settle_deferred_device_reply();
  ASSERT_TRUE(rx.ready());
  auto answer = rx.wait(0s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "device_query_stale");
  EXPECT_FALSE(worker().devices_reply_deferred());
}

// The microphone goes and nothing takes its place: its retries keep their waits (300 ms, then 1 s),
// although every device query meanwhile, one of them started by each failed attempt, still finds
// its route changed.
TEST_F(RouteChangeTest, RetriesOfALostMicrophoneKeepTheirWaitsWhileQueriesStillFindItsRouteChanged) {
  runtime_journal::ScopedCapture journal;
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  rig_->record(200, 0.1f, 0.1f);
  // The device is removed from the library here and from the list below. With no other microphone
  // present, each attempt to open the default one has to fail.
  fake_.remove("mic");
  {
    Value snap = two_outputs();
    snap["microphones"] = Value::array();
    std::lock_guard lock(devices_->mu);
    devices_->snapshot = std::move(snap);
  }
  auto requested = [&] { return journal.sink().events_named("capture_reconnect_requested").size(); };
  // Passes of 20 ms, each once the query in flight has answered.
  auto passes = [&](int ms) {
    // Each round waits for the running query before the next 20 ms. Without this, recorded time
    // would run ahead of the query thread, and the route-change results would fall at a different
    // point in the retry waits on each run.
    for (int t = 0; t < ms; t += 20) {
      rig_->record(20, 0.0f, 0.1f);
      const auto deadline = std::chrono::steady_clock::now() + 2min;
      while (worker().device_query_in_flight() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        worker().poll_device_query();
      }
    }
  };
  // The checks lie at about 200, 400, 1000 and 1600 ms after the loss. The first attempt comes at
  // once; the second, 300 ms later, falls between 200 and 400. The third needs another full
  // second, so it is absent at 1000 and present at 1600. If a query restarted the schedule, the
  // count would already be too high at the first check.
  passes(200);
  EXPECT_EQ(requested(), 1u) << "the retries did not wait";
  EXPECT_EQ(worker().phase(), "recording");
  // While retries are still to come, the microphone counts as wanted. It is not marked muted until
  // the worker gives it up.
  EXPECT_FALSE(worker().session()->microphone_muted);
  passes(200);
  EXPECT_EQ(requested(), 2u);
  passes(600);
  EXPECT_EQ(requested(), 2u);
  passes(600);
  EXPECT_EQ(requested(), 3u);
}

// The chosen microphone leaves the list and the default one may not be used: the reconnect gives
// up at once and the recording goes on with system audio only, the microphone's device released.
TEST_F(RouteChangeTest, AReconnectThatFallsBackToTheOtherSourceReleasesTheFailedOne) {
  runtime_journal::ScopedCapture journal;
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  // Chooses the device by its id. Once "mic" is gone from the list, the worker has no such device
  // to reopen, unlike in a session that records with the default.
  auto chosen = send("audio-controls", Value{{"session_id", id}, {"microphone", "mic"}});
  ASSERT_TRUE(chosen) << chosen.error().message;
  ASSERT_EQ(rectest::sources_on(fake_, "mic"), 1);

  // RTLD_NOLOAD returns a handle only if the library is already loaded, so the function found
  // below acts on the very instance the worker uses. A null handle means that the library was not
  // loaded under this name.
  void* library = ::dlopen(CAPTURE_FAKE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_TRUE(library);
  auto* authorise = reinterpret_cast<void (*)(bool)>(::dlsym(library, "ql_fake_set_microphone_authorised"));
  ASSERT_TRUE(authorise);
  authorise(false);
  {
    Value snap = two_outputs();
    snap["microphones"] = Value::array();
    std::lock_guard lock(devices_->mu);
    devices_->snapshot = std::move(snap);
  }
  (void)query_until_collected();
  const auto deadline = std::chrono::steady_clock::now() + 2min;
  // Full passes run until the change is over. The number of rounds is left open because the
  // attempt partly runs outside the worker's passes.
  while (worker().source_change_pending() && std::chrono::steady_clock::now() < deadline) {
    rig_->record(20, 0.1f, 0.1f);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(worker().source_change_pending());
  EXPECT_EQ(worker().phase(), "recording");
  ASSERT_TRUE(worker().session());
  EXPECT_TRUE(worker().session()->microphone_muted);
  // A single entry shows that a refused permission is not retried: waiting would not change it.
  // The result is "fallback", not a failure of the recording, as system audio is still there.
  auto returned = journal.sink().events_named("capture_reconnect_returned");
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0].fields["outcome"], "fallback");
  EXPECT_EQ(returned[0].fields["reason_code"], "audio_control_permission");
  // Marking the session muted is not enough. The failed source must also have let go of its
  // device, while the one on the speakers stays open exactly once.
  EXPECT_EQ(rectest::sources_on(fake_, "mic"), 0);
  EXPECT_EQ(rectest::sources_on(fake_, "speakers"), 1);
  // The permission belongs to the loaded library and not to the worker, so it is given back here.
  authorise(true);
}

// The microphone goes while the device list cannot be read (each query times out): only the
// microphone is reconnected, its retries give up and the recording goes on with the system audio,
// never restarted; once the list is read again with the microphone in it, it records again.
TEST_F(RouteChangeTest, AMicrophoneLostWhileTheDeviceListCannotBeReadLeavesTheSystemAudioRecording) {
  runtime_journal::ScopedCapture journal;
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  rig_->record(200, 0.1f, 0.1f);
  // Both errors run through the same recording, one after the other. The second round therefore
  // also checks that the first one left the microphone fully recovered and able to be lost again.
  for (const char* error : {recording::kDeviceQueryTimeout, recording::kDeviceQueryFailed}) {
    SCOPED_TRACE(error);
    {
      std::lock_guard lock(devices_->mu);
      devices_->error = error;
    }
    (void)query_until_collected();
    // A failed query leaves the worker without any list. It cannot compare routes from here on, so
    // the loss of the microphone has to be noticed from the capture side.
    ASSERT_FALSE(worker().device_snapshot());
    fake_.remove("mic");
    // Up to 8 seconds of recorded time for the retries to run out, ending as soon as the
    // microphone is given up. If it is not, the check on `microphone_muted` below fails.
    for (int t = 0; t < 8000 && !worker().session()->microphone_muted; t += 20) rig_->record(20, 0.0f, 0.1f);
    EXPECT_EQ(worker().phase(), "recording");
    ASSERT_TRUE(worker().session());
    EXPECT_TRUE(worker().session()->microphone_muted);
    EXPECT_TRUE(worker().session()->system_audio);
    EXPECT_FALSE(worker().slot(1).scheduled);
    EXPECT_EQ(rectest::sources_on(fake_, "speakers"), 1);
    // The journal covers the whole test, so in the second round this looks at the requests of both
    // rounds, including those that brought the microphone back.
    for (const auto& e : journal.sink().events_named("capture_reconnect_requested"))
      EXPECT_EQ(e.fields["source"], "microphone");
    // The list is read again, the microphone in it.
    fake_.add_input("mic", "Microphone", 1, 48000, true);
    {
      std::lock_guard lock(devices_->mu);
      // The snapshot was left untouched all the time, so clearing the error is enough to make the
      // original list readable, with "mic" in it.
      devices_->error.clear();
    }
    // Nobody asks for the microphone here. The worker has to find it again through its own queries
    // and unmute it, which sets this mute apart from one the user chose.
    for (int t = 0; t < 8000 && worker().session()->microphone_muted; t += 20) {
      rig_->record(20, 0.1f, 0.1f);
      while (worker().device_query_in_flight()) {
        std::this_thread::sleep_for(1ms);
        worker().poll_device_query();
      }
    }
    EXPECT_EQ(worker().phase(), "recording");
    EXPECT_FALSE(worker().session()->microphone_muted);
    EXPECT_EQ(rectest::sources_on(fake_, "mic"), 1);
    EXPECT_EQ(rectest::sources_on(fake_, "speakers"), 1);
  }
}

TEST(EffectiveDevicePair, ResolvesTheDefaultsAndLeavesSourcesNotRecordingOut) {
  Value snap = two_outputs();
  // The list still marks speakers as the default. The first row resolves to headphones, so
  // "output_id" wins over the mark.
  snap["output_id"] = "headphones";  // the system's output, whatever the list marks
  struct Case {
    recording::DeviceChoices choices;
    Value expected;
  };
  // The choices are the microphone, its mute, whether system audio is recorded, and the output. A
  // source switched off gives null in its place and leaves the other alone. In the last row the
  // microphone is "off" and the output "gone" is not in the list; both give null, so a device that
  // is missing looks the same as one that is not used.
  const Case cases[] = {
      {{"default", false, true, "default"}, Value::array({"mic", "headphones"})},
      {{"mic", false, true, "speakers"}, Value::array({"mic", "speakers"})},
      {{"mic", true, true, "speakers"}, Value::array({nullptr, "speakers"})},
      {{"mic", false, false, "speakers"}, Value::array({"mic", nullptr})},
      {{"off", false, true, "gone"}, Value::array({nullptr, nullptr})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recording::effective_device_pair(snap, c.choices), c.expected)
        << c.choices.microphone << " " << c.choices.output;
  // Without any list the defaults cannot be resolved. The result is still a pair, with two nulls,
  // and not an error.
  EXPECT_EQ(recording::effective_device_pair(Value::object(), {"default", false, true, "default"}),
            Value::array({nullptr, nullptr}));
}

// A source that is not recording has no device to lose: a change of its device marks nothing,
// journals no interruption and reconnects nothing; the same change of a recording source does.
TEST_F(RouteChangeTest, OnlyASourceThatRecordsIsReconnectedWhenItsDeviceChanges) {
  struct Case {
    const char* name;
    Value controls;  // applied before the change; null for none
    bool output_changes;
    int marked;  // the slot reconnected, or -1
  };
  // The first two rows change the device of the source that was switched off, the other two the
  // device of a recording one. The expected slot is 0 for the microphone and 1 for system audio.
  const Case cases[] = {
      {"muted microphone", Value{{"microphone_muted", true}}, false, -1},
      {"system audio off", Value{{"system_audio", false}}, true, -1},
      {"recording microphone", nullptr, false, 0},
      {"recording system audio", nullptr, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each row, so the number of requests checked below is that of this row
    // alone.
    runtime_journal::ScopedCapture journal;
    {
      std::lock_guard lock(devices_->mu);
      devices_->snapshot = two_outputs();
    }
    (void)query_until_collected();  // the worker holds the fixture's devices again
    const std::string id = start();
    ASSERT_FALSE(id.empty());
    // Switching a source off is itself a source change. It is completed here, before the device
    // moves, so that it cannot be mistaken for a reconnect afterwards.
    if (!c.controls.is_null()) {
      Value args = c.controls;
      args["session_id"] = id;
      auto changed = send("audio-controls", args);
      ASSERT_TRUE(changed) << changed.error().message;
    }
    // A query the start left running belongs to no session: it ends before the devices change.
    for (auto until = std::chrono::steady_clock::now() + 2min;
         worker().device_query_in_flight() && std::chrono::steady_clock::now() < until;) {
      worker().poll_device_query();
      std::this_thread::sleep_for(1ms);
    }
    if (c.output_changes) {
      Value snap = two_outputs();
      // Both marks and "output_id" move together, because the resolved output follows "output_id".
      snap["outputs"][0]["is_default"] = false;
      snap["outputs"][1]["is_default"] = true;
      snap["output_id"] = "headphones";
      std::lock_guard lock(devices_->mu);
      devices_->snapshot = std::move(snap);
    } else {
      move_default_microphone();
    }
    auto rx = query_until_collected();
    // A reconnect can show in any of three places: already running, or waiting in either slot. All
    // three are read so that a merely scheduled one does not pass for none in the first two rows.
    const bool reconnecting =
        worker().source_change_pending() || worker().slot(0).scheduled || worker().slot(1).scheduled;
    EXPECT_EQ(reconnecting, c.marked >= 0);
    EXPECT_EQ(worker().interruption_reason(), c.marked >= 0 ? "device_route_changed" : "");
    const auto requested = journal.sink().events_named("capture_reconnect_requested");
    // The number is asserted before the first entry is read below. The message takes care of an
    // empty list itself, since it is also built when a request was expected and none came.
    ASSERT_EQ(requested.size(), c.marked >= 0 ? 1u : 0u) << (requested.empty() ? "" : requested[0].fields.dump())
                                                          << worker().route_key().dump();
    if (c.marked >= 0) {
      EXPECT_EQ(requested[0].fields["source"], c.marked == 0 ? "microphone" : "system");
    }
    // When nothing is reconnected, the answer is already there and no pass runs. In the other rows
    // the passes finish the reconnect that holds it back.
    auto answer = answer_of(rx);
    EXPECT_TRUE(answer) << answer.error().message;
    ASSERT_TRUE(worker().handle_action("stop", Value::object()));
    // The next row starts from the devices of the fixture.
    fake_.reset();
    // The reset has also removed any "usb" microphone added by this row, so the three devices from
    // SetUp are added again. The list follows at the top of the next row.
    fake_.add_input("mic", "Microphone", 1, 48000, true);
    fake_.add_output("speakers", "Speakers", 1, 48000, true);
    fake_.add_output("headphones", "Headphones", 1, 48000, false);
  }
}

// ---- the system output -----------------------------------------------------------------------

TEST_F(AudioControlsTest, PlaybackRefusals) {
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  struct Case {
    Value args;
    std::string text;
  };
  // The shape of the request is checked before its session, and the session before the device. An
  // array in place of an object, an extra key and a missing output id are all invalid, while
  // "ghost" is well formed and fails only because it is not in the list.
  const std::vector<Case> cases = {
      {Value{{"session_id", id}, {"output_id", "headphones"}, {"x", 1}}, "playback_output_invalid"},
      {Value{{"session_id", id}, {"output_id", ""}}, "playback_output_invalid"},
      {Value{{"session_id", id}, {"output_id", std::string(1025, 'h')}}, "playback_output_invalid"},
      {Value{{"session_id", id}}, "playback_output_invalid"},
      {Value::array(), "playback_output_invalid"},
      {Value{{"session_id", "earlier"}, {"output_id", "headphones"}}, "playback_output_stale"},
      {Value{{"session_id", id}, {"output_id", "ghost"}}, "playback_output_unavailable"},
  };
  for (const auto& c : cases) {
    std::optional<recording::ReplySender> reply;
    // The refusal comes back directly as a code, and the reply stays with the caller, who has to
    // answer it.
    auto refused = worker().start_playback_output_change(c.args, reply);
    ASSERT_TRUE(refused) << c.args.dump();
    EXPECT_EQ(*refused, c.text) << c.args.dump();
  }
  // A refused request must leave no trace: no pending change here, and below either no integrity
  // record or one without an operation id.
  EXPECT_FALSE(worker().playback_change_pending());
  EXPECT_FALSE(receipt(id) && !receipt(id)->operation_id.empty());  // nothing was prepared
  // A scheduled reconnect makes the switch wait.
  EXPECT_FALSE(worker().handle_reconnect_failure(1, "audio_control_unavailable", 1, false));
  std::optional<recording::ReplySender> reply;
  // The very request that would otherwise be accepted is refused here. Switching the output while
  // system audio waits to be reconnected would have two changes working on the same source.
  auto busy = worker().start_playback_output_change(Value{{"session_id", id}, {"output_id", "headphones"}}, reply);
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, "playback_output_busy");
}

TEST_F(AudioControlsTest, TheCurrentOutputIsUnchangedAndAnsweredConfirmed) {
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  auto answer = send("playback-output", Value{{"session_id", id}, {"output_id", "speakers"}});
  ASSERT_TRUE(answer) << answer.error().message;
  // The caller gets "confirmed", because the wanted output is in use, while the integrity record
  // says "unchanged". Capture stays "active" and the integrity text empty, since nothing was
  // interrupted.
  EXPECT_EQ(*answer, (Value{{"outcome", "confirmed"}, {"capture", "active"}, {"capture_integrity", ""}}));
  EXPECT_EQ(worker().phase(), "recording");
  EXPECT_EQ(worker().session()->capture_integrity, "");
  ASSERT_TRUE(worker().device_snapshot());
  EXPECT_EQ((*worker().device_snapshot())["outputs"][0]["is_default"], true);
  auto r = receipt(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, "unchanged");
  EXPECT_EQ(r->reason, "");
  // The snapshot stays current: a further change is accepted at once.
  std::optional<recording::ReplySender> reply;
  EXPECT_FALSE(worker().start_playback_output_change(Value{{"session_id", id}, {"output_id", "speakers"}}, reply));
  // Even a switch to the current output goes through the change thread. It is pending, and shown
  // as such to the front, until a pass collects its result.
  EXPECT_TRUE(worker().playback_change_pending());
  EXPECT_EQ(rig_->front->snapshot.playback_output_status, "pending");
  const auto deadline = std::chrono::steady_clock::now() + 2min;
  while (worker().playback_change_pending() && std::chrono::steady_clock::now() < deadline) {
    rig_->record(20, 0.1f, 0.1f);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(worker().playback_change_pending());
  EXPECT_EQ(rig_->front->snapshot.playback_output_status, "idle");
}

// The change thread never waits for the workspace writer: while it is held elsewhere the switch is
// refused without touching the output, and the refusal is journalled as not committed.
TEST_F(AudioControlsTest, APlaybackChangeNeverWaitsForABusyWriter) {
  runtime_journal::ScopedCapture journal;
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  auto [tx, rx] = core::make_oneshot<Value>();
  std::optional<recording::ReplySender> reply(std::move(tx));
  // Looks for the journal entry of a commit that failed. The thread writes it itself, so it can be
  // seen without running a pass of the worker.
  auto refused = [&] {
    for (auto& e : journal.sink().events_named("capture_integrity_committed"))
      if (e.fields["committed"] == false && e.fields["outcome"] == "error") return true;
    return false;
  };
  {
    // The lock is held for this block only. The refusal must appear inside it, which proves that
    // the thread gave up and did not wait for the lock. The answer is awaited after the block,
    // once the worker's passes can use the writer again.
    auto held = workspace_database::lock_writer(rig_->ws->writer());
    ASSERT_FALSE(worker().start_playback_output_change(Value{{"session_id", id}, {"output_id", "headphones"}}, reply));
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    while (!refused() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(refused()) << "decided while the writer is still held here";
  }
  auto answer = await_answer(rx);
  ASSERT_TRUE(answer) << answer.error().message;
  // The request itself is answered successfully; that the switch did not happen is told by the
  // outcome. Callers therefore have to read "outcome" and not rely on the absence of an error.
  EXPECT_EQ((*answer)["outcome"], "rejected");
  ASSERT_TRUE(worker().device_snapshot());
  EXPECT_EQ((*worker().device_snapshot())["output_id"], "speakers");
}

TEST_F(AudioControlsTest, AConfirmedSwitchRepointsSystemAudioAndFlagsTheRecording) {
  runtime_journal::ScopedCapture journal;
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  auto answer = send("playback-output", Value{{"session_id", id}, {"output_id", "headphones"}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["outcome"], "confirmed");
  // The answer does not wait for system audio to be moved to the new output, so it reports
  // "reconnecting". The loop below then runs until that move is finished.
  EXPECT_EQ((*answer)["capture"], "reconnecting");
  EXPECT_EQ((*answer)["capture_integrity"], "playback_route_change");
  const auto deadline = std::chrono::steady_clock::now() + 2min;
  while (worker().source_change_pending() && std::chrono::steady_clock::now() < deadline) {
    rig_->record(20, 0.1f, 0.1f);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(worker().session());
  // The session began with "default" and now names the new output.
  EXPECT_EQ(worker().session()->output, "headphones");
  EXPECT_EQ(worker().phase(), "recording");
  EXPECT_EQ((*worker().device_snapshot())["output_id"], "headphones");
  // The re-pointing is a recovery: its checkpoint keeps the reason the switch gave the recording
  // first, and leaves the session as the switch left it.
  EXPECT_EQ(worker().interruption_reason(), "playback_route_change");
  EXPECT_EQ(worker().session()->capture_integrity, "playback_route_change");
  auto r = receipt(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "playback_route_change");
  EXPECT_EQ(r->outcome, "confirmed");
  // Exactly one, so a single switch leads to a single reconnect of system audio.
  auto recovered = journal.sink().events_named("capture_reconnect_returned");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].fields["outcome"], "recovered");
  ASSERT_EQ(journal.sink().events_named("playback_output_change_finished").size(), 1u);
}

TEST_F(AudioControlsTest, ASwitchWithoutAnswerStopsTheRecordingAtFiveSecondsAndItsLateAnswerIsCommitted) {
  runtime_journal::ScopedCapture journal;
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  rig_->record(200, 0.1f, 0.1f);
  // The default output never follows: the switch waits until its window closes.
  void* library = ::dlopen(CAPTURE_FAKE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_TRUE(library);
  auto* never_follows = reinterpret_cast<void (*)(int32_t)>(::dlsym(library, "ql_fake_set_output_behaviour"));
  ASSERT_TRUE(never_follows);
  // The mode stays set in the loaded library, so 0 is put back at the end of the test.
  never_follows(3);
  auto [tx, rx] = core::make_oneshot<Value>();
  std::optional<recording::ReplySender> reply(std::move(tx));
  ASSERT_FALSE(worker().start_playback_output_change(Value{{"session_id", id}, {"output_id", "headphones"}}, reply));
  // Wait until the change thread is switching.
  auto deadline = std::chrono::steady_clock::now() + 2min;
  // The "pending" entry is journalled when the thread has recorded the change and goes on to the
  // switch. Moving the clock before this point would test a change that had not yet begun.
  auto switching = [&] {
    for (const auto& e : journal.sink().events_named("capture_integrity_committed"))
      if (e.fields["outcome"] == "pending") return true;
    return false;
  };
  while (!switching() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(switching());
  std::this_thread::sleep_for(150ms);
  // A pass before the window closes must leave the request open. Without this check, an answer
  // given too early would look the same as one given at the deadline.
  worker().run_once(0ns);
  EXPECT_FALSE(rx.ready());
  // The five seconds are measured on the rig's clock, so moving it closes the window at once. The
  // next pass must then both answer the request and stop the recording.
  rig_->clock.advance(5000ms);
  worker().run_once(0ns);
  ASSERT_TRUE(rx.ready());
  auto answer = rx.wait(0s);
  ASSERT_TRUE(answer) << answer.error().message;
  // The deadline is not reported as an error. The outcome stays "pending" because it is still
  // unknown whether the output will switch, while the recording has already been stopped and
  // marked.
  EXPECT_EQ(*answer, (Value{{"outcome", "pending"},
                            {"deadline_exceeded", true},
                            {"capture", "stopped"},
                            {"capture_integrity", "playback_change_unconfirmed"}}));
  EXPECT_EQ(worker().phase(), "idle");
  EXPECT_EQ(worker().error(), recording::kPlaybackLateText);
  auto stops = journal.sink().events_named("recording_stop_requested");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].fields["reason_code"], "playback_route_change");

  // The cancelled switch answers late; that answer goes to the saved recording.
  const size_t saved_before = std::count_if(rig_->events.begin(), rig_->events.end(),
                                            [](const auto& e) { return e.first == "recording-saved"; });
  deadline = std::chrono::steady_clock::now() + 2min;
  // The recording is over, yet the passes still have to collect the result of the change thread.
  // The worker must go on polling for it while idle.
  while (worker().playback_change_pending() && std::chrono::steady_clock::now() < deadline) {
    worker().run_once(0ns);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(worker().playback_change_pending());
  const size_t saved_after = std::count_if(rig_->events.begin(), rig_->events.end(),
                                           [](const auto& e) { return e.first == "recording-saved"; });
  // The memo was saved when the recording stopped, before the outcome was known. The late result
  // changes it, so exactly one more event tells the front end to read it again.
  EXPECT_EQ(saved_after, saved_before + 1);
  auto r = receipt(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, "unconfirmed");
  // The doubt about the output outlives the recording: the worker keeps it, the front shows it,
  // and the start below is refused because of it.
  EXPECT_TRUE(worker().playback_unconfirmed());
  EXPECT_EQ(rig_->front->snapshot.playback_output_status, "unconfirmed");
  // Nothing records again until the program restarts.
  auto refused = worker().handle_action("start", Value::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, recording::kOutputUnresolved);
  never_follows(0);
}

TEST_F(AudioControlsTest, ACaptureFailureDuringTheSwitchEndsTheRecording) {
  runtime_journal::ScopedCapture journal;
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  void* library = ::dlopen(CAPTURE_FAKE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_TRUE(library);
  auto* behaviour = reinterpret_cast<void (*)(int32_t)>(::dlsym(library, "ql_fake_set_output_behaviour"));
  ASSERT_TRUE(behaviour);
  // Keeps the switch unresolved, so the loss of the microphone falls within it.
  behaviour(3);
  std::optional<recording::ReplySender> reply;
  ASSERT_FALSE(worker().start_playback_output_change(Value{{"session_id", id}, {"output_id", "headphones"}}, reply));
  fake_.remove("mic");  // even a device change is not reconnected while the output switches
  auto deadline = std::chrono::steady_clock::now() + 2min;
  while (worker().phase() == "recording" && std::chrono::steady_clock::now() < deadline) {
    // Plain passes without supplied audio: the failure of the removed device is all that is needed
    // to end the recording.
    worker().run_once(0ns);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(worker().phase(), "idle");
  auto stops = journal.sink().events_named("recording_stop_requested");
  ASSERT_EQ(stops.size(), 1u);
  // The stop is put down to the output change under way and not to the lost microphone. The
  // integrity record gives the same reason.
  EXPECT_EQ(stops[0].fields["reason_code"], "playback_route_change");
  EXPECT_EQ(journal.sink().events_named("capture_reconnect_requested").size(), 0u);
  auto r = receipt(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "playback_route_change");
  deadline = std::chrono::steady_clock::now() + 2min;
  // The recording has ended, but the change thread has not. Its result is collected before the
  // library's behaviour is put back, so the running switch does not see the mode change under it.
  while (worker().playback_change_pending() && std::chrono::steady_clock::now() < deadline) {
    worker().run_once(0ns);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(worker().playback_change_pending());
  behaviour(0);
}

}  // namespace
