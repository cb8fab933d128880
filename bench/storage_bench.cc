// Workspace database: legacy migration against a raw SQLite copy of the same rows, and the writer
// lock's uncontended acquire/release against a plain mutex and an empty SQLite transaction.
//
// Flags (before the benchmark ones): --memos=N --memo_bytes=B (defaults 200 and 1 MiB; the full
// case is --memos=10000 --memo_bytes=1048576, about 10 GB of disk for the file and its backup).
// Peak memory growth is measured in a forked child as VmHWM after the run minus VmHWM at fork
// (the kernel resets the child's high-water mark to its current size).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "storage/migration.h"
#include "storage/sqlite.h"
#include "workspace_database/writer.h"

namespace {

int64_t g_memos = 200;
int64_t g_memo_bytes = 1 << 20;

namespace fs = std::filesystem;

int64_t vm_hwm_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  return 0;
}

fs::path make_legacy(const fs::path& dir) {
  fs::create_directories(dir);
  fs::path db = dir / "voice.sqlite3";
  auto conn = storage::Connection::open(db.string()).value();
  (void)conn.exec("PRAGMA journal_mode = WAL; CREATE TABLE records(id TEXT PRIMARY KEY, kind TEXT NOT NULL, "
                  "payload TEXT NOT NULL); BEGIN;");
  const std::string filler(static_cast<size_t>(std::max<int64_t>(0, g_memo_bytes - 200)), 'x');
  auto ins = conn.prepare("INSERT INTO records(id, kind, payload) VALUES (?1, 'memo', ?2)").value();
  for (int64_t i = 0; i < g_memos; ++i) {
    std::string payload = R"({"title":"memo )" + std::to_string(i) +
                          R"(","updated_at":"2024-01-01T00:00:00Z","segments":[{"text":")" + filler + "\"}]}";
    (void)ins.bind_text(1, "memo-" + std::to_string(i));
    (void)ins.bind_text(2, payload);
    (void)ins.execute();
    ins.reset();
  }
  (void)conn.exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
  return db;
}

// Runs `work` in a child; gives its peak memory growth in KiB through the exit channel.
template <class F>
int64_t peak_growth_kib(F work) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    int64_t start = vm_hwm_kib();
    work();
    int64_t growth = vm_hwm_kib() - start;
    (void)!::write(fds[1], &growth, sizeof growth);
    ::_exit(0);
  }
  int64_t growth = -1;
  (void)!::read(fds[0], &growth, sizeof growth);
  ::waitpid(pid, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  return growth;
}

const fs::path& bench_dir() {
  static const fs::path dir = fs::temp_directory_path() / ("vesperlyn-storage-bench-" + std::to_string(::getpid()));
  return dir;
}

// Runs `work` once an iteration on a fresh legacy file made outside the timing; returns the last
// run's peak memory growth.
template <class F>
int64_t run_on_fresh_legacy(benchmark::State& state, F work) {
  int64_t growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(bench_dir());
    make_legacy(bench_dir());
    state.ResumeTiming();
    growth = peak_growth_kib(work);
  }
  return growth;
}

void BM_MigrateLegacy(benchmark::State& state) {
  const int64_t growth = run_on_fresh_legacy(state, [] {
    auto conn = storage::Connection::open((bench_dir() / "voice.sqlite3").string()).value();
    (void)conn.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;");
    auto r = storage::open_or_migrate(bench_dir(), conn);
    if (!r) std::fprintf(stderr, "migration failed: %s\n", r.error().display_text().c_str());
  });
  state.counters["memos"] = static_cast<double>(g_memos);
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
  fs::remove_all(bench_dir());
}

// The obvious raw form: copy the rows into two tables in one transaction, no parsing, no backup.
void BM_RawSqliteMove(benchmark::State& state) {
  const int64_t growth = run_on_fresh_legacy(state, [] {
    auto conn = storage::Connection::open((bench_dir() / "voice.sqlite3").string()).value();
    (void)conn.exec(
        "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; BEGIN IMMEDIATE;"
        "CREATE TABLE m(seq INTEGER PRIMARY KEY, id TEXT UNIQUE NOT NULL, meta_json TEXT NOT NULL);"
        "CREATE TABLE b(memo_id TEXT PRIMARY KEY, body_json TEXT NOT NULL);"
        "INSERT INTO m SELECT rowid, id, json_remove(payload, '$.segments') FROM records WHERE kind = 'memo';"
        "INSERT INTO b SELECT id, json_object('segments', json_extract(payload, '$.segments')) FROM records "
        "WHERE kind = 'memo';"
        "DELETE FROM records WHERE kind = 'memo'; COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
  });
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
  fs::remove_all(bench_dir());
}

void BM_WriterAcquireRelease(benchmark::State& state) {
  workspace_database::WorkspaceWriter writer(storage::Connection::open(":memory:").value());
  for (auto _ : state) {
    auto locked = workspace_database::lock_writer(writer);
    benchmark::DoNotOptimize(locked.poisoned);
  }
}

void BM_PlainMutexBaseline(benchmark::State& state) {
  std::mutex mu;
  for (auto _ : state) {
    std::lock_guard<std::mutex> l(mu);
    benchmark::ClobberMemory();
  }
}

// Raw SQLite "doing the same": take and drop the write lock of an in-memory database.
void BM_RawSqliteBeginCommit(benchmark::State& state) {
  auto conn = storage::Connection::open(":memory:").value();
  for (auto _ : state) {
    (void)conn.exec("BEGIN IMMEDIATE");
    (void)conn.exec("COMMIT");
  }
}

}  // namespace

BENCHMARK(BM_MigrateLegacy)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RawSqliteMove)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WriterAcquireRelease);
BENCHMARK(BM_PlainMutexBaseline);
BENCHMARK(BM_RawSqliteBeginCommit);

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--memos=", 8) == 0) {
      g_memos = std::strtoll(argv[i] + 8, nullptr, 10);
    } else if (std::strncmp(argv[i], "--memo_bytes=", 13) == 0) {
      g_memo_bytes = std::strtoll(argv[i] + 13, nullptr, 10);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
