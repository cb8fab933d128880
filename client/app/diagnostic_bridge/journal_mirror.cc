#include "diagnostic_bridge/journal_mirror.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/clock_wait.h"
#include "core/nonblocking_channel.h"
#include "core/thread_names.h"
#include "diagnostic_bridge/sdk_start.h"

namespace diagnostic_bridge {
namespace {

using core::json::Value;
using diagnostic_sdk::Correlation;
using diagnostic_sdk::ReportPlan;
using diagnostic_sdk::ReportTrigger;

struct DedupTable {
  std::mutex mu;
  std::map<std::string, core::Clock::MonoTime> admitted;  // guarded by mu
};

DedupTable& dedup_table() {
  static auto* table = new DedupTable();  // lives as long as the process; records may come late
  return *table;
}

std::atomic<const core::Clock*> g_mirror_clock{nullptr};

const core::Clock& mirror_clock() {
  const core::Clock* c = g_mirror_clock.load(std::memory_order_acquire);
  return c ? *c : core::real_clock();
}

std::optional<std::string> mirrored_text(const Value& fields, const char* key) {
  const Value& v = core::json::member(fields, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// True when the key is new within the window (and now admitted).
bool admit_error_key(const std::string& key, core::Clock::MonoTime now) {
  DedupTable& t = dedup_table();
  std::lock_guard lock(t.mu);
  for (auto it = t.admitted.begin(); it != t.admitted.end();)
    it = now - it->second >= kMirrorDedupWindow ? t.admitted.erase(it) : std::next(it);
  if (t.admitted.contains(key)) return false;
  if (t.admitted.size() > kMirrorDedupKeysCap) t.admitted.clear();
  t.admitted.emplace(key, now);
  return true;
}

Correlation ids_of(const Value& fields) {
  return task_correlation(mirrored_text(fields, "task_id"), mirrored_text(fields, "memo_id"),
                          mirrored_text(fields, "operation_id"));
}

ReportPlan attributed_plan(ReportTrigger trigger, const Correlation& ids) {
  return ReportPlan::make(trigger).ids(ids).gap("unattributed_runtime_error");
}


// One record handed from the journal's thread to the mirror's.
struct MirrorItem {
  std::string level;
  std::string module;
  std::string event;
  Value fields;
  std::chrono::system_clock::time_point at;
  core::Clock::MonoTime mono{};  // error records only: their de-duplication time
};

void record_mirrored(const MirrorItem& item, std::string level, std::optional<std::string> outcome,
                     std::optional<std::string> reason, Correlation ids, Value fields,
                     std::optional<ReportPlan> plan = std::nullopt) {
  record_sdk_event(std::move(level), "runtime", "observed", std::move(outcome), std::move(reason), std::move(ids),
                   std::move(fields), std::move(plan), item.at);
}

// The mirror's rules, on the mirror's thread.
void mirror_now(MirrorItem item) {
  const std::string_view level = item.level;
  const std::string_view module = item.module;
  const std::string_view event = item.event;
  Value fields = std::move(item.fields);
  Value mirrored = fields.is_object() ? std::move(fields) : Value::object();
  mirrored["activity"] = event;
  mirrored["scope"] = module;
  const std::string lvl(level);

  if (module == "export") {
    Correlation ids = task_correlation(std::nullopt, mirrored_text(mirrored, "memo_id"),
                                       mirrored_text(mirrored, "operation_id"));
    record_mirrored(item, lvl, std::nullopt, std::nullopt, std::move(ids), std::move(mirrored));
    return;
  }
  if (level == "error") {
    std::string key = std::string(module) + "|" + std::string(event) + "|" +
                      mirrored_text(mirrored, "memo_id").value_or("") + "|" +
                      mirrored_text(mirrored, "reason_code").value_or("");
    if (!admit_error_key(key, item.mono)) {
      record_mirrored(item, "warn", "failed", "other", Correlation{}, std::move(mirrored));
      return;
    }
  }
  if (event == "install_terminal" || event == "runtime_install_terminal") {
    Correlation ids = ids_of(mirrored);
    const bool cancelled = core::json::member(mirrored, "cancelled") == Value(true);
    const bool success = mirrored_text(mirrored, "outcome") == std::optional<std::string>("success");
    const std::string outcome = cancelled ? "cancelled" : success ? "succeeded" : "failed";
    std::string reason = mirrored_text(mirrored, "reason_code")
                             .value_or(cancelled ? "cancelled" : success ? "installed" : "other");
    auto plan = attributed_plan(ReportTrigger::InstallOutcome, ids);
    record_mirrored(item, outcome == "failed" ? "warn" : "info", outcome, std::move(reason), std::move(ids),
                    std::move(mirrored), std::move(plan));
    return;
  }
  if (event == "disk_space_checked" && core::json::member(mirrored, "sufficient") == Value(false)) {
    Correlation ids = ids_of(mirrored);
    auto plan = attributed_plan(ReportTrigger::Error, ids);
    record_mirrored(item, "warn", "failed", "disk_full", std::move(ids), std::move(mirrored), std::move(plan));
    return;
  }
  if (level == "error") {
    Correlation ids = ids_of(mirrored);
    if (auto attempt = mirrored_text(mirrored, "attempt_id")) ids = std::move(ids).attempt(*attempt);
    if (auto generation = mirrored_text(mirrored, "generation_id")) ids = std::move(ids).generation(*generation);
    auto plan = attributed_plan(ReportTrigger::Error, ids);
    record_mirrored(item, "error", "failed", "other", std::move(ids), std::move(mirrored), std::move(plan));
    return;
  }
  record_mirrored(item, lvl, std::nullopt, std::nullopt, Correlation{}, std::move(mirrored));
}


// The hand-off: records queue here and one thread applies the rules and records them, so the
// journal's own thread pays for a move into the queue only. A full queue drops (and counts) the
// record rather than wait.
struct MirrorQueue {
  core::NonBlockingChannel<MirrorItem> channel{kMirrorQueueCapacity};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> dropped{0};
  std::mutex done_mu;
  std::condition_variable done_cv;
  uint64_t done = 0;  // guarded by done_mu
  std::once_flag started;
};

MirrorQueue& mirror_queue() {
  static auto* queue = new MirrorQueue();  // lives as long as the process, like its thread
  return *queue;
}

void run_mirror(MirrorQueue& q) {
  core::set_current_thread_name("journal-mirror");
  for (;;) {
    auto item = q.channel.receive(std::chrono::seconds(1), core::real_clock());
    if (!item) continue;
    try {
      mirror_now(std::move(*item));
    } catch (...) {
      // A record that cannot be mirrored is lost alone; the thread goes on.
    }
    {
      std::lock_guard lock(q.done_mu);
      ++q.done;
    }
    q.done_cv.notify_all();
  }
}

}  // namespace

void mirror_journal_record(std::string_view level, std::string_view module, std::string_view event, Value fields) {
  if (module == "app" && (event == "startup_instance_lock_failed" || event == "startup_already_running") &&
      !application_sdk().get())
    return;
  MirrorQueue& q = mirror_queue();
  std::call_once(q.started, [&q] {
    try {
      std::thread(run_mirror, std::ref(q)).detach();
    } catch (...) {
      // Without the thread records only queue until the queue is full, then count as dropped.
    }
  });
  MirrorItem item{std::string(level), std::string(module), std::string(event), std::move(fields),
                  std::chrono::system_clock::now(), {}};
  if (level == "error") item.mono = mirror_clock().mono_now();
  if (q.channel.try_send(item) == core::SendResult::Sent)
    q.accepted.fetch_add(1, std::memory_order_relaxed);
  else
    q.dropped.fetch_add(1, std::memory_order_relaxed);
}

bool flush_journal_mirror(std::chrono::nanoseconds timeout, const core::Clock& clock) {
  MirrorQueue& q = mirror_queue();
  const uint64_t target = q.accepted.load();
  std::unique_lock lock(q.done_mu);
  return core::wait_until_on(q.done_cv, lock, clock, core::deadline_after(clock, timeout),
                             [&] { return q.done >= target; });
}

uint64_t mirror_dropped_records() { return mirror_queue().dropped.load(std::memory_order_relaxed); }

void set_mirror_clock_for_test(const core::Clock* clock) { g_mirror_clock.store(clock, std::memory_order_release); }

void clear_mirror_dedup_for_test() {
  std::lock_guard lock(dedup_table().mu);
  dedup_table().admitted.clear();
}

size_t mirror_dedup_size() {
  std::lock_guard lock(dedup_table().mu);
  return dedup_table().admitted.size();
}

}  // namespace diagnostic_bridge
