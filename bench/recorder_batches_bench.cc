// One item step of a 10,000-item import batch, the whole path: copy of the cached management
// document, the change, the store of the whole document as its one row and the publication.
// Reported with the bytes of that row, against a raw SQLite upsert of a row of the same size
// measured in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "bench_support.h"
#include "external_recorder/batches/item_updates.h"
#include "external_recorder/batches/management_document.h"
#include "storage/schema.h"
#include "workspace_database/writer.h"

namespace {

using core::json::Value;
namespace batches = external_recorder::batches;

constexpr int kItems = 10000;

Value big_batch() {
  Value items = Value::array();
  for (int i = 0; i < kItems; ++i)
    items.push_back(Value{{"id", fmt::format("item-{}", i)},
                          {"identity", std::string(64, 'a')},
                          {"file", {{"id", fmt::format("f{}", i)}, {"directory", "REC"},
                                    {"name", fmt::format("2026-01-01-{}.wav", i)},
                                    {"size_bytes", 4096000}, {"duration_sec", 128.5}}},
                          {"memo_id", "5f2c1d0e-8a4b-4c6d-9e7f-0a1b2c3d4e5f"},
                          {"path", nullptr}, {"download_status", "pending"}, {"download_error", nullptr},
                          {"received_bytes", 0}, {"total_bytes", 4096000}, {"import_status", "pending"},
                          {"import_error", nullptr}, {"transcription_status", "pending"},
                          {"transcription_error", nullptr}});
  return Value{{"id", "big"}, {"status", "running"}, {"connection_session", "s-1"}, {"items", std::move(items)}};
}

void BM_ItemStepOfATenThousandItemBatch(benchmark::State& state) {
  bench::TempFolder dir;
  auto conn = storage::Connection::open((dir.path() / "voice.sqlite3").string());
  bench::check(conn, "open");
  bench::check(storage::ensure_core_schema(*conn), "schema");
  workspace_database::WorkspaceWriter writer(std::move(*conn), false);
  auto service = external_recorder::RecorderService::create({});
  batches::ManagementDocument document(service, [&writer] { return &writer; });
  document.load_at_start();
  bench::check(document.update([](Value& d) -> core::Result<Value> {
                 d["batches"].push_back(big_batch());
                 return Value();
               }),
               "store the batch");

  int i = 0;
  for (auto _ : state) {
    const std::string item = fmt::format("item-{}", i++ % kItems);
    bench::check(batches::mark_item_download_failed(document, "big", item, true, fmt::format("stalled {}", i)),
                 "item step");
  }
  const std::string whole = core::json::write_compact(document.cached_copy());
  const double ours = bench::median_ms(15, [&] {
    bench::check(batches::mark_item_download_failed(document, "big", "item-7", true, fmt::format("stalled {}", i++)),
                 "item step");
  });

  // The baseline: a row of the document's size upserted raw.
  sqlite3* db = nullptr;
  sqlite3_open((dir.path() / "raw.sqlite3").string().c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE records(id TEXT PRIMARY KEY, kind TEXT NOT NULL, payload TEXT NOT NULL)", nullptr,
               nullptr, nullptr);
  const std::string& payload = whole;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO records(id,kind,payload) VALUES('x','k',?1) ON CONFLICT(id) DO UPDATE SET payload=excluded.payload",
                     -1, &st, nullptr);
  const double raw = bench::median_ms(15, [&] {
    sqlite3_bind_text(st, 1, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
  });
  sqlite3_finalize(st);
  sqlite3_close(db);

  bench::report_ms(state, ours, "raw_document_upsert_ms", raw, "ratio_vs_raw_upsert");
  state.counters["bytes_per_update"] = static_cast<double>(whole.size());
}

}  // namespace

BENCHMARK(BM_ItemStepOfATenThousandItemBatch)->Unit(benchmark::kMillisecond)->Iterations(50);

BENCHMARK_MAIN();
