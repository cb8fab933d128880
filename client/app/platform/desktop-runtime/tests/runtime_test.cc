/*
 * Tests the runtime's configuration, folder move, install identity, session registration and crash
 * upload against a loopback HTTPS server and a temporary folder. The fixture builds a valid
 * configuration that points at both, and tests change single members of it or put reports into the
 * spool. Replies are set on the server before the call, and its request log then shows what was
 * sent and in which order. Failures that are hard to provoke, such as no HTTP client or no thread,
 * come from named fault points that hold for a scope.
 */
#include <optional>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/digest.h"
#include "core/fault.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/unicode.h"
#include "crash_upload.h"
#include "runtime_config.h"
#include "runtime_install.h"
#include "spool_import.h"
#include "spool_listing.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace calbrest_desktop_runtime {
namespace {

namespace fs = std::filesystem;
using calbrest_crash_core::UploadPolicy;
using core::json::Value;

// One test authority for the whole process, made on first use. The server's certificate and the
// client's trust store must come from the same one, or the TLS connection fails.
const vtest::TestCa& ca() {
  static const vtest::TestCa c;
  return c;
}

// A test gets a folder, a server and a configuration of its own, so spooled reports and logged
// requests do not carry over to the next test.
class Runtime : public ::testing::Test {
 protected:
  vtest::TempDir tmp;
  vtest::LoopbackServer backend{ca()};
  RequestOptions options{.ca_file = ca().ca_file()};

  // The base URL ends in "//" on purpose: requests reach the paths from apps(), with their single
  // slash, only if the trailing slashes are trimmed. The data folder is named here but not
  // created.
  RuntimeConfig config() {
    RuntimeConfig c;
    c.base_url = backend.url("/quarrix") + "//";
    c.app_id = "com.example.app";
    c.app_version = "0.2.1";
    c.environment = "prod";
    c.data_dir = tmp.path() / "runtime";
    return c;
  }
  std::string apps(const std::string& path) { return "/quarrix/api/client/apps/com.example.app/" + path; }
  // One report in the spool, imported the way the crash capture does.
  calbrest_crash_core::PendingReport report(UploadPolicy policy, const std::string& bytes) {
    calbrest_crash_core::CaptureContext ctx;
    ctx.app_id = "com.example.app";
    ctx.app_version = "0.2.1";
    ctx.environment = "prod";
    ctx.platform = "linux";
    ctx.architecture = "x86_64";
    ctx.spool_directory = tmp.path() / "runtime" / "crashes";
    ctx.upload_policy = policy;
    // The counter gives each imported source file a name of its own, so a test can spool several
    // reports without one overwriting another.
    const fs::path src = tmp.path() / ("crash-" + std::to_string(++imported_) + ".panic.txt");
    std::ofstream(src, std::ios::binary) << bytes;
    return *calbrest_crash_core::import_report(ctx, src, calbrest_crash_core::CrashKind::PanicLog, core::real_clock());
  }
  int imported_ = 0;
};

// The folder's name: "ai", "Calbrest" and the application id, spaces made "-", empty parts dropped.
TEST_F(Runtime, TheRuntimeFolderIsNamedAfterTheOrganisationAndTheApplicationId) {
  // Taken from the real environment of the test run, which is harmless because runtime_data_dir
  // makes no folder.
  const fs::path base = core::paths::app_data_dir()->parent_path();
  for (const auto& [id, name] : {std::pair{"com.example.app", "ai.Calbrest.com.example.app"},
                                 {"my app id", "ai.Calbrest.my-app-id"},
                                 {"", "ai.Calbrest"}}) {
    auto dir = runtime_data_dir(id);
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(*dir, base / name) << id;
  }
}

// An earlier version's install id, crash spool and last-known-good configuration move from the
// program's folder into the runtime's, once; a name the runtime's folder already has stays where
// it is, and an identity that cannot move keeps the runtime in the program's folder.
TEST_F(Runtime, AnEarlierInstallsRuntimeFilesMoveIntoTheRuntimeFolderOnce) {
  // The runtime's folder does not exist yet, so the first call also has to create it.
  const fs::path program = tmp.path() / "com.calbrest.vesperlyn";
  const fs::path runtime = tmp.path() / "ai.Calbrest.com.example.app";
  fs::create_directories(program / "crashes" / "raw");
  const std::string id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  std::ofstream(program / "install-id") << id;
  // A file two levels down shows that "crashes" moves as a whole tree.
  std::ofstream(program / "crashes" / "raw" / "session-1-2.session.json") << "{}";
  std::ofstream(program / "quarrix-config-lkg.json") << "{\"lkg\":1}";
  // A name outside the three that move, to show that the rest of the folder is not touched.
  std::ofstream(program / "voice.sqlite3") << "db";

  EXPECT_EQ(adopt_earlier_runtime_files(program, runtime), runtime);
  EXPECT_EQ(*core::fs::read_file(runtime / "install-id"), id);
  EXPECT_EQ(*core::fs::read_file(runtime / "quarrix-config-lkg.json"), "{\"lkg\":1}");
  EXPECT_TRUE(fs::exists(runtime / "crashes" / "raw" / "session-1-2.session.json"));
  for (const char* name : {"install-id", "quarrix-config-lkg.json", "crashes"})
    EXPECT_FALSE(fs::exists(program / name)) << name;
  EXPECT_TRUE(fs::exists(program / "voice.sqlite3")) << "the program's own files stay";
  // Loading after the move must find the moved id; a fresh one here would mean the installation
  // had lost its identity.
  auto loaded = load_install_id(runtime);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, id) << "the same identity, not a second one";

  // A later start finds nothing to move; a file of a name the runtime already has is left alone.
  std::ofstream(program / "install-id") << "00000000-0000-4000-8000-000000000001";
  // The runtime already has an "install-id", so this one is not moved, and because it is still in
  // the program's folder the answer is that folder.
  EXPECT_EQ(adopt_earlier_runtime_files(program, runtime), program) << "the other identity is not dropped";
  EXPECT_EQ(*core::fs::read_file(runtime / "install-id"), id);
  fs::remove(program / "install-id");
  // With the second identity gone the answer goes back to the runtime's folder, though nothing was
  // moved in this call.
  EXPECT_EQ(adopt_earlier_runtime_files(program, runtime), runtime);

  // A runtime folder that cannot be made: everything stays, and the runtime keeps the program's folder.
  const fs::path blocked = tmp.path() / "file" / "ai.Calbrest.x";
  // A plain file where the parent folder should be makes create_directories fail, whatever rights
  // the test runs with.
  std::ofstream(tmp.path() / "file") << "not a folder";
  std::ofstream(program / "install-id") << id;
  EXPECT_EQ(adopt_earlier_runtime_files(program, blocked), program);
  EXPECT_EQ(*core::fs::read_file(program / "install-id"), id);
}

TEST_F(Runtime, ConfigurationReadsTheBuiltInFormsAndItsChecks) {
  // The extra member "comment" and the newline at the end are both accepted, while a second JSON
  // value after the document is refused in the cases below. Members left out take their defaults,
  // checked next.
  auto c = RuntimeConfig::from_quarrix_client_json(
      R"({"baseUrl":"https://backend.example.invalid/quarrix","appId":"com.example.app","comment":1})" "\n", "0.2.1",
      {"com.calbrest.vesperlyn"});
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->environment, "prod");
  EXPECT_EQ(c->platform, "linux");
  // The backend's two words for the machine: "x64" or "arm64".
  EXPECT_EQ(c->architecture, core::paths::kArchitectureWord);
  EXPECT_TRUE(c->telemetry_enabled);
  EXPECT_EQ(c->crash_upload_policy, UploadPolicy::Ask);
  // A folder of its own beside the program's data folder.
  EXPECT_EQ(c->data_dir.filename(), "ai.Calbrest.com.example.app");
  EXPECT_EQ(c->data_dir.parent_path(), core::paths::app_data_dir()->parent_path());
  EXPECT_EQ(*platform_endpoint(*c, "crashes"), "https://backend.example.invalid/quarrix/api/client/apps/com.example.app/crashes");

  // The error is compared as a prefix, since the parser's own detail may follow it.
  struct Case {
    std::string doc;
    std::string error;
  };
  for (const Case& k : std::vector<Case>{
           {R"({"appId":"a"})", "quarrix client configuration is invalid: "},
           {R"({"baseUrl":"https://h/q","appId":"a","crashUploadPolicy":"Always"})", "quarrix client configuration is invalid: "},
           {R"({"baseUrl":"https://h/q","appId":"a"} {})", "quarrix client configuration is invalid: "},
           {R"({"baseUrl":"https://h/q","appId":"a","channel":"Test"})", "runtime environment must be test or prod"},
           {R"({"baseUrl":"http://example.com/q","appId":"a"})", "platform base URL must use HTTPS"},
           {R"({"baseUrl":"ftp://h/q","appId":"a"})", "platform base URL must use HTTPS"},
           {R"({"baseUrl":"not a url","appId":"a"})", "platform base URL is invalid"},
           {R"({"baseUrl":"https://h/q","appId":"a\tb"})", "runtime appId is invalid"},
           {R"({"baseUrl":"https://h/q","appId":"   "})", "runtime appId is invalid"},
       }) {
    auto r = RuntimeConfig::from_quarrix_client_json(k.doc, "0.2.1", {});
    ASSERT_FALSE(r) << k.doc;
    EXPECT_TRUE(r.error().message.starts_with(k.error)) << k.doc << ": " << r.error().message;
  }
  // Plain http is allowed for a loopback host, with or without a port; the case of example.com
  // above shows it refused elsewhere.
  RuntimeConfig loop = config();
  loop.base_url = "http://localhost:8080/q";
  EXPECT_TRUE(validate_runtime_config(loop));
  loop.base_url = "http://127.0.0.1/q";
  EXPECT_TRUE(validate_runtime_config(loop));
  // The longest id that passes is 255 bytes; one more byte is refused.
  loop.app_id = std::string(255, 'a');
  EXPECT_TRUE(validate_runtime_config(loop));
  loop.app_id += "a";
  EXPECT_EQ(validate_runtime_config(loop).error().message, "runtime appId is invalid");
  // In order: too few parts, too many, a leading zero, a character that is no digit, and an empty
  // part.
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-beta", "1..3"}) {
    RuntimeConfig v = config();
    v.app_version = bad;
    EXPECT_EQ(validate_runtime_config(v).error().message, "runtime appVersion must use x.y.z") << bad;
  }
  for (const char* word : {"x64", "arm64"}) {
    RuntimeConfig v = config();
    v.architecture = word;
    EXPECT_TRUE(validate_runtime_config(v)) << word;
  }
  // Other common names for the same machines are refused, and so is a capital letter: the words
  // are compared exactly.
  for (const char* bad : {"x86_64", "aarch64", "X64"}) {
    RuntimeConfig v = config();
    v.architecture = bad;
    EXPECT_EQ(validate_runtime_config(v).error().message, "runtime architecture must be x64 or arm64") << bad;
  }
}

TEST_F(Runtime, SessionBodyHasItsSevenMembersInOrder) {
  // 201 and not 200, to show that success is the whole 2xx range.
  backend.reply("POST", apps("runtime/sessions"), {.status = 201});
  auto client = BackendClient::make();
  ASSERT_TRUE(client);
  // Called directly and not through the background thread, so the request log is complete when it
  // returns.
  ASSERT_TRUE(register_runtime_session(*client, config(), "session-1-2", "id-3", options));
  const auto log = backend.requests();
  ASSERT_EQ(log.size(), 1u);
  // The body is parsed twice: once to look members up by name, once in a form that keeps the order
  // in which they were sent.
  const Value body = *core::json::parse(log[0].body);
  const auto ordered = *core::json::parse_ordered(log[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "install_id", "app_version", "environment", "platform",
                                            "architecture", "started_at_epoch_ms"}));
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["architecture"], core::paths::kArchitectureWord);
  EXPECT_EQ(body["environment"], "prod");
  EXPECT_EQ(log[0].headers.find("User-Agent")->second, "Calbrest-Desktop-Runtime/0.1.0");
  EXPECT_EQ(log[0].headers.find("Content-Type")->second, "application/json");
}

TEST_F(Runtime, RedirectedSessionIsAFailureAndIsNotFollowed) {
  // The target is on the same server, so following the redirect would show up as a second logged
  // request.
  backend.reply("POST", apps("runtime/sessions"), {.status = 302, .headers = {{"Location", backend.url("/other")}}});
  auto client = BackendClient::make();
  ASSERT_TRUE(client);
  auto r = register_runtime_session(*client, config(), "s", "i", options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "runtime session request returned HTTP 302");
  EXPECT_EQ(backend.requests().size(), 1u);
}

TEST_F(Runtime, InstallKeepsItsIdentityAcrossStarts) {
  RuntimeConfig c = config();
  c.telemetry_enabled = false;  // the background thread then sends nothing after the test
  auto first = install_runtime(c, options);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*core::fs::read_file(tmp.path() / "runtime" / "install-id"), first->install_id);
  // A second start on the same folder: the install id is read back from the file, the session id
  // is new for each start.
  auto second = install_runtime(c, options);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->install_id, first->install_id);
  EXPECT_NE(second->session_id, first->session_id);
  // Another standard form, with braces and capitals. It comes back as written, without the
  // newline, and is not rewritten in the lower-case form.
  std::ofstream(tmp.path() / "runtime" / "install-id", std::ios::trunc) << "{6F9619FF-8B86-D011-B42D-00C04FC964FF}\n";
  EXPECT_EQ(*load_install_id(tmp.path() / "runtime"), "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
}

// However much white space surrounds the identity, it is the same identity: no second one is made
// and the file stays as it was.
TEST_F(Runtime, AnIdentityPaddedWithWhiteSpaceIsKeptAtAnyLength) {
  RuntimeConfig c = config();
  c.telemetry_enabled = false;
  const fs::path file = tmp.path() / "runtime" / "install-id";
  fs::create_directories(file.parent_path());
  // Long padding before the id, after it, and on both sides, around three spellings of the same
  // UUID. A reader that stopped after a fixed number of bytes would miss the id or cut it and then
  // make a new one.
  for (const std::string& padded : {std::string(300, ' ') + "6f9619ff-8b86-d011-b42d-00c04fc964ff\n",
                                    "\t6F9619FF8B86D011B42D00C04FC964FF" + std::string(5000, '\n'),
                                    std::string(2000, '\n') + "urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff  "}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << padded;
    auto installed = install_runtime(c, options);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(installed->install_id, core::unicode::trim(padded)) << padded.size();
    // Compared with the padding included: a valid file must not be written again, not even in a
    // tidier form.
    EXPECT_EQ(*core::fs::read_file(file), padded) << padded.size();
  }
}

TEST_F(Runtime, AThreadThatCannotBeStartedStopsTheProgramWithItsText) {
  RuntimeConfig c = config();
  c.telemetry_enabled = false;
  // The fixture's backend serves from a thread of its own: a child forked beside it can find the
  // allocator's lock held for good, so the child starts the test afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child process, where the fault point makes starting the thread fail with
  // EAGAIN. The text is matched against what the child writes to standard error.
  EXPECT_DEATH(
      {
        core::fault::Scoped refused("desktop_runtime.session_thread", EAGAIN);
        (void)install_runtime(c, options);
      },
      "failed to spawn thread");
}

TEST_F(Runtime, TicketsUploadVerifiedReportsAndRemoveThoseTheBackendHas) {
  // Four reports for the four outcomes: one the backend already has, one to be sent, one that
  // waits for consent and one that never leaves.
  const auto held = report(UploadPolicy::Always, "panic: held\n");
  const auto sent = report(UploadPolicy::Always, "panic: sent\n");
  const auto asked = report(UploadPolicy::Ask, "panic: ask\n");
  report(UploadPolicy::Never, "panic: never\n");
  // Answers by report id: the held report gets "already_uploaded" and no address, any other a
  // ticket with a PUT path of its own, so an upload can be told apart by its path.
  backend.handle("POST", apps("crashes"), [&](const httplib::Request& req, httplib::Response& res) {
    const Value m = *core::json::parse(req.body);
    if (m["reportId"] == held.manifest.report_id) res.set_content(R"({"status":"already_uploaded"})", "application/json");
    else res.set_content(Value{{"uploadUrl", backend.url("/put/" + m["reportId"].get<std::string>())}}.dump(),
                         "application/json");
  });
  backend.reply("PUT", "/put/" + sent.manifest.report_id, {.status = 200});
  backend.reply("PUT", "/put/" + asked.manifest.report_id, {.status = 200});

  // Without consent the two Always reports are handled: the held one by deletion, the sent one by
  // its upload.
  auto handled = upload_pending(config(), false, options);
  ASSERT_TRUE(handled) << handled.error().message;
  EXPECT_EQ(*handled, 2u) << "the asked one waits for consent, the never one never goes";
  EXPECT_FALSE(fs::exists(tmp.path() / "runtime" / "crashes" / "reports" / held.manifest.report_id));
  // Keeps the body of the last PUT, which has to be the sent report's, as the held one must not be
  // uploaded.
  std::string put_body;
  for (const auto& r : backend.requests())
    if (r.method == "PUT") put_body = r.body;
  EXPECT_EQ(put_body, "panic: sent\n");
  // Of four, the held one is deleted and the sent one is marked as uploaded; the asked one and the
  // never one remain.
  EXPECT_EQ(*pending_report_count(config()), 2u);
  // With consent the asked report goes as well. The sent one is not handled again, or the count
  // would be 2.
  EXPECT_EQ(*upload_pending(config(), true, options), 1u);
  EXPECT_EQ(*pending_report_count(config()), 1u) << "only the never one is left";
}

// Without an HTTP client the call fails as a whole before any request, not report by report.
TEST_F(Runtime, WithoutAClientTheUploadFailsBeforeAnyRequest) {
  report(UploadPolicy::Always, "panic: x\n");
  // The server would accept the whole exchange, so the empty log at the end can only come from the
  // missing client.
  backend.reply("POST", apps("crashes"), {.status = 200, .body = Value{{"uploadUrl", backend.url("/put")}}.dump()});
  backend.reply("PUT", "/put", {.status = 200});
  core::fault::Scoped no_client("backend_request.client", ENOMEM);
  auto out = upload_pending(config(), true, options);
  ASSERT_FALSE(out);
  // The text for the whole batch, not "1 crash report(s) failed to upload", shows that the loop
  // over reports was not reached.
  EXPECT_EQ(out.error().message, "failed to initialize platform client");
  EXPECT_TRUE(backend.requests().empty());
}

// The background work needs a client of its own first: when it cannot have one, neither the
// session nor a pending report is sent, even if a later client could be made.
TEST_F(Runtime, BackgroundTasksWithoutTheirClientSendNothing) {
  // The 3 requests are the session's POST, the ticket's POST and the report's PUT.
  struct Case {
    const char* name;
    bool client_fails;
    size_t requests;
  } cases[] = {{"client", false, 3}, {"no client", true, 0}};
  for (const auto& c : cases) {
    report(UploadPolicy::Always, std::string("panic: ") + c.name + "\n");
    backend.reply("POST", apps("runtime/sessions"), {.status = 201});
    backend.reply("POST", apps("crashes"), {.status = 200, .body = Value{{"uploadUrl", backend.url("/put")}}.dump()});
    backend.reply("PUT", "/put", {.status = 200});
    RuntimeConfig cfg = config();
    cfg.telemetry_enabled = true;
    cfg.crash_upload_policy = UploadPolicy::Always;
    // The log grows across both rounds, so a round counts from where the previous one ended.
    const size_t before = backend.requests().size();
    {
      // Held in an optional so that the fault is set in the second round only and is lifted at the
      // end of the block.
      std::optional<core::fault::Scoped> no_client;
      if (c.client_fails) no_client.emplace("backend_request.client", ENOMEM);
      run_background_tasks(cfg, "session-1", "id-1", options);
      if (c.client_fails) {
        // One hit means the work stopped at its own client. Had it gone on to upload_pending, that
        // would have asked for another and made it two.
        EXPECT_EQ(core::fault::hits("backend_request.client"), 1) << c.name;
      }
    }
    const auto log = backend.requests();
    ASSERT_EQ(log.size() - before, c.requests) << c.name;
    if (c.requests > 0) {
      // The session is registered before any report is uploaded.
      EXPECT_EQ(log[before].path, apps("runtime/sessions")) << c.name;
    }
  }
}

TEST_F(Runtime, ReportWhoseFileChangedIsNotSent) {
  const auto r = report(UploadPolicy::Always, "panic: original\n");
  // Changes the stored copy after the import, so its content no longer fits what was recorded for
  // the report.
  std::ofstream(tmp.path() / "runtime" / "crashes" / "reports" / r.manifest.report_id / r.manifest.file_name,
                std::ios::trunc)
      << "panic: altered\n";
  // A good ticket is on offer, so the failure has to come from the check of the file and not from
  // the backend.
  backend.reply("POST", apps("crashes"), {.status = 200, .body = Value{{"uploadUrl", backend.url("/put")}}.dump()});
  backend.reply("PUT", "/put", {.status = 200});
  auto out = upload_pending(config(), true, options);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "1 crash report(s) failed to upload");
  // The ticket request itself may be logged, as it is sent before the file is looked at; what must
  // not appear is the PUT.
  for (const auto& req : backend.requests()) EXPECT_NE(req.method, "PUT");
}

// A ticket comes from the network: its addresses and headers are checked before the report leaves.
TEST_F(Runtime, UnsafeTicketsAreRefusedBeforeTheReportIsSent) {
  // An address that would work, so that in the tickets using it the other member is the reason for
  // the refusal.
  const std::string put = backend.url("/put");
  // In order: plain http for the upload, plain http for the completion, a line break in a header
  // value, one in a header name, a NUL in a completion header, and no upload address at all. The
  // NUL value is given its length of 3, since a plain literal would end at "v".
  for (const Value& ticket :
       {Value{{"uploadUrl", "http://127.0.0.1:1/put"}}, Value{{"uploadUrl", put}, {"completeUrl", "http://example.com/"}},
        Value{{"uploadUrl", put}, {"uploadHeaders", {{"X-A", "v\r\nX-Injected: 1"}}}},
        Value{{"uploadUrl", put}, {"uploadHeaders", {{"X-A\n", "v"}}}},
        Value{{"uploadUrl", put}, {"completeUrl", put}, {"completeHeaders", {{"X-A", std::string("v\0w", 3)}}}},
        Value{{"uploadHeaders", Value::object()}}}) {
    // A refused report stays in the spool and is offered again in later rounds with their ticket,
    // so the log is cleared to judge each ticket by its own requests.
    backend.clear_requests();
    report(UploadPolicy::Always, "panic: x\n");
    backend.reply("POST", apps("crashes"), {.status = 200, .body = ticket.dump()});
    backend.reply("PUT", "/put", {.status = 200});
    EXPECT_FALSE(upload_pending(config(), true, options)) << ticket.dump();
    for (const auto& req : backend.requests()) EXPECT_NE(req.method, "PUT") << ticket.dump();
  }
}

}  // namespace
}  // namespace calbrest_desktop_runtime
