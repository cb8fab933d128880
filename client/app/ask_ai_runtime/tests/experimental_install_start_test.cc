// End to end over loopback for the pinned runtime: a mirror serves the release archive holding the
// stand-in server; it is prepared, verified through its receipt, started and asked.
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ask_ai_experimental_runtime/prepare.h"
#include "ask_ai_experimental_runtime/runtime.h"
#include "core/digest.h"
#include "llama_server_fixture.h"
#include "testing/loopback_server.h"
#include "testing/ranged_file.h"
#include "testing/zip.h"

namespace {

namespace fs = std::filesystem;
namespace xr = ask_ai_experimental_runtime;
using llama_fixture::json;

// Binary mode and a whole-buffer copy keep the program's bytes unchanged for the archive.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the whole path once with an intact program, then changes the installed file and expects the
// next start to be refused. The second half relies on the directory, lookup and model set up in
// the first.
TEST(ExperimentalInstallStart, PreparedFromAMirrorVerifiedAndStarted) {
  llama_fixture::LlamaServerFixture fx;
  vtest::LoopbackServer mirror;
  // The same string is served by the mirror and measured for the manifest, so size and digest
  // agree with the download.
  auto body = std::make_shared<const std::string>(vtest::make_tar_gz(
      {{"llama-b11577/", "", 0755, true}, {"llama-b11577/llama-server", read_all(FAKE_LLAMA_SERVER), 04755}}));
  vtest::RangedFile archive(mirror, "/llama-b11577-bin-linux-x64.tar.gz", body);
  const json package = {{"platform", "linux-x86_64"},
                        {"backend", "cpu"},
                        {"archive", mirror.url("/llama-b11577-bin-linux-x64.tar.gz")},
                        {"bytes", body->size()},
                        {"sha256", core::sha256_hex(*body)},
                        {"executable", "llama-b11577/llama-server"}};
  xr::PrepareRequest request;
  request.storage_root = fx.root();
  request.manifest_text =
      json{{"version", "b11577"}, {"commit", "cbe28bb3c"}, {"packages", json::array({package})}}.dump();
  request.proxy_mode = "direct";
  request.operation_id = "embeddinggemma-2";
  auto prepared = xr::prepare_runtime(request);
  ASSERT_TRUE(prepared) << prepared.error().message;

  // The directory is derived from the package entry, so this must be the same JSON that went into
  // the manifest.
  const fs::path dir = xr::runtime_dir_under(fx.root(), package);
  // Captures package and dir by reference; both live to the end of the test, past the second start
  // that also uses this lookup.
  fx.host->experimental_lookup = [&](const ask_ai_runtime::ContinueCheck& check) {
    return xr::verify_receipt(package, dir, check);
  };
  fx.embedding_model("embeddinggemma-2", {{"build_info", std::string(ask_ai_experimental_runtime::kPinnedBuild)}});
  auto started = ask_ai_runtime::start_server(*fx.host, "embeddinggemma-2", std::make_shared<core::CancelFlag>(), 0,
                                              true, false);
  ASSERT_TRUE(started) << started.error().message;
  const auto starts = fx.starts("embeddinggemma-2");
  ASSERT_EQ(starts.size(), 1u);
  const auto args = starts[0]["args"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(args.begin(), args.end(), "--no-cache-prompt"), args.end());
  httplib::Client client("127.0.0.1", started->port());
  httplib::Headers auth = {{"Authorization", "Bearer " + started->access_key()}};
  auto embeddings = client.Post("/v1/embeddings", auth, R"({"input":["a"]})", "application/json");
  ASSERT_TRUE(embeddings);
  EXPECT_EQ(embeddings->status, 200);
  // Read before the server is moved out and destroyed in the block below.
  const pid_t pid = started->pid();
  { auto dropped = std::move(*started); }
  // -1 means there is no such child left to wait for. A child still running would give 0, and an
  // unreaped one its own pid.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // reaped: no zombie

  // A program replaced after its verification is never started.
  const fs::path program = dir / "llama-b11577" / "llama-server";
  // The change is made to a copy in the same directory, and the rename then swaps it in under the
  // original path, eight bytes longer.
  const fs::path staged = program.string() + ".tampered";
  fs::copy_file(program, staged);
  { std::ofstream(staged, std::ios::app) << "tampered"; }
  fs::rename(staged, program);
  auto refused = ask_ai_runtime::start_server(*fx.host, "embeddinggemma-2", std::make_shared<core::CancelFlag>(), 0,
                                              true, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Experimental runtime verification failed; prepare it again");
  EXPECT_EQ(fx.starts("embeddinggemma-2").size(), 1u);
}

}  // namespace
