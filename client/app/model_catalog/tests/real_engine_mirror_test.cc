// A generated model installed from a loopback mirror through the real download path (size and
// SHA-256 from the catalogue) and served by the real llama-server that scripts/build-engines built,
// installed as the program's runtime package.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app_runtime/app.h"
#include "app_setup/model_ports.h"
#include "ask_ai_models/catalog.h"
#include "ask_ai_models/installed_models.h"
#include "ask_ai_runtime/program_host.h"
#include "ask_ai_runtime/server_start.h"
#include "core/digest.h"
#include "download_http/download_http.h"
#include "local_ai_runtime_packages/install.h"
#include "model_catalog/catalog_view.h"
#include "model_catalog/install.h"
#include "shell/headless/headless_shell.h"
#include "summary_generation/sse_stream.h"
#include "testing/engines.h"
#include "testing/model_storage_root.h"
#include "testing/loopback_server.h"
#include "testing/ranged_file.h"
#include "testing/temp_dir.h"
#include "workspace/router/register.h"
#include "app_setup/router_wiring.h"

namespace model_catalog {
namespace {

namespace fs = std::filesystem;
namespace lar = local_ai_runtime;

// Both tests share this fixture, and its declaration order matters. app_ takes shell_ and
// dir_.path() in its constructor and ports_ is built from app_, so the directory and shell have to
// come first. Members are destroyed in reverse, so they also outlive the application.
class RealEngineMirror : public ::testing::Test {
 protected:
  RealEngineMirror() : app_(shell_, dir_.path()) { (void)vtest::model_storage_root(); }
  // Undoes what outlives the fixture object: installed packages under the storage root, the
  // environment variable and the loopback restriction. Tasks stop first, so none of them still
  // runs while the directories are removed. The second test never sets the variable, and unsetting
  // an absent one does nothing.
  ~RealEngineMirror() override {
    app_.tasks.shutdown();
    // The error_code overloads report failure without throwing, which matters because an exception
    // leaving a destructor ends the process.
    std::error_code ec;
    fs::remove_all(vtest::model_storage_root() / "local-ai-runtimes", ec);
    fs::remove_all(vtest::model_storage_root() / "models" / std::string(ask_ai_models::kManagedGemmaModel), ec);
    ::unsetenv("VESPERLYN_LOCAL_AI_MODEL_BASE_URL");
    download_http::restrict_peers_to_loopback(false);
  }

  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
  app::App app_;
  // The program's own wiring over the test's application.
  model_catalog::InstallPorts ports_ = app_setup::make_model_install_ports(app_);
  vtest::TempDir workspace_dir_;
  vtest::LoopbackServer mirror_;
};

TEST_F(RealEngineMirror, AGeneratedModelFromTheMirrorIsVerifiedInstalledAndAnswersThroughTheRealServer) {
  VTEST_REQUIRE_ENGINE("llama-server", llama_server);
  // The build goes under the same storage root that the start host's callback returns later, which
  // is how start_server comes to find it. The last field is fixed text and is not computed from
  // the executable.
  auto installed = local_ai_runtime_packages::install_local_build(
      lar::RuntimeComponent::Llm, vtest::model_storage_root(), lar::HostPlatform::running({"cpu"}, "auto"),
      {llama_server, vtest::engine_version("llama-server"), "sha512-test"});
  ASSERT_TRUE(installed) << installed.error().message;
  auto generated = vtest::generated_model("qwen2", "micro");
  ASSERT_TRUE(generated) << generated.error().message;
  // Binary mode keeps the bytes exact. One shared string then supplies the catalogue's size, its
  // SHA-256 and the mirror's reply, so the three cannot disagree.
  std::ifstream in(*generated, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto body = std::make_shared<const std::string>(bytes.str());

  // The restriction and the mirror's base URL are both in place before install_model runs, since
  // the installer is given only the ports, the id and a flag and no address.
  download_http::restrict_peers_to_loopback(true);
  ::setenv("VESPERLYN_LOCAL_AI_MODEL_BASE_URL", mirror_.url("/").c_str(), 1);
  auto opened = workspace::Workspace::open(workspace_dir_.path());
  ASSERT_TRUE(opened) << opened.error().message();
  workspace::router::manage_workspace(app_, std::move(*opened));

  const std::string id(ask_ai_models::kManagedGemmaModel);
  // The generated qwen2 file is served under the managed model's id, so the catalogue has to
  // describe that file while the test runs. This object must exist before catalog_entry is read
  // and stay alive through installation, resolving and server start. Its scope is the whole test
  // body.
  ask_ai_models::ScopedCatalogFile stand_in(id, "micro-qwen2.gguf", body->size(), core::sha256_hex(*body));
  auto entry = ask_ai_models::catalog_entry(id);
  ASSERT_TRUE(entry) << entry.error().message;
  // The path is the id, the entry's revision and the file name, joined by slashes after the
  // mirror's root. It has to equal what the installer requests, so the revision is read from the
  // entry and not written out.
  vtest::RangedFile weights(mirror_, "/" + id + "/" + std::string(entry->revision) + "/micro-qwen2.gguf", body);

  auto r = install_model(ports_, id, true);
  ASSERT_TRUE(r) << r.error().message;
  // A single request means the file arrived whole at the first attempt, with no retry or resumed
  // range.
  EXPECT_EQ(weights.requests(), 1u);
  auto resolved = ask_ai_models::resolve_installed_model(id, ask_ai_models::always_continue());
  ASSERT_TRUE(resolved) << resolved.error().message;

  // The program's own start host: its runtime reader, digest check, catalogue and candidates.
  ask_ai_runtime::ProgramStartHost host([]() -> core::Result<fs::path> { return vtest::model_storage_root(); });
  auto server = ask_ai_runtime::start_server(host, id, std::make_shared<core::CancelFlag>(), 0, false, false);
  ASSERT_TRUE(server) << server.error().message;
  // Declared before the request because the receiver below holds a reference to it, so it must
  // live until send has returned.
  summary_generation::SseStream sse(false);
  httplib::Client client("127.0.0.1", server->port());
  client.set_read_timeout(std::chrono::seconds(120));
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/chat/completions";
  req.headers = {{"Authorization", "Bearer " + server->access_key()}};
  req.set_header("Content-Type", "application/json");
  // Two tokens keep generation short. The include_usage option asks for token counts in the
  // stream, which the completion_tokens checks at the end look for.
  req.body = R"({"stream":true,"max_tokens":2,"stream_options":{"include_usage":true},)"
             R"("messages":[{"role":"user","content":"Notes, please."}]})";
  // The client hands over the body in pieces that need not line up with events, so one event may
  // span two calls and the parser has to keep state between them. Returning true continues the
  // transfer; false would abort it.
  req.content_receiver = [&sse](const char* data, size_t n, uint64_t, uint64_t) {
    sse.feed(std::string_view(data, n));
    return true;
  };
  auto result = client.send(req);
  // A true result only says that a response came back. The HTTP status is separate and is checked
  // next.
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 200);
  // Called once no more data can arrive, and before failure and the token count are read, so that
  // they describe the whole stream.
  sse.finish();
  EXPECT_FALSE(sse.failure()) << sse.failure().value_or("");
  ASSERT_TRUE(sse.completion_tokens());
  EXPECT_GT(*sse.completion_tokens(), 0u);
}

TEST_F(RealEngineMirror, TheModelsViewShowsBothInstalledServersWithTheirVersions) {
  VTEST_REQUIRE_ENGINE("llama-server", llama_server);
  VTEST_REQUIRE_ENGINE("whisper-server", whisper_server);
  const auto host = lar::HostPlatform::running({"cpu"}, "auto");
  // Both servers are installed by the same steps, and only the component, executable and version
  // name differ. No model is installed here, so the readiness checked below concerns the runtimes
  // alone.
  for (const auto& [component, exe, name] :
       {std::tuple{lar::RuntimeComponent::Asr, whisper_server, "whisper-server"},
        std::tuple{lar::RuntimeComponent::Llm, llama_server, "llama-server"}}) {
    auto installed = local_ai_runtime_packages::install_local_build(component, vtest::model_storage_root(), host,
                                                                    {exe, vtest::engine_version(name), "sha512-test"});
    ASSERT_TRUE(installed) << installed.error().message;
  }
  auto opened = workspace::Workspace::open(workspace_dir_.path());
  ASSERT_TRUE(opened) << opened.error().message();
  workspace::router::manage_workspace(app_, std::move(*opened));

  auto view = catalog_view(ports_);
  ASSERT_TRUE(view) << view.error().message;
  // Three members; the speech engine's version is the processing status's to tell.
  EXPECT_EQ(view->size(), 3u) << view->dump();
  EXPECT_FALSE(view->contains("speech_runtime")) << view->dump();
  EXPECT_EQ((*view)["ai"]["runtime_ready"], true);
  // The expected version comes from the same engine_version call that was given to the
  // installation, so a newly built engine needs no edit here.
  EXPECT_EQ((*view)["ai"]["runtime_version"], vtest::engine_version("llama-server"));
  for (const auto& m : (*view)["speech"]) EXPECT_EQ(m["runtime_ready"], true) << m.dump();
}

}  // namespace
}  // namespace model_catalog
