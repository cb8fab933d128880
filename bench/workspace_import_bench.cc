// Imports and the Trash sweep, each against the obvious baseline measured in the same run.
//
//   front-end import of 2 GiB in 1 MiB chunks       MB/s, target >= 300 on tmpfs; baseline: plain
//                                                   appends of the same chunks to one open file
//   recorder copy of 1 GiB with SHA-256 and fsync   MB/s; baseline: read/write copy with fsync
//   latency of one front-end chunk while a recorder copy runs (the copy holds the session table)
//   sweep of 1,000 expired memos                    ms; baseline: removing the same folders and rows
//                                                   with raw file calls and one DELETE
//
// VESPERLYN_BENCH_IMPORT_MIB (default 2048), VESPERLYN_BENCH_RECORDER_MIB (default 1024) and
// VESPERLYN_BENCH_SWEEP_MEMOS (default 1000) shrink the runs. Files live in a private folder under
// /dev/shm when it exists (else the temporary folder), removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/digest.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/time.h"
#include "core/uuid.h"
#include "storage/sqlite.h"
#include "trash/retention.h"
#include "trash/sweep.h"
#include "app_setup/external_recorder_services.h"
#include "workspace/event_emitter.h"
#include "workspace/imports/import_services.h"
#include "workspace/imports/import_sessions.h"
#include "workspace/imports/recorder_import.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

namespace fs = std::filesystem;
using bench::check;
using bench::env_int;
using bench::ms_since;
using core::json::Value;
using Clock = std::chrono::steady_clock;

// Memory-backed where the machine has it, so the figures are the code's and not the disk's.
fs::path scratch_base() {
  return fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
}

struct Bench {
  bench::TempFolder dir{"vesperlyn-import-bench", scratch_base()};
  std::unique_ptr<workspace::WorkspaceState> ws;
  workspace::ImportSessionTable sessions;
  workspace::RecordingEventEmitter events;

  Bench() {
    trash::install_open_steps();
    workspace::ImportServices services;
    services.validate_import_file = [](const fs::path&,
                                       std::string_view) -> core::Result<workspace::ProbedDuration> {
      return workspace::ProbedDuration{true, 1.0};
    };
    workspace::set_import_services(services);
    // The program's own ownership calls: a recorder import refuses to start without them.
    app_setup::install_recorder_import_hooks();
    auto opened = workspace::Workspace::open(dir.path() / "ws");
    if (!opened) std::abort();
    ws = std::make_unique<workspace::WorkspaceState>(std::move(*opened));
  }
  workspace::ImportContext ctx() { return {*ws, sessions, &events}; }
};

// The throughput of ours and of the plain file calls over the same `mib`, and ours / plain in time.
void report_rates(benchmark::State& state, uint64_t mib, double ours_ms, const char* plain, double plain_ms) {
  const double mb = static_cast<double>(mib * workspace::kMaxChunkBytes) / 1e6;
  state.counters["mib"] = static_cast<double>(mib);
  state.counters["ours_mb_s"] = mb / (ours_ms / 1e3);
  state.counters[plain] = mb / (plain_ms / 1e3);
  state.counters["ratio_vs_plain"] = ours_ms / plain_ms;
}

void BM_FrontEndImport1MiBChunks(benchmark::State& state) {
  const uint64_t mib = static_cast<uint64_t>(env_int("VESPERLYN_BENCH_IMPORT_MIB", 2048));
  const uint64_t size = mib * workspace::kMaxChunkBytes;
  std::vector<uint8_t> chunk(workspace::kMaxChunkBytes, 0x5a);
  Bench b;
  double ours = 0, raw = 0;
  int n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto id = workspace::upload_begin(b.ctx(), "bench-" + std::to_string(n++) + ".wav", size);
    check(id, "begin");
    for (uint64_t at = 0; at < size; at += chunk.size())
      check(workspace::upload_chunk(b.ctx(), *id, at, chunk), "chunk");
    auto memo = workspace::upload_finish(b.ctx(), *id, Value{{"automatic_processing", false}});
    check(memo, "finish");
    ours = ms_since(t0);
    fs::remove_all(b.dir.path() / "ws" / "uploads" / *id);

    fs::path plain = b.dir.path() / "plain.bin";
    auto t1 = Clock::now();
    int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    for (uint64_t at = 0; at < size; at += chunk.size())
      check(core::fs::write_all(fd,
                                std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size())),
            "write");
    ::close(fd);
    raw = ms_since(t1);
    fs::remove(plain);
  }
  report_rates(state, mib, ours, "plain_append_mb_s", raw);
  state.counters["target_mb_s"] = 300;
}
BENCHMARK(BM_FrontEndImport1MiBChunks)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

fs::path make_source(const fs::path& dir, uint64_t mib, std::string& sha) {
  fs::path source = dir / "REC.WAV";
  std::vector<char> block(workspace::kMaxChunkBytes);
  core::Sha256 digest;
  std::ofstream out(source, std::ios::binary);
  for (uint64_t i = 0; i < mib; ++i) {
    std::fill(block.begin(), block.end(), static_cast<char>(i));
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    digest.update(std::string_view(block.data(), block.size()));
  }
  sha = digest.finish_hex();
  return source;
}

void BM_RecorderCopyWithShaAndFsync(benchmark::State& state) {
  const uint64_t mib = static_cast<uint64_t>(env_int("VESPERLYN_BENCH_RECORDER_MIB", 1024));
  Bench b;
  std::string sha;
  fs::path source = make_source(b.dir.path(), mib, sha);
  std::atomic<uint32_t> cancel{0};
  double ours = 0, raw = 0, chunk_ms = 0;
  for (auto _ : state) {
    // A front-end session opened before the copy sends one chunk while the copy runs.
    auto front = workspace::upload_begin(b.ctx(), "front.wav", 16);
    check(front, "front begin");
    Value options = {{"recorder_source_identity", "bench:" + core::new_uuid_v4()},
                     {"recorder_device_id", "bench"},
                     {"recorder_source_sha256", sha}};
    std::atomic<bool> started{false};
    auto t0 = Clock::now();
    std::thread copier([&] {
      started = true;
      check(workspace::import_recorder_file(b.ctx(), core::new_uuid_v4(), source, options, cancel),
            "recorder import");
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto c0 = Clock::now();
    std::vector<uint8_t> piece(16, 1);
    check(workspace::upload_chunk(b.ctx(), *front, 0, piece), "front chunk");
    chunk_ms = ms_since(c0);
    copier.join();
    ours = ms_since(t0);
    check(workspace::upload_cancel(b.ctx(), *front), "cancel");

    fs::path plain = b.dir.path() / "plain-copy.bin";
    auto t1 = Clock::now();
    int in = ::open(source.c_str(), O_RDONLY);
    int out = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> buf(workspace::kRecorderCopyBlock);
    for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;)
      check(core::fs::write_all(out, std::string_view(buf.data(), static_cast<size_t>(n))), "copy");
    ::fsync(out);
    ::close(out);
    ::close(in);
    raw = ms_since(t1);
    fs::remove(plain);
  }
  report_rates(state, mib, ours, "plain_copy_mb_s", raw);
  state.counters["front_chunk_latency_ms"] = chunk_ms;
}
BENCHMARK(BM_RecorderCopyWithShaAndFsync)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void add_expired(Bench& b, int memos, const std::string& deleted_at) {
  auto locked = workspace_database::lock_writer(b.ws->writer());
  auto& c = locked.guard.connection();
  check(c.exec("BEGIN"), "begin");
  for (int i = 0; i < memos; ++i) {
    std::string id = core::new_uuid_v4();
    check(storage::save_memo(c, Value{{"id", id}, {"title", "m"}, {"deleted_at", deleted_at}}), "memo");
    fs::create_directories(b.dir.path() / "ws" / "uploads" / id);
    std::ofstream(b.dir.path() / "ws" / "uploads" / id / "audio.wav") << "RIFF";
  }
  check(c.exec("COMMIT"), "commit");
}

void BM_SweepOfExpiredMemos(benchmark::State& state) {
  const int memos = env_int("VESPERLYN_BENCH_SWEEP_MEMOS", 1000);
  Bench b;
  core::ManualClock clock;
  {
    auto locked = workspace_database::lock_writer(b.ws->writer());
    Value prefs = {{"id", "preferences"}};
    check(trash::set_retention(locked.guard.connection(), prefs, Value(7), clock), "retention");
  }
  clock.advance(std::chrono::hours(24 * 30));
  const std::string old =
      core::format_rfc3339(core::SysNanos(clock.wall_now() - std::chrono::hours(24 * 10)));
  double ours = 0, raw = 0;
  for (auto _ : state) {
    state.PauseTiming();
    add_expired(b, memos, old);
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto r = trash::run_purge(*b.ws, "bench", "opened", clock);
    ours = ms_since(t0);
    if (r.deleted != memos) std::abort();

    state.PauseTiming();
    add_expired(b, memos, old);
    state.ResumeTiming();
    auto t1 = Clock::now();
    {
      auto locked = workspace_database::lock_writer(b.ws->writer());
      auto& c = locked.guard.connection();
      for (auto& e : fs::directory_iterator(b.dir.path() / "ws" / "uploads")) fs::remove_all(e.path());
      check(c.exec("DELETE FROM memo_meta; DELETE FROM memo_bodies;"), "delete");
    }
    raw = ms_since(t1);
  }
  state.counters["memos"] = memos;
  bench::report_ms(state, ours, "raw_ms", raw, "ratio_vs_raw");
}
BENCHMARK(BM_SweepOfExpiredMemos)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
