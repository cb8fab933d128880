/*
 * Drives crash report uploads against a local HTTP server and a spool on disk, with a clock that
 * the tests move by hand. Each test starts from one imported report and a server that accepts the
 * file by PUT and the completion by POST. It then uploads and compares the returned result, the
 * requests the server logged and the upload state read back from the report's folder. The order of
 * checks matters throughout: a refusal before the attempt leaves the state as it was, while a
 * failure during the attempt is counted and starts a waiting time.
 */
#include "spool_upload.h"

#include <gtest/gtest.h>

#include "spool_fixture.h"
#include "spool_import.h"
#include "spool_listing.h"
#include "testing/loopback_server.h"

namespace calbrest_crash_core {
namespace {

using namespace test;

// GoogleTest builds a new fixture for every test, so spool, server log and clock do not carry
// over. The report member holds the latest import, and id(), state() and upload() all act on that
// one.
struct UploadTest : ::testing::Test {
  Spool s;
  vtest::LoopbackServer server;
  PendingReport report;

  void SetUp() override {
    server.reply("PUT", "/put", {200, "", "text/plain", {}});
    server.reply("POST", "/done", {204, "", "text/plain", {}});
    import(UploadPolicy::Ask, "panic: boom\n");
  }
  // Replaces the current report: the source path is the same each time, and report is overwritten,
  // so id() names the new report afterwards. The policy must be in the context before the import,
  // because the import reads it from there.
  void import(UploadPolicy policy, const std::string& bytes) {
    s.context.upload_policy = policy;
    const fs::path src = s.dir.path() / "crash.panic.txt";
    put(src, bytes);
    report = *import_report(s.context, src, CrashKind::PanicLog, s.clock);
  }
  // With complete false the completion address stays unset, and the upload then consists of the
  // PUT alone.
  UploadTicket ticket(bool complete = true) const {
    UploadTicket t;
    t.upload_url = server.url("/put");
    if (complete) t.complete_url = server.url("/done");
    return t;
  }
  const std::string& id() const { return report.manifest.report_id; }
  // Read from disk on each call, so a test sees what the upload stored and not a copy held in
  // memory.
  CrashUploadState state() const { return read_report(s.folder(id()))->upload; }
  core::Result<UploadResult> upload(UploadTicket t, bool consent = true) {
    return upload_report(s.root, id(), std::move(t), consent, s.clock);
  }
};

TEST_F(UploadTest, SendsTheFileAndThenTheManifestWithTheirHeaders) {
  UploadTicket t = ticket();
  // A tab is a legal character inside a header value and must arrive unchanged, unlike the line
  // feed refused in the back-off test.
  t.upload_headers = {{"X-Token", "a\tb"}, {"Content-Type", "text/x-extra"}, {"x-empty", ""}};
  t.complete_headers = {{"Authorization", "Bearer c"}};
  auto r = upload(t);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->attempts, 1u);
  EXPECT_EQ(r->uploaded_at_epoch_ms, s.now_ms());
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "PUT");
  EXPECT_EQ(log[0].body, "panic: boom\n");
  EXPECT_EQ(log[0].headers.count("Content-Type"), 2u) << "a ticket header adds a value, replaces none";
  EXPECT_EQ(log[0].headers.find("Content-Type")->second, "text/plain; charset=utf-8");
  // The ticket wrote X-Token and the lookup asks for x-token: header names match whatever their
  // case.
  EXPECT_EQ(log[0].headers.find("x-token")->second, "a\tb");
  EXPECT_EQ(log[0].headers.find("User-Agent")->second, "Calbrest-Desktop-Crash/0.1.0");
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].body, core::json::to_text(report.manifest));
  EXPECT_EQ(log[1].headers.find("authorization")->second, "Bearer c");
  const auto st = state();
  EXPECT_EQ(st.status, UploadStatus::Uploaded);
  EXPECT_EQ(st.uploaded_at_epoch_ms, s.now_ms());
  EXPECT_EQ(st.last_attempt_epoch_ms, s.now_ms());
}

TEST_F(UploadTest, PolicyAndConsent) {
  struct Case {
    UploadPolicy policy;
    bool consent;
    const char* error;
  } cases[] = {
      {UploadPolicy::Always, false, nullptr},
      {UploadPolicy::Ask, true, nullptr},
      {UploadPolicy::Ask, false, "explicit crash upload consent is required"},
      {UploadPolicy::Never, true, "crash upload is disabled by policy"},
  };
  int n = 0;
  // Each case imports different bytes ("crash 0", "crash 1" and so on), since the report ID comes
  // from the content and equal bytes would lead back to the same report.
  for (const auto& c : cases) {
    import(c.policy, "crash " + std::to_string(n++));
    // Taken as raw text so that a refusal by policy or consent is shown to change nothing in the
    // file, not even the attempt count.
    const std::string before = slurp(s.folder(id()) / "upload-state.json");
    auto r = upload(ticket(false), c.consent);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(slurp(s.folder(id()) / "upload-state.json"), before);
    }
  }
}

TEST_F(UploadTest, AddressesAreCheckedBeforeTheReportIsRead) {
  for (const char* ok : {"https://example.com/x", "http://localhost/x", "http://127.0.0.1:9/x", "http://[::1]:80/x",
                         "HTTPS://EXAMPLE.com/"})
    EXPECT_TRUE(validate_upload_url(ok)) << ok;
  // Read as the URL standard reads them: tidied, and a loopback address however it is written.
  for (const char* ok : {" https://example.com/a b\n", "https://exa\tmple.com/x", "http://127.1/x", "http://[0:0::1]/x",
                         "https:example.com/x"})
    EXPECT_TRUE(validate_upload_url(ok)) << ok;
  for (auto [bad, text] : {std::pair{"http://example.com/x", "crash upload URL must use HTTPS"},
                           std::pair{"http://127.0.0.2/x", "crash upload URL must use HTTPS"},
                           std::pair{"https://exa mple.com/x", "crash upload URL is invalid"},
                           std::pair{"ftp://example.com/x", "crash upload URL must use HTTPS"},
                           std::pair{"/relative", "crash upload URL is invalid"}})
    EXPECT_EQ(validate_upload_url(bad).error().message, text) << bad;
  UploadTicket t = ticket();
  // The upload address is good and the completion address is not. Getting the URL error for an ID
  // that names no report shows that both addresses are checked before the spool is searched.
  t.complete_url = "http://example.com/done";
  auto r = upload_report(s.root, std::string(32, 'f'), t, true, s.clock);  // no such report
  EXPECT_EQ(r.error().message, "crash upload URL must use HTTPS");
}

// Ticket addresses that the standard tidies are sent as it writes them.
TEST_F(UploadTest, UntidyTicketAddressesAreSentAsTheStandardReadsThem) {
  server.reply("PUT", "/a put", {200, "", "text/plain", {}});  // the server reads the path decoded
  server.reply("POST", "/done", {204, "", "text/plain", {}});
  UploadTicket t;
  t.upload_url = "  http://127.1:" + std::to_string(server.port()) + "/a put\n";
  // The line feed inside the path is removed, so "/do\nne" is requested as "/done", the path the
  // server answers.
  t.complete_url = "\t" + server.url("/do\nne") + " ";
  auto r = upload(t);
  ASSERT_TRUE(r) << r.error().message;
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "PUT");
  EXPECT_EQ(log[0].body, "panic: boom\n");
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(state().status, UploadStatus::Uploaded);
}

TEST_F(UploadTest, FailuresBackOffAndTheRetryGateOpensAtTheExactMillisecond) {
  UploadTicket bad = ticket();
  // A line feed in a value could start a new header line, so the request is refused before a
  // connection carries it. It still counts as the first failed attempt.
  bad.upload_headers = {{"x-a", "line\nfeed"}};
  EXPECT_EQ(upload(bad).error().message, "upload ticket contains an invalid header value");
  EXPECT_TRUE(server.requests().empty());
  auto st = state();
  EXPECT_EQ(st.status, UploadStatus::Failed);
  EXPECT_EQ(st.next_attempt_epoch_ms, s.now_ms() + 60'000);
  EXPECT_EQ(st.last_error, "upload ticket contains an invalid header value");

  // The first wait is 60,000 ms. At 59,999 ms the gate is shut, and one more millisecond opens it.
  s.clock.advance(std::chrono::milliseconds(59'999));
  EXPECT_EQ(upload(ticket()).error().message, "crash upload retry is not due yet");
  s.clock.advance(std::chrono::milliseconds(1));
  // Redirects are not followed: a 302 is a failure like any other status that is not a success.
  server.reply("PUT", "/put", {302, "", "text/plain", {{"Location", "/elsewhere"}}});
  EXPECT_EQ(upload(ticket()).error().message, "crash dump upload returned HTTP 302");
  // Twice the first wait, so this is the second counted failure. The call turned away by the gate
  // in between was not counted.
  EXPECT_EQ(state().next_attempt_epoch_ms, s.now_ms() + 120'000);

  server.reply("PUT", "/put", {200, "", "text/plain", {}});
  server.reply("POST", "/done", {500, "", "text/plain", {}});
  // Exactly the 120,000 ms of the second wait. The failed completion below is the third failure,
  // which sets a wait of 240,000 ms, the four minutes advanced later.
  s.clock.advance(std::chrono::minutes(2));
  EXPECT_EQ(upload(ticket()).error().message, "crash upload completion returned HTTP 500");

  // The completion's headers are the completion's: the file is sent first, then they fail.
  UploadTicket bad_completion = ticket();
  bad_completion.complete_headers = {{"x-a", "line\nfeed"}};
  s.clock.advance(std::chrono::minutes(4));
  // The server's log grows over the whole test, so the check compares against the count before
  // this upload: one more request, the PUT, and no POST.
  const size_t before = server.requests().size();
  EXPECT_EQ(upload(bad_completion).error().message, "upload ticket contains an invalid header value");
  const auto log = server.requests();
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_EQ(log.back().method, "PUT");
  EXPECT_EQ(state().status, UploadStatus::Failed);

  // The wait is 60,000 ms doubled for each attempt after the first: attempt 9 gives 60,000 * 256 =
  // 15,360,000. Attempt 10 would give 30,720,000 and is held at six hours, 21,600,000. Zero
  // attempts count as one, and the largest count must not overflow the doubling.
  EXPECT_EQ(retry_delay_ms(0), 60'000u);
  EXPECT_EQ(retry_delay_ms(9), 15'360'000u);
  EXPECT_EQ(retry_delay_ms(10), 21'600'000u);
  EXPECT_EQ(retry_delay_ms(UINT32_MAX), 21'600'000u);
}

TEST_F(UploadTest, TheTenthFailureWaitsSixHoursAndAttemptsStopAtTheirLargestValue) {
  CrashUploadState st = state();
  // Writing nine attempts to the state file makes the next failure the tenth without going through
  // nine waits.
  st.attempts = 9;
  ASSERT_TRUE(write_json(s.folder(id()) / "upload-state.json", st));
  UploadTicket t = ticket();
  t.upload_url = "http://127.0.0.1:1/closed";
  EXPECT_EQ(upload(t).error().message, "crash dump upload request failed");
  EXPECT_EQ(state().attempts, 10u);
  EXPECT_EQ(state().next_attempt_epoch_ms, s.now_ms() + 21'600'000);

  st = state();
  st.attempts = UINT32_MAX;
  // The failure above set a wait of six hours. Without clearing it the gate would refuse this
  // upload before the attempt count is touched.
  st.next_attempt_epoch_ms.reset();
  st.status = UploadStatus::Uploaded;
  ASSERT_TRUE(write_json(s.folder(id()) / "upload-state.json", st));
  auto r = upload(ticket());
  ASSERT_TRUE(r) << r.error().message;
  // The count stays at its largest value instead of wrapping to zero, which would bring back the
  // shortest wait.
  EXPECT_EQ(r->attempts, UINT32_MAX) << "an uploaded report passing the gates is sent again";
}

TEST_F(UploadTest, AChangedReportFileIsNotSent) {
  // The temporary stream closes at the end of the statement, so the added bytes are in the file
  // before the upload reads it. They change both its size and its digest.
  std::ofstream(s.folder(id()) / report.manifest.file_name, std::ios::app) << "tampered";
  EXPECT_EQ(upload(ticket()).error().message, "crash report integrity verification failed");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(state().status, UploadStatus::Pending);
}

// A manifest names a plain file of its own report folder. One planted with another file's name
// and that file's size and digest, so that the integrity check alone would pass, sends nothing and
// leaves the upload state as it was.
TEST_F(UploadTest, AManifestNamingAnotherFileSendsNothing) {
  const std::string secret = "another file of this machine\n";
  const fs::path outside = s.dir.path() / "secret.txt";
  put(outside, secret);
  // A second report with the same bytes gives the "../" case a real file whose size and digest
  // match the planted manifest, so only the name check can stop it.
  put(s.dir.path() / "other.panic.txt", secret);
  const auto other = import_report(s.context, s.dir.path() / "other.panic.txt", CrashKind::PanicLog, s.clock);
  ASSERT_TRUE(other) << other.error().message;
  const fs::path folder = s.folder(id());
  put(folder / "sub" / "report.panic.txt", secret);
  fs::create_symlink(outside, folder / "linked.panic.txt");
  // The name with a zero byte is built with its length, 16 characters plus the zero and the x,
  // because a plain C string would end at the zero and become a valid name.
  const struct {
    std::string name;
    const char* error;
  } cases[] = {
      {"../" + other->manifest.report_id + "/report.panic.txt", "invalid crash report file name"},
      {"../../../secret.txt", "invalid crash report file name"},
      {outside.string(), "invalid crash report file name"},
      {"sub/report.panic.txt", "invalid crash report file name"},
      {"..", "invalid crash report file name"},
      {".", "invalid crash report file name"},
      {"", "invalid crash report file name"},
      {std::string("report.panic.txt\0x", 18), "invalid crash report file name"},
      {"linked.panic.txt", "crash report file must not be a symbolic link"},
  };
  const std::string state_before = slurp(folder / "upload-state.json");
  for (const auto& c : cases) {
    // Starts from the genuine manifest and changes just the name, size and digest, so that no
    // other field can cause the refusal.
    CrashManifest planted = report.manifest;
    planted.file_name = c.name;
    planted.size_bytes = secret.size();
    planted.sha256 = *hash_file(outside);
    ASSERT_TRUE(write_json(folder / "manifest.json", planted));
    auto r = upload(ticket());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    EXPECT_EQ(slurp(folder / "upload-state.json"), state_before) << c.name;
  }
  EXPECT_TRUE(server.requests().empty());

  // The send itself opens no link either, should one replace the file after its check.
  CrashManifest linked = report.manifest;
  linked.size_bytes = secret.size();
  // Calls the sending step directly, past the checks that upload_report makes first. The size
  // matches the link's target, so a wrong size cannot be the reason it fails.
  EXPECT_FALSE(perform_upload(folder / "linked.panic.txt", linked, ticket()));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace calbrest_crash_core
