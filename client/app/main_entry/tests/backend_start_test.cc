// The backend runtime of a start: the snapshot answer is awaited, and what it says reaches the
// runtime's configuration and the hand-off, with the crash reports an earlier run left waiting.
#include "main_entry/backend_start.h"

#include <gtest/gtest.h>

#include <fstream>

#include "quarrix_config/config_snapshot.h"
#include "quarrix_config/startup_resolution.h"
#include "spool_import.h"
#include "testing/ed25519_signer.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace {

// The built-in flag is true and the signed snapshot says false, so a false at the end can only
// have come from the server. The report is spooled before the start, so that the start finds it
// waiting.
TEST(BackendStart, TheSnapshotIsAwaitedAndItsSwitchReachesTheRuntimeWithTheWaitingReports) {
  const vtest::TestCa ca;
  vtest::Ed25519Signer signer;
  vtest::LoopbackServer server{ca};
  vtest::TempDir tmp;

  calbrest_desktop_runtime::RuntimeConfig runtime;
  // A name under .invalid never resolves, so a request that kept this address could not reach a
  // real host.
  runtime.base_url = "https://backend.invalid/quarrix";
  runtime.app_id = "com.example.app";
  runtime.app_version = "0.2.1";
  runtime.environment = "prod";
  runtime.data_dir = tmp.path() / "runtime";
  runtime.telemetry_enabled = true;  // the built-in document's flag

  quarrix_config::Snapshot snapshot;
  snapshot.revision = 7;
  snapshot.etag = "e1";
  snapshot.expires_at = "2099-01-01T00:00:00Z";
  snapshot.values[quarrix_config::kTelemetryEnabledKey] = false;
  // Signed last, over the message built from the snapshot as it stands here; the signature itself
  // is filled in afterwards.
  snapshot.signature = signer.sign_base64(quarrix_config::signed_message(snapshot));
  server.reply("GET", "/api/client/apps/com.example.app/config/snapshot", {.status = 200, .body = snapshot.to_json()});
  quarrix_config::ResolveConfig request = quarrix_config::startup_resolve_config(runtime);
  // The request keeps what it took from the runtime configuration, except for the address, key and
  // CA, which now belong to this test's server and signer.
  request.base_url = server.url("");
  request.public_key_pem = signer.public_pem();
  request.ca_file = ca.ca_file();

  // A crash report an earlier run left in the spool.
  calbrest_crash_core::CaptureContext context;
  context.app_id = runtime.app_id;
  context.app_version = runtime.app_version;
  context.environment = runtime.environment;
  context.platform = runtime.platform;
  context.architecture = runtime.architecture;
  // The spool lies under the runtime's data_dir, since the start is given only that configuration
  // to find the report by.
  context.spool_directory = runtime.data_dir / "crashes";
  const auto dump = tmp.path() / "crash.dmp";
  std::ofstream(dump, std::ios::binary) << "MDMP minidump bytes";
  ASSERT_TRUE(calbrest_crash_core::import_report(context, dump, calbrest_crash_core::CrashKind::Minidump));

  app::QuarrixRuntimeState state;
  const quarrix_config::ConfigResolution resolution = main_entry::start_backend_runtime(runtime, request, state);
  EXPECT_EQ(resolution, (quarrix_config::ConfigResolution{
                            .revision = 7, .source = "remote", .reason_code = "updated", .telemetry_enabled = false}));
  EXPECT_EQ(server.requests().size(), 1u);
  // Held to the end of the test while the shared fields are read; declared after the state, it is
  // released before the state goes.
  std::lock_guard lock(state.queue_mu);
  EXPECT_TRUE(state.runtime_installed);
  ASSERT_TRUE(state.runtime_config);
  EXPECT_FALSE(state.runtime_config->telemetry_enabled) << "the remote switch, not the built-in flag";
  EXPECT_EQ(state.queued_reports, 1u);
}

}  // namespace
