// The workspace service's voice_api routes on a generated workspace, each against its obvious
// baseline measured in the same run:
//
//   GET memos?view=list   (10,000 memos)              target < 150 ms, aim at most 1.5x raw SQLite;
//                                                      dispatched through the command table to the
//                                                      page's reply text. Baselines: raw SQLite
//                                                      reading the rows the list reads, and the
//                                                      same meta rows read and parsed as JSON
//   GET memos/{id}        (3,000-segment transcript)   target < 50 ms; baseline: raw SQLite reading
//                                                      the memo's two rows and parsing both
//   10,000 GET status dispatches through the router   target < 1 s; baseline: the same 10,000 status
//                                                      reads called directly, without the router
//
// VESPERLYN_BENCH_MEMOS sets the number of memos (default 10000). The workspace lives in a private
// temporary folder, removed at exit.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fmt/format.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "app_runtime/app.h"
#include "app_setup/pipeline_register.h"
#include "app_setup/router_wiring.h"
#include "bench_support.h"
#include "commands/dispatch.h"
#include "core/json.h"
#include "shell/headless/headless_shell.h"
#include "workspace/router/register.h"
#include "workspace/router/voice_api_router.h"
#include "workspace/status_route.h"
#include "workspace_database/memo_list_views.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

using core::json::Value;

using bench::check;
using bench::die;
using bench::env_int;
using bench::median_ms;

Value segments_of(int count) {
  Value segments = Value::array();
  for (int i = 0; i < count; ++i)
    segments.push_back(
        Value{{"id", i},
              {"start", i * 2.5},
              {"end", i * 2.5 + 2.0},
              {"speaker", fmt::format("SPEAKER_{:02}", i % 4)},
              {"text", "We agreed to move the launch review to Thursday and to ask finance first."}});
  return segments;
}

Value memo_of(int i, int segments) {
  return Value{{"id", fmt::format("memo-{:06}", i)},
               {"title", fmt::format("Weekly sync {}", i)},
               {"status", "ready"},
               {"created_at", "2025-03-01T09:05:07.123456+00:00"},
               {"updated_at", "2025-03-01T10:15:42.654321+00:00"},
               {"source_name", fmt::format("recording-{}.wav", i)},
               {"duration", 1800.5},
               {"revision", i % 17},
               {"language", "en"},
               {"asr_complete", true},
               {"folder_id", ""},
               {"speaker_names", {{"SPEAKER_00", "Ann"}, {"SPEAKER_01", "Ben"}}},
               {"auto_processing", {{"transcription", "done"}, {"summary", "done"}}},
               {"notes", std::string(200, 'n')},
               {"segments", segments_of(segments)}};
}

class Bench {
 public:
  static Bench& get() {
    static Bench b;
    return b;
  }
  app::App& app() { return *app_; }
  workspace::WorkspaceState& ws() { return *ws_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  int memos() const { return memos_; }
  ~Bench() {
    app_->tasks.shutdown();
    app_.reset();
    ws_.reset();
  }

 private:
  Bench() {
    memos_ = env_int("VESPERLYN_BENCH_MEMOS", 10000);
    auto opened = workspace::Workspace::open(dir());
    if (!opened) die(opened.error().message());
    app_ = std::make_unique<app::App>(shell_, dir());
    ws_ = workspace::router::manage_workspace(*app_, std::move(*opened));
    // The list is decorated as in the program.
    pipeline::install_processing_service(*app_);
    auto ports = std::make_shared<workspace::router::RouterPorts>(app_setup::make_router_ports(*app_));
    ports->ai_status = [](Value) -> core::Result<Value> { return Value{{"asr", true}, {"model", true}}; };
    app_setup::install_router_ports(*app_, std::move(ports));
    app_setup::install_router_commands(*app_);
    const auto t0 = std::chrono::steady_clock::now();
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    check(guard, "writer");
    auto& conn = guard->connection();
    check(conn.exec("BEGIN"), "begin");
    for (int i = 0; i < memos_; ++i)
      check(workspace_database::save_record(conn, "memo", memo_of(i, i == 0 ? 3000 : 4)), "memo");
    check(conn.exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);"), "commit");
    std::fprintf(stderr, "generated %d memos in %.1f s\n", memos_,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }

  bench::TempFolder dir_{"vesperlyn-service-bench"};
  shell::HeadlessShell shell_;
  std::unique_ptr<app::App> app_;
  std::shared_ptr<workspace::WorkspaceState> ws_;
  int memos_ = 0;
};

sqlite3* open_raw() {
  sqlite3* db = nullptr;
  const std::string path = (Bench::get().dir() / "voice.sqlite3").string();
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("raw open");
  return db;
}

// Every column text of a query, each parsed as JSON.
size_t raw_parse(sqlite3* db, const char* sql, const char* id = nullptr) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (id) sqlite3_bind_text(stmt, 1, id, -1, SQLITE_STATIC);
  size_t n = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW)
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      if (!text) continue;
      auto v = core::json::parse(text);
      n += v ? v->size() : 0;
    }
  sqlite3_finalize(stmt);
  return n;
}

workspace::Answer route(const char* method, const char* path) {
  auto& b = Bench::get();
  return workspace::route_voice_api_request(b.app(), b.ws(), {method, path, Value()});
}

// Keeps the text a command's reply would send to the page.
class KeptReply final : public shell::Reply {
 public:
  void resolve(std::string json_text) override { promise_.set_value(std::move(json_text)); }
  void reject(std::string message) override { promise_.set_value("rejected: " + message); }
  bool answered() const override { return false; }
  std::future<std::string> future() { return promise_.get_future(); }

 private:
  std::promise<std::string> promise_;
};

// The page's reply to voice_api GET `path`, through the command table as the shell hands it on.
std::string dispatched(const char* path) {
  auto& b = Bench::get();
  auto reply = std::make_shared<KeptReply>();
  auto text = reply->future();
  shell::CommandRequest request{"voice_api", Value{{"path", path}, {"method", "GET"}, {"body", nullptr}}, "main",
                                std::move(reply), nullptr};
  if (!commands::dispatch_command(b.app(), std::move(request))) die("voice_api is not a command");
  return text.get();
}

void BM_ListView(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string reply = dispatched("memos?view=list");
    if (reply.rfind("{\"memos\":[", 0) != 0) state.SkipWithError(reply.substr(0, 200).c_str());
    bytes = reply.size();
  }
  sqlite3* db = open_raw();
  const double ours = median_ms(5, [] { benchmark::DoNotOptimize(dispatched("memos?view=list")); });
  const double raw = median_ms(5, [&] { bench::raw_list_reads(db); });
  const double raw_parsed = median_ms(5, [&] {
    benchmark::DoNotOptimize(
        raw_parse(db, "SELECT meta_json FROM memo_meta WHERE purging IS NOT 1 ORDER BY seq DESC"));
  });
  sqlite3_close(db);
  auto conn = storage::Connection::open((Bench::get().dir() / "voice.sqlite3").string(), {.read_only = true});
  state.counters["memo_store_ms"] =
      median_ms(5, [&] { benchmark::DoNotOptimize(storage::list_memo_view_items(*conn, false)); });
  state.counters["routed_ms"] = median_ms(5, [] { benchmark::DoNotOptimize(route("GET", "memos?view=list")); });
  state.counters["raw_sqlite_parse_ms"] = raw_parsed;
  state.counters["ratio_vs_raw_parse"] = ours / raw_parsed;
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  bench::report_ms(state, ours, "raw_sqlite_ms", raw, "ratio_vs_raw", 150);
}
BENCHMARK(BM_ListView)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MemoDetail3000Segments(benchmark::State& state) {
  for (auto _ : state) {
    auto answer = route("GET", "memos/memo-000000");
    if (!answer || (*answer)["segments"].size() != 3000) state.SkipWithError("memo detail");
  }
  sqlite3* db = open_raw();
  const double ours = median_ms(9, [] { benchmark::DoNotOptimize(route("GET", "memos/memo-000000")); });
  const double raw = median_ms(9, [&] {
    benchmark::DoNotOptimize(
        raw_parse(db,
                  "SELECT m.meta_json, b.body_json FROM memo_meta m LEFT JOIN memo_bodies b ON "
                  "b.memo_id = m.id WHERE m.id = ?1",
                  "memo-000000"));
  });
  sqlite3_close(db);
  bench::report_ms(state, ours, "raw_sqlite_parse_ms", raw, "ratio_vs_raw", 50);
}
BENCHMARK(BM_MemoDetail3000Segments)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_StatusDispatches10000(benchmark::State& state) {
  constexpr int kDispatches = 10'000;
  auto& b = Bench::get();
  for (auto _ : state)
    for (int i = 0; i < kDispatches; ++i)
      if (!route("GET", "status")) state.SkipWithError("status");
  const double ours = median_ms(3, [] {
    for (int i = 0; i < kDispatches; ++i) benchmark::DoNotOptimize(route("GET", "status"));
  });
  // The status's sources as the router hands them down.
  const auto ports = app_setup::router_ports(b.app());
  const workspace::StatusSources sources{
      .ai_status = [ports] { return ports->ai_status(Value::object()); },
      .app_version = app::kAppVersion};
  const double direct = median_ms(3, [&] {
    for (int i = 0; i < kDispatches; ++i)
      benchmark::DoNotOptimize(workspace::route_status(sources, b.ws(), workspace::LocationFacts{}));
  });
  bench::report_ms(state, ours, "direct_ms", direct, "ratio_vs_direct", 1000);
  // Where the router's extra time goes: the hop to the blocking pool and back, alone and with the
  // status read on the far side (matching the route is well under a microsecond).
  state.counters["pool_roundtrip_ms"] = median_ms(3, [&] {
    for (int i = 0; i < kDispatches; ++i)
      benchmark::DoNotOptimize(b.app().tasks.blocking().submit([] { return core::Result<Value>(Value()); }).wait());
  });
  state.counters["status_in_pool_ms"] = median_ms(3, [&] {
    for (int i = 0; i < kDispatches; ++i)
      benchmark::DoNotOptimize(b.app().tasks.blocking()
                                   .submit([&] { return workspace::route_status(sources, b.ws(), workspace::LocationFacts{}); })
                                   .wait());
  });
}
BENCHMARK(BM_StatusDispatches10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
