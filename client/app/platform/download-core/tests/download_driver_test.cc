#include "download_driver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "core/digest.h"
#include "core/error.h"
#include "download_rig.h"
#include "testing/ranged_file.h"
#include "testing/temp_dir.h"

namespace calbrest_download_core {
namespace {

namespace fs = std::filesystem;
using test::Faults;
using test::ServedFile;

const vtest::TestCa& ca() {
  static const vtest::TestCa instance;
  return instance;
}

struct DriverTest : ::testing::Test {
  vtest::TempDir dir;
  vtest::LoopbackServer server{ca()};
  std::shared_ptr<const std::string> body = vtest::patterned_body(3 * 1024 * 1024 + 17);
  ServedFile file{server, "/file", *body};
  fs::path dest = dir.path() / "out" / "file.bin";
  std::mutex mu;
  std::vector<DownloadProgress> events;

  DownloadRequest request(bool with_sha = true) {
    auto r = DownloadRequest::make(server.url("/file"), dest);
    if (with_sha) r.expected_sha256 = core::sha256_hex(*body);
    return r;
  }
  DownloadOptions options(uint64_t segments = 4) {
    DownloadOptions o;
    o.segments = segments;
    o.ca_file = ca().ca_file();
    return o;
  }
  core::Result<DownloadOutcome> run(DownloadRequest r, uint64_t segments = 4, DownloadControl control = {}) {
    return download(std::move(r), options(segments), control, [this](const DownloadProgress& p) {
      std::lock_guard lock(mu);
      events.push_back(p);
    });
  }
  std::vector<std::string> side_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dest.parent_path()))
      if (e.path() != dest) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(DriverTest, FourSegmentsOverTlsAssembleTheExactBytesAndLeaveOnlyTheFile) {
  auto r = run(request());
  ASSERT_TRUE(r) << r.error().message;
  const auto& done = std::get<DownloadResult>(*r);
  EXPECT_EQ(done.size_bytes, body->size());
  EXPECT_EQ(done.sha256, core::sha256_hex(*body));
  EXPECT_EQ(done.segments, 4u);
  EXPECT_FALSE(done.resumed);
  EXPECT_EQ(core::sha256_file_hex(dest).value(), done.sha256);
  EXPECT_TRUE(side_files().empty());
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().event, "started");
  EXPECT_EQ(events.front().total_bytes, body->size());
  EXPECT_EQ(events.back().event, "completed");
  EXPECT_EQ(events.back().downloaded_bytes, body->size());
  const auto log = file.log();
  EXPECT_EQ(log.front(), "HEAD -");
  EXPECT_EQ(log.size(), 5u);  // the probe and four ranges
  // The run's connections are pooled: at least one range rides a connection an earlier request
  // left open (the probe's, or a range's that ended before another began).
  EXPECT_LE(server.connections(), 4u);

  // Already there and verified: nothing is sent.
  file.clear_log();
  events.clear();
  auto again = run(request());
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<DownloadResult>(*again).segments, 0u);
  EXPECT_TRUE(file.log().empty());
  EXPECT_TRUE(events.empty());
  auto unverifiable = run(request(false));
  EXPECT_EQ(unverifiable.error().message, "download destination already exists and cannot be verified");
}

TEST_F(DriverTest, APausedRunKeepsItsPartsAndTheNextFetchesOnlyTheMissingBytes) {
  Faults slow;
  slow.per_chunk = std::chrono::milliseconds(20);
  file.set(slow);
  std::thread pauser([&] {
    for (int i = 0; i < 500 && !fs::exists(part_path(dest, 3)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    (void)pause(dest);
  });
  auto first = run(request());
  pauser.join();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(std::holds_alternative<DownloadStatus>(*first));
  const auto paused = std::get<DownloadStatus>(*first);
  EXPECT_EQ(paused.state, "paused");
  EXPECT_GT(paused.downloaded_bytes, 0u);
  EXPECT_LT(paused.downloaded_bytes, body->size());
  EXPECT_EQ(events.back().event, "paused");
  EXPECT_TRUE(fs::exists(pause_path(dest)));

  std::vector<uint64_t> had;
  for (int i = 0; i < 4; ++i) had.push_back(fs::exists(part_path(dest, i)) ? fs::file_size(part_path(dest, i)) : 0);
  const auto plan = (*load_state(state_path(dest)))->ranges;
  file.set({});
  file.clear_log();
  events.clear();
  auto second = run(request());
  ASSERT_TRUE(second) << second.error().message;
  const auto& done = std::get<DownloadResult>(*second);
  EXPECT_TRUE(done.resumed);
  EXPECT_EQ(done.sha256, core::sha256_hex(*body));
  EXPECT_EQ(events.front().event, "started");
  EXPECT_EQ(events.front().downloaded_bytes, paused.downloaded_bytes);
  EXPECT_TRUE(events.front().resumed);
  // Each range asks only for what its part file lacks.
  std::vector<std::string> expected{"HEAD -"};
  for (int i = 0; i < 4; ++i) {
    const uint64_t from = plan[i].start + had[i];
    if (from <= *plan[i].end) expected.push_back(fmt::format("GET bytes={}-{}", from, *plan[i].end));
  }
  auto log = file.log();
  std::sort(log.begin() + 1, log.end());
  std::sort(expected.begin() + 1, expected.end());
  EXPECT_EQ(log, expected);
}

TEST_F(DriverTest, BadServers) {
  struct Case {
    const char* name;
    Faults faults;
    uint64_t segments;
    std::string error;
  };
  Faults ignore;
  ignore.ignore_range = true;
  Faults extra;
  extra.extra_bytes = 10;
  Faults shortened;
  shortened.short_by = 10;
  Faults shifted;
  shifted.content_range_shift = 1;
  Faults missing;
  missing.status = 404;
  const std::vector<Case> cases = {
      {"ignores ranges", ignore, 4, "download server stopped honoring byte ranges"},
      {"sends too much", extra, 4, "downloaded segment exceeded its declared range"},
      {"sends too little", shortened, 4, "downloaded segment is incomplete"},
      {"answers another range", shifted, 4, "download server returned an unexpected byte range"},
      {"has no such file", missing, 4, "download server returned HTTP 404"},
  };
  for (const auto& c : cases) {
    file.set(c.faults);
    auto r = run(request(), c.segments);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    EXPECT_FALSE(fs::exists(dest)) << c.name;
    for (const auto& n : side_files()) fs::remove(dest.parent_path() / n);
  }
  file.set({});
  auto wrong_size = request();
  wrong_size.expected_size = body->size() + 1;
  EXPECT_EQ(run(wrong_size).error().message,
            fmt::format("download size mismatch: expected {}, server reported {}", body->size() + 1, body->size()));
}

// A digest mismatch keeps the parts and the state: the next run joins the same bytes again and
// fails the same way, without fetching a range.
TEST_F(DriverTest, ADigestMismatchKeepsThePartsAndTheNextRunFailsAlikeWithoutFetching) {
  Faults corrupt;
  corrupt.corrupt_at = 12345;
  file.set(corrupt);
  EXPECT_EQ(run(request()).error().message, "download SHA256 verification failed");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(part_path(dest, i))) << i;
  EXPECT_TRUE(fs::exists(state_path(dest)));
  EXPECT_FALSE(fs::exists(assembly_path(dest)));
  file.set({});
  file.clear_log();
  EXPECT_EQ(run(request()).error().message, "download SHA256 verification failed");
  EXPECT_EQ(file.log(), std::vector<std::string>{"HEAD -"}) << "only the probe reaches the server";
  EXPECT_FALSE(fs::exists(assembly_path(dest)));
  EXPECT_FALSE(fs::exists(dest));
}

// A destination that someone else creates during the run is looked at only after the join and its
// checks: a bad join still reports itself, and a stale assembly file is not left behind either way.
TEST_F(DriverTest, ADestinationCreatedDuringTheRunIsCheckedAfterTheJoin) {
  struct Case {
    const char* name;
    bool corrupt;
    const char* error;
  };
  for (const Case& c : {Case{"sound join", false, "download destination already exists"},
                        Case{"bad join", true, "download SHA256 verification failed"}}) {
    fs::remove_all(dest.parent_path());
    fs::create_directories(dest.parent_path());
    std::ofstream(assembly_path(dest)) << "stale bytes of an earlier join";
    Faults faults;
    if (c.corrupt) faults.corrupt_at = 12345;
    file.set(faults);
    auto r = download(request(), options(), {}, [&](const DownloadProgress& p) {
      if (p.event == "started") std::ofstream(dest) << "someone else's";
    });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    EXPECT_FALSE(fs::exists(assembly_path(dest))) << c.name;
    std::ifstream in(dest);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's") << c.name;
  }
}

// A destination that is there but cannot be read answers the system's text unchanged, with no
// request sent (the process's own memory file: a regular file whose first read fails).
TEST_F(DriverTest, AnExistingDestinationThatCannotBeReadAnswersTheSystemText) {
  auto r = request();
  r.destination = "/proc/self/mem";
  auto outcome = run(std::move(r));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, core::os_error_text(EIO));
  EXPECT_TRUE(events.empty());
}

// An assembly that fails after joining (here the final rename, over a folder in the way) keeps
// every part and the state file, so the next run joins them again without fetching a byte.
TEST_F(DriverTest, AFailedAssemblyKeepsThePartsAndTheNextRunJoinsThemWithoutFetching) {
  fs::create_directories(dest / "in-the-way");
  auto r = request();
  r.overwrite = true;
  auto failed = run(r);
  ASSERT_FALSE(failed);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(part_path(dest, i))) << i;
  EXPECT_TRUE(fs::exists(state_path(dest)));
  fs::remove_all(dest);
  file.clear_log();
  auto second = run(r);
  ASSERT_TRUE(second) << second.error().message;
  const auto& done = std::get<DownloadResult>(*second);
  EXPECT_TRUE(done.resumed);
  EXPECT_EQ(done.sha256, core::sha256_hex(*body));
  EXPECT_EQ(file.log(), std::vector<std::string>{"HEAD -"}) << "only the probe reaches the server";
  EXPECT_TRUE(side_files().empty());
}

// A URL the standard tidies (surrounding spaces, a space in the path) is fetched as the standard
// writes it.
TEST_F(DriverTest, AnUntidyUrlIsFetchedAsTheStandardReadsIt) {
  ServedFile spaced{server, "/a file", *body};  // the server reads the path decoded
  auto r = request();
  r.url = " " + server.url("/a file") + "\n";
  auto outcome = run(std::move(r), 2);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(std::get<DownloadResult>(*outcome).sha256, core::sha256_hex(*body));
  EXPECT_FALSE(spaced.log().empty());
  EXPECT_TRUE(side_files().empty());
}

// Redirects are followed to https only, and the caller's authorisation stays with its host.
TEST_F(DriverTest, RedirectsStayOnHttpsAndDropAuthorisationOnAHostChange) {
  vtest::LoopbackServer plain;
  plain.serve_static("/file", *body);
  server.reply("GET", "/to-http", {302, "", "text/plain", {{"Location", plain.url("/file")}}});
  auto to_http = request();
  to_http.url = server.url("/to-http");
  EXPECT_EQ(run(to_http).error().message, "download request failed");
  EXPECT_TRUE(plain.requests().empty());

  vtest::LoopbackServer other{ca()};
  ServedFile elsewhere{other, "/file", *body};
  const std::string other_host = "https://localhost:" + std::to_string(other.port()) + "/file";
  server.reply("GET", "/moved", {302, "", "text/plain", {{"Location", other_host}}});
  auto moved = request();
  moved.url = server.url("/moved");
  moved.headers = {{"Authorization", "Bearer secret"}, {"X-Trace", "1"}};
  auto r = run(moved);
  ASSERT_TRUE(r) << r.error().message;
  const auto seen = other.requests();
  ASSERT_FALSE(seen.empty());
  for (const auto& q : seen) {
    EXPECT_EQ(q.headers.count("Authorization"), 0u) << q.method;
    EXPECT_EQ(q.headers.count("X-Trace"), 1u);
  }
}

TEST_F(DriverTest, CallerHeadersAreCheckedAndAnUnknownSizeRunsOneOpenRange) {
  auto bad = request();
  bad.headers = {{"X-A", "line\nfeed"}};
  EXPECT_EQ(run(bad).error().message, "invalid download header value");
  bad.headers = {{"Bad Name", "v"}};
  EXPECT_EQ(run(bad).error().message, "invalid download header name: Bad Name");

  vtest::LoopbackServer chunked{ca()};
  chunked.handle("GET", "/stream", [&](const httplib::Request&, httplib::Response& res) {
    auto data = body;
    res.set_chunked_content_provider("application/octet-stream", [data](size_t offset, httplib::DataSink& sink) {
      if (offset >= data->size()) {
        sink.done();
        return true;
      }
      return sink.write(data->data() + offset, std::min<size_t>(65'536, data->size() - offset));
    });
  });
  auto r = DownloadRequest::make(chunked.url("/stream"), dest);
  r.expected_sha256 = core::sha256_hex(*body);
  auto done = run(r);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(std::get<DownloadResult>(*done).segments, 1u);
  EXPECT_EQ(std::get<DownloadResult>(*done).size_bytes, body->size());
}

// A worker that ends abnormally ends the run with its own text, and the driver still joins every
// other worker before it returns (none is left running over the counters and client it shares).
TEST_F(DriverTest, AWorkerThatThrowsEndsTheRunAfterEveryWorkerIsJoined) {
  std::atomic<int> progress_calls{0};
  auto r = download(request(), options(4), DownloadControl{}, [&](const DownloadProgress& p) {
    if (p.event == "progress" && progress_calls.fetch_add(1) == 0) throw std::runtime_error("callback fault");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "download worker panicked");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(fs::exists(state_path(dest))) << "the plan stays for the next run";
  auto again = run(request());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(std::get<DownloadResult>(*again).resumed);
}

// A fault in a later range ends the run with the fault's text even when an earlier range has
// already failed in the ordinary way: range 0's part file is a folder, so its worker returns the
// system's error, while the progress callback fails in the others.
TEST_F(DriverTest, AWorkerFaultWinsOverAnEarlierRangesError) {
  fs::create_directories(part_path(dest, 0));
  std::atomic<int> faults{0};
  auto r = download(request(), options(4), DownloadControl{}, [&](const DownloadProgress& p) {
    if (p.event != "progress") return;
    faults.fetch_add(1);
    throw std::runtime_error("callback fault");
  });
  ASSERT_FALSE(r);
  ASSERT_GE(faults.load(), 1);
  EXPECT_EQ(r.error().message, "download worker panicked");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(fs::exists(state_path(dest)));
}

}  // namespace
}  // namespace calbrest_download_core
