/*
 * Drives the asset downloader and the runtime manifest download against loopback HTTP servers,
 * then compares the file on disk, the error text, the request counts and the journal events with
 * exact expectations. The fixture swaps in a manual clock and clears the remembered failures and
 * source speeds, because that state lives outside the fixture and would carry over between tests.
 * A typical download test serves a patterned body, wraps its sources into a job and calls the
 * blocking entry point; the speed test fills in request, tuning and state itself. The final test
 * needs no fixture, since it checks a pure mapping from failure to reason code.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "asset_download/driver.h"
#include "asset_download/jobs.h"
#include "asset_download/manifest.h"
#include "asset_download/sources.h"
#include "asset_download_ranges/transfer.h"
#include "core/clock.h"
#include "core/digest.h"
#include "core/journal.h"
#include "testing/loopback_server.h"
#include "testing/ranged_file.h"
#include "testing/temp_dir.h"

namespace driver_test {

namespace ad = asset_download;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// The empty braces make the end-of-stream iterator. A missing file reads as an empty string, so a
// comparison with a non-empty body fails instead of throwing.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Opening truncates what was there. The stream is a temporary, so it is flushed and closed by the
// end of the statement and the next line can already read the bytes.
void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every wait of the driver runs on a manual clock, so back-offs of seconds take none.
class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    ad::set_download_clock(&clock);
    ad::clear_recent_failures();
    ad::clear_source_speed_cache();
  }
  void TearDown() override {
    // The fixture owns the clock, so the pointer is withdrawn here, before the member is
    // destroyed.
    ad::set_download_clock(nullptr);
    ad::clear_source_speed_cache();
  }
  // Needs at least one source, because front() is undefined on an empty vector. Repeated calls
  // within a test give the same destination, so a test can put bytes there first to stand for an
  // earlier download.
  ad::DownloadJob job(const std::string& sha, uint64_t size, std::vector<ad::Source> sources) {
    ad::DownloadJob j;
    // Has to come before the move below, which empties the vector.
    j.configured_url = sources.front().url;
    j.destination = dir.file("asset.part");
    j.expected_size = size;
    j.expected_sha256 = sha;
    j.proxy_mode = "direct";
    j.explicit_sources = std::move(sources);
    return j;
  }
  core::ManualClock clock;
  vtest::TempDir dir;
  runtime_journal::ScopedCapture journal;
};

}  // namespace

TEST_F(Driver, UnavailableSourceIsRetriedOnceThenTheNextServes) {
  vtest::LoopbackServer a, b;
  auto body = vtest::patterned_body(200'000);
  std::vector<core::Clock::MonoTime> seen;
  // The handler runs on a server thread while the test thread is blocked in the download, so the
  // vector is locked.
  std::mutex mu;
  a.handle("GET", "/f", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    // Records manual time, so the gap between two entries is the back-off the driver asked for,
    // not the time the test took.
    seen.push_back(clock.mono_now());
    res.status = 503;
  });
  vtest::RangedFile fb(b, "/f", body);
  auto j = job(core::sha256_hex(*body), body->size(), {{"a", a.url("/f"), std::nullopt}, {"b", b.url("/f"), std::nullopt}});
  ASSERT_TRUE(ad::download_asset_blocking(j));
  EXPECT_TRUE(read_file(j.destination) == *body);
  // The first try and one retry; after that the driver leaves this source for the next one.
  ASSERT_EQ(seen.size(), 2u);
  // The back-off may exceed its two-second base by up to half a second: 2300 ms passes, while 1900
  // ms or 2600 ms fails.
  EXPECT_GE(seen[1] - seen[0], 2000ms);
  EXPECT_LE(seen[1] - seen[0], 2500ms);
  EXPECT_EQ(fb.requests(), 1u);
}

TEST_F(Driver, ThreePassesPauseAndTheNextCallResumesAtTheSavedCount) {
  vtest::LoopbackServer a;
  auto body = vtest::patterned_body(300'000);
  vtest::RangedFile fa(a, "/f", body, {.status = 503});
  auto j = job(core::sha256_hex(*body), body->size(), {{"a", a.url("/f"), std::nullopt}});
  // Stands for an interrupted download: the first 1000 bytes are right, so a resumed file can
  // still match the digest of the whole body.
  write_file(j.destination, std::string_view(*body).substr(0, 1000));
  auto r = ad::download_asset_blocking(j);
  ASSERT_FALSE(r);
  // The 1000 comes from the saved file alone, since the 503 answers add nothing to it. The partial
  // survives the failure, which the second call relies on.
  EXPECT_EQ(r.error().message, "Download paused after 1000 of 300000 bytes; HTTP 503. Retry resumes saved bytes");
  EXPECT_EQ(fa.requests(), 6u);  // two tries in each of three passes
  auto failed = journal.sink().events_named("asset_source_status");
  ASSERT_FALSE(failed.empty());
  // 1000 lies strictly between 0 and 300000, so the code is the partial one, although the last
  // answer was an HTTP error.
  EXPECT_EQ(failed.back().fields["reason_code"], "download-partial");
  // Default knobs drop the 503, so the same server now serves the body.
  fa.set_knobs({});
  // Forgets the six failed requests, so the count below covers the second call alone.
  a.clear_requests();
  ad::clear_recent_failures();
  ASSERT_TRUE(ad::download_asset_blocking(j));
  ASSERT_EQ(a.requests().size(), 1u);
  // Range ends are inclusive: the last byte of 300000 has index 299999, and 299000 bytes remain to
  // be fetched.
  EXPECT_EQ(a.requests()[0].headers.find("Range")->second, "bytes=1000-299999");
  EXPECT_TRUE(read_file(j.destination) == *body);
}

// A refused connection is a passing failure: each source is tried again after its back-off, and
// the failure names the connection.
TEST_F(Driver, RefusedConnectionsAreRetriedAfterABackOff) {
  // Nothing listens on these ports.
  auto j = job(std::string(64, 'a'), 1000, {{"a", "http://127.0.0.1:9/f", std::nullopt}, {"b", "http://127.0.0.1:1/f", std::nullopt}});
  const auto start = clock.mono_now();
  auto r = ad::download_asset_blocking(j);
  ASSERT_FALSE(r);
  // The message is checked in two pieces because the route named after "via" is left open here.
  EXPECT_TRUE(r.error().message.starts_with("Download paused after 0 of 1000 bytes; 127.0.0.1 via ")) << r.error().message;
  EXPECT_NE(r.error().message.find(": connection, DNS, TLS or proxy failure"), std::string::npos)
      << r.error().message;
  // Measured on the manual clock, so a whole second here costs the test no real waiting.
  EXPECT_GE(clock.mono_now() - start, 1s) << "the sources were waited for before they were tried again";
}

TEST_F(Driver, CorruptedBytesRemoveTheFileAndNameTheSources) {
  vtest::LoopbackServer a;
  auto body = vtest::patterned_body(100'000);
  // The body keeps its full length and differs at one offset, so the size looks right and the
  // digest has to catch it.
  vtest::RangedFile fa(a, "/f", body, {.corrupt_at = 777});
  auto j = job(core::sha256_hex(*body), body->size(), {{"a", a.url("/f"), std::nullopt}});
  auto r = ad::download_asset_blocking(j);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Downloaded file failed SHA-256 verification (last source a, host 127.0.0.1); invalid partial removed; "
            "contributing sources: {\"a (127.0.0.1)\"}");
  // A full-size file left here would be taken as complete by the next call, which hashes such a
  // file before it asks any source.
  EXPECT_FALSE(std::filesystem::exists(j.destination));
  EXPECT_EQ(journal.sink().events_named("asset_source_status").back().fields["reason_code"],
            "download-checksum-mismatch");
}

TEST_F(Driver, CompleteCorrectFileNeedsNoRequest) {
  vtest::LoopbackServer a;
  auto body = vtest::patterned_body(5000);
  vtest::RangedFile fa(a, "/f", body);
  auto j = job(core::sha256_hex(*body), body->size(), {{"a", a.url("/f"), std::nullopt}});
  // The saved file already has the expected size, so hashing it settles the job without a request.
  write_file(j.destination, *body);
  ASSERT_TRUE(ad::download_asset_blocking(j));
  EXPECT_EQ(fa.requests(), 0u);
  // Same bytes and same size under another digest: a matching size alone must not pass.
  j.expected_sha256 = std::string(64, 'a');
  auto r = ad::download_asset_blocking(j);
  // No source is named, unlike after a corrupted download, because none contributed during this
  // call.
  EXPECT_EQ(r.error().message, "Saved complete file failed SHA-256 verification; invalid partial removed");
  EXPECT_FALSE(std::filesystem::exists(j.destination));
  // The call ends with the error once the file is removed; it does not start a fresh download by
  // itself.
  EXPECT_EQ(fa.requests(), 0u);
}

TEST_F(Driver, SlowSourcesMoveToTheEndAtMostTwice) {
  vtest::LoopbackServer a, b, c;
  auto body = vtest::patterned_body(52'428'800);
  vtest::RangedFile fa(a, "/f", body), fb(b, "/f", body), fc(c, "/f", body);
  std::vector<ad::Source> sources{{"huggingface", a.url("/f"), std::nullopt},
                                  {"hf-mirror", b.url("/f"), std::nullopt},
                                  {"modelscope", c.url("/f"), std::nullopt}};
  // Measured earlier: every source far faster than loopback can ever be.
  ad::remember_source_speed(ad::speed_key("direct", "huggingface", a.url("/f")), 3e15);
  // The remembered speeds fall from the first source to the third, in step with the switch order
  // expected below. A real transfer stays far under any of them, so the source in use looks slow.
  ad::remember_source_speed(ad::speed_key("direct", "hf-mirror", b.url("/f")), 2e15);
  ad::remember_source_speed(ad::speed_key("direct", "modelscope", c.url("/f")), 1e15);
  ad::DownloadRequest rq;
  rq.destination = dir.file("big.part");
  rq.expected_size = body->size();
  rq.expected_sha256 = core::sha256_hex(*body);
  rq.proxy_mode = "direct";
  rq.configured_url = a.url("/f");
  rq.explicit_sources = sources;
  ad::DownloadTuning tuning;
  // A zero window lets the speed be judged without a minimum stretch of measuring first.
  tuning.min_speed_window = 0s;
  ad::DownloadJobState st;
  // The three times come from the clock the driver itself reads; a value from another clock would
  // make the elapsed times meaningless.
  st.operation_start = st.attempt_start = st.last_progress = clock.mono_now();
  ad::begin_asset_operation(rq.expected_sha256);
  ASSERT_TRUE(ad::download_asset(rq, tuning, st));
  EXPECT_TRUE(read_file(rq.destination) == *body);
  auto switches = journal.sink().events_named("asset_speed_switch");
  // Three sources allow two moves. The third is also far below its remembered speed, yet it is
  // kept and finishes the file.
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(switches[0].fields["from_source"], "huggingface");
  EXPECT_EQ(switches[0].fields["source"], "hf-mirror");
  EXPECT_EQ(switches[1].fields["from_source"], "hf-mirror");
  EXPECT_EQ(switches[1].fields["source"], "modelscope");
  // The event carries a running count, so the second switch reports 2.
  EXPECT_EQ(switches[1].fields["count"], 2);
}

TEST_F(Driver, ManifestSizeLimitTransportAndDigestRules) {
  vtest::LoopbackServer s;
  // 512 * 1024 bytes. This size is accepted and one byte more is refused below, which pins the
  // limit as inclusive.
  const std::string exact(524'288, 'm');
  s.reply("GET", "/exact", {200, exact});
  s.reply("GET", "/over", {200, exact + "m"});
  // The header value comes back as the request ID in the error text, with its punctuation kept.
  s.reply("GET", "/missing", {404, "", "text/plain", {{"x-amz-cf-id", "abc_DEF-1=="}}});
  s.reply("GET", "/proxy", {407, ""});
  s.reply("GET", "/legal", {451, ""});
  s.reply("GET", "/odd", {460, ""});
  ::setenv("VESPERLYN_LOCAL_AI_RUNTIME_MANIFEST_SHA256", core::sha256_hex(exact).c_str(), 1);
  auto ok = ad::download_runtime_manifest_blocking(s.url("/exact"), "direct", ad::kMaxRuntimeManifestBytes, "m");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->size(), 524'288u);
  EXPECT_EQ(ad::download_runtime_manifest_blocking(s.url("/over"), "direct", ad::kMaxRuntimeManifestBytes, "m")
                .error()
                .message,
            "Runtime manifest is too large");
  EXPECT_EQ(ad::download_runtime_manifest_blocking(s.url("/missing"), "direct", ad::kMaxRuntimeManifestBytes, "m")
                .error()
                .message,
            "Runtime manifest HTTP 404 Not Found from 127.0.0.1 via direct override; request ID abc_DEF-1==");
  // Every registered status carries its standard phrase; an unregistered one stands alone.
  for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
           {"/proxy", "407 Proxy Authentication Required"},
           {"/legal", "451 Unavailable For Legal Reasons"},
           {"/odd", "460"}}) {
    EXPECT_EQ(ad::download_runtime_manifest_blocking(s.url(path), "direct", ad::kMaxRuntimeManifestBytes, "m")
                  .error()
                  .message,
              fmt::format("Runtime manifest HTTP {} from 127.0.0.1 via direct override", text));
  }
  ::setenv("VESPERLYN_LOCAL_AI_RUNTIME_MANIFEST_SHA256", std::string(64, '0').c_str(), 1);
  // The body that passed above is refused once the pinned digest in the environment has changed.
  EXPECT_EQ(ad::download_runtime_manifest_blocking(s.url("/exact"), "direct", ad::kMaxRuntimeManifestBytes, "m")
                .error()
                .message,
            ad::kManifestNotPinned);
  // Plain HTTP is refused for this host. The loopback URLs above pass because the test build
  // allows HTTP manifests from loopback.
  EXPECT_EQ(ad::download_runtime_manifest_blocking("http://mirror.example/manifest.json", "direct",
                                                   ad::kMaxRuntimeManifestBytes, "m")
                .error()
                .message,
            ad::kManifestNotHttps);
  ::unsetenv("VESPERLYN_LOCAL_AI_RUNTIME_MANIFEST_SHA256");
}

// Something other than a regular file of ours at the partial file's path: the driver neither
// measures, hashes nor writes through it, whatever the server does with Range.
TEST_F(Driver, APlantedLinkPipeOrSecondNameAtThePartialFileIsRefused) {
  vtest::LoopbackServer a;
  auto body = vtest::patterned_body(100'000);
  vtest::RangedFile fa(a, "/f", body, {.ignore_range = true});
  // 36 characters of text and 964 dots make 1000 bytes, fewer than the 100000 expected, so seen
  // through a link the file would look like a resumable partial.
  const std::string precious = "the user's own file, 1000 bytes long" + std::string(964, '.');
  struct Case {
    const char* name;
    // Runs after the outside file has been written, and puts its entry at the partial file's path.
    std::function<void(const std::filesystem::path& partial, const std::filesystem::path& outside)> plant;
  };
  const std::vector<Case> cases = {
      {"link to a file", [](auto& partial, auto& outside) { std::filesystem::create_symlink(outside, partial); }},
      {"link to nothing",
       [](auto& partial, auto& outside) {
         // With the target gone the link dangles, so a plain create through it would bring the
         // outside file into being.
         std::filesystem::remove(outside);
         std::filesystem::create_symlink(outside, partial);
       }},
      {"hard link", [](auto& partial, auto& outside) { std::filesystem::create_hard_link(outside, partial); }},
      {"pipe", [](auto& partial, auto&) { ASSERT_EQ(::mkfifo(partial.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    auto j = job(core::sha256_hex(*body), body->size(), {{"a", a.url("/f"), std::nullopt}});
    const auto outside = dir.file("outside.txt");
    write_file(outside, precious);
    c.plant(j.destination, outside);
    auto r = ad::download_asset_blocking(j);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, asset_download_ranges::kNotOurPartialFile) << c.name;
    // False for the dangling link if nothing was written through it. Had the driver created the
    // target, the comparison below would fail, since the new content would differ.
    if (std::filesystem::exists(outside)) {
      EXPECT_EQ(read_file(outside), precious) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(outside))) << c.name;
    }
    // The refusal comes before any source is contacted.
    EXPECT_EQ(fa.requests(), 0u) << c.name;
    // Removes the link or pipe itself, not what it points to, so the next case finds the path
    // free.
    std::filesystem::remove(j.destination);
    std::filesystem::remove(outside);
  }
}

TEST(DownloadJobs, ReasonCodes) {
  // The arguments are message, received bytes, total bytes and HTTP status. This message matches
  // two text rules and comes with a partial count and a 404, yet cancellation wins.
  EXPECT_EQ(ad::failure_reason_code("x cancelled SHA-256", 5, 10, 404), "download-cancelled");
  // The digest text outranks the zero byte count, which would otherwise give the no-bytes code.
  EXPECT_EQ(ad::failure_reason_code("bad SHA-256", 0, 10, std::nullopt), "download-checksum-mismatch");
  EXPECT_EQ(ad::failure_reason_code(std::string(ad::kStalledText), 5, 10, std::nullopt), "download-stalled");
  // Without a known text the byte count decides before the status: 0 of 10 is no-bytes and 5 of 10
  // is partial, both despite the 404.
  EXPECT_EQ(ad::failure_reason_code("x", 0, 10, 404), "download-no-bytes");
  EXPECT_EQ(ad::failure_reason_code("x", 5, 10, 404), "download-partial");
  // With 10 of 10 bytes received the count explains nothing, so the status is used; 399 below does
  // not count as an HTTP error and falls through to the general code.
  EXPECT_EQ(ad::failure_reason_code("x", 10, 10, 404), "download-http-error");
  EXPECT_EQ(ad::failure_reason_code("x", 10, 10, 399), "download-failed");
}

}  // namespace driver_test
