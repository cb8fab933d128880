#include "model_catalog/install.h"

#include <gtest/gtest.h>

#include "app_runtime/app.h"
#include "app_setup/model_ports.h"
#include "ask_ai_models/download_progress.h"
#include "ask_ai_models/installed_models.h"
#include "ask_ai_models/models_state.h"
#include "asset_download/manifest.h"
#include "core/digest.h"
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

class Install : public ::testing::Test {
 protected:
  Install() : app_(shell_, dir_.path()) { (void)vtest::model_storage_root(); }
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
    EXPECT_EQ(capture_.sink().events_named("retired_model_install_rejected").size(),
              std::string(c.id) == "qwen3-8b" ? 1u : 0u);
    EXPECT_FALSE(install_running(c.id));
    auto status = install_status(c.id);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["phase"], "Paused");
    EXPECT_EQ((*status)["running"], false);
    EXPECT_EQ((*status)["error"], c.error);
  }
}

TEST_F(Install, ASecondInstallOfTheSameIdIsRefusedWithoutATerminalRecord) {
  ASSERT_TRUE(begin_install("qwen3.5-2b"));
  auto r = install_model(ports_, "qwen3.5-2b", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kAlreadyDownloading);
  EXPECT_TRUE(terminals().empty());
  end_install("qwen3.5-2b");
}

TEST_F(Install, AFailedAskAiInstallReportsItAndKeepsNothingRunning) {
  // No runtime package is published for linux-x86_64 in the built-in manifest.
  auto r = install_model(ports_, "qwen3.5-2b", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("No release-approved llm runtime package")) << r.error().message;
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
  EXPECT_EQ(again.error().message, r.error().message);
}

TEST_F(Install, TheExperimentalEmbeddingModelNeedsThePinnedRuntimeAndNoRuntimePackage) {
  // The pinned release has no linux-x86_64 build: the install stops there, before the runtime
  // package (whose own refusal would read "No release-approved ...") and before any projector.
  const std::string id(ask_ai_models::kExperimentalEmbeddingModel);
  auto r = install_model(ports_, id, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Experimental multimodal runtime is unavailable for this platform");
  EXPECT_FALSE(std::filesystem::exists(vtest::model_storage_root() / "local-ai-runtimes"));
  EXPECT_FALSE(std::filesystem::exists(vtest::model_storage_root() / "models" / id));
  EXPECT_FALSE(install_running(id));
}

// A mirror on loopback serves the runtime package and the managed model's weights; the catalogue
// carries the digest of the small weights file the test made.
class InstallFromMirror : public Install {
 protected:
  InstallFromMirror() {
    download_http::restrict_peers_to_loopback(true);
    asset_download::allow_loopback_http_manifest(true);
    zip = std::make_shared<const std::string>(
        vtest::make_zip({{"bin/", "", 0755, true}, {"bin/llama-server", "#!/bin/sh\nexit 0\n", 0755}}));
    runtime = std::make_unique<vtest::RangedFile>(mirror, "/linux-x86_64/llama.zip", zip);
    manifest = nlohmann::json{{"schemaVersion", 1},
                              {"packages", nlohmann::json::array({{{"component", "llm"},
                                                                   {"platform", "linux"},
                                                                   {"arch", "x86_64"},
                                                                   {"backend", "cpu"},
                                                                   {"version", "b3-test"},
                                                                   {"archive", "llama.zip"},
                                                                   {"sha256", core::sha256_hex(*zip)},
                                                                   {"sizeBytes", zip->size()},
                                                                   {"executable", "bin/llama-server"}}})}}
                   .dump();
    mirror.handle("GET", "/linux-x86_64/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest, "application/json");
    });
    ::setenv("VESPERLYN_LOCAL_AI_RUNTIME_MANIFEST_SHA256", core::sha256_hex(manifest).c_str(), 1);
    ::setenv(std::string(local_ai_runtime_packages::kBaseUrlVariable).c_str(), mirror.url("/").c_str(), 1);
    ::setenv("VESPERLYN_LOCAL_AI_MODEL_BASE_URL", mirror.url("/").c_str(), 1);
    // The install ends with the model state and the automatic choice, both of the open workspace.
    auto opened = workspace::Workspace::open(workspace_dir.path());
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      return;
    }
    workspace::router::manage_workspace(app_, std::move(*opened));
  }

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
    std::filesystem::remove_all(vtest::model_storage_root() / "local-ai-runtimes", ec);
    std::filesystem::remove_all(vtest::model_storage_root() / "models" / "gemma-4-e4b", ec);
    ::unsetenv("VESPERLYN_LOCAL_AI_RUNTIME_MANIFEST_SHA256");
    ::unsetenv(std::string(local_ai_runtime_packages::kBaseUrlVariable).c_str());
    ::unsetenv("VESPERLYN_LOCAL_AI_MODEL_BASE_URL");
    asset_download::allow_loopback_http_manifest(false);
    download_http::restrict_peers_to_loopback(false);
  }

  vtest::TempDir workspace_dir;
  vtest::LoopbackServer mirror;
  std::shared_ptr<const std::string> zip;
  std::unique_ptr<vtest::RangedFile> runtime;
  std::string manifest;
};

TEST_F(InstallFromMirror, TheManagedModelInstallsVerifiesAndShowsReady) {
  const std::string id(ask_ai_models::kManagedGemmaModel);
  auto weights_body = vtest::patterned_body(300'000);
  ask_ai_models::ScopedCatalogFile stand_in(id, "test-weights.gguf", weights_body->size(),
                                            core::sha256_hex(*weights_body));
  auto entry = ask_ai_models::catalog_entry(id);
  ASSERT_TRUE(entry) << entry.error().message;
  vtest::RangedFile weights(mirror, "/" + id + "/" + std::string(entry->revision) + "/test-weights.gguf", weights_body);

  auto r = install_model(ports_, id, true);
  ASSERT_TRUE(r) << r.error().message;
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
  Value shown;
  for (const auto& m : models)
    if (m.is_object() && m.value("id", "") == id) shown = m;
  ASSERT_TRUE(shown.is_object()) << state->dump();
  EXPECT_EQ(shown["downloaded"], true);
  EXPECT_EQ(shown["runtime_ready"], true);
  EXPECT_EQ(shown["download"]["message"], "Model weights verified");

  // A second install finds everything in place and fetches nothing.
  ASSERT_TRUE(install_model(ports_, id, false));
  EXPECT_EQ(weights.requests(), 1u);
}

}  // namespace
}  // namespace model_catalog
