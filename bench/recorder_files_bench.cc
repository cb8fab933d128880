// Receiving one recorder file: every block written to the job's temporary file and hashed as it
// goes, then flushed (target at least 300 MB/s). Reported beside `sha256sum` hashing the same
// received file in the same run, the obvious floor of reading and hashing it once.
//
// The recorder view's projection of 100 batches / 10,000 items over 50,000 recordings (target
// under 50 ms), beside a plain copy of the same document and rows; and a burst of 20 progress
// publications through the service, each with the projection, with the workspace read reused
// between close publications beside reading it for every one.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "bench_support.h"
#include "external_recorder/files/receive_job.h"
#include "external_recorder/files/recorder_library.h"
#include "external_recorder/projection/batch_projection.h"
#include "external_recorder/projection/projection_holder.h"
#include "external_recorder/recorder_service.h"
#include "storage/schema.h"
#include "workspace_database/writer.h"

namespace {

namespace rjob = external_recorder::files;

// Blocks are 64 KiB, and the total is a whole number of MiB, so the write loop ends exactly at the
// total: 256 MiB takes 4,096 writes.
constexpr size_t kBlock = 64 * 1024;

// The time the library prints for an iteration also covers creating the job and running sha256sum,
// so the counters are the figures that separate the two sides.
void BM_ReceiveWriteAndHash(benchmark::State& state) {
  const size_t megabytes = static_cast<size_t>(bench::env_int("VESPERLYN_BENCH_RECEIVE_MB", 256));
  const size_t total = megabytes * 1024 * 1024;
  std::string block(kBlock, '\0');
  // 131 is odd, so the low byte runs through all 256 values before it repeats (0, 131, 6, 137 and
  // so on) and the file is not one long run of zeros.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131u) & 0xff);
  bench::TempFolder dir;
  // Prepared once and shared by the iterations, so its cost stays out of the timed span.
  const auto library = rjob::prepare_recorder_library(dir.path());
  bench::check(library, "library");
  std::string received_path;
  double ours = 0;
  for (auto _ : state) {
    auto job = rjob::create_receive_job_for_library(dir.path(), "REC001.WAV", "bench", *library);
    bench::check(job, "job");
    // The clock starts once the job exists. Writes, flush and digest are timed; creating the job
    // is not.
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t at = 0; at < total; at += kBlock) bench::check(rjob::write_received_chunk(**job, block), "write");
    bench::check(rjob::flush_received_audio(**job), "flush");
    benchmark::DoNotOptimize(rjob::digest_hex(**job));
    ours = bench::ms_since(t0);
    // The path is put together from the job's manifest while the job is still held; the baseline
    // needs it to find the file under its temporary name.
    received_path = ((*job)->manifest.destination / rjob::temporary_folder_name((*job)->manifest.token) /
                     std::string(rjob::kOriginalPartName))
                        .string();
    // The baseline reads the same bytes once, hashed by the system's tool.
    const auto t1 = std::chrono::steady_clock::now();
    // The single quotes keep a path with spaces in one piece for the shell, and hold as long as
    // the path itself has no single quote. Starting the shell and the tool is part of the
    // baseline's time.
    const std::string command = fmt::format("sha256sum '{}' > /dev/null", received_path);
    if (std::system(command.c_str()) != 0) bench::die("sha256sum failed");
    const double baseline = bench::ms_since(t1);
    // Counters are assigned, not summed, so the report shows the last iteration's figures.
    state.counters["ours_ms"] = ours;
    state.counters["sha256sum_ms"] = baseline;
    state.counters["ratio_vs_sha256sum"] = ours / baseline;
    // Megabytes here are MiB: 256 of them in 800 ms give 320 per second.
    state.counters["mb_per_s"] = static_cast<double>(megabytes) / (ours / 1000.0);
    state.counters["target_mb_per_s"] = 300;
    // Dropping the job discards its files, so this has to come after sha256sum has read the
    // received one.
    job->reset();
  }
}

void BM_RecorderViewProjection(benchmark::State& state) {
  using core::json::Value;
  const int batches = bench::env_int("VESPERLYN_BENCH_PROJECTION_BATCHES", 100);
  const int items_per_batch = bench::env_int("VESPERLYN_BENCH_PROJECTION_ITEMS", 100);
  const int memos = bench::env_int("VESPERLYN_BENCH_PROJECTION_MEMOS", 50'000);
  external_recorder::projection::ProjectionSources sources;
  Value stored = Value::array();
  for (int b = 0; b < batches; ++b) {
    Value items = Value::array();
    for (int i = 0; i < items_per_batch; ++i) {
      // Items are numbered straight through the batches: with 100 per batch, item 7 of batch 3 is
      // 307 and points at memo-1535. At the default sizes the last item points at memo-49995, so
      // each item finds a row among the 50,000; raising only the item counts would point some past
      // the end.
      const int n = b * items_per_batch + i;
      items.push_back(Value{{"id", fmt::format("item-{}", n)},
                            {"file_id", fmt::format("file-{}", n)},
                            {"memo_id", fmt::format("memo-{}", n * 5)},
                            {"download_status", "saved"},
                            {"import_status", "imported"}});
    }
    stored.push_back(Value{{"id", fmt::format("batch-{}", b)}, {"status", "completed"}, {"auto_process", true},
                           {"items", std::move(items)}});
  }
  // The trusted device carries the same id as the recorder_device_id of the rows below.
  sources.document = Value{{"batches", std::move(stored)}, {"trusted_device", Value{{"id", "dev"}}}};
  std::vector<Value> rows;
  rows.reserve(static_cast<size_t>(memos));
  // Rows run from the highest number down. Their states mix by remainder: memo-21 is transcribing
  // and pending, while memo-1535 is ready and done.
  for (int m = memos - 1; m >= 0; --m)
    rows.push_back(Value{{"id", fmt::format("memo-{}", m)},
                         {"title", fmt::format("Recording {}", m)},
                         {"status", m % 7 == 0 ? "transcribing" : "ready"},
                         {"asr_complete", m % 7 != 0},
                         {"recorder_device_id", "dev"},
                         {"recorder_reconstruction", Value{{"state", m % 3 == 0 ? "pending" : "done"}}}});
  // The rows are moved into a shared read-only value, so the local vector must not be used
  // afterwards; the baseline copies them from the sources instead.
  sources.workspace = std::make_shared<const external_recorder::projection::ProjectionSources::WorkspaceRead>(
      external_recorder::projection::ProjectionSources::WorkspaceRead{std::move(rows), Value::array()});
  const Value live{{"phase", "ready"}, {"job", nullptr}};
  for (auto _ : state) {
    const double ours = bench::median_ms(5, [&] {
      benchmark::DoNotOptimize(external_recorder::projection::project_batch_status(live, sources));
    });
    // The copies are destroyed inside the lambda, so freeing them counts towards the baseline too.
    const double baseline = bench::median_ms(5, [&] {
      Value copy = sources.document;
      std::vector<Value> rows_copy = *sources.workspace->rows;
      benchmark::DoNotOptimize(copy);
      benchmark::DoNotOptimize(rows_copy);
    });
    state.counters["ours_ms"] = ours;
    state.counters["plain_copy_ms"] = baseline;
    state.counters["ratio_vs_copy"] = ours / baseline;
    state.counters["target_ms"] = 50;
  }
}

void BM_RecorderPublicationBurst(benchmark::State& state) {
  using core::json::Value;
  namespace proj = external_recorder::projection;
  const int memos = bench::env_int("VESPERLYN_BENCH_PROJECTION_MEMOS", 50'000);
  constexpr int kBurst = 20;
  bench::TempFolder dir;
  auto conn = storage::Connection::open((dir.path() / "voice.sqlite3").string());
  bench::check(conn, "database");
  bench::check(storage::ensure_core_schema(*conn), "schema");
  // The writer takes over the connection, so the schema has to be in place before this line and
  // conn is not to be used after it.
  workspace_database::WorkspaceWriter writer(std::move(*conn), false);
  std::vector<Value> rows;
  rows.reserve(static_cast<size_t>(memos));
  for (int m = memos - 1; m >= 0; --m)
    rows.push_back(Value{{"id", fmt::format("memo-{}", m)}, {"status", "ready"}, {"asr_complete", true},
                         {"recorder_device_id", "dev"}});
  // A burst of progress publications, each projected with a workspace read (the rows it would
  // give), against the same burst published without the projection.
  auto run_burst = [&](bool projected) {
    // Each run builds its own holder, service and document, so nothing the projected run has kept
    // reaches the plain one. Only the writer and the rows are shared.
    auto holder = std::make_shared<proj::ProjectionHolder>(core::real_clock());
    external_recorder::RecorderServicePorts ports;
    // The port must be filled before the service is created, because the ports are moved into it.
    // The lambda holds the holder by shared pointer and so keeps it alive.
    if (projected) ports.project_batch_status = [holder](Value copy) { return holder->project(std::move(copy)); };
    auto service = external_recorder::RecorderService::create(std::move(ports));
    auto document = std::make_shared<external_recorder::batches::ManagementDocument>(service, [&] { return &writer; });
    document->load_at_start();
    // The document needs the service, and the service's port needs the holder, so the holder gets
    // its document last, once both exist.
    holder->set_document(document);
    // A read builds its value from the full row vector, so how often the holder asks for one shows
    // directly in the burst's time.
    holder->set_workspace_reader([&](const proj::WorkspaceReadRequest&) {
      return std::make_shared<const proj::ProjectionSources::WorkspaceRead>(proj::ProjectionSources::WorkspaceRead{rows, Value::array()});
    });
    const auto t0 = std::chrono::steady_clock::now();
    // The byte count differs on each turn, 0 to 19, so each publication carries a changed job.
    for (int i = 0; i < kBurst; ++i)
      service->update_and_publish([i](Value& live) { live["job"] = Value{{"received_bytes", i}}; });
    return bench::ms_since(t0);
  };
  for (auto _ : state) {
    const double projected = run_burst(true);
    const double plain = run_burst(false);
    state.counters["burst_ms"] = projected;
    state.counters["burst_unprojected_ms"] = plain;
    state.counters["ratio_vs_unprojected"] = projected / plain;
  }
}

}  // namespace

BENCHMARK(BM_RecorderPublicationBurst)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RecorderViewProjection)->Unit(benchmark::kMillisecond)->Iterations(1);
// A fixed count stops the library from repeating these large writes until it has enough time
// measured.
BENCHMARK(BM_ReceiveWriteAndHash)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
