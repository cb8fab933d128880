/*
 * Runs whole model installs against the program's own port wiring in a headless application, and
 * checks what they leave behind: journal records, install status, progress events, analytics,
 * files and preferences. The base fixture covers installs that are refused or fail early. The
 * derived ones add a loopback mirror that serves a runtime package and small weights, then
 * analytics on top. Storage root, environment variables, install table and download switches
 * belong to the process, so tests and destructors put back what they change.
 */
#include "model_catalog/install.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "analytics/tests/published_analytics.h"
#include "analytics_downloads/downloads.h"
#include "app_runtime/app.h"
#include "app_setup/model_ports.h"
#include "ask_ai_models/download_progress.h"
#include "ask_ai_models/installed_models.h"
#include "ask_ai_models/models_state.h"
#include "asset_download/manifest.h"
#include "asset_download/prepare/whisper_status.h"
#include "core/blocking_pool.h"
#include "core/digest.h"
#include "core/fs.h"
#include "core/oneshot.h"
#include "local_ai_models/download_status.h"
#include "local_ai_models/whisper_models.h"
#include "download_http/download_http.h"
#include "local_ai_runtime_packages/install.h"
#include "core/journal.h"
#include "model_catalog/install_table.h"
#include "shell/headless/headless_shell.h"
#include "testing/model_storage_root.h"
#include "testing/loopback_server.h"
#include "testing/ranged_file.h"
#include "testing/temp_dir.h"
#include "testing/zip.h"
#include "workspace/router/register.h"
#include "workspace_database/load_record.h"
#include "workspace_database/writer.h"
#include "app_setup/router_wiring.h"

namespace model_catalog {
namespace {

using core::json::Value;

// Member order matters here: app_ is built from shell_ and dir_, and ports_ from app_. Destruction
// goes the other way round, so nothing is destroyed before what was built from it.
class Install : public ::testing::Test {
 protected:
  // The root's path is not needed here; the call is made for its effect, before a test body runs.
  Install() : app_(shell_, dir_.path()) { (void)vtest::model_storage_root(); }
  // The destructor body runs before the members go, so the application's tasks are shut down while
  // the shell, folder and capture still exist.
  ~Install() override { app_.tasks.shutdown(); }

  std::vector<runtime_journal::Entry> terminals() { return capture_.sink().events_named("install_terminal"); }

  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
  app::App app_;
  // The program's own wiring over the test's application.
  model_catalog::InstallPorts ports_ = app_setup::make_model_install_ports(app_);
  runtime_journal::ScopedCapture capture_;
};

TEST_F(Install, RetiredAndUnknownModelsEndInOneFailedTerminalRecord) {
  struct Case {
    const char* id;
    std::string error;
  };
  for (const Case& c : {Case{"qwen3-8b", std::string(kRetiredModel)}, Case{"xyz", "Unknown speech model"}}) {
    // The capture lasts for the whole test, so it is emptied to count the records of this case
    // alone.
    capture_.sink().clear();
    auto r = install_model(ports_, c.id, false);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message, c.error);
    auto t = terminals();
    ASSERT_EQ(t.size(), 1u) << c.id;
    EXPECT_EQ(t[0].level, "warn");
    EXPECT_EQ(t[0].fields["outcome"], "failed");
    EXPECT_EQ(t[0].fields["cancelled"], false);
    EXPECT_EQ(t[0].fields["reason_code"], "install-failed");
    EXPECT_EQ(t[0].fields["attempt_id"].get<std::string>().size(), 36u);
    // Both ids end in the same kind of terminal record; the additional rejection record is written
    // for the retired id only.
    EXPECT_EQ(capture_.sink().events_named("retired_model_install_rejected").size(),
              std::string(c.id) == "qwen3-8b" ? 1u : 0u);
    EXPECT_FALSE(install_running(c.id));
    // A failed install leaves its row in the table with the error and "running" false, so the
    // status can still be shown after install_running turns false.
    auto status = install_status(c.id);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["phase"], "Paused");
    EXPECT_EQ((*status)["running"], false);
    EXPECT_EQ((*status)["error"], c.error);
  }
}

TEST_F(Install, ASecondInstallOfTheSameIdIsRefusedWithoutATerminalRecord) {
  // Takes the install slot by hand, as a running install would, so the refusal is reached without
  // a second thread.
  ASSERT_TRUE(begin_install("qwen3.5-2b"));
  auto r = install_model(ports_, "qwen3.5-2b", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kAlreadyDownloading);
  // The refused call never became an attempt of its own, hence no terminal record; the slot still
  // belongs to whoever took it.
  EXPECT_TRUE(terminals().empty());
  // The table is shared by the process: without this the next test that installs this id would be
  // refused too.
  end_install("qwen3.5-2b");
}

TEST_F(Install, AFailedAskAiInstallReportsItAndKeepsNothingRunning) {
  // No runtime package is published for linux-x86_64 in the built-in manifest.
  auto r = install_model(ports_, "qwen3.5-2b", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("No release-approved llm runtime package")) << r.error().message;
  // The last progress report is kept per model, so the failure can be read back after the install
  // returned.
  auto progress = ask_ai_models::last_download_progress("qwen3.5-2b");
  ASSERT_TRUE(progress);
  EXPECT_EQ((*progress)["message"], "Installation failed; retry to resume");
  EXPECT_EQ((*progress)["running"], false);
  EXPECT_EQ((*progress)["error"], r.error().message);
  ASSERT_EQ(terminals().size(), 1u);
  EXPECT_FALSE(install_running("qwen3.5-2b"));
  // The permits were given back: the next attempt gets as far again.
  auto again = install_model(ports_, "qwen3.5-2b", false);
  ASSERT_FALSE(again);
  // The same message as before proves that the second attempt got past the permits; one still held
  // would have ended it with a different error.
  EXPECT_EQ(again.error().message, r.error().message);
  // The refusal names the backend the user chose.
  const auto settings = vtest::model_storage_root() / "local-models.json";
  // The temporary stream is closed at the end of this statement, so the settings are complete on
  // disk before the install reads them.
  std::ofstream(settings) << R"({"backend":"vulkan"})";
  auto vulkan = install_model(ports_, "qwen3.5-2b", false);
  // Removed before the assertions, so that a failing one does not leave the backend choice to
  // later tests.
  std::filesystem::remove(settings);
  ASSERT_FALSE(vulkan);
  EXPECT_NE(vulkan.error().message.find("with backend preference vulkan;"), std::string::npos) << vulkan.error().message;
}

// An installation task that never completes is told apart from the work's own failure by its
// prefix, for the assistant's models and the speech models alike.
TEST_F(Install, ATaskThatDoesNotCompleteIsNamedAsTheInstallationTask) {
  core::BlockingPool stopped(1, "stopped");
  stopped.shutdown();  // drops what is submitted, as a pool going down does
  // A copy, so only this test's installs use the stopped pool. The port holds a plain pointer, and
  // the pool is declared first and therefore outlives it.
  InstallPorts ports = ports_;
  ports.blocking = &stopped;
  struct Case {
    const char* id;
    std::string_view prefix;
  };
  for (Case c : {Case{"qwen3.5-2b", kInstallTaskFailed}, Case{"large-v3-turbo-q5_0", kWhisperTaskFailed}}) {
    SCOPED_TRACE(c.id);
    auto r = install_model(ports, c.id, false);
    ASSERT_FALSE(r);
    // The dropped work never answers, so the waiting side sees its reply channel close. That text
    // follows the prefix of the model's family.
    EXPECT_EQ(r.error().message, std::string(c.prefix) + core::kReplyChannelClosedText);
    EXPECT_FALSE(install_running(c.id));
  }
}

TEST_F(Install, TheExperimentalEmbeddingModelNeedsThePinnedRuntimeAndNoRuntimePackage) {
  // With no build of the pinned engine source in the engines folder the install stops at the
  // experimental runtime, before the runtime package (whose own refusal would read
  // "No release-approved ...") and before any projector.
  const std::string id(ask_ai_models::kExperimentalEmbeddingModel);
  // A fresh, empty folder, so an engine that was really built on this machine cannot change the
  // result.
  vtest::TempDir engines;
  ::setenv("VESPERLYN_ENGINE_CACHE", engines.path().c_str(), 1);
  auto r = install_model(ports_, id, false);
  ::unsetenv("VESPERLYN_ENGINE_CACHE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Experimental runtime is not built here; run scripts/build-engines");
  // Neither folder exists, which shows that the install stopped before it unpacked a runtime or
  // created a place for the weights.
  EXPECT_FALSE(std::filesystem::exists(vtest::model_storage_root() / "local-ai-runtimes"));
  EXPECT_FALSE(std::filesystem::exists(vtest::model_storage_root() / "models" / id));
  EXPECT_FALSE(install_running(id));
}

// A mirror on loopback serves the runtime package and the managed model's weights; the catalogue
// carries the digest of the small weights file the test made.
class InstallFromMirror : public Install {
 protected:
  // The order counts: loopback peers and plain HTTP manifests have to be allowed, and the package
  // published, before an install asks the mirror. The environment variables then point the runtime
  // and model downloads at it.
  InstallFromMirror() {
    download_http::restrict_peers_to_loopback(true);
    asset_download::allow_loopback_http_manifest(true);
    // A tiny archive with a shell script in place of the server. Its entry path must equal the
    // "executable" named in the manifest.
    zip = std::make_shared<const std::string>(
        vtest::make_zip({{"bin/", "", 0755, true}, {"bin/llama-server", "#!/bin/sh\nexit 0\n", 0755}}));
    runtime = std::make_unique<vtest::RangedFile>(mirror, "/linux-x86_64/llama.zip", zip);
    publish_package("llm", "b3-test", "llama.zip", *zip, "bin/llama-server");
    // Reads `manifest` anew for each request, so a package published later in a test is what the
    // next install sees. The lock is needed because the server answers on a thread other than the
    // test's.
    mirror.handle("GET", "/linux-x86_64/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(manifest_mu);
      res.set_content(manifest, "application/json");
    });
    ::setenv(std::string(local_ai_runtime_packages::kBaseUrlVariable).c_str(), mirror.url("/").c_str(), 1);
    ::setenv("VESPERLYN_LOCAL_AI_MODEL_BASE_URL", mirror.url("/").c_str(), 1);
    // The install ends with the model state and the automatic choice, both of the open workspace.
    auto opened = workspace::Workspace::open(workspace_dir.path());
    // GoogleTest's fatal assertions cannot be used in a constructor, so the failure is recorded
    // and the set-up ends here.
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      return;
    }
    workspace::router::manage_workspace(app_, std::move(*opened));
  }

  // The mirror's manifest names this one package from now on; its digest is trusted.
  void publish_package(const char* component, const char* version, const char* archive, const std::string& body,
                       const char* executable) {
    std::lock_guard lock(manifest_mu);
    // Digest and size are computed from the body itself, so they match what the mirror serves. The
    // manifest's own digest is then taken over this exact dumped text; reformatting it afterwards
    // would make the two disagree.
    manifest = nlohmann::json{{"schemaVersion", 1},
                              {"packages", nlohmann::json::array({{{"component", component},
                                                                   {"platform", "linux"},
                                                                   {"arch", "x86_64"},
                                                                   {"backend", "cpu"},
                                                                   {"version", version},
                                                                   {"archive", archive},
                                                                   {"sha256", core::sha256_hex(body)},
                                                                   {"sizeBytes", body.size()},
                                                                   {"executable", executable}}})}}
                   .dump();
    ::setenv("VESPERLYN_LOCAL_AI_RUNTIME_MANIFEST_SHA256", core::sha256_hex(manifest).c_str(), 1);
  }

  // The managed model's small weights file on the mirror, with the catalogue carrying its digest.
  struct ManagedWeights {
    // Members are initialised in declaration order, and that order is needed: the body gives the
    // size and digest for the catalogue, the entry is looked up once the catalogue carries them,
    // and the served path contains the entry's revision. If the look-up fails, the revision is
    // left empty and the tests stop on their assertion of `entry`.
    ManagedWeights(vtest::LoopbackServer& mirror, const std::string& id)
        : body(vtest::patterned_body(300'000)),
          stand_in(id, "test-weights.gguf", body->size(), core::sha256_hex(*body)),
          entry(ask_ai_models::catalog_entry(id)),
          file(mirror, "/" + id + "/" + (entry ? std::string(entry->revision) : std::string()) + "/test-weights.gguf", body) {}
    std::shared_ptr<const std::string> body;
    ask_ai_models::ScopedCatalogFile stand_in;
    core::Result<ask_ai_models::LocalModelEntry> entry;
    vtest::RangedFile file;
  };

  // Reads the record straight from the workspace database under the writer lock. A failure at any
  // step gives an empty object, so a caller's comparison fails instead of the read throwing.
  Value stored_preferences() {
    auto ws = workspace::router::managed_state(app_);
    if (!ws) return Value::object();
    auto guard = workspace_database::lock_writer_checked((*ws)->writer());
    if (!guard) return Value::object();
    auto prefs = workspace::load_record(guard->connection(), "preferences", "preferences");
    return prefs && prefs->is_object() ? *prefs : Value::object();
  }
  ~InstallFromMirror() override {
    // The storage root is the executable's: the other tests find no runtime and no model again.
    std::error_code ec;
    // The overload with an error code does not throw, which matters in a destructor and when a
    // test never created the folder.
    std::filesystem::remove_all(vtest::model_storage_root() / "local-ai-runtimes", ec);
    std::filesystem::remove_all(vtest::model_storage_root() / "models" / "gemma-4-e4b", ec);
    // A sink driven outside an install leaves the Whisper download shown running; the next
    // install would be refused as already downloading.
    local_ai_models::finish_whisper_download(std::nullopt);
    ::unsetenv("VESPERLYN_LOCAL_AI_RUNTIME_MANIFEST_SHA256");
    ::unsetenv(std::string(local_ai_runtime_packages::kBaseUrlVariable).c_str());
    ::unsetenv("VESPERLYN_LOCAL_AI_MODEL_BASE_URL");
    // Both switches apply to the whole process, so they are turned off again for tests that do not
    // use the mirror.
    asset_download::allow_loopback_http_manifest(false);
    download_http::restrict_peers_to_loopback(false);
  }

  vtest::TempDir workspace_dir;
  vtest::LoopbackServer mirror;
  std::shared_ptr<const std::string> zip;
  // Declared after the mirror it is registered with, so it is destroyed first.
  std::unique_ptr<vtest::RangedFile> runtime;
  std::mutex manifest_mu;
  std::string manifest;  // guarded by manifest_mu
};

TEST_F(InstallFromMirror, TheManagedModelInstallsVerifiesAndShowsReady) {
  const std::string id(ask_ai_models::kManagedGemmaModel);
  ManagedWeights managed(mirror, id);
  auto& entry = managed.entry;
  ASSERT_TRUE(entry) << entry.error().message;
  vtest::RangedFile& weights = managed.file;

  auto r = install_model(ports_, id, true);
  ASSERT_TRUE(r) << r.error().message;
  // One request means that the weights came in a single piece, without a retry.
  EXPECT_EQ(weights.requests(), 1u);
  // The default answer model is not installed, so the new one is chosen in its place.
  EXPECT_EQ(stored_preferences().value("default_ai_model", ""), id);
  EXPECT_EQ(capture_.sink().events_named("default_model_auto_selected").size(), 1u);
  auto progress = ask_ai_models::last_download_progress(id);
  ASSERT_TRUE(progress);
  EXPECT_EQ((*progress)["message"], "Local model ready");
  EXPECT_EQ((*progress)["running"], false);
  auto t = terminals();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].fields["outcome"], "success");
  EXPECT_EQ(install_status(id).value_or(Value())["phase"], "Ready");

  // Verified where it was put, with no partial left, and the state shows it ready to run.
  auto installed = ask_ai_models::resolve_installed_model(id, ask_ai_models::always_continue());
  ASSERT_TRUE(installed) << installed.error().message;
  auto path = ask_ai_models::weights_path(*entry);
  ASSERT_TRUE(path);
  EXPECT_TRUE(std::filesystem::is_regular_file(*path));
  EXPECT_FALSE(std::filesystem::exists(ask_ai_models::weights_partial_path(*entry).value_or("")));
  auto state = ask_ai_models::models_state_json(Value::object());
  ASSERT_TRUE(state) << state.error().message;
  ASSERT_TRUE(state->is_object());
  const Value models = state->value("models", Value::array());
  // Stays null if the state does not list the model; the assertion below then prints the whole
  // state.
  Value shown;
  for (const auto& m : models)
    if (m.is_object() && m.value("id", "") == id) shown = m;
  ASSERT_TRUE(shown.is_object()) << state->dump();
  EXPECT_EQ(shown["downloaded"], true);
  EXPECT_EQ(shown["runtime_ready"], true);
  EXPECT_EQ(shown["download"]["message"], "Model weights verified");

  // A second install finds everything in place and fetches nothing.
  ASSERT_TRUE(install_model(ports_, id, false));
  // The counter was 1 after the first install and is still 1, so the second one did not ask the
  // mirror for the weights.
  EXPECT_EQ(weights.requests(), 1u);
}

// The front-end events of one kind the install sent, in order.
struct RecordedEvents {
  std::mutex mu;
  std::vector<nlohmann::json> payloads;
  std::string name;
  asset_download::EventEmitter emitter() {
    return [this](const std::string& event, const nlohmann::json& payload) {
      std::lock_guard lock(mu);
      if (event == name) payloads.push_back(payload);
    };
  }
  // The reports whose message is `message`.
  std::vector<nlohmann::json> with_message(std::string_view message) {
    std::lock_guard lock(mu);
    std::vector<nlohmann::json> out;
    for (const auto& p : payloads)
      if (p.value("message", "") == message) out.push_back(p);
    return out;
  }
};

// The same with product analytics on and the download hooks installed for the test's length.
class InstallWithAnalytics : public InstallFromMirror {
 protected:
  // The analytics member is constructed before this body installs the hooks, and the destructor
  // body clears them before that member is destroyed, so the hooks are in place only while it
  // exists.
  InstallWithAnalytics() { analytics_downloads::install_hooks(); }
  ~InstallWithAnalytics() override { asset_download::set_download_analytics({}); }
  analytics::testing::PublishedAnalytics analytics;
};

TEST_F(InstallWithAnalytics, EveryNetworkDownloadReportsItsBytesToTheFrontEndAndTheAnalytics) {
  const std::string id(ask_ai_models::kManagedGemmaModel);
  ManagedWeights managed(mirror, id);
  ASSERT_TRUE(managed.entry) << managed.entry.error().message;
  const auto& weights_body = managed.body;
  RecordedEvents events;
  events.name = std::string(ask_ai_models::kDownloadProgressEvent);
  // Replaces the emitter of the program's wiring; the other ports stay as they are.
  ports_.emit = events.emitter();

  auto r = install_model(ports_, id, false);
  ASSERT_TRUE(r) << r.error().message;

  struct Case {
    std::string message;
    uint64_t size;
    std::string phase;
  };
  for (const Case& c : {Case{"Downloading local model runtime", zip->size(), "runtime"},
                        Case{"Downloading local model", weights_body->size(), "weights"}}) {
    const auto reports = events.with_message(c.message);
    ASSERT_FALSE(reports.empty()) << c.message;
    // The final report must carry the full size, so the last bytes are not lost between two
    // progress reports.
    EXPECT_EQ(reports.back()["received_bytes"], c.size) << c.message;
    for (const auto& p : reports) {
      // Totals are per stage: the runtime's reports carry the archive size and the weights'
      // reports their 300000 bytes, never the sum of the two.
      EXPECT_EQ(p["total_bytes"], c.size) << c.message;
      EXPECT_EQ(p["phase"], c.phase) << c.message;
      EXPECT_EQ(p["running"], true) << c.message;
    }
  }
  const auto started = analytics.sent("model_download_started");
  // Two files are fetched, but they belong to one install and make one start and one finish
  // record.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["resume_used"], false);
  EXPECT_EQ(started[0]["model_type"], "summary");
  const auto finished = analytics.sent("model_download_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["outcome"], "success");
  // Unlike the progress events, the finish record adds the stages up: archive size plus 300000
  // bytes of weights.
  EXPECT_EQ(finished[0]["transferred_bytes"], zip->size() + weights_body->size());
  EXPECT_EQ(finished[0]["cache_hit"], false);
  EXPECT_EQ(finished[0]["resume_used"], false);
}

TEST_F(InstallWithAnalytics, SavedBytesOfTheWeightsMakeTheModelDownloadAResumedOne) {
  const std::string id(ask_ai_models::kManagedGemmaModel);
  ManagedWeights managed(mirror, id);
  ASSERT_TRUE(managed.entry) << managed.entry.error().message;
  // An earlier attempt saved the first part of the weights.
  constexpr size_t kSaved = 100'000;
  const auto partial = ask_ai_models::weights_partial_path(*managed.entry);
  ASSERT_TRUE(partial);
  // No install has run yet, so the folder of the partial may not exist.
  std::filesystem::create_directories(partial->parent_path());
  // The saved bytes have to be a true prefix of the body, because the digest is checked over the
  // completed file.
  ASSERT_TRUE(core::fs::atomic_replace(*partial, managed.body->substr(0, kSaved)));

  auto r = install_model(ports_, id, false);
  ASSERT_TRUE(r) << r.error().message;
  const auto started = analytics.sent("model_download_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["resume_used"], true);
  const auto finished = analytics.sent("model_download_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["outcome"], "success");
  EXPECT_EQ(finished[0]["resume_used"], true);
  // Only bytes that crossed the network count: the archive plus 300000 - 100000 = 200000 bytes of
  // weights.
  EXPECT_EQ(finished[0]["transferred_bytes"], zip->size() + managed.body->size() - kSaved);
}

TEST_F(InstallWithAnalytics, TheSpeechInstallIsOneDownloadRecordWithTheRuntimesNetworkBytes) {
  auto asr_zip = vtest::make_zip({{"bin/", "", 0755, true}, {"bin/whisper-server", "#!/bin/sh\nexit 0\n", 0755}});
  vtest::RangedFile asr(mirror, "/linux-x86_64/whisper.zip", std::make_shared<const std::string>(asr_zip));
  // Takes the place of the llm package that the fixture published; the manifest holds one package
  // at a time.
  publish_package("asr", "w1-test", "whisper.zip", asr_zip, "bin/whisper-server");
  // The model itself is in place and verified (a sparse file of its size with its stamp): only
  // the runtime package comes over the network.
  const std::string id = "large-v3-turbo-q5_0";
  const auto asset = asset_download::prepare::resolve_whisper_model_asset(id);
  ASSERT_TRUE(asset) << asset.error().message;
  const auto folder = asset_download::prepare::whisper_models_dir();
  ASSERT_TRUE(folder);
  std::filesystem::create_directories(*folder);
  // The folder is the test executable's storage: no later test finds this model installed.
  struct RemovedAfter {
    std::filesystem::path folder;
    // Runs on every way out of the test, including a fatal assertion that returns early.
    ~RemovedAfter() {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
  } removed_after{*folder};
  const std::filesystem::path model = *folder / asset->file;
  {
    // Creates an empty file and then extends it, which gives the full model size without writing
    // that much data.
    std::ofstream(model, std::ios::binary).close();
    std::filesystem::resize_file(model, asset->bytes);
  }
  // The file's content would not match the model's digest, so the stamp is what makes the install
  // accept it as already verified.
  ASSERT_TRUE(local_ai_models::write_verification_stamp(model, *asset));
  const std::filesystem::path partial = local_ai_models::partial_download_path(*folder, asset->file, asset->bytes);

  struct Case {
    const char* what;
    uint64_t saved_partial;
    uint64_t transferred;
    bool cache_hit;
  };
  // The cases build on each other and must run in this order: the first one installs the runtime
  // that the other two find in place. In the third, 4096 saved bytes lie beside a complete model,
  // so the record says resumed although nothing is transferred and the cache is hit.
  const Case cases[] = {{"the runtime fetched", 0, asr_zip.size(), false},
                        {"everything already present", 0, 0, true},
                        {"saved bytes of an earlier attempt", 4'096, 0, true}};
  // The speaker bundle that follows: the model's status counts it with the speech model, and a
  // cancel of the model's download reaches it.
  ports_.speaker_backend = [] { return core::Result<Value>(Value{{"ready", false}, {"total_bytes", 1000}, {"present_bytes", 0}}); };
  std::vector<Value> speaker_status;
  std::vector<std::pair<bool, bool>> speaker_cancel;
  // Plays the speaker download inside the install. It reports 400 bytes, notes the model's status
  // at that moment, then cancels the model and notes the cancellation answer before and after.
  ports_.await_speaker_models = [&](const std::function<void(uint64_t)>& progress,
                                    const std::function<bool()>& cancelled) -> core::Status {
    progress(400);
    speaker_status.push_back(install_status(id).value_or(Value()));
    const bool before = cancelled();
    EXPECT_TRUE(cancel_download(id));
    speaker_cancel.emplace_back(before, cancelled());
    // Success is returned despite the cancel, so the install still ends as a success and the test
    // looks only at whether the flag arrived.
    return {};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.saved_partial > 0) {
      ASSERT_TRUE(core::fs::atomic_replace(partial, std::string(c.saved_partial, 'p')));
    }
    auto r = install_model(ports_, id, false);
    ASSERT_TRUE(r) << r.error().message;
  }
  // One record per install, in order.
  const auto started = analytics.sent("model_download_started");
  const auto finished = analytics.sent("model_download_finished");
  // Checked before the loop, which indexes the records by case.
  ASSERT_EQ(started.size(), std::size(cases));
  ASSERT_EQ(finished.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(started[i]["model_type"], "transcription");
    EXPECT_EQ(started[i]["expected_bytes"], asset->bytes);
    EXPECT_EQ(started[i]["resume_used"], c.saved_partial > 0);
    EXPECT_EQ(finished[i]["outcome"], "success");
    EXPECT_EQ(finished[i]["transferred_bytes"], c.transferred);
    EXPECT_EQ(finished[i]["cache_hit"], c.cache_hit);
    ASSERT_EQ(speaker_status.size(), std::size(cases));
    EXPECT_EQ(speaker_status[i]["phase"], "Downloading speaker models");
    // The speaker bytes are added to those of the finished speech model: its size plus 400
    // received, out of its size plus 1000.
    EXPECT_EQ(speaker_status[i]["received_bytes"], asset->bytes + 400);
    EXPECT_EQ(speaker_status[i]["total_bytes"], asset->bytes + 1000);
    // Not cancelled before the request and cancelled after it, so the speaker step watches the
    // same flag that cancel_download sets.
    EXPECT_EQ(speaker_cancel[i], std::make_pair(false, true));
  }
}

// A base URL setting that is not valid UTF-8 is no setting: the built-in manifest answers, which
// has no package for this platform.
TEST_F(InstallFromMirror, ARuntimeBaseUrlThatIsNotTextCountsAsUnset) {
  // The byte 0xFF, appended to the address below, cannot occur in valid UTF-8. The variable is set
  // back to the mirror before the assertions run.
  const std::string name(local_ai_runtime_packages::kBaseUrlVariable);
  ::setenv(name.c_str(), (mirror.url("/") + "\xff").c_str(), 1);
  auto installed = local_ai_runtime_packages::install_runtime_package(local_ai_runtime::RuntimeComponent::Asr, "system",
                                                                      {}, "large-v3-turbo-q5_0");
  ::setenv(name.c_str(), mirror.url("/").c_str(), 1);
  ASSERT_FALSE(installed);
  // The refusal names the built-in manifest's lack of a package, so the install did not stop on
  // the malformed address itself.
  EXPECT_TRUE(installed.error().message.starts_with("No release-approved asr runtime package")) << installed.error().message;
}

TEST_F(InstallFromMirror, TheSpeechRuntimePackageReportsItsDownloadAsTheWhisperRuntimeStage) {
  // The package installer is called directly here, without a speech install around it, so the
  // reports come from the runtime stage alone.
  auto asr_zip = vtest::make_zip({{"bin/", "", 0755, true}, {"bin/whisper-server", "#!/bin/sh\nexit 0\n", 0755}});
  vtest::RangedFile asr(mirror, "/linux-x86_64/whisper.zip", std::make_shared<const std::string>(asr_zip));
  publish_package("asr", "w1-test", "whisper.zip", asr_zip, "bin/whisper-server");
  RecordedEvents events;
  events.name = std::string(asset_download::kWhisperProgressEvent);
  // The sink the speech install hands the runtime package installer.
  auto installed = local_ai_runtime_packages::install_runtime_package(
      local_ai_runtime::RuntimeComponent::Asr, "system",
      asset_download::whisper_progress_sinks(events.emitter(), asset_download::AssetKind::SpeechRuntime,
                                             "large-v3-turbo-q5_0"),
      "large-v3-turbo-q5_0");
  ASSERT_TRUE(installed) << installed.error().message;

  const auto reports = events.with_message("Downloading speech recognition runtime");
  ASSERT_FALSE(reports.empty());
  // The Whisper events spell their members in camel case, whereas the assistant's progress events
  // use received_bytes and total_bytes.
  EXPECT_EQ(reports.back()["receivedBytes"], asr_zip.size());
  EXPECT_EQ(reports.back()["totalBytes"], asr_zip.size());
  EXPECT_EQ(reports.back()["model"], "large-v3-turbo-q5_0");
  // The process-wide record keeps the last stage reported, since no install is there to close it;
  // the fixture's destructor does that.
  EXPECT_EQ(asset_download::whisper_download_status().phase, "runtime");
}

}  // namespace
}  // namespace model_catalog
