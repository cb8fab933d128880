// The helper programs' libraries.
//
//   1 GiB in 32 segments over loopback TLS   target >= 250 MB/s; baseline: the curl command
//                                     fetching the same file from the same server in the same run
//   listing 1,000 crash reports       target <= 200 ms; baseline: reading and parsing the same
//                                     2,000 record files with nlohmann::json, checking nothing
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "core/digest.h"
#include "core/process.h"
#include "download_driver.h"
#include "spool_listing.h"
#include "spool_records.h"
#include <httplib.h>

#include <atomic>
#include <thread>

#include "testing/test_ca.h"

namespace {

namespace fs = std::filesystem;
namespace cc = calbrest_crash_core;

// Used both to fill the spool and to check the listing, so the two counts cannot drift apart.
constexpr int kReports = 1000;

// Writes one folder per report with a manifest and an upload state, the two files that raw_read
// opens by name. Any failed write ends the run.
void make_spool(const fs::path& spool) {
  for (int i = 0; i < kReports; ++i) {
    cc::CrashManifest m;
    char id[33];
    // 32 hex digits and the terminating zero fill the 33 bytes exactly. Counting from i + 1 makes
    // the first id end in 1 rather than be all zeros.
    std::snprintf(id, sizeof id, "%032x", i + 1);
    m.report_id = id;
    m.app_id = "vesperlyn";
    m.app_version = "0.2.1";
    m.environment = "production";
    m.platform = "linux";
    m.architecture = "x86_64";
    // Scatters the creation times so they do not follow the ids: i = 0, 1, 2 give offsets 0, 919,
    // 838. As 7919 and 1000 share no factor, all the offsets differ.
    m.created_at_epoch_ms = 1'700'000'000'000 + static_cast<uint64_t>((i * 7919) % kReports);
    m.file_name = "report.dmp";
    m.size_bytes = 4096;
    m.sha256 = std::string(64, 'a');
    const fs::path folder = cc::report_folder(spool, m.report_id);
    fs::create_directories(folder);
    bench::check(cc::write_json(folder / "manifest.json", m), "write a manifest");
    bench::check(cc::write_json(folder / "upload-state.json", cc::CrashUploadState{}), "write a state");
  }
}

// The summed top-level sizes serve only as a result that depends on every parse, so the work
// cannot be optimised away.
size_t raw_read(const fs::path& spool) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(spool / "reports")) {
    for (const char* name : {"manifest.json", "upload-state.json"}) {
      std::ifstream in(e.path() / name);
      std::stringstream ss;
      ss << in.rdbuf();
      n += nlohmann::json::parse(ss.str()).size();
    }
  }
  return n;
}

void BM_ListCrashReports(benchmark::State& state) {
  bench::TempFolder dir("helpers-bench");
  make_spool(dir.path());
  const double baseline = bench::median_ms(5, [&] { benchmark::DoNotOptimize(raw_read(dir.path())); });
  double ours = 0;
  for (auto _ : state) {
    ours = bench::median_ms(5, [&] {
      auto listed = cc::list_reports(dir.path());
      // A listing that dropped reports would do less work and look faster, so a wrong count ends
      // the run instead of giving a figure.
      if (!listed || listed->size() != kReports) bench::die("the listing lost reports");
      benchmark::DoNotOptimize(listed);
    });
  }
  bench::report_ms(state, ours, "raw_parse_ms", baseline, "ratio", 200);
}

void BM_Download1GiB32Segments(benchmark::State& state) {
  namespace dc = calbrest_download_core;
  // The variable is in MiB and the shift turns it into bytes: 1024 becomes 1,073,741,824.
  const uint64_t size = static_cast<uint64_t>(bench::env_int("HELPERS_BENCH_MIB", 1024)) << 20;
  std::string body(size, '\0');
  // Marks the first byte of each 4 KiB block with the low eight bits of its index: offset 8192
  // gets 2, and the values start over after 256 blocks, which is 1 MiB.
  for (uint64_t i = 0; i < size; i += 4096) body[i] = static_cast<char>(i / 4096);
  // Must be taken here, because body is moved into the shared string below.
  const std::string sha = core::sha256_hex(body);
  vtest::TestCa ca;
  // One server thread per segment, so every range is served at once.
  httplib::SSLServer server(ca.server_cert_file().c_str(), ca.server_key_file().c_str());
  // A worker stays with its connection, so the pool has to exceed the segment count. 40 covers the
  // default 32; a HELPERS_BENCH_SEGMENTS above 40 would leave connections waiting for a thread.
  server.new_task_queue = [] { return new httplib::ThreadPool(40); };
  auto shared = std::make_shared<const std::string>(std::move(body));
  server.Get("/file", [shared](const httplib::Request&, httplib::Response& res) {
    res.set_header("Accept-Ranges", "bytes");
    // httplib calls the provider again with a new offset until the range is sent, so each call may
    // write just 1 MiB. The captured pointer keeps the body alive meanwhile.
    res.set_content_provider(shared->size(), "application/octet-stream",
                             [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(shared->data() + offset, std::min<size_t>(length, 1 << 20));
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until server.stop(), hence the thread. The port is already bound by
  // then, so the URL can be built from it.
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/file";
  bench::TempFolder dir("helpers-bench");

  const fs::path curl_out = dir.path() / "curl.bin";
  // A single run, which includes starting the process and writing the file to disk.
  const double curl_ms = bench::median_ms(1, [&] {
    core::process::SpawnOptions o;
    o.program = "/usr/bin/curl";
    o.args = {"-s", "--cacert", ca.ca_file().string(), "-o", curl_out.string(), url};
    auto child = core::process::Child::spawn(o);
    bench::check(child, "start curl");
    auto out = child->read_all(std::chrono::minutes(10));
    auto st = child->wait(std::chrono::minutes(1));
    // Three separate failures: the wait itself, no exit status, and an exit that was not a
    // success.
    if (!st || !*st || !(*st)->success()) bench::die("curl failed");
  });
  fs::remove(curl_out);
  double ours_ms = 0;
  // Nanoseconds from t0 to the latest "progress" event. Atomic, so the callback may store it from
  // any thread.
  std::atomic<int64_t> last_progress_ns{0};
  std::chrono::steady_clock::time_point t0;
  for (auto _ : state) {
    const fs::path dest = dir.path() / "ours.bin";
    t0 = std::chrono::steady_clock::now();
    ours_ms = bench::median_ms(1, [&] {
      auto request = dc::DownloadRequest::make(url, dest);
      request.expected_sha256 = sha;
      dc::DownloadOptions options;
      options.segments = static_cast<uint64_t>(bench::env_int("HELPERS_BENCH_SEGMENTS", 32));
      options.ca_file = ca.ca_file();
      auto r = dc::download(std::move(request), options, dc::DownloadControl{}, [&](const dc::DownloadProgress& p) {
        if (p.event == "progress")
          last_progress_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                                 .count();
      });
      bench::check(r, "download");
    });
    // Each iteration starts with no file at the destination.
    fs::remove(dest);
  }
  // stop() makes listen_after_bind return, so it has to come before the join. The thread uses
  // server by reference and must end before server is destroyed.
  server.stop();
  serving.join();
  const double mb = static_cast<double>(size) / 1e6;
  // Decimal megabytes: 1 GiB is about 1,074 MB, so 4,000 ms gives about 268 MB/s, and the 250
  // target allows about 4,295 ms.
  state.counters["ours_MB_per_s"] = mb / (ours_ms / 1000);
  state.counters["curl_MB_per_s"] = mb / (curl_ms / 1000);
  state.counters["ratio"] = curl_ms / ours_ms;  // above 1: faster than curl
  state.counters["target_MB_per_s"] = 250;
  // Where the time goes: the transfer (to the last progress report) and the rest (the last MiB,
  // joining the parts with their SHA-256, the rename).
  state.counters["transfer_ms"] = static_cast<double>(last_progress_ns.load()) / 1e6;
  // With 4,000 ms in all and the last progress at 3,600 ms, this is 400 ms. Without any progress
  // event the whole time lands here.
  state.counters["assembly_ms"] = ours_ms - static_cast<double>(last_progress_ns.load()) / 1e6;
}

}  // namespace

// One iteration, since the library would otherwise repeat the transfer to fill its minimum time,
// while ours_ms keeps only the last.
BENCHMARK(BM_Download1GiB32Segments)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ListCrashReports)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
