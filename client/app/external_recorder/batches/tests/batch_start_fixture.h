/*
 * Runs the whole import path in one process, so a test sends the actions the page would send and
 * reads back stored batches, memos and journal. SetUp joins simulator, bridge, service,
 * projection, management document and controller in dependency order, then attaches the batch
 * wiring with test substitutes for audio checks, folder checks and thread start. An action goes
 * through act() to the controller, whose batch work runs on threads the fixture keeps. Tests call
 * connect() first, then start a batch, then join_workers() before they look at results. What the
 * service publishes meanwhile is collected under journal_mu_.
 */
#pragma once
// The import batches as the front end drives them: the controller's own link to the simulated
// recorder over the in-process bridge, the manual-priority handshake, the batch worker, and the
// recorder import into a real workspace. Shared by the tests of starting and continuing batches.
#include <gtest/gtest.h>
#include <thread>
#include "../../transport/tests/fake_bridge_support.h"
#include "../../service/tests/connect_outcome.h"
#include "recorder_import_services.h"
#include "diagnostic_startup/quit_decision.h"
#include "external_recorder/files/recorder_library.h"
#include "external_recorder/projection/projection_holder.h"
#include "external_recorder/recorder_controller.h"
#include "external_recorder/sync/automatic_poll.h"
#include "external_recorder/sync/device_preferences.h"
#include "external_recorder/sync/selection_checks.h"
#include "workspace/imports/recorder_import.h"
#include "workspace/imports/tests/import_fixture.h"

namespace batches = external_recorder::batches;
namespace tr = external_recorder::transport;
using core::json::Value;

namespace {

// Refusal tests show that a malformed id is rejected, so this has to be a well-formed UUID. It is
// the default of body(): a second start in the same test counts as a repeat of the first unless
// another id is passed.
constexpr const char* kStartRequestId = "0f4b8a6e-2c1d-4e3f-9a8b-7c6d5e4f3a21";

class BatchStartTest : public import_test::ImportFixture {
 protected:
  void tweak(workspace::ImportServices& s) override { recorder_test::accept_simulated_recordings(s); }

  void SetUp() override {
    ImportFixture::SetUp();
    diagnostic_startup::quit_state().quit_in_progress.store(false);
    tr::test::use_test_bridge_state();
    vtest::RecorderSimulatorSetup setup = simulator_setup();
    recorder_ = std::make_unique<vtest::RecorderSimulator>(setup);
    bridge_ = std::make_shared<tr::test::FakeBridge>(*recorder_);
    // connect() asks for this id, so the two must stay the same.
    bridge_->candidates = {{"AA:01", "KVB-100", -70}};
    tr::install_bridge_wire(bridge_);

    external_recorder::RecorderServicePorts service_ports;
    // The hook is copied under the lock and called after the lock is released. A hook that calls
    // journal_events() or set_on_journal() would otherwise block on journal_mu_, which is not
    // recursive.
    service_ports.journal_event = [this](std::string_view event, Value fields) {
      std::function<void(std::string_view)> hook;
      {
        std::lock_guard lock(journal_mu_);
        journal_.emplace_back(std::string(event), std::move(fields));
        hook = on_journal_;
      }
      if (hook) hook(event);
    };
    // One recorder-state event can feed three lists: phase and session go in each time, the
    // activity message if there is one, the job only if it is an object. Each block takes the lock
    // in its own scope, because holding it into the next block would deadlock.
    service_ports.emit = [this](std::string_view event, const Value& payload) {
      if (event == "recorder-state") {
        std::lock_guard lock(journal_mu_);
        published_sessions_.push_back(Value{{"phase", core::json::member(payload, "phase")},
                                            {"session_id", core::json::member(payload, "session_id")}});
      }
      if (event == "recorder-state" && payload.contains("sync_activity")) {
        std::lock_guard lock(journal_mu_);
        const Value& message = core::json::member(payload["sync_activity"], "message");
        // Only the last kept message is compared, so A, A, B, A is stored as A, B, A.
        if (published_activities_.empty() || published_activities_.back() != message)
          published_activities_.push_back(message);
      }
      if (event != "recorder-state" || !payload.contains("job") || !payload["job"].is_object()) return;
      std::lock_guard lock(journal_mu_);
      published_jobs_.push_back(payload["job"]);
    };
    service_ports.hold_download_sleep = [this]() -> core::Result<external_recorder::pinned::SleepHold> {
      return hold_download_sleep_ ? hold_download_sleep_() : external_recorder::pinned::SleepHold();
    };
    // Every snapshot carries the page's view of the queue, as the program wires it.
    projection_ = std::make_shared<external_recorder::projection::ProjectionHolder>(clock_);
    service_ports.project_batch_status = [projection = projection_](Value copy) {
      return projection->project(std::move(copy));
    };
    service_ = external_recorder::RecorderService::create(std::move(service_ports));
    // The service's port needs the projection and this reader needs the service, so the circle is
    // closed here, once both exist.
    projection_->set_workspace_reader([this](const external_recorder::projection::WorkspaceReadRequest& request) {
      return external_recorder::projection::read_workspace_view({ws().read_pool(), ws().writer()}, *service_, request);
    });
    // Both pointers are taken once, not looked up through ws() on each call, so they hold only
    // while this workspace stays open.
    auto* writer = &ws().writer();
    auto* pool = &ws().read_pool();
    document_ = std::make_shared<batches::ManagementDocument>(service_, [writer] { return writer; },
                                                              [pool] { return pool; });
    document_->load_at_start();
    projection_->set_document(document_);
    controller_ = std::make_unique<external_recorder::RecorderController>(service_, clock_);

    external_recorder::BatchWiring wiring;
    wiring.document = document_;
    wiring.receive_root = dir_.path() / "data";
    // As the program's start prepares it and records it.
    const Value library = external_recorder::files::prepare_recorder_library(dir_.path()).value();
    wiring.validate_audio = recorder_test::accept_simulated_audio;
    wiring.creation.open_library = [library] {
      return batches::RecorderLibrary{library["path"].get<std::string>(), library};
    };
    wiring.creation.check_target_folder = [](std::string_view) -> core::Status { return {}; };
    wiring.run.check_target_folder = wiring.creation.check_target_folder;
    wiring.run.import_recording = [this](std::string_view memo_id, const std::filesystem::path& path,
                                         const Value& metadata, const std::atomic<uint32_t>&) -> core::Result<Value> {
      // The batch's own cancel flag is ignored and a constant zero is passed, so a stop request
      // during an import does not cut that import short.
      const std::atomic<uint32_t> no_cancel{0};
      auto memo = workspace::import_recorder_file(ctx(), memo_id, path, metadata, no_cancel);
      // The exchange empties the hook before running it, so it fires once. With REC001 and REC002
      // selected it runs after REC001 is imported and not after REC002, unless the test sets it
      // again. It runs before the batch receives the memo, and also when the import failed.
      if (auto hook = std::exchange(after_import_, nullptr)) hook();
      return memo;
    };
    // Threads are kept instead of detached so that join_workers() can wait for them.
    wiring.spawn = [this](std::function<void()> task) {
      std::lock_guard lock(threads_mu_);
      threads_.emplace_back(std::move(task));
    };
    wiring.continue_batch = [](const Value&) -> core::Status { return core::fail("no restore in this test"); };
    // Overrides run after the defaults are filled in, so they can replace any of them, and before
    // the wiring is moved into the controller.
    adjust(wiring);
    controller_->attach_batches(std::move(wiring));
  }
  virtual vtest::RecorderSimulatorSetup simulator_setup() {
    vtest::RecorderSimulatorSetup setup;
    setup.folders = folders();
    return setup;
  }
  virtual void adjust(external_recorder::BatchWiring&) {}

  // The second value is the duration, where 0 means the recorder reports none, and the third is
  // the size in bytes.
  virtual std::vector<vtest::SimulatedFolder> folders() {
    return {{"REC", {{"REC001.wav", 12, 3'000}, {"REC002.wav", 20, 5'000}}}};
  }

  // Workers are joined first because their tasks still use the controller and the document. The
  // bridge wire is removed only after the controller is gone.
  void TearDown() override {
    join_workers();
    controller_.reset();
    document_.reset();
    tr::install_bridge_wire(nullptr);
    bridge_.reset();
    ImportFixture::TearDown();
  }

  void join_workers() {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(threads_mu_);
      running.swap(threads_);
    }
    // Joined without the lock: a worker that spawns another thread needs threads_mu_ and would
    // never finish if it were held here. A thread added after the swap waits for the next call.
    for (auto& t : running) t.join();
  }

  core::Result<Value> act(std::string_view action, const Value& body = Value::object()) {
    return external_recorder::service::test::connect_outcome(*service_, clock_, action, controller_->handle(action, body));
  }

  // A failed ASSERT here leaves only this helper, and the test body carries on.
  void connect() {
    ASSERT_TRUE(act("scan/start"));
    // The scan runs in the background; its candidates arrive in the live state.
    for (int i = 0; i < 500 && service_->live_state_copy()["candidates"].empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto connected = act("connect", Value{{"device_id", "AA:01"}});
    ASSERT_TRUE(connected) << connected.error().message;
    ASSERT_EQ(service_->live_state_copy()["phase"], "ready");
  }

  // Ids follow the order of the names, not of the listing. A name that is not listed adds nothing,
  // so the array can come out shorter than the request.
  Value ids_of(std::vector<std::string> names) {
    Value ids = Value::array();
    const Value files = service_->live_state_copy()["files"];
    for (const auto& name : names)
      for (const auto& f : files)
        if (f["name"] == name) ids.push_back(f["id"]);
    return ids;
  }
  // As the page sends it: the selection with the session of the listing it was made on.
  Value body(Value file_ids, const char* request_id = kStartRequestId) {
    // The session id is read when the body is built, so a body made earlier keeps the id that was
    // current then.
    return Value{{"request_id", request_id},
                 {"session_id", service_->live_state_copy()["session_id"]},
                 {"file_ids", std::move(file_ids)}};
  }
  // Success becomes "ok", so one string comparison covers both outcomes.
  std::string error_of(const core::Result<Value>& r) { return r ? std::string("ok") : r.error().message; }
  // Can be null before a first batch is stored, which is why tests check for null as well as
  // empty.
  Value stored_batches() { return document_->cached_copy()["batches"]; }
  int64_t memo_count() {
    return with_writer([](storage::Connection& c) { return *c.query_int64("SELECT COUNT(*) FROM memo_meta"); });
  }
  // The journalling threads read the hook as the test changes it.
  void set_on_journal(std::function<void(std::string_view event)> hook) {
    std::lock_guard lock(journal_mu_);
    on_journal_ = std::move(hook);
  }
  std::vector<std::string> journal_events() {
    std::lock_guard lock(journal_mu_);
    std::vector<std::string> names;
    for (const auto& [name, fields] : journal_) names.push_back(name);
    return names;
  }

  // Members are destroyed in reverse order, so the clock outlives the service and controller that
  // were given it, and the simulator outlives the bridge built on it.
  tr::test::FastClock clock_;
  std::unique_ptr<vtest::RecorderSimulator> recorder_;
  std::shared_ptr<tr::test::FakeBridge> bridge_;
  std::shared_ptr<external_recorder::projection::ProjectionHolder> projection_;
  std::shared_ptr<external_recorder::RecorderService> service_;
  std::shared_ptr<batches::ManagementDocument> document_;
  std::unique_ptr<external_recorder::RecorderController> controller_;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
  // Read on the worker thread without a lock, so set it before the batch starts.
  std::function<void()> after_import_;
  // Each transfer's idle-sleep hold (set before the batch starts); unset: always granted.
  std::function<core::Result<external_recorder::pinned::SleepHold>()> hold_download_sleep_;
  std::mutex journal_mu_;
  // Events in order of arrival, guarded by journal_mu_; tests compare positions to prove which
  // step came first.
  std::vector<std::pair<std::string, Value>> journal_;
  std::vector<Value> published_jobs_;  // guarded by journal_mu_
  std::vector<Value> published_sessions_;  // {phase, session_id} of every published state; guarded by journal_mu_
  std::vector<Value> published_activities_;  // sync_activity messages, repeats collapsed; guarded by journal_mu_
  // Runs on the journalling thread after each event is kept (set_on_journal); guarded by journal_mu_.
  std::function<void(std::string_view event)> on_journal_;
};

}  // namespace
