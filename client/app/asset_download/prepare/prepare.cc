/*
 * Measures how fast download sources answer before a setup needs them, in one background thread
 * that steps aside for real downloads. Unless a download is active, a prepare call picks the large
 * assets of the chosen models, stops the earlier probe and starts a new one; the probe reads a
 * first piece from one source after another and stores the speeds. The slot's mutex guards the
 * operation id, generation and task, while the count of active jobs is atomic. Threads are joined
 * with the mutex released, so the generation tells a caller whether someone else acted meanwhile.
 */
#include "asset_download/prepare/prepare.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "ask_ai_models/catalog.h"
#include "asset_download/operation.h"
#include "asset_download/sources.h"
#include "asset_download_ranges/transfer.h"
#include "core/uuid.h"
#include "download_http/download_http.h"
#include "model_catalog/speech_entry.h"

namespace asset_download::prepare {

namespace {

struct ProbeTask {
  std::jthread thread;
  std::atomic<bool> ended{false};
};

struct Slot {
  std::mutex mu;
  std::optional<std::string> operation_id;
  uint64_t generation = 0;
  std::shared_ptr<ProbeTask> task;
};

Slot& slot() {
  static Slot* s = new Slot();
  return *s;
}

std::atomic<uint64_t> active_jobs{0};

void abort_and_wait(std::shared_ptr<ProbeTask> task) {
  if (!task) return;
  task->thread.request_stop();
  if (task->thread.joinable()) task->thread.join();
}

// Logs the end of a probe on each way out: a return before finished is set, as after a stop
// request, logs "cancelled" from the destructor.
struct SourcePreparation {
  MonoTime started;
  std::string operation_id;
  uint64_t network_bytes = 0;
  uint64_t count = 0;
  bool finished = false;

  void log(std::string_view outcome) const {
    nlohmann::json fields = nlohmann::json::object();
    fields["operation_id"] = operation_id;
    fields["outcome"] = std::string(outcome);
    fields["elapsed_ms"] = core::elapsed_ms(started, download_clock().mono_now());
    fields["network_bytes"] = network_bytes;
    fields["count"] = count;
    emit_log_event("info", "asset-download", "asset_source_prepared", std::move(fields));
  }
  ~SourcePreparation() {
    if (!finished) log("cancelled");
  }
};

}  // namespace

ActiveJob::ActiveJob() { active_jobs.fetch_add(1, std::memory_order_seq_cst); }
ActiveJob::~ActiveJob() {
  if (held_) active_jobs.fetch_sub(1, std::memory_order_seq_cst);
}

uint64_t active_download_jobs() { return active_jobs.load(); }

ActiveJob abort_previous_preparation() {
  // Counted before the lock is taken. A prepare call that locks later sees the count and starts
  // nothing, one that already started has its task taken out and joined here, and one still
  // waiting for a join finds its generation outdated.
  ActiveJob job;
  std::shared_ptr<ProbeTask> task;
  {
    std::lock_guard lock(slot().mu);
    slot().generation += 1;
    task = std::move(slot().task);
  }
  abort_and_wait(std::move(task));
  return job;
}

core::Result<std::vector<Asset>> onboarding_assets(const std::vector<std::string>& models, const Registry& registry) {
  if (models.empty()) return std::vector<Asset>{};
  std::set<std::string> digests;
  for (const auto& id : models) {
    if (auto entry = model_catalog::speech_model_entry(id)) {
      auto assets = entry->find("assets");
      if (assets != entry->end() && assets->is_array())
        for (const auto& a : *assets)
          if (a.is_object() && a.contains("sha256") && a["sha256"].is_string()) digests.insert(a["sha256"].get<std::string>());
      continue;
    }
    digests.insert(std::string(TRY(ask_ai_models::catalog_entry(id)).sha256));
  }
  std::vector<Asset> out;
  for (const auto& a : registry.assets)
    if (a.size_bytes >= kLargeFileBytes && digests.contains(a.sha256)) out.push_back(a);
  return out;
}

core::Result<std::vector<Asset>> onboarding_assets(const std::vector<std::string>& models) {
  if (models.empty()) return std::vector<Asset>{};
  return onboarding_assets(models, builtin_registry());
}

core::Status prepare_onboarding_sources(std::string_view operation_id, const std::vector<std::string>& models,
                                        const Registry& registry) {
  if (!core::Uuid::parse(operation_id)) return core::fail("Invalid setup operation");
  if (models.size() > 8) return core::fail("Too many setup models");
  auto assets = TRY(onboarding_assets(models, registry));
  const std::string id(operation_id);
  std::unique_lock lock(slot().mu);
  auto& s = slot();
  // No models means cancel. It touches nothing if the slot belongs to another operation. Otherwise
  // it stores the id, so a start for the same operation that arrives late is turned away below,
  // and raises the generation, so a start now waiting for its join gives up.
  if (models.empty()) {
    if (s.operation_id && *s.operation_id != id) return {};
    s.operation_id = id;
    s.generation += 1;
    auto task = std::move(s.task);
    lock.unlock();
    abort_and_wait(std::move(task));
    return {};
  }
  if (active_jobs.load() > 0) return {};
  if (s.operation_id && *s.operation_id == id) return {};
  s.operation_id = id;
  const uint64_t generation = ++s.generation;
  auto task = std::move(s.task);
  lock.unlock();
  abort_and_wait(std::move(task));
  lock.lock();
  // Only the newest caller may start: if two calls raise the generation to 5 and then 6, the one
  // holding 5 leaves here. The job count is read again because a download may have begun during
  // the join.
  if (s.generation == generation && active_jobs.load() == 0) {
    auto t = std::make_shared<ProbeTask>();
    ProbeTask* raw = t.get();
    t->thread = std::jthread([raw, id, assets = std::move(assets)](std::stop_token stop) {
      probe_onboarding_sources(stop, id, assets);
      raw->ended.store(true);
    });
    s.task = std::move(t);  // a handle still there was taken out above
  }
  return {};
}

core::Status prepare_onboarding_sources(std::string_view operation_id, const std::vector<std::string>& models) {
  if (!core::Uuid::parse(operation_id)) return core::fail("Invalid setup operation");
  if (models.size() > 8) return core::fail("Too many setup models");
  if (models.empty()) return prepare_onboarding_sources(operation_id, models, Registry{});
  return prepare_onboarding_sources(operation_id, models, builtin_registry());
}

void probe_onboarding_sources(std::stop_token stop, const std::string& operation_id, const std::vector<Asset>& assets) {
  const auto& clock = download_clock();
  const download_http::DownloadClientSet clients("system");
  SourcePreparation summary{clock.mono_now(), operation_id};
  summary.log("observed");
  const auto deadline = summary.started + std::chrono::seconds(8);
  std::vector<std::pair<Source, uint64_t>> probes;
  // Goes by position first, so the first source of every asset comes before any second one: with
  // sources A0, A1 and B0 the order is A0, B0, A1. The overall deadline then cuts off the later
  // choices.
  for (size_t pos = 0; pos < 4; ++pos)
    for (const auto& a : assets)
      if (pos < a.sources.size()) probes.emplace_back(a.sources[pos], a.size_bytes);
  const size_t n = probes.size();
  for (size_t k = 0; k < n && !stop.stop_requested(); ++k) {
    const auto now = clock.mono_now();
    if (now >= deadline) break;
    // An equal share of the time left, at most 2 s. With 16 probes the first gets about 8 / 16 =
    // 0.5 s; with two, 4 s is cut to 2 s. Time that a probe leaves unused goes to those after it.
    const auto budget = std::min<std::chrono::nanoseconds>((deadline - now) / static_cast<int64_t>(n - k),
                                                           std::chrono::seconds(2));
    const auto& [source, size] = probes[k];
    const auto probe_start = clock.mono_now();
    const auto probe_deadline = probe_start + budget;
    const uint64_t last = std::min<uint64_t>(size, 4'194'304) - 1;
    download_http::Pump pump(clock);
    auto ex = pump.start(clients, source.url, download_http::ByteRange{0, last}, true);
    const auto request_start = clock.mono_now();
    bool ok = true;
    uint64_t bytes = 0;
    std::optional<uint64_t> limit;
    while (!stop.stop_requested()) {
      const auto t = clock.mono_now();
      if (!limit && ex->head()) {
        // The limit is the offset of the last byte to expect, hence the + 1 below: 4194303 stands
        // for 4194304 bytes. No value means the head was not accepted for the range asked for, and
        // the probe fails.
        limit = asset_download_ranges::check_content_range(*ex->head(), 0, last, size);
        if (!limit) {
          ok = false;
          break;
        }
      }
      if (limit) {
        std::string chunk = ex->take_body();
        bytes += chunk.size();
        summary.network_bytes += chunk.size();
        if (bytes > *limit + 1) {
          ok = false;
          break;
        }
        if (bytes == *limit + 1 || ex->complete()) break;
        if (ex->failure()) {
          ok = false;
          break;
        }
      } else if (ex->failure()) {
        ok = false;
        break;
      }
      // Running out of time is no failure once the head was accepted: the bytes received so far
      // still give a speed.
      if (t >= probe_deadline) {
        if (!limit) ok = false;
        break;
      }
      pump.run(std::min<std::chrono::nanoseconds>(probe_deadline - t, std::chrono::milliseconds(50)));
    }
    if (stop.stop_requested()) return;
    const bool observed = ok && bytes > 0;
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    fields["operation_id"] = operation_id;
    fields["source"] = source.id;
    fields["outcome"] = observed ? "observed" : "failed";
    fields["duration_ms"] = core::elapsed_ms(probe_start, clock.mono_now());
    fields["elapsed_ms"] = core::elapsed_ms(summary.started, clock.mono_now());
    fields["network_bytes"] = summary.network_bytes;
    if (observed) {
      // The floor of 1 ms keeps a very quick answer from dividing by zero. 4194304 bytes in 2 s
      // give 2097152 bytes per second.
      const double secs = std::max(std::chrono::duration<double>(clock.mono_now() - request_start).count(), 0.001);
      const double speed = static_cast<double>(bytes) / secs;
      remember_source_speed(speed_key("system", source.id, source.url), speed);
      summary.count += 1;
      if (auto f = speed_field(source.id)) fields[std::string(*f)] = round_rate(speed);
    }
    emit_log_event("info", "asset-download", "asset_source_prepared", nlohmann::json::parse(fields.dump()));
  }
  if (stop.stop_requested()) return;
  summary.finished = true;
  summary.log(summary.count > 0 ? "complete" : "failed");
}

bool probe_running() {
  std::lock_guard lock(slot().mu);
  return slot().task && !slot().task->ended.load();
}

// Polls the flag and leaves the join to whoever stops the task; the copied pointer keeps the task
// alive meanwhile. Called from the probe's own thread it returns at once, since it would otherwise
// wait for itself.
void wait_for_probe() {
  std::shared_ptr<ProbeTask> task;
  {
    std::lock_guard lock(slot().mu);
    task = slot().task;
  }
  if (task && task->thread.joinable() && task->thread.get_id() != std::this_thread::get_id()) {
    while (!task->ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace asset_download::prepare
