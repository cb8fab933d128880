/*
 * Runs resolve against a local TLS server, with a clock set by hand and a fresh data folder for
 * each test. A test scripts the server's reply, often after placing a stored snapshot, and
 * compares the whole resolution: revision, source, reason and value. Requests recorded by the
 * server show what was sent, and the files left in the folder show what was kept. The built-in
 * default for telemetry is true, so a false result must come from a snapshot.
 */
#include "quarrix_config/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>


#include "core/fs.h"
#include "core/time.h"
#include "quarrix_config/config_snapshot.h"
#include "testing/loopback_server.h"
#include "testing/ed25519_signer.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace quarrix_config {
namespace {

namespace fs = std::filesystem;

using Signer = vtest::Ed25519Signer;

// The server's certificate and the CA file given to the client must come from the same authority,
// so a single one is shared by all tests.
const vtest::TestCa& ca() {
  static const vtest::TestCa c;
  return c;
}

constexpr const char* kPath = "/api/client/apps/com.example.app/config/snapshot";

class Resolve : public ::testing::Test {
 protected:
  // The key is made per test; snapshots of this fixture verify only with the key that config()
  // passes.
  Signer signer;
  vtest::TempDir tmp;
  vtest::LoopbackServer server{ca()};
  // The clock stands at 2029-06-01, seven months before the default expiry of the snapshots below.
  core::ManualClock clock{std::chrono::time_point_cast<core::Clock::WallTime::duration>(
      *core::parse_rfc3339("2029-06-01T00:00:00Z"))};

  // The default base ends in two slashes, so the tests that use it also rely on their removal. The
  // data folder does not exist yet: resolve creates it, and a test that stores a file first must
  // create it itself. The clock is passed by address and belongs to the fixture.
  ResolveConfig config(std::string base = {}) {
    return {.base_url = base.empty() ? server.url("") + "//" : base,
            .app_id = "com.example.app",
            .app_version = "0.2.1",
            .environment = "prod",
            .platform = "linux",
            .data_dir = tmp.path() / "runtime",
            .public_key_pem = signer.public_pem(),
            .ca_file = ca().ca_file(),
            .clock = &clock};
  }
  Snapshot snapshot(uint64_t revision, bool telemetry, std::string expires = "2030-01-01T09:00:00+09:00",
                    std::string etag = "e1") {
    Snapshot s;
    s.revision = revision;
    s.etag = std::move(etag);
    s.expires_at = std::move(expires);
    s.values[kTelemetryEnabledKey] = telemetry;
    // Ed25519 signatures are deterministic, so two calls with equal arguments give the same JSON
    // text, and tests can compare a stored file with a snapshot built anew.
    s.signature = signer.sign_base64(signed_message(s));
    return s;
  }
  void serve(const Snapshot& s) { server.reply("GET", kPath, {.status = 200, .body = s.to_json()}); }
  fs::path lkg() { return tmp.path() / "runtime" / kLastKnownGoodName; }
  // Looks at the latest request. The two marker texts tell a request without the header from no
  // request at all.
  std::string header(const char* name) {
    auto log = server.requests();
    if (log.empty()) return "<no request>";
    auto it = log.back().headers.find(name);
    return it == log.back().headers.end() ? "<absent>" : it->second;
  }
};

ConfigResolution res(std::optional<uint64_t> revision, const char* source, const char* reason, bool telemetry) {
  return {.revision = revision, .source = source, .reason_code = reason, .telemetry_enabled = telemetry};
}

TEST_F(Resolve, FreshSnapshotIsUsedAndKeptAsLastKnownGood) {
  serve(snapshot(7, false));
  EXPECT_EQ(resolve(config()), res(7, "remote", "updated", false));
  // The file holds the snapshot as to_json writes it.
  EXPECT_EQ(*core::fs::read_file(lkg()), snapshot(7, false).to_json());
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  const std::string id = *core::fs::read_file(tmp.path() / "runtime" / kInstallIdName);
  // The environment is sent twice, also as the channel, and the identity is the one that this
  // start has just created in the folder.
  EXPECT_EQ(log[0].target, std::string(kPath) + "?version=0.2.1&platform=linux&install_id=" + id +
                               "&environment=prod&channel=prod");
  EXPECT_EQ(header("If-None-Match"), "<absent>");

  // Next start: the stored tag goes back; a 304 keeps the stored values.
  server.reply("GET", kPath, {.status = 304});
  EXPECT_EQ(resolve(config()), res(7, "remote", "not_modified", false));
  EXPECT_EQ(header("If-None-Match"), "\"e1\"");
}

TEST_F(Resolve, RefusedSnapshotsFallBackToTheLastKnownGood) {
  // The comma expression creates the folder before the write needs it, then yields the path.
  ASSERT_TRUE(write_last_known_good((fs::create_directories(tmp.path() / "runtime"), lkg()), snapshot(3, false)));
  Snapshot bad_signature = snapshot(8, true);
  // A genuine signature by the right key, but made for revision 9, so it does not fit the text of
  // revision 8.
  bad_signature.signature = snapshot(9, true).signature;
  Snapshot extra_key = snapshot(8, true);
  extra_key.values["app.other"] = true;
  // Signed again, so the unknown key alone is the reason for the refusal.
  extra_key.signature = signer.sign_base64(signed_message(extra_key));
  const Snapshot expired = snapshot(8, true, "2029-06-01T09:00:00+09:00");  // exactly now
  for (const Snapshot& s : {bad_signature, extra_key, expired}) {
    serve(s);
    EXPECT_EQ(resolve(config()), res(3, "last_known_good", "remote_unavailable", false)) << s.to_json();
  }
  EXPECT_EQ(*core::fs::read_file(lkg()), snapshot(3, false).to_json()) << "the stored snapshot stays";
  // The body is a valid snapshot, which a status outside 200 to 299 must keep from being used. A
  // redirect counts as such a status and is not an invitation to fetch the Location.
  for (int status : {302, 301, 500, 404}) {
    server.reply("GET", kPath, {.status = status, .body = snapshot(8, true).to_json(),
                                .headers = {{"Location", server.url("/elsewhere")}}});
    EXPECT_EQ(resolve(config()).source, "last_known_good") << status;
  }
}

TEST_F(Resolve, ExpiredStoredSnapshotStillServesButIsNotCurrent) {
  fs::create_directories(tmp.path() / "runtime");
  // Expired five months before the clock's time. Reading the stored copy ignores expiry, so its
  // tag is still sent, but the 304 cannot make it current.
  ASSERT_TRUE(write_last_known_good(lkg(), snapshot(3, false, "2029-01-01T00:00:00Z")));
  server.reply("GET", kPath, {.status = 304});
  EXPECT_EQ(resolve(config()), res(3, "last_known_good", "remote_unavailable", false));
  // With the server gone the request itself fails, and the outcome is the same as for the 304
  // above.
  server.stop();
  EXPECT_EQ(resolve(config()), res(3, "last_known_good", "remote_unavailable", false));
}

TEST_F(Resolve, WithoutAStoredSnapshotA304IsNoAnswer) {
  server.reply("GET", kPath, {.status = 304});
  // There is nothing for a 304 to confirm, so the default applies. The identity was created before
  // the request and stays for the next start.
  EXPECT_EQ(resolve(config()), res(std::nullopt, "defaults", "remote_unavailable", true));
  EXPECT_TRUE(fs::exists(tmp.path() / "runtime" / kInstallIdName));
}

TEST_F(Resolve, LinkedLastKnownGoodIsIgnored) {
  fs::create_directories(tmp.path() / "runtime");
  ASSERT_TRUE(write_last_known_good(tmp.path() / "elsewhere.json", snapshot(3, false)));
  // The target is a properly signed snapshot; being reached through a link is enough to leave it
  // out, both for its values and for its tag.
  fs::create_symlink(tmp.path() / "elsewhere.json", lkg());
  server.reply("GET", kPath, {.status = 304});
  EXPECT_EQ(resolve(config()), res(std::nullopt, "defaults", "remote_unavailable", true));
  EXPECT_EQ(header("If-None-Match"), "<absent>");
}

// A tag with a line break would end the header and start another of the backend's choosing.
TEST_F(Resolve, StoredTagWithALineBreakNeverReachesAHeader) {
  fs::create_directories(tmp.path() / "runtime");
  // CR and LF together, LF alone and CR alone are tried. These snapshots carry valid signatures,
  // so it is the tag that rules them out.
  for (const std::string& tag : {std::string("e1\r\nX-Injected: 1"), std::string("e1\nX"), std::string("e1\rX")}) {
    ASSERT_TRUE(write_last_known_good(lkg(), snapshot(3, false, "2030-01-01T00:00:00Z", tag)));
    server.reply("GET", kPath, {.status = 304});
    EXPECT_EQ(resolve(config()), res(std::nullopt, "defaults", "remote_unavailable", true));
    EXPECT_EQ(header("If-None-Match"), "<absent>");
    EXPECT_EQ(header("X-Injected"), "<absent>");
  }
  // The file of the last round, with its own bad tag, is still in the folder, so neither the fresh
  // nor the stored snapshot can serve.
  serve(snapshot(9, true, "2030-01-01T00:00:00Z", "fresh\r\nX-Injected: 1"));
  EXPECT_EQ(resolve(config()).source, "defaults") << "nor is such a tag stored from a fresh snapshot";
}

TEST_F(Resolve, BodyBoundIs65536Bytes) {
  Snapshot s = snapshot(5, true);
  std::string exact = s.to_json();
  // Trailing spaces are allowed after the JSON value, so the body grows to exactly 65536 bytes
  // without changing the snapshot.
  exact += std::string(65536 - exact.size(), ' ');
  server.reply("GET", kPath, {.status = 200, .body = exact});
  EXPECT_EQ(resolve(config()), res(5, "remote", "updated", true));
  // The first half stored a copy; left in place, it would answer for the refused body and hide the
  // default.
  fs::remove(lkg());
  server.reply("GET", kPath, {.status = 200, .body = exact + " "});
  EXPECT_EQ(resolve(config()), res(std::nullopt, "defaults", "remote_unavailable", true));
}

TEST_F(Resolve, DeclaredLengthAboveTheBoundIsRefusedUnread) {
  // The header announces 1000000 bytes, far above the 65536 allowed, and the body is produced in
  // chunks of 4096 spaces. Inside the handler, res is the HTTP response and not the helper above.
  server.handle("GET", kPath, [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_header("Content-Length", "1000000");
    res.set_content_provider(1000000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      static const std::string chunk(4096, ' ');
      sink.write(chunk.data(), chunk.size());
      return true;
    });
  });
  EXPECT_EQ(resolve(config()), res(std::nullopt, "defaults", "remote_unavailable", true));
}

TEST_F(Resolve, EmptyValuesTakeTheDefault) {
  Snapshot s = snapshot(4, false);
  s.values.clear();
  s.signature = signer.sign_base64(signed_message(s));
  serve(s);
  // The revision comes from the snapshot while the value comes from the schema, as the snapshot is
  // valid but silent about the key.
  EXPECT_EQ(resolve(config()), res(4, "remote", "updated", true));
}

// A server that takes the connection and never answers: the whole exchange is bounded.
TEST_F(Resolve, SilentServerIsGivenUpWithinTheRequestTime) {
  core::fs::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The socket listens but nothing accepts. The kernel still completes the TCP connection from the
  // backlog, so the limit on connecting does not end the wait, and the TLS handshake gets no
  // answer.
  ASSERT_EQ(::listen(silent.get(), 4), 0);
  socklen_t len = sizeof addr;
  // Port 0 in the bind lets the kernel pick a free one, which is read back here for the URL.
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve(config("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)))),
            res(std::nullopt, "defaults", "remote_unavailable", true));
  // Five seconds for the whole request, with half a second to spare.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5500));
}

// The query carries the stored identity without its white space, however much surrounds it; the
// file is not replaced.
TEST_F(Resolve, AnInstallIdPaddedWithWhiteSpaceIsSentTrimmedAndKept) {
  const fs::path file = tmp.path() / "runtime" / kInstallIdName;
  fs::create_directories(file.parent_path());
  // 1000 spaces, the 36 characters of the identity and 1000 newlines make a file of 2036 bytes.
  const std::string padded = std::string(1000, ' ') + "6F9619FF-8B86-D011-B42D-00C04FC964FF" + std::string(1000, '\n');
  std::ofstream(file, std::ios::binary) << padded;
  serve(snapshot(7, false));
  EXPECT_EQ(resolve(config()), res(7, "remote", "updated", false));
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, std::string(kPath) +
                               "?version=0.2.1&platform=linux&install_id=6F9619FF-8B86-D011-B42D-00C04FC964FF"
                               "&environment=prod&channel=prod");
  // Trimming affects what is sent, not what is stored.
  EXPECT_EQ(*core::fs::read_file(file), padded);
}

TEST(InstallId, TrimmedUuidIsKeptAndAReplacementIsRenamedOver) {
  vtest::TempDir dir;
  const fs::path path = dir.path() / kInstallIdName;
  std::ofstream(path) << "  6F9619FF-8B86-D011-B42D-00C04FC964FF\n";
  EXPECT_EQ(*read_or_create_install_id(dir.path()), "6F9619FF-8B86-D011-B42D-00C04FC964FF");

  // Text that is no UUID must be replaced, not sent.
  std::ofstream(path, std::ios::trunc) << "not an id";
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  auto fresh = read_or_create_install_id(dir.path());
  ASSERT_TRUE(fresh);
  // 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(fresh->size(), 36u);
  EXPECT_EQ(*core::fs::read_file(path), *fresh);
  // A second call returns the stored identity, so it stays stable from one start to the next.
  EXPECT_EQ(*read_or_create_install_id(dir.path()), *fresh);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), kInstallIdName) << "no temporary file is left";
}

}  // namespace
}  // namespace quarrix_config
