// Asset downloads against a file server in a process of its own on 127.0.0.1, so the figures are
// the client's alone.
//
//   1 GiB ranged (two tasks, 32 MiB ranges, SHA-256 verified) target >= 1.0x the throughput of the
//                                     curl command fetching the same file in the same run (`curl
//                                     -o`, which checks nothing); the check itself (from the last
//                                     byte received to the verified return: the digest's tail, as
//                                     the bytes are hashed while they are written) target < 10 %;
//                                     digest_bound_ratio: what one core hashing the file allows.
//                                     The target holds with a core free for the hash: the digest
//                                     costs about 0.9 processor-seconds a GiB that curl never
//                                     spends, so on a machine whose cores are all busy the ratio
//                                     falls below 1 by that much (0.89 seen at a load of 35 on 15
//                                     cores, 1.04-1.43 at 13-17); read it beside the load.
//   peak RSS growth, range 0 delayed 5 s    target <= 110 MiB (the other ranges go on meanwhile)
//   verifying a complete 5 GB file          target <= 5 s; baseline: the sha256sum command
//   cancel during a back-off                target < 60 ms from the flag to the driver's return
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "asset_download/driver.h"
#include "asset_download/operation.h"
#include "bench_support.h"
#include "core/digest.h"
#include "core/process.h"
#include "model_catalog/running_downloads.h"

namespace {

namespace ad = asset_download;
namespace fs = std::filesystem;
using bench::die;
using namespace std::chrono_literals;

constexpr uint64_t MiB = 1024 * 1024;

// The file server child: its port and the digest of what it serves.
struct Server {
  core::process::Child child;
  int port = 0;
  std::string sha256;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/file"; }
  ~Server() { child.close_stdin(); }
};

std::unique_ptr<Server> start_server(uint64_t size, long delay_first_ms = 0, int status = 0) {
  core::process::SpawnOptions o;
  o.program = VESPERLYN_RANGED_SERVER;
  o.args = {std::to_string(size), std::to_string(delay_first_ms), std::to_string(status)};
  o.stdin_mode = core::process::Stdio::Pipe;
  o.stderr_mode = core::process::Stdio::Inherit;
  auto child = core::process::Child::spawn(o);
  bench::check(child, "start the file server");
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (line.find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) die("the file server did not start");
    pollfd p{child->stdout_fd(), POLLIN, 0};
    poll(&p, 1, 100);
    char buf[128];
    const ssize_t n = read(child->stdout_fd(), buf, sizeof buf);
    if (n == 0) die("the file server ended");
    if (n > 0) line.append(buf, static_cast<size_t>(n));
  }
  std::unique_ptr<Server> s(new Server{std::move(*child), 0, {}});
  std::istringstream in(line);
  in >> s->port >> s->sha256;
  return s;
}

// `last_byte`, when given, gets the moment the last byte was received.
core::Status fetch(const std::string& url, const fs::path& dest, uint64_t size, const std::string& sha256,
                   ad::Cancellation cancel = {}, std::chrono::steady_clock::time_point* last_byte = nullptr) {
  ad::DownloadRequest rq;
  rq.cancel = std::move(cancel);
  rq.destination = dest;
  rq.expected_size = size;
  rq.sink = [size, last_byte](uint64_t bytes) {
    if (last_byte && bytes == size && *last_byte == std::chrono::steady_clock::time_point{})
      *last_byte = std::chrono::steady_clock::now();
  };
  rq.expected_sha256 = sha256;
  rq.proxy_mode = "direct";
  rq.explicit_sources = std::vector<ad::Source>{{"bench", url, std::nullopt}};
  ad::DownloadJobState st;
  st.operation_start = st.attempt_start = st.last_progress = ad::download_clock().mono_now();
  return ad::download_asset(rq, ad::thread_download_tuning(), st);
}

double run_ms(const fs::path& program, const std::vector<std::string>& args, std::string* out = nullptr) {
  core::process::SpawnOptions o;
  o.program = program;
  o.args = args;
  o.env = {"PATH=/usr/bin:/bin"};
  const auto t0 = std::chrono::steady_clock::now();
  auto child = core::process::Child::spawn(o);
  bench::check(child, program.c_str());
  auto output = child->read_all(600s);
  bench::check(output, "read the command's output");
  auto status = child->wait(60s);
  const double ms = bench::ms_since(t0);
  if (!status || !*status || !(*status)->success()) die(program.string() + " failed: " + output->err);
  if (out) *out = output->out;
  return ms;
}

uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stoull(line.substr(std::string_view(key).size()));
  return 0;
}

void BM_RangedGigabyteAgainstCurl(benchmark::State& state) {
  const uint64_t size = 1024 * MiB;
  auto server = start_server(size);
  bench::TempFolder dir;
  const fs::path ours = dir.path() / "ours.bin", theirs = dir.path() / "curl.bin";
  std::vector<double> ours_ms, curl_ms, verify_ms, check_ms;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      fs::remove(theirs);
      curl_ms.push_back(run_ms(VESPERLYN_CURL, {"-s", "-f", "-o", theirs.string(), server->url()}));
      fs::remove(theirs);
      fs::remove(ours);
      std::chrono::steady_clock::time_point last_byte{};
      const auto t0 = std::chrono::steady_clock::now();
      bench::check(fetch(server->url(), ours, size, server->sha256, {}, &last_byte), "download");
      ours_ms.push_back(bench::ms_since(t0));
      check_ms.push_back(last_byte == std::chrono::steady_clock::time_point{} ? ours_ms.back() : bench::ms_since(last_byte));
      // What a second pass over the finished file would cost (the check hashes as it writes).
      const auto v0 = std::chrono::steady_clock::now();
      bench::check(core::sha256_file_hex(ours), "digest");
      verify_ms.push_back(bench::ms_since(v0));
      fs::remove(ours);
    }
  }
  std::sort(ours_ms.begin(), ours_ms.end());
  std::sort(curl_ms.begin(), curl_ms.end());
  const double ours_rate = 1024.0 / (ours_ms[ours_ms.size() / 2] / 1000);
  const double curl_rate = 1024.0 / (curl_ms[curl_ms.size() / 2] / 1000);
  state.counters["ours_MiB_per_s"] = ours_rate;
  state.counters["curl_MiB_per_s"] = curl_rate;
  std::sort(verify_ms.begin(), verify_ms.end());
  std::sort(check_ms.begin(), check_ms.end());
  const double check = check_ms[check_ms.size() / 2];
  state.counters["ratio"] = ours_rate / curl_rate;
  state.counters["target_ratio"] = 1.0;
  state.counters["second_pass_ms"] = verify_ms[verify_ms.size() / 2];
  // The most any verified download can reach here: the whole file goes through one SHA-256, at
  // best at the rate of that second pass over the file in the page cache.
  state.counters["digest_bound_ratio"] = 1024.0 / (verify_ms[verify_ms.size() / 2] / 1000) / curl_rate;
  state.counters["check_ms"] = check;
  state.counters["check_share"] = check / ours_ms[ours_ms.size() / 2];
  state.counters["target_check_share"] = 0.1;
  state.counters["transfer_only_ratio"] = 1024.0 / ((ours_ms[ours_ms.size() / 2] - check) / 1000) / curl_rate;
}

void BM_PeakRssWithRangeZeroDelayed(benchmark::State& state) {
  const uint64_t size = 1024 * MiB;
  auto server = start_server(size, 5000);
  bench::TempFolder dir;
  const fs::path dest = dir.path() / "delayed.bin";
  double growth_mib = 0, ms = 0;
  for (auto _ : state) {
    fs::remove(dest);
    const uint64_t before = status_kib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak from the current size
    const auto t0 = std::chrono::steady_clock::now();
    bench::check(fetch(server->url(), dest, size, server->sha256), "download");
    ms = bench::ms_since(t0);
    growth_mib = static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
  }
  state.counters["peak_rss_growth_MiB"] = growth_mib;
  state.counters["target_MiB"] = 110;
  state.counters["download_ms"] = ms;
}

void BM_VerifyFiveGigabytes(benchmark::State& state) {
  const uint64_t size = 5'000'000'000;
  bench::TempFolder dir;
  const fs::path file = dir.path() / "complete.bin";
  {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) die("make the sparse file");
    ::close(fd);
  }
  std::string out;
  const double baseline_ms = run_ms("/usr/bin/sha256sum", {file.string()}, &out);
  const std::string sha = out.substr(0, 64);
  double ours_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // A complete file is verified and kept without a request: the source is never contacted.
    bench::check(fetch("http://127.0.0.1:9/never", file, size, sha), "verify");
    ours_ms = bench::ms_since(t0);
  }
  bench::report_ms(state, ours_ms, "sha256sum_ms", baseline_ms, "ratio", 5000);
}

void BM_CancelDuringBackoff(benchmark::State& state) {
  auto server = start_server(64 * MiB, 0, 503);
  bench::TempFolder dir;
  std::vector<double> after_flag;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      ad::clear_recent_failures();
      const std::string key = "bench-cancel-" + std::to_string(i);
      auto flag = model_catalog::register_download(key);
      ad::Cancellation cancel;
      cancel.key = key;
      std::chrono::steady_clock::time_point returned;
      core::Status result;
      std::thread t([&] {
        result = fetch(server->url(), dir.path() / "never.bin", 64 * MiB, std::string(64, '0'), cancel);
        returned = std::chrono::steady_clock::now();
      });
      std::this_thread::sleep_for(600ms);  // the 503 came at once: the driver waits 2-2.5 s now
      const auto flagged = std::chrono::steady_clock::now();
      model_catalog::request_cancel(key);
      t.join();
      if (result) die("a cancelled download succeeded");
      after_flag.push_back(std::chrono::duration<double, std::milli>(returned - flagged).count());
      model_catalog::unregister_download(key);
    }
  }
  std::sort(after_flag.begin(), after_flag.end());
  state.counters["cancel_median_ms"] = after_flag[after_flag.size() / 2];
  state.counters["cancel_max_ms"] = after_flag.back();
  state.counters["target_ms"] = 60;
}

BENCHMARK(BM_RangedGigabyteAgainstCurl)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakRssWithRangeZeroDelayed)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyFiveGigabytes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CancelDuringBackoff)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
