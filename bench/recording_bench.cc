// The recording's durable writes. An "active.json" checkpoint of a session with 126 highlights,
// synced and renamed into place (target p99 < 20 ms), against writing and syncing the same bytes
// to one file in place; and an uncontended integrity write (target p99 < 50 ms) against a raw
// SQLite upsert of the same row with the same synchronous setting.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "recording/integrity/integrity.h"
#include "recording/state_documents.h"

namespace {

namespace fs = std::filesystem;

// The process id in the name keeps two runs at the same time out of each other's files. The
// directory may already exist, and each benchmark removes its own at the end.
fs::path bench_dir(const char* name) {
  auto dir = fs::temp_directory_path() / (std::string("vesperlyn-bench-") + name + "-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// Sorts its own copy and takes the element at index size * 99 / 100: 198 of 200 samples, the
// second slowest, or 297 of 300, the third slowest. There must be at least one sample.
double p99(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// Times each call on its own, since a percentile needs the separate durations and not their sum.
// `f` gets the call's index so that it can vary its data.
template <class F>
std::vector<double> timed(int n, F&& f) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f(i);
    out.push_back(bench::ms_since(t0));
  }
  return out;
}

recording::Session session_with_highlights() {
  recording::Session s;
  s.id = "0b6a7f6e-4f2a-4e8e-9a51-0c1d2e3f4a5b";
  s.title = "Weekly planning";
  s.started_at = "2024-05-01T10:00:00+00:00";
  s.microphone = "default";
  s.system_audio = true;
  for (int i = 0; i < 126; ++i) {
    s.bookmarks.push_back({{"id", fmt::format("h{}", i)}, {"time", i * 12.5}, {"kind", "flag"},
                           {"text", fmt::format("Highlight number {} with a short note", i)}});
  }
  return s;
}

void BM_ActiveCheckpoint126Highlights(benchmark::State& state) {
  const auto dir = bench_dir("active");
  const auto target = dir / "active.json";
  auto session = session_with_highlights();
  // Serialised once, outside the timed calls, so the baseline pays only for opening, writing,
  // syncing and closing.
  const std::string bytes = session.to_pretty_json();
  for (auto _ : state) {
    auto ours = timed(200, [&](int i) {
      // Moves the sample count on before each checkpoint, from 0 to 2,388,000 at the last call, so
      // successive writes differ in content.
      session.samples = static_cast<uint64_t>(i) * 12'000;
      if (!recording::write_session_file(target, session)) bench::die("checkpoint failed");
    });
    auto baseline = timed(200, [&](int) {
      int fd = ::open((dir / "plain.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      // A short write counts as a failure, because the baseline must put down the full byte count
      // to be comparable.
      if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
        bench::die("baseline write failed");
      ::close(fd);
    });
    state.counters["bytes"] = static_cast<double>(bytes.size());
    state.counters["p99_ms"] = p99(ours);
    state.counters["baseline_p99_ms"] = p99(baseline);
    state.counters["ratio"] = p99(ours) / p99(baseline);
    state.counters["target_ms"] = 20;
  }
  fs::remove_all(dir);
}
// One iteration already holds 200 writes of each kind, and the percentiles come from those.
BENCHMARK(BM_ActiveCheckpoint126Highlights)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IntegrityWriteUncontended(benchmark::State& state) {
  const auto dir = bench_dir("integrity");
  {
    // The baseline below upserts into `records` through `conn`, so the table has to exist first.
    // The inner scope ends this connection's life before the measured one is opened.
    auto c = storage::Connection::open((dir / "voice.sqlite3").string());
    if (!c || !c->exec("PRAGMA journal_mode=WAL; CREATE TABLE records(id TEXT PRIMARY KEY, kind TEXT NOT NULL, payload TEXT NOT NULL)"))
      bench::die("schema");
  }
  auto conn = recording::integrity::open_connection(dir);
  if (!conn) bench::die(conn.error().message);
  const recording::Controls controls{"default", false, true, "speakers"};
  for (auto _ : state) {
    auto ours = timed(300, [&](int i) {
      auto r = recording::integrity::write_integrity(
          *conn, fmt::format("s{}", i % 8), {.controls = controls});
      if (!r) bench::die(r.error().message);
    });
    // Runs on the same connection as the integrity writes, so its settings apply to both sides.
    auto baseline = timed(300, [&](int i) {
      // Each upsert has its own transaction, so each sample includes a commit. With eight ids, the
      // first 8 calls insert and the other 292 take the conflict branch.
      if (!conn->exec("BEGIN IMMEDIATE")) bench::die("begin");
      auto st = conn->prepare_cached("INSERT INTO records(id,kind,payload) VALUES(?1,'raw',?2) ON CONFLICT(id) DO UPDATE SET payload=excluded.payload");
      if (!st || !st->bind_text(1, fmt::format("raw{}", i % 8)) || !st->bind_text(2, R"({"version":1})") || !st->execute())
        bench::die("upsert");
      if (!conn->exec("COMMIT")) bench::die("commit");
    });
    state.counters["p99_ms"] = p99(ours);
    state.counters["baseline_p99_ms"] = p99(baseline);
    state.counters["ratio"] = p99(ours) / p99(baseline);
    state.counters["target_ms"] = 50;
  }
  // Closed before its database files are deleted.
  conn->close();
  fs::remove_all(dir);
}
BENCHMARK(BM_IntegrityWriteUncontended)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
