// End to end over loopback: a mirror serves a runtime manifest and a ZIP holding the stand-in
// server; the package is installed, found by the program's own reader, started and asked.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ask_ai_runtime/program_host.h"
#include "core/digest.h"
#include "core/fs.h"
#include "llama_server_fixture.h"
#include "runtime_mirror.h"
#include "local_ai_runtime_packages/install.h"
#include "model_catalog/running_downloads.h"
#include "testing/loopback_server.h"
#include "testing/ranged_file.h"
#include "testing/zip.h"

namespace install_start_test {

namespace {

namespace fs = std::filesystem;
namespace lrp = local_ai_runtime_packages;
using llama_fixture::json;

using vtest::make_zip;
using vtest::ZipEntry;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class InstallStart : public ::testing::Test, public llama_fixture::RuntimeMirror {
 protected:
  InstallStart() {
    server_binary = read_all(FAKE_LLAMA_SERVER);
    // The fixture's own copy stands for an older install: pruning must remove it.
    stale = fx.root() / "local-ai-runtimes" / "llm" / "llama-b1";
    fs::create_directories(fx.root() / "local-ai-runtimes" / "llm" / "install-stale");
    std::ofstream(fx.root() / "local-ai-runtimes" / "llm" / "0.9-cpu-old.zip.download") << "old";
  }

  lrp::InstallRequest request() { return RuntimeMirror::request(fx.root()); }

  llama_fixture::LlamaServerFixture fx;
  std::string server_binary;
  fs::path stale;
};

TEST_F(InstallStart, MirrorInstallStartAndChat) {
  publish(make_zip({{"bin/", "", 0755, true},
                    {"bin/llama-server", server_binary, 04777},
                    {"README", "fake", 0666},
                    {"bin/escape", "", 0777, false, "/etc/passwd"}}));
  auto installed = lrp::install_runtime_package(lrp::RuntimeComponent::Llm, request());
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_TRUE(installed->installed);
  EXPECT_EQ(installed->version, "b2-test");

  const fs::path dir = fx.root() / "local-ai-runtimes" / "llm";
  const std::string sha = core::sha256_hex(*archive_body);
  const fs::path install_dir = dir / ("b2-test-cpu-" + sha.substr(0, 12));
  EXPECT_EQ(installed->executable, (install_dir / "bin" / "llama-server").string());
  // Published through one rename; the archive, the stale install, staging and partial are gone.
  EXPECT_TRUE(fs::is_regular_file(dir / "current.json"));
  EXPECT_EQ(core::fs::read_file(dir / "current.json")->find("executableSha256"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "current.json.tmp"));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(dir / "install-stale"));
  EXPECT_FALSE(fs::exists(dir / "0.9-cpu-old.zip.download"));
  EXPECT_FALSE(fs::exists(dir / ("b2-test-cpu-" + sha + ".zip.download")));
  struct stat st {};
  ASSERT_EQ(::stat(installed->executable.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);  // stored 04777: runnable,
  EXPECT_EQ(st.st_mode & 07002, 0u);   // but neither setuid nor writable by everyone
  // A link entry never becomes a link: nothing in the install points outside it.
  ASSERT_EQ(::lstat((install_dir / "bin" / "escape").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);

  // A second install finds it and downloads nothing.
  const auto requests = ranged->requests();
  auto again = lrp::install_runtime_package(lrp::RuntimeComponent::Llm, request());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(ranged->requests(), requests);

  // The program's reader finds the program the install unpacked; the start runs it.
  ask_ai_runtime::ProgramStartHost program([root = fx.root()]() -> core::Result<fs::path> { return root; });
  fx.host->runtime_lookup = [&program] { return program.llm_runtime_executable(); };
  fx.answer_model("qwen3.5-4b");
  auto started = ask_ai_runtime::start_server(*fx.host, "qwen3.5-4b", std::make_shared<core::CancelFlag>(), 0,
                                              true, false);
  ASSERT_TRUE(started) << started.error().message;
  httplib::Client client("127.0.0.1", started->port());
  auto refused = client.Post("/v1/chat/completions", R"({"messages":[]})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  httplib::Headers auth = {{"Authorization", "Bearer " + started->access_key()}};
  auto chat = client.Post("/v1/chat/completions", auth,
                          R"({"stream":true,"messages":[{"role":"user","content":"hello"}]})", "application/json");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 200);
  EXPECT_NE(chat->body.find("data: [DONE]"), std::string::npos);
  const pid_t pid = started->pid();
  { auto dropped = std::move(*started); }
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // reaped: no zombie
  EXPECT_FALSE(fx.host->orphans.contains(pid));

  // A program replaced in place is the installed program: it is what the record names.
  {
    // Replaced beside and renamed over, as an update or an attacker would; a running image cannot
    // be opened for writing, so an append could silently change nothing.
    const fs::path staged = installed->executable + ".tampered";
    fs::copy_file(installed->executable, staged);
    { std::ofstream(staged, std::ios::app) << "tampered"; }
    fs::permissions(staged, fs::status(installed->executable).permissions());
    fs::rename(staged, installed->executable);
    ASSERT_GT(fs::file_size(installed->executable), 8u);
  }
  auto changed = program.llm_runtime_executable();
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(**changed, fs::path(installed->executable));
}

TEST_F(InstallStart, UnsafeArchivesAreRefusedAndTheVerifiedArchiveIsKept) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string error;
  };
  std::vector<ZipEntry> many;
  for (int i = 0; i < 4097; ++i) many.push_back({"f" + std::to_string(i), "", 0644});
  const std::vector<Case> cases = {
      {"climbing", {{"../llama-server", server_binary, 0755}}, "Unsafe runtime ZIP entry: ../llama-server"},
      {"absolute", {{"/tmp/llama-server", server_binary, 0755}}, "Unsafe runtime ZIP entry: /tmp/llama-server"},
      {"too many", many, "Local AI runtime archive contains too many entries"},
      {"no program", {{"bin/other", "x", 0755}}, "Downloaded llm runtime is missing bin/llama-server"},
  };
  bool upper = false;
  for (const auto& c : cases) {
    // Every other manifest writes its digest in capitals: the kept archive is named in lower case.
    publish(make_zip(c.entries), "bin/llama-server", upper = !upper);
    auto r = lrp::install_runtime_package(lrp::RuntimeComponent::Llm, request());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    const fs::path dir = fx.root() / "local-ai-runtimes" / "llm";
    EXPECT_FALSE(fs::exists(dir / "current.json")) << c.name;
    EXPECT_TRUE(fs::exists(dir / ("b2-test-cpu-" + core::sha256_hex(*archive_body) + ".zip.download"))) << c.name;
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_FALSE(e.path().filename().string().starts_with("install-") &&
                   e.path().filename() != "install-stale")
          << c.name << ": " << e.path();
  }
}

// An "@" with nothing before it names no user: the mirror is used as without it.
TEST_F(InstallStart, AnEmptyUserNameInTheMirrorAddressIsNoCredential) {
  publish(make_zip({{"bin/llama-server", server_binary, 0755}}));
  auto r = request();
  ASSERT_TRUE(r.base_url && r.base_url->starts_with("http://"));
  r.base_url = "http://@" + r.base_url->substr(7);
  auto installed = lrp::install_runtime_package(lrp::RuntimeComponent::Llm, r);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_TRUE(installed->installed);
}

// A URL of another kind, or one that names no host, gets the HTTP(S) text even where the transfer
// library cannot parse it; only what is no URL at all is "invalid".
TEST_F(InstallStart, MirrorAddressesThatAreNoHttpUrlAreRefusedByKind) {
  constexpr const char* kNotHttp = "Configured runtime base URL must be HTTP(S) without embedded credentials";
  constexpr const char* kInvalid = "Configured runtime base URL is invalid";
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      // Another scheme, also without "//" or with the "//" the trim cuts off.
      {"s3://bucket/x", kNotHttp},
      {"mailto:x@y", kNotHttp},
      {"urn:isbn:1", kNotHttp},
      {"foo://", kNotHttp},
      {"http://", kNotHttp},
      {"https:", kNotHttp},
      // A "//" part with no host in it.
      {"foo://?x", kNotHttp},
      {"http://?x", kNotHttp},
      {"http://user@/x", kNotHttp},
      // No scheme, a scheme no URL has, or characters no URL holds.
      {"example.com/x", kInvalid},
      {"://host/x", kInvalid},
      {"1http://host/x", kInvalid},
      {"+a://host/x", kInvalid},
      {"http://exa mple/x", kInvalid},
      {"mailto:a b", kInvalid},
      {"urn:bad%zz", kInvalid},
      {"///", kInvalid},
  };
  auto r = request();
  for (const Case& c : cases) {
    r.base_url = c.url;
    auto refused = lrp::install_runtime_package(lrp::RuntimeComponent::Llm, r);
    ASSERT_FALSE(refused) << c.url;
    EXPECT_EQ(refused.error().message, c.error) << c.url;
  }
}

TEST_F(InstallStart, ReadSideAndRefusalsBeforeAnyDownload) {
  auto r = request();
  r.base_url = "ftp://127.0.0.1/x";
  EXPECT_EQ(lrp::install_runtime_package(lrp::RuntimeComponent::Llm, r).error().message,
            "Configured runtime base URL must be HTTP(S) without embedded credentials");
  // Schemes the transfer library has no handler for get the same text as any other non-HTTP(S) one.
  for (const char* url : {"http://user@127.0.0.1/x", "http://:secret@127.0.0.1/x", "foo://127.0.0.1/x", "s3://bucket/x"}) {
    r.base_url = url;
    auto refused = lrp::install_runtime_package(lrp::RuntimeComponent::Llm, r);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().message, "Configured runtime base URL must be HTTP(S) without embedded credentials") << url;
  }
  r.base_url = "///";
  EXPECT_EQ(lrp::install_runtime_package(lrp::RuntimeComponent::Llm, r).error().message,
            "Configured runtime base URL is invalid");
  // No setting, or one of white space only: the built-in manifest, with nothing for linux-x86_64.
  for (const std::optional<std::string>& unset : {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
    r.base_url = unset;
    auto builtin = lrp::install_runtime_package(lrp::RuntimeComponent::Llm, r);
    ASSERT_FALSE(builtin);
    EXPECT_TRUE(builtin.error().message.starts_with("No release-approved llm runtime package is available for linux/x86_64"))
        << builtin.error().message;
  }
  auto flag = model_catalog::register_download("llm-runtime-test");
  flag->cancel();
  EXPECT_EQ(lrp::install_runtime_package(lrp::RuntimeComponent::Llm, request()).error().message,
            lrp::kInstallCancelled);
  model_catalog::unregister_download("llm-runtime-test");

  // An invalid current.json is an error, not "not installed"; unsafe paths in it are refused.
  const fs::path dir = fx.root() / "local-ai-runtimes" / "llm";
  std::ofstream(dir / "current.json") << "{";
  auto invalid = lrp::installed_runtime(fx.root(), lrp::RuntimeComponent::Llm, request().host);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message.starts_with("Invalid installed Local AI runtime metadata")) << invalid.error().message;
  EXPECT_EQ(lrp::trim_base_url(std::string_view("  https://m.example/base///  ")), "https://m.example/base");
  EXPECT_EQ(lrp::trim_base_url(std::string_view("   ")), std::nullopt);
}

}  // namespace

}  // namespace install_start_test
