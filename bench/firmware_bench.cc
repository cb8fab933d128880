// Reading a 32 MB factory package's container: every entry hashed twice (CRC-32 and SHA-256),
// the nested firmware copied, any embedded over-the-air image read (target < 1 s), against the
// bare SHA-256 of the same bytes measured in the same run. Then one recovery record written
// durably (file and folder synced; target < 50 ms), against a bare synced write of the same bytes.
// Last, a whole USB write against the recorder of the fake USB bus: its evidence (974 synced event
// lines, six evidence files read back) within the run (target < 50 ms for the run, so for its
// evidence), against the bare synced writes of the same lines and files.
// FIRMWARE_BENCH_MB shrinks the package.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "bench_support.h"
#include "core/digest.h"
#include "core/uuid.h"
#include "external_recorder/transport/standard_ota/ota_frames.h"
#include "firmware_package/container.h"
#include "firmware_package/inspect.h"
#include "firmware_package/tests/factory_package.h"
#include "firmware_upgrade/recovery_file.h"
#include "firmware_usb/usb_channel.h"
#include "firmware_usb/usb_library.h"
#include "flash_recorder.h"

namespace {

void put32_le(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A container of 8 entries whose "upgrade.fw" takes nearly all of `mb` megabytes.
std::vector<uint8_t> package_of(size_t mb) {
  const size_t total = mb * 1024 * 1024;
  std::vector<std::vector<uint8_t>> payloads(8);
  for (size_t i = 1; i < payloads.size(); ++i) payloads[i].assign(64 * 1024, static_cast<uint8_t>(i));
  payloads[0].resize(total - 7 * 64 * 1024 - 32 - 32 * 8);
  for (size_t i = 0; i < payloads[0].size(); ++i) payloads[0][i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  std::vector<uint8_t> out(32 + 32 * payloads.size(), 0);
  std::memcpy(out.data(), "ACTTEST0", 8);
  for (size_t i = 0; i < payloads.size(); ++i) {
    const std::string name = i == 0 ? "upgrade.fw" : "part" + std::to_string(i) + ".bin";
    std::memcpy(out.data() + 32 + 32 * i, name.data(), name.size());
    put32_le(out, 32 + 32 * i + 16, static_cast<uint32_t>(out.size()));
    put32_le(out, 32 + 32 * i + 20, static_cast<uint32_t>(payloads[i].size()));
    put32_le(out, 32 + 32 * i + 28, external_recorder::transport::standard_ota::crc32(payloads[i]));
    out.insert(out.end(), payloads[i].begin(), payloads[i].end());
  }
  return out;
}

void BM_ReadFactoryContainer(benchmark::State& state) {
  const auto package = package_of(static_cast<size_t>(bench::env_int("FIRMWARE_BENCH_MB", 32)));
  const double sha_ms = bench::median_ms(3, [&] { benchmark::DoNotOptimize(core::sha256_hex(std::span(package))); });
  const double ours_ms = bench::median_ms(3, [&] {
    auto parsed = firmware_package::parse_container(package);
    if (!parsed) bench::die("container");
    benchmark::DoNotOptimize(parsed);
  });
  for (auto _ : state) {
    auto parsed = firmware_package::parse_container(package);
    benchmark::DoNotOptimize(parsed);
  }
  bench::report_ms(state, ours_ms, "sha256_ms", sha_ms, "ratio", 1000);
}
BENCHMARK(BM_ReadFactoryContainer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteRecoveryRecord(benchmark::State& state) {
  bench::TempFolder dir;
  const auto path = dir.path() / "firmware-upgrade-recovery.json";
  auto job = firmware_upgrade::UpgradeJob::idle();
  job.phase = "uncertain";
  job.write_started = true;
  const std::string text = firmware_upgrade::RecoveryRecord{1, job}.to_json();
  const double plain_ms = bench::median_ms(5, [&] {
    const auto plain = dir.path() / ("plain-" + core::new_uuid_v4());
    const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
      bench::die("plain write");
    ::close(fd);
  });
  const double ours_ms = bench::median_ms(5, [&] {
    if (!firmware_upgrade::write_recovery_record(path, job)) bench::die("recovery record");
  });
  for (auto _ : state) {
    if (!firmware_upgrade::write_recovery_record(path, job)) bench::die("recovery record");
  }
  bench::report_ms(state, ours_ms, "plain_synced_write_ms", plain_ms, "ratio", 50);
}
BENCHMARK(BM_WriteRecoveryRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

// The recognised factory package padded to 32 MB, read from disk, inspected and converted to the
// over-the-air payload (target < 1 s), against reading and hashing the same file.
void BM_ConvertFactoryPackage(benchmark::State& state) {
  bench::TempFolder dir;
  firmware_test::FactoryPackageParts parts;
  const size_t total = static_cast<size_t>(bench::env_int("FIRMWARE_BENCH_MB", 32)) * 1024 * 1024;
  const size_t bare = firmware_test::factory_package(parts).size();
  parts.filler_bytes = total > bare + 64 ? total - bare - 32 : 1;
  const auto package = firmware_test::factory_package(parts);
  const auto path = dir.path() / "factory.fw";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::write(fd, package.data(), package.size()) != static_cast<ssize_t>(package.size())) bench::die("package");
    ::close(fd);
  }
  const auto settings = firmware_test::recognising(package, parts);
  const double read_ms = bench::median_ms(3, [&] { benchmark::DoNotOptimize(core::sha256_file_hex(path)); });
  const auto convert = [&] {
    auto inspected = firmware_package::inspect_package_file(path, settings);
    if (!inspected || !inspected->prepared) bench::die("conversion");
    benchmark::DoNotOptimize(inspected);
  };
  const double ours_ms = bench::median_ms(3, convert);
  for (auto _ : state) convert();
  bench::report_ms(state, ours_ms, "read_and_hash_ms", read_ms, "ratio", 1000);
}
BENCHMARK(BM_ConvertFactoryPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One whole USB run for a fresh job folder, on a fresh recorder each time (one that handed itself
// back stays in its normal mode); only the run is timed, not the making of the recorder.
void BM_UsbRunEvidence(benchmark::State& state) {
  if (!firmware_usb::bind_usb_library(USB_FAKE_LIBRARY)) bench::die("usb fake library");
  bench::TempFolder dir;
  core::ManualClock clock;
  int runs = 0;
  const auto timed_run = [&](benchmark::State* paused) {
    usb_flash_test::FlashRecorder recorder;
    const auto material = recorder.material();
    ql_usb_fake_reset();
    recorder.attach();
    const auto device = firmware_usb::usb_status()["devices"][0]["id"].get<std::string>();
    const auto selected = firmware_usb::usb_call("select", core::json::Value{{"device_id", device}});
    if (!selected || !firmware_usb::usb_call("authorize", core::json::Value::object())) bench::die("usb admission");
    if (!firmware_usb::usb_open(device, (*selected)["session_id"].get<std::string>())) bench::die("usb open");
    firmware_usb::UsbRunRequest request;
    request.material = &material;
    request.evidence_folder = dir.path() / ("job-" + std::to_string(++runs));
    request.binding_sha256 = std::string(64, 'b');
    request.digests = recorder.digests();
    request.clock = &clock;
    request.program = "/proc/self/exe";
    request.progress = [](const firmware_usb::UsbProgress&) -> core::Status { return {}; };
    if (paused) paused->ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const auto outcome = firmware_usb::run_usb_upgrade(request);
    const auto t1 = std::chrono::steady_clock::now();
    if (paused) paused->PauseTiming();
    if (!outcome.result) bench::die(outcome.result.error().message);
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
  };
  // The bare disk work of the same evidence: each line appended and synced, each file written and synced.
  const std::string line(160, 'x');
  const std::vector<size_t> file_sizes = {firmware_usb::kProtectedBytes, firmware_usb::kAppRegionBytes, 2048,
                                          firmware_usb::kAppRegionBytes, firmware_usb::kProtectedBytes, 2048};
  const std::string filler(firmware_usb::kAppRegionBytes, 'y');
  int bare_runs = 0;
  const double bare_ms = bench::median_ms(3, [&] {
    const auto folder = dir.path() / ("bare-" + std::to_string(++bare_runs));
    std::filesystem::create_directory(folder);
    const int events = ::open((folder / "events.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (events < 0) bench::die("bare events");
    for (int i = 0; i < 974; ++i)
      if (::write(events, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(events) != 0)
        bench::die("bare line");
    ::close(events);
    for (size_t i = 0; i < file_sizes.size(); ++i) {
      const int fd = ::open((folder / ("file-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0 || ::write(fd, filler.data(), file_sizes[i]) != static_cast<ssize_t>(file_sizes[i]) || ::fsync(fd) != 0)
        bench::die("bare file");
      ::close(fd);
    }
  });
  std::vector<double> times;
  for (int i = 0; i < 3; ++i) times.push_back(timed_run(nullptr));
  std::sort(times.begin(), times.end());
  const double ours_ms = times[1];
  for (auto _ : state) {
    state.PauseTiming();
    (void)timed_run(&state);
    state.ResumeTiming();
  }
  ql_usb_fake_set_io_handler(nullptr, nullptr);
  ql_usb_fake_reset();
  bench::report_ms(state, ours_ms, "bare_synced_writes_ms", bare_ms, "ratio", 50);
}
BENCHMARK(BM_UsbRunEvidence)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
