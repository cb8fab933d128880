// The recorder link's hot paths, each beside the obvious baseline measured in the same run:
// - decoding 10,000 listing replies (about 1 MB) cut into 244-byte notifications (target < 20 ms),
//   against splitting the same bytes at their line ends;
// - the bridge callback queuing one command notification for a registered session (p99 < 20 µs),
//   against a push onto a plain locked deque;
// - a state snapshot of a live state holding 10,000 listed files (target < 30 ms), against a copy
//   of the same JSON value.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/transport/bridge_channel.h"
#include "external_recorder/transport/bridge_events.h"
#include "external_recorder/transport/protocol.h"
#include "external_recorder/transport/bluetooth_bridge.h"

namespace {

using core::json::Value;
namespace tr = external_recorder::transport;

// Replies differ slightly in length because the duration has two to four digits, so the cuts fall
// at shifting places. The first is 73 bytes with its line end, carrying REC100000, 60 seconds and
// 1000000 bytes.
std::string listing_bytes() {
  std::string all;
  for (int i = 0; i < 10'000; ++i)
    all += "TRLM_DEV&F&RECORDINGS&REC" + std::to_string(100000 + i) + "_2026-12-27_meeting_notes.wav&" +
           std::to_string(60 + i % 3600) + "&" + std::to_string(1'000'000 + i) + "\r\n";
  return all;
}

void BM_DecodeTenThousandReplies(benchmark::State& state) {
  const std::string all = listing_bytes();
  auto decode = [&] {
    // The buffer lives across the pieces of one decode, carrying an unfinished reply to the next
    // call, and starts empty for each decode so that runs don't affect each other.
    std::string buffer;
    size_t replies = 0;
    for (size_t at = 0; at < all.size(); at += 244) {
      // The first 244 bytes hold three whole replies of 73 bytes and 25 bytes of the fourth, which
      // is completed by the next piece. The last piece may be shorter, as substr stops at the end.
      auto got = tr::RecorderReply::drain_frames(buffer, std::string_view(all).substr(at, 244));
      if (!got) bench::die(got.error().message);
      replies += got->size();
    }
    // A reply lost or doubled at a cut ends the run here, so the time of a wrong decode is not
    // reported.
    if (replies != 10'000) bench::die("decoded " + std::to_string(replies) + " replies");
    return replies;
  };
  auto split = [&] {
    size_t lines = 0;
    // The step past each line end is what moves the search on; without it find would return the
    // same position forever.
    for (size_t at = 0; (at = all.find('\n', at)) != std::string::npos; ++at) ++lines;
    return lines;
  };
  const double ours = bench::median_ms(9, decode);
  const double baseline = bench::median_ms(9, [&] { benchmark::DoNotOptimize(split()); });
  bench::loop_over_bytes(state, all.size(), decode);
  bench::report_ms(state, ours, "line_split_ms", baseline, "ratio", 20);
}
BENCHMARK(BM_DecodeTenThousandReplies)->Unit(benchmark::kMillisecond);

// Sorts the caller's vector in place and needs at least one sample. With 200 samples it returns
// index 198, the second largest.
double p99_us(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return us[us.size() * 99 / 100];
}

void BM_BridgeCallback(benchmark::State& state) {
  // Reports success and opens nothing, so the callback can be timed without a Bluetooth library.
  // It is installed before the shared bridge is first asked for.
  struct NoLibrary final : external_recorder::transport::BluetoothBridgeCreator {
    core::Status create(uint64_t) override { return {}; }
  };
  (void)external_recorder::transport::install_bluetooth_bridge_creator(std::make_unique<NoLibrary>());
  (void)external_recorder::transport::shared_bluetooth_bridge();
  // The number ties an event to its session: the session is registered under it and each event
  // below carries it.
  const uint64_t number = tr::next_bridge_number();
  auto session = std::make_shared<tr::BridgeSession>();
  bench::check(tr::register_bridge_session(number, session), "register");
  const std::string note = "TRLM_DEV&F&REC&REC000001.wav&65&1040000\r\n";
  std::vector<double> ours, baseline;
  std::mutex mu;
  std::deque<std::string> plain;
  for (auto _ : state) {
    // Each iteration adds 200 samples to both sides, and the percentiles are taken over all
    // iterations together.
    for (int i = 0; i < 200; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      const int32_t taken = tr::on_bridge_event(1, 0, number, 3, reinterpret_cast<const uint8_t*>(note.data()),
                                                static_cast<intptr_t>(note.size()));
      ours.push_back(bench::ms_since(t0) * 1000);
      if (taken != 1) bench::die("notification refused");
      t0 = std::chrono::steady_clock::now();
      {
        // The inner scope releases the lock before the clock is read, so locking, copying the
        // string and unlocking are all timed.
        std::lock_guard lock(mu);
        plain.push_back(note);
      }
      baseline.push_back(bench::ms_since(t0) * 1000);
    }
    // Both queues are emptied outside the timed spans, so neither carries more than 200 notes and
    // the samples don't drift as iterations add up.
    while (session->queue.try_pop()) {
    }
    plain.clear();
  }
  tr::unregister_bridge_session(number);
  state.counters["p99_us"] = p99_us(ours);
  state.counters["deque_p99_us"] = p99_us(baseline);
  state.counters["target_us"] = 20;
}
BENCHMARK(BM_BridgeCallback);

void BM_SnapshotTenThousandFiles(benchmark::State& state) {
  auto service = external_recorder::RecorderService::create({});
  Value files = Value::array();
  for (int i = 0; i < 10'000; ++i)
    files.push_back(Value{{"directory", "REC"},
                          {"duration_sec", 65.0},
                          {"id", core::json::Value("5f0c7a4e-9a43-4d1e-8a55-" + std::to_string(100000000000 + i))},
                          {"name", "REC" + std::to_string(i) + ".wav"},
                          {"size_bytes", 1'040'000 + i}});
  service->update_and_publish([&](Value& live) { live["files"] = files; });
  // Taken from the service rather than from the local list, so the baseline copies the same
  // content that a snapshot returns.
  const Value live = service->state_snapshot();
  const double ours = bench::median_ms(9, [&] { benchmark::DoNotOptimize(service->state_snapshot()); });
  const double baseline = bench::median_ms(9, [&] {
    Value copy = live;
    benchmark::DoNotOptimize(copy);
  });
  for (auto _ : state) benchmark::DoNotOptimize(service->state_snapshot());
  bench::report_ms(state, ours, "copy_ms", baseline, "ratio", 30);
}
BENCHMARK(BM_SnapshotTenThousandFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
