// The cold waveform preview (no cache file yet) of one hour of 48 kHz mono audio through the
// router: decode and resample to 16 kHz, measure 800 bins, hash the source and write the cache.
//
//   GET memos/{id}/waveform, cold     target < 10 s; baseline: reading the same file once with
//                                     plain read() in 1 MiB pieces (what touching the bytes costs)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <vector>

#include "app_runtime/app.h"
#include "bench_support.h"
#include "shell/headless/headless_shell.h"
#include "workspace/router/register.h"
#include "workspace/router/voice_api_router.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"
#include "app_setup/router_wiring.h"

namespace {

using bench::check;
using bench::die;
using bench::median_ms;
using core::json::Value;
namespace fs = std::filesystem;

// At 48,000 samples a second for 3,600 seconds there are 172,800,000 samples, or 345,600,000 bytes
// at 16 bits. The header sizes are 32-bit, so at this rate the length must stay below about 44,739
// seconds.
constexpr uint32_t kRate = 48000;
constexpr uint32_t kSeconds = 3600;

// WAV numbers are little-endian, so the low byte goes first: 48000 is 0xBB80 and put32 writes 80
// BB 00 00.
void put16(std::string& s, uint16_t v) { s.push_back(char(v & 0xff)), s.push_back(char(v >> 8)); }
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}

// A speech-like signal: a tone whose loudness moves every few seconds.
void write_hour_wav(const fs::path& p) {
  const uint32_t samples = kRate * kSeconds;
  std::string head = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: the 44-byte header counts as 36, plus two
  // bytes per sample.
  put32(head, 36 + samples * 2);
  head += "WAVEfmt ";
  // In order: a 16-byte format block, PCM, one channel, the sample rate, bytes per second, bytes
  // per frame and bits per sample.
  put32(head, 16), put16(head, 1), put16(head, 1), put32(head, kRate), put32(head, kRate * 2), put16(head, 2),
      put16(head, 16);
  head += "data";
  put32(head, samples * 2);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << head;
  // Writing one second at a time keeps 96,000 bytes in memory instead of the whole hour.
  std::vector<int16_t> block(kRate);
  for (uint32_t s = 0; s < kSeconds; ++s) {
    const double loud = 2000.0 + 6000.0 * std::fabs(std::sin(s * 0.3));
    // The phase uses the sample's index in the whole file, so the tone runs on without a jump
    // between blocks. The peak is at most 8,000, well inside int16_t.
    for (uint32_t i = 0; i < kRate; ++i) block[i] = int16_t(loud * std::sin((s * kRate + i) * 0.0571));
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 2));
  }
  if (!out) die("could not write the hour of audio");
}

// One workspace with a single memo, built on the first get() and shared by all the runs, so the
// hour of audio is written once.
class Bench {
 public:
  static Bench& get() {
    static Bench b;
    return b;
  }
  app::App& app() { return *app_; }
  workspace::WorkspaceState& ws() { return *ws_; }
  fs::path source() const { return dir_.path() / "uploads" / "m" / "audio.wav"; }
  fs::path cache() const { return dir_.path() / "uploads" / "m" / "waveform-preview-v2.json"; }
  ~Bench() {
    // Tasks are shut down first, while the app and the workspace they may use still exist.
    app_->tasks.shutdown();
    app_.reset();
    ws_.reset();
  }

 private:
  Bench() {
    auto opened = workspace::Workspace::open(dir_.path());
    if (!opened) die(opened.error().message());
    app_ = std::make_unique<app::App>(shell_, dir_.path());
    ws_ = workspace::router::manage_workspace(*app_, std::move(*opened));
    fs::create_directories(source().parent_path());
    write_hour_wav(source());
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    check(guard, "writer");
    check(workspace_database::save_record(guard->connection(), "memo",
                                          Value{{"id", "m"},
                                                {"status", "ready"},
                                                {"created_at", "2024-05-01T10:00:00+00:00"},
                                                {"source_kind", "local"},
                                                {"source_path", source().string()}}),
          "memo");
  }

  // Declared first, so the folder exists before the constructor body opens the workspace in it and
  // is removed after the other members are gone.
  bench::TempFolder dir_{"vesperlyn-waveform-bench"};
  shell::HeadlessShell shell_;
  std::unique_ptr<app::App> app_;
  std::shared_ptr<workspace::WorkspaceState> ws_;
};

void BM_ColdWaveformOneHour48k(benchmark::State& state) {
  auto& b = Bench::get();
  auto once = [&] {
    // Removing the preview makes the next request cold again; on the first run there is none, and
    // remove just returns false. The audio itself may still be in the system's file cache.
    fs::remove(b.cache());
    auto answer = workspace::route_voice_api_request(b.app(), b.ws(), {"GET", "memos/m/waveform", Value()});
    if (!answer) die(answer.error().message);
    // Proves that the measured request went as far as writing the cache, and that cache() names
    // the file the next run must delete.
    if (!fs::exists(b.cache())) die("no cache written");
  };
  for (auto _ : state) once();
  const double ours = median_ms(3, once);
  const double baseline = median_ms(3, [&] {
    const int fd = ::open(b.source().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open");
    std::vector<char> buffer(1 << 20);
    size_t total = 0;
    // The 345,600,044 bytes take 330 full or partial 1 MiB reads, then a read of 0 ends the loop.
    for (ssize_t r; (r = ::read(fd, buffer.data(), buffer.size())) > 0;) total += size_t(r);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  });
  bench::report_ms(state, ours, "plain_read_ms", baseline, "ratio_vs_plain_read", 10'000);
}
BENCHMARK(BM_ColdWaveformOneHour48k)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
