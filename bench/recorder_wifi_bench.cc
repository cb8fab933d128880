// A recorder file over the Wi-Fi hotspot on loopback, through the real download (Bluetooth control
// over the in-process bridge, the TCP stream from the simulated hotspot) into the program's own
// receive job and its sink, which writes the file and keeps its running SHA-256 (its flush to stable storage is
// timed apart). Targets: at most 1.2x the baseline's time and at least 200 MB/s, and the resident
// memory grows by less than 2 MB for the whole file. Baseline in the same run: the same bytes from
// the same kind of server written to a file by `nc` (a plain recv loop where `nc` is not
// installed), the two alternated over rounds; the ratio is the median of the rounds' ratios,
// ratio_min their least.
// VESPERLYN_BENCH_WIFI_MIB sets the file size (1,024 MiB by default), VESPERLYN_BENCH_ROUNDS the
// rounds (5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "bench_support.h"
#include "core/digest.h"
#include "core/fs.h"
#include "external_recorder/batches/recorder_access.h"
#include "external_recorder/files/receive_job.h"
#include "external_recorder/transport/recorder_link.h"
#include "external_recorder/wifi/wifi_download.h"
#include "fake_bridge_support.h"

namespace {

namespace tr = external_recorder::transport;
namespace wifi = external_recorder::wifi;
namespace rfiles = external_recorder::files;

class HashingFileSink final : public wifi::ReceiveSink {
 public:
  explicit HashingFileSink(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  core::Status write_chunk(std::span<const uint8_t> bytes) override {
    sha_.update(bytes);
    TRY(core::fs::write_all(fd_.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    count_ += bytes.size();
    return {};
  }
  uint64_t received_bytes() const override { return count_; }

 private:
  core::fs::UniqueFd fd_;
  core::Sha256 sha_;
  uint64_t count_ = 0;
};

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

bool nc_installed() { return ::access("/usr/bin/nc", X_OK) == 0 || ::access("/bin/nc", X_OK) == 0; }

// `nc 127.0.0.1 <port>` with its output in `out`; answers when it exited.
void nc_copy(uint16_t port, const std::filesystem::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string port_text = std::to_string(port);
  const char* argv[] = {"nc", "127.0.0.1", port_text.c_str(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "nc", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) bench::die("nc could not be started");
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// The baseline: a server streaming `size` content bytes, written to a file by `nc` (or read by a
// recv loop without it).
double plain_copy_ms(uint64_t size, const std::filesystem::path& out, bool use_nc) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  (void)::listen(listener, 1);
  socklen_t len = sizeof addr;
  (void)::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread server([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    std::vector<uint8_t> chunk(65'536);
    for (uint64_t at = 0; at < size;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - at));
      vtest::SimulatedHotspot::fill_content(at, std::span<uint8_t>(chunk.data(), n));
      for (size_t sent = 0; sent < n;) sent += static_cast<size_t>(::send(fd, chunk.data() + sent, n - sent, MSG_NOSIGNAL));
      at += n;
    }
    ::close(fd);
  });
  const auto t0 = std::chrono::steady_clock::now();
  if (use_nc) {
    nc_copy(ntohs(addr.sin_port), out);
    const double ms = bench::ms_since(t0);
    server.join();
    ::close(listener);
    return ms;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  core::fs::UniqueFd file(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  std::vector<char> buffer(32'768);
  ssize_t n;
  while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0)
    (void)core::fs::write_all(file.get(), std::string_view(buffer.data(), static_cast<size_t>(n)));
  const double ms = bench::ms_since(t0);
  ::close(fd);
  server.join();
  ::close(listener);
  return ms;
}

void BM_WifiDownloadOnLoopback(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(bench::env_int("VESPERLYN_BENCH_WIFI_MIB", 1024)) << 20;
  const int rounds = std::max(1, bench::env_int("VESPERLYN_BENCH_ROUNDS", 5));
  bench::TempFolder dir("recorder-wifi");
  tr::test::use_test_bridge_state();
  vtest::RecorderSimulator recorder({});
  vtest::SimulatedHotspot hotspot;
  hotspot.add_file("REC", "BIG.wav", size);
  hotspot.add_file("REC", "WARM.wav", 1 << 20);
  auto bridge = std::make_shared<tr::test::FakeBridge>(recorder);
  bridge->candidates = {{"AA:01", "KVB-100", -70}};
  bridge->hotspot = &hotspot;
  tr::install_bridge_wire(bridge);
  tr::ScanState scan;
  bench::check(tr::start_scan(scan), "scan");
  bench::check(tr::read_scan_candidates(scan), "candidates");
  auto link = tr::connect(scan, "AA:01");
  bench::check(link, "connect");
  std::atomic<uint32_t> cancel{0};
  const tr::DeviceFile file{"f1", "REC", "BIG.wav", size, 60.0};
  // One small file first, so that the threads and buffers both sides keep exist before measuring.
  {
    HashingFileSink warm(dir.path() / "warm.wav");
    const tr::DeviceFile small{"f0", "REC", "WARM.wav", uint64_t{1} << 20, 1.0};
    bench::check(wifi::download_file(**link, warm, small, cancel, {}, wifi::Endpoint{"127.0.0.1", hotspot.port()}), "warm-up");
    hotspot.wait_idle();
  }
  double flush_ms = 0;
  long growth_kib = 0;
  std::filesystem::create_directories(dir.path() / "library");
  const auto ours_once = [&] {
    auto job = rfiles::create_receive_job(dir.path() / "data", dir.path() / "library", "BIG.wav", "bench", std::nullopt);
    bench::check(job, "receive job");
    external_recorder::batches::ReceiveJobSink sink(**job);
    const long before = resident_kib();
    const auto t0 = std::chrono::steady_clock::now();
    bench::check(wifi::download_file(**link, sink, file, cancel, {}, wifi::Endpoint{"127.0.0.1", hotspot.port()}), "download");
    const double ms = bench::ms_since(t0);
    growth_kib = std::max(growth_kib, resident_kib() - before);
    if (rfiles::digest_hex(**job).size() != 64) bench::die("digest");
    const auto t1 = std::chrono::steady_clock::now();
    bench::check(rfiles::flush_received_audio(**job), "flush");
    flush_ms = bench::ms_since(t1);
    hotspot.wait_idle();
    job->reset();  // discarded: its files and receipt go
    return ms;
  };
  const bool use_nc = nc_installed();
  // Rounds alternate which side goes first, so that a change of the machine's load meets both.
  std::vector<double> ours, baseline, ratios;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      double a = 0, b = 0;
      if (round % 2 == 0) {
        a = ours_once();
        b = plain_copy_ms(size, dir.path() / "copied.wav", use_nc);
      } else {
        b = plain_copy_ms(size, dir.path() / "copied.wav", use_nc);
        a = ours_once();
      }
      std::filesystem::remove(dir.path() / "copied.wav");
      ours.push_back(a);
      baseline.push_back(b);
      ratios.push_back(a / b);
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  const double ours_ms = median(ours);
  bench::report_ms(state, ours_ms, use_nc ? "nc_ms" : "recv_loop_ms", median(baseline), "ratio");
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["target_ratio"] = 1.2;
  state.counters["flush_ms"] = flush_ms;
  state.counters["MB_per_s"] = static_cast<double>(size) / 1e6 / (ours_ms / 1e3);
  state.counters["target_MB_per_s"] = 200;
  state.counters["rss_growth_kib"] = static_cast<double>(growth_kib);
  link->reset();
  tr::install_bridge_wire(nullptr);
}
BENCHMARK(BM_WifiDownloadOnLoopback)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
