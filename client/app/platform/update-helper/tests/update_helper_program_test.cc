// The program as it ships: no publisher key is built in, so a well-formed update over TLS is
// downloaded and then refused as unverifiable, and nothing is installed.
#include <gtest/gtest.h>

#include <fstream>

#include "core/digest.h"
#include "testing/child.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "update_records.h"

namespace calbrest_update_helper_core {
namespace {

namespace fs = std::filesystem;

// Runs the built program as a child process against a loopback TLS server, then checks its exit
// code, its exact output, the state file and the install folder. The last part starts it again
// with too few arguments.
TEST(UpdateHelperProgram, WithoutAPublisherKeyEveryUpdateIsUnverifiable) {
  vtest::TestCa ca;
  vtest::LoopbackServer server(ca);
  // The body is no archive on purpose. The request carries its matching digest, so the run gets
  // past the download, and the expected message names the missing key rather than a bad archive.
  server.serve_static("/v/vesperlyn-1.1.0.tar", "not even a tar");
  vtest::TempDir dir;
  fs::create_directories(dir.path() / "Vesperlyn.app");
  UpdatePolicy policy;
  policy.app_id = "com.calbrest.vesperlyn";
  policy.app_name = "Vesperlyn";
  policy.artifact_slug = "vesperlyn";
  policy.allowed_data_directory_names = {"com.calbrest.vesperlyn"};
  policy.windows_organization_serials = {"01"};
  policy.macos_team_ids = {"calbrest01"};
  UpdateRequest request;
  request.current_version = "1.0.0";
  request.target_version = "1.1.0";
  request.download_url = server.url("/v/vesperlyn-1.1.0.tar");
  request.sha256 = core::sha256_hex("not even a tar");
  request.main_pid = 1;
  request.install_path = (dir.path() / "Vesperlyn.app").string();
  request.executable_path = (dir.path() / "Vesperlyn.app" / "vesperlyn_app").string();
  request.state_path = (dir.path() / "updates" / "update-state.json").string();
  fs::create_directories(dir.path() / "updates");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // child reads it.
  std::ofstream(dir.path() / "policy.json") << core::json::to_text(policy);
  std::ofstream(dir.path() / "request.json") << core::json::to_text(request);
  // SSL_CERT_FILE names the test's own authority, which main passes on as ca_file; the loopback
  // server's certificate can then be verified.
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "SSL_CERT_FILE=" + ca.ca_file().string()};
  for (auto& e : vtest::sanitizer_environment()) env.push_back(e);
  auto r = vtest::run(UPDATE_HELPER_PROGRAM, {(dir.path() / "policy.json").string(), (dir.path() / "request.json").string()},
                      {.env = env});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  // The comparison is exact, so the order of the lines counts too: a general failure line comes
  // first, then the one with the reason.
  EXPECT_EQ(r->out,
            "{\"state\":\"downloading\",\"message\":\"Downloading verified update package\"}\n"
            "{\"state\":\"verifying\",\"message\":\"Verifying platform signing identity\"}\n"
            "{\"state\":\"failed\",\"message\":\"Update failed\"}\n"
            "{\"state\":\"failed\",\"message\":\"update package is unverifiable: no publisher key is configured\"}\n");
  // The failure must also reach the state file, not only standard output.
  std::ifstream state(*request.state_path);
  std::string text((std::istreambuf_iterator<char>(state)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(R"("state":"failed")"), std::string::npos);
  // The folder was created empty, so any entry here would mean something was installed.
  EXPECT_TRUE(fs::is_empty(dir.path() / "Vesperlyn.app"));

  // One argument instead of two must give the usage line and nothing else.
  auto usage = vtest::run(UPDATE_HELPER_PROGRAM, {"only-one"}, {.env = env});
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->exit_code, 1);
  EXPECT_EQ(usage->out,
            "{\"state\":\"failed\",\"message\":\"usage: calbrest-update-helper <policy.json> <request.json>\"}\n");
}

}  // namespace
}  // namespace calbrest_update_helper_core
