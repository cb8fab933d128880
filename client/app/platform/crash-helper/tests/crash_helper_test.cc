/*
 * Checks the helper's output byte for byte, mostly by calling main_outcome() in the test process
 * and at the end by running the built program. The fixture supplies a temporary directory, a
 * capture context file that points at a spool inside it, and a clock set by hand. Tests import a
 * small crash file, then list, upload, clean up or delete it through the same command lines a
 * caller would use. Exact lines are compared because member order and null members are part of
 * what callers read.
 */
#include "crash_helper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <sstream>

#include "capture_context.h"
#include "core/digest.h"
#include "core/json.h"
#include "testing/child.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"

namespace calbrest_crash_helper {
namespace {

namespace fs = std::filesystem;
namespace cc = calbrest_crash_core;

// Creates or truncates the file. The temporary stream closes at the end of the statement, so the
// bytes are there for the next command.
void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The text is quoted as JSON, which matters for the usage message with its line feeds.
std::string error_line(const std::string& message) {
  return R"({"error":)" + core::json::quote(message) + R"(,"event":"failed"})" + "\n";
}

struct HelperTest : ::testing::Test {
  // Must stay ahead of spool and config: members are initialised in the order they are declared,
  // and both paths are built from this directory.
  vtest::TempDir dir;
  fs::path spool = dir.path() / "spool";
  fs::path config = dir.path() / "context.json";
  core::ManualClock clock{core::Clock::WallTime(std::chrono::milliseconds(1'800'000'000'000))};

  void SetUp() override {
    cc::CaptureContext c;
    c.app_id = "vesperlyn";
    c.app_version = "0.2.1";
    c.environment = "production";
    c.platform = "linux";
    c.architecture = "x86_64";
    c.spool_directory = spool;
    put(config, *cc::encode_context(c));
  }
  Outcome run(std::vector<std::string> args) { return main_outcome(args, clock); }
};

TEST_F(HelperTest, GoldenLinesOfImportListDeleteAndCleanup) {
  // The file's modification time is set to 1,700,000,000 seconds, and the expected
  // createdAtEpochMs is that time in milliseconds. The creation time therefore comes from the file
  // and not from the clock, which stands at 1,800,000,000,000.
  const fs::path crash = dir.path() / "c.dmp";
  put(crash, "MDMP");
  ::utimensat(AT_FDCWD, crash.c_str(), std::array<timespec, 2>{{{1'700'000'000, 0}, {1'700'000'000, 0}}}.data(), 0);
  const std::string digest = core::sha256_hex("MDMP");
  // The report ID is the first 32 hex digits of the content's SHA-256, so the test can work it out
  // before importing.
  const std::string id = digest.substr(0, 32);
  const std::string report =
      R"({"manifest":{"appId":"vesperlyn","appVersion":"0.2.1","architecture":"x86_64",)"
      R"("createdAtEpochMs":1700000000000,"environment":"production","fileName":"report.dmp",)"
      R"("installationId":null,"kind":"minidump","platform":"linux","reportId":")" + id +
      R"(","schemaVersion":1,"sha256":")" + digest +
      R"(","sizeBytes":4,"uploadPolicy":"ask"},"upload":{"attempts":0,"lastAttemptEpochMs":null,)"
      R"("lastError":null,"nextAttemptEpochMs":null,"status":"pending","uploadedAtEpochMs":null}})";
  auto imported = run({"import", "--config", config, "--kind", "minidump", "--file", crash});
  EXPECT_EQ(imported.exit_status, 0);
  EXPECT_EQ(imported.line, R"({"event":"imported","report":)" + report + "}\n");
  EXPECT_EQ(run({"list", "--spool", spool}).line, R"({"event":"reports","reports":[)" + report + "]}\n");
  // The clock is 100,000,000 seconds past the file's time, about 1,157 days, far over the 30-day
  // limit.
  EXPECT_EQ(run({"cleanup", "--spool", spool}).line, "{\"event\":\"cleaned\",\"removed\":1}\n")
      << "30 days is the default age";
  // Cleanup has already removed this report, so the line also shows that deleting an absent report
  // succeeds.
  EXPECT_EQ(run({"delete", "--spool", spool, "--report-id", id}).line,
            R"({"event":"deleted","reportId":")" + id + "\"}\n");
  EXPECT_EQ(run({"reconcile", "--config", config}).line, "{\"event\":\"reconciled\",\"reports\":[]}\n");
}

TEST_F(HelperTest, CommandLineErrors) {
  const std::string usage = kUsage;
  // Values are separate words. "--spool=/x" followed by "y" is read as an option with the odd name
  // "spool=/x", which leaves --spool missing, while without a following word it fails as a usage
  // error. The word after an option is taken as its value even when it starts with dashes, so
  // --report-id receives "--spool" and the ID check rejects it. A value made of blanks, the
  // no-break space included, counts as missing. 18446744073709551616 is one more than 64 bits can
  // hold.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, usage},
      {{"help"}, usage},
      {{"--consent-granted", "list"}, usage},
      {{"list", "--spool"}, usage},
      {{"list", "-x", "y"}, usage},
      {{"list", "--spool", " \u00a0"}, "--spool is required"},
      {{"list", "--spool", "a", "--spool", "b"}, "duplicate option: --spool"},
      {{"list", "--spool=/x"}, usage},
      {{"list", "--spool=/x", "y"}, "--spool is required"},
      {{"delete", "--report-id", "--spool", "--spool", "/s"}, "invalid crash report ID"},
      {{"cleanup", "--spool", "/nonexistent", "--max-reports", "-1"}, "--max-reports must be an unsigned integer"},
      {{"cleanup", "--spool", "/nonexistent", "--max-reports", " 1"}, "--max-reports must be an unsigned integer"},
      {{"cleanup", "--spool", "/nonexistent", "--max-reports", ""}, "--max-reports must be an unsigned integer"},
      {{"cleanup", "--spool", "/nonexistent", "--max-reports", "18446744073709551616"},
       "--max-reports must be an unsigned integer"},
      {{"import", "--config", "/nonexistent/c.json", "--kind", "x"}, "No such file or directory (os error 2)"},
      {{"import", "--config", "CONFIG"}, "--kind is required"},
      {{"import", "--config", "CONFIG", "--kind", "Minidump", "--file", "f"},
       "--kind must be minidump, panic_log or apple_diagnostic"},
  };
  for (auto& c : cases) {
    // The real config path is known only once the fixture exists, so the table holds the word
    // CONFIG and it is replaced here.
    for (auto& a : c.args)
      if (a == "CONFIG") a = config;
    auto out = run(c.args);
    EXPECT_EQ(out.exit_status, 1);
    EXPECT_EQ(out.line, error_line(c.error)) << (c.args.empty() ? "" : c.args[0]);
  }
  // A leading plus sign and the largest 64-bit value are both accepted as numbers. The spool holds
  // no reports, so nothing is removed.
  EXPECT_EQ(run({"cleanup", "--spool", spool, "--max-reports", "+5", "--max-age-days", "18446744073709551615"}).line,
            "{\"event\":\"cleaned\",\"removed\":0}\n");
  put(config, R"({"schemaVersion":1,"appId":"a","appVersion":"v","environment":"e","platform":"p","architecture":"x"})");
  auto missing = run({"reconcile", "--config", config});
  // The comparison stops before the column number, which depends on the length of the text above.
  EXPECT_NE(missing.line.find(R"("error":"invalid JSON: missing field `spoolDirectory` at line 1 column)"),
            std::string::npos)
      << missing.line;
}

TEST_F(HelperTest, TheTicketIsRemovedBeforeTheUploadAndKeptWhenItDoesNotRead) {
  vtest::LoopbackServer server;
  server.reply("PUT", "/put", {500, "", "text/plain", {}});
  const fs::path crash = dir.path() / "c.dmp";
  put(crash, "MDMP");
  ASSERT_EQ(run({"import", "--config", config, "--kind", "minidump", "--file", crash}).exit_status, 0);
  const std::string id = core::sha256_hex("MDMP").substr(0, 32);
  const fs::path ticket = dir.path() / "ticket.json";
  // The member "extra" is unknown, yet the error names the missing uploadUrl: unknown members are
  // passed over, as the next ticket confirms by getting past the parser.
  put(ticket, R"({"completeUrl":null,"extra":1})");
  EXPECT_NE(run({"upload", "--spool", spool, "--report-id", id, "--ticket", ticket}).line.find("invalid JSON: missing field `uploadUrl`"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(ticket));
  // This ticket parses, and completeUrl may be left out altogether.
  put(ticket, R"({"uploadUrl":")" + server.url("/put") + R"(","extra":1})");
  EXPECT_EQ(run({"upload", "--spool", spool, "--report-id", id, "--ticket", ticket}).line,
            error_line("explicit crash upload consent is required"));
  EXPECT_FALSE(fs::exists(ticket)) << "read once, gone whatever the outcome";
  EXPECT_TRUE(server.requests().empty());
  // Each try needs a newly written ticket, since the one before was removed.
  put(ticket, R"({"uploadUrl":")" + server.url("/put") + R"("})");
  // A repeated flag is accepted, whereas a repeated option with a value is reported as a
  // duplicate.
  EXPECT_EQ(run({"upload", "--consent-granted", "--spool", spool, "--report-id", id, "--ticket", ticket,
                 "--consent-granted"}).line,
            error_line("crash dump upload returned HTTP 500"));
  server.reply("PUT", "/put", {200, "", "text/plain", {}});
  // The HTTP 500 was the first counted failure and sets a wait of 60 seconds, which this ends
  // exactly.
  clock.advance(std::chrono::minutes(1));
  put(ticket, R"({"uploadUrl":")" + server.url("/put") + R"("})");
  // The starting time 1,800,000,000,000 plus the 60,000 ms just advanced. The result counts two
  // attempts, the HTTP 500 and this one; the refusal for lack of consent is not among them.
  const uint64_t now = 1'800'000'060'000;
  EXPECT_EQ(run({"upload", "--spool", spool, "--report-id", id, "--ticket", ticket, "--consent-granted"}).line,
            R"({"event":"uploaded","result":{"attempts":2,"reportId":")" + id + R"(","uploadedAtEpochMs":)" +
                std::to_string(now) + "}}\n");
}

TEST_F(HelperTest, TheProgramPrintsOneLineAndExitsWithItsStatus) {
  // Nothing has created the spool directory at this point, so listing a missing spool gives an
  // empty list and not an error.
  auto ok = vtest::run(CRASH_HELPER_PROGRAM, {"list", "--spool", spool.string()});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->exit_code, 0);
  EXPECT_EQ(ok->out, "{\"event\":\"reports\",\"reports\":[]}\n");
  EXPECT_EQ(ok->err, "");
  auto bad = vtest::run(CRASH_HELPER_PROGRAM, {});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->exit_code, 1);
  // The failure line also goes to standard output, so a caller has one stream to read.
  EXPECT_EQ(bad->out, error_line(kUsage));
}

}  // namespace
}  // namespace calbrest_crash_helper
