/*
 * Measures the process and its surroundings as one flat JSON object and journals it from a
 * dedicated thread. sample() does the measuring on whichever thread calls it, reading text files
 * under proc_root and leaving out memory, swap, descriptor and child fields whose source cannot be
 * read. start() runs it in a loop between timed waits on a channel, and stop() closes that channel
 * so that a wait ends early. The activity counters and the connection total belong to the whole
 * process and are used up by reading, so two callers of sample() would split the counts between
 * them.
 */
#include "resource_health/resource_health.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/journal.h"
#include "core/oneshot.h"
#include "core/saturating.h"
#include "core/thread_names.h"
#include "workspace_database/read_pool.h"
#include "workspace_database/writer.h"

namespace resource_health {
namespace {

using Json = nlohmann::json;
constexpr auto kFirstWait = std::chrono::seconds(5);
constexpr auto kInterval = std::chrono::seconds(60);
// The fallback lag of 2000 ms in sample() repeats this bound, so the two have to change together.
constexpr auto kPingBound = std::chrono::seconds(2);

using core::sat_add;

// "Name:   1234 kB" lines of a status file, in bytes.
std::optional<uint64_t> status_kib(const std::string& path, std::string_view key) {
  // A file that cannot be opened yields no lines, so it ends as nullopt just like a missing key.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The colon has to follow the key directly, so a longer name with the same beginning does not
    // match. strtoull skips the blanks and stops at " kB": "VmRSS:\t  3072 kB" gives 3072 * 1024 =
    // 3145728.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':')
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
  }
  return std::nullopt;
}

std::optional<uint64_t> rss_bytes(const std::string& proc, const std::string& pid) {
  return status_kib(proc + "/" + pid + "/status", "VmRSS");
}

std::string comm_of(const std::string& proc, const std::string& pid) {
  std::ifstream in(proc + "/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::optional<long> parent_of(const std::string& proc, const std::string& pid) {
  std::ifstream in(proc + "/" + pid + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The command name sits in parentheses and may itself hold blanks or ')', so the fields are
  // counted from the last ')'. "900001 (whisper-server) S 42 1 1" leaves "S 42 1 1", giving state
  // S and parent 42.
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(all.substr(close + 2));
  std::string state;
  long ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ppid;
}

}  // namespace

ActivityCounters& activity() {
  // Allocated once and not freed, so threads that still bump a counter during program exit do not
  // touch a destroyed object.
  static ActivityCounters* c = new ActivityCounters();
  return *c;
}

// Read connections opened since the previous sample; the pool keeps the running total.
uint64_t take_projection_db_opens() {
  static std::atomic<uint64_t> seen{0};
  const uint64_t total = workspace_database::read_connections_opened();
  // exchange() stores the new total and returns the old in one step: totals of 7 and then 10
  // report 3. The first call reports everything opened since the process started.
  return total - seen.exchange(total);
}

Json sample(const SamplerOptions& o) {
  const std::string& proc = o.proc_root;
  const std::string self = std::to_string(::getpid());
  auto& a = activity();
  // exchange(0) reads and clears in one atomic step, so a bump made meanwhile lands in this
  // snapshot or the next and is not lost.
  Json f = {{"outcome", "ok"},
            {"recording_publishes_emitted", a.recording_publishes_emitted.exchange(0)},
            {"recording_publishes_suppressed", a.recording_publishes_suppressed.exchange(0)},
            {"recorder_ticks_skipped", a.recorder_ticks_skipped.exchange(0)},
            {"webview_terminations", o.take_webview_terminations ? o.take_webview_terminations() : 0},
            {"projection_db_opens", take_projection_db_opens()}};
  // The task runtime's answer to one ping.
  bool arrived = false;
  const auto t0 = o.clock->mono_now();
  if (o.post_task) {
    auto [tx, rx] = core::make_oneshot<bool>();
    // std::function needs a copyable target, hence the shared_ptr. It also keeps the sender alive
    // for a callback that runs after the wait below has given up.
    auto sender = std::make_shared<core::OneShotSender<bool>>(std::move(tx));
    o.post_task([sender] { sender->send(true); });
    auto got = rx.wait(kPingBound, *o.clock);
    arrived = got.has_value() && *got;
  }
  // Without an answer the lag is the fixed bound, not the time measured. An unset post_task takes
  // the same branch and reports 2000 ms and stalled.
  const uint64_t lag =
      arrived ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(o.clock->mono_now() - t0).count())
              : 2000;
  f["async_runtime_lag_ms"] = lag;
  f["async_runtime_stalled"] = !arrived;
  const auto lock = workspace_database::writer_status();
  // Clamped before the cast, since a count of -1 would turn into a huge unsigned number.
  f["db_lock_waiters"] = static_cast<uint64_t>(std::max<int64_t>(0, lock.waiters));
  f["db_lock_held_ms"] = lock.held_ms.value_or(0);
  // The holder is named for a long hold or one that others wait behind, when its call site is known.
  if (lock.held_ms && (*lock.held_ms >= 1000 || lock.waiters > 0) && lock.file != "unknown" && !lock.file.empty()) {
    f["file"] = lock.file;
    f["line"] = lock.line;
  }
  if (auto rss = rss_bytes(proc, self)) f["rss_mb"] = *rss >> 20;
  if (auto peak = status_kib(proc + "/" + self + "/status", "VmHWM")) f["phys_footprint_peak_mb"] = *peak >> 20;
  if (auto swap = status_kib(proc + "/meminfo", "SwapTotal")) {
    // A missing SwapFree counts as 0, so the whole of the swap reads as used. The two values come
    // from separate reads of the file, and the comparison below keeps the unsigned subtraction
    // from wrapping if they disagree.
    const uint64_t free_swap = status_kib(proc + "/meminfo", "SwapFree").value_or(0);
    f["swap_used_mb"] = (*swap > free_swap ? *swap - free_swap : 0) >> 20;
  }
  if (DIR* d = ::opendir((proc + "/" + self + "/fd").c_str())) {
    // On a real /proc the listing includes the descriptor that opendir itself holds.
    uint64_t n = 0;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    f["open_fds"] = n;
    f["open_fds_saturated"] = false;
  }
  // Our own child processes: the web views and the local model servers.
  if (DIR* d = ::opendir(proc.c_str())) {
    uint64_t webview = 0, content = 0, gpu = 0, ai = 0, count = 0;
    const long me = ::getpid();
    while (dirent* e = ::readdir(d)) {
      const std::string pid = e->d_name;
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
      // A process that exits between the listing and this read has no parent value, which compares
      // unequal and skips it.
      if (parent_of(proc, pid) != me) continue;
      const std::string name = comm_of(proc, pid);
      const uint64_t bytes = rss_bytes(proc, pid).value_or(0);
      // Linux cuts comm to 15 characters, so the names compared here are the cut forms; a longer
      // spelling would not match.
      if (name.find("WebKitWebProces") != std::string::npos) {
        content = sat_add(content, bytes);
        webview = sat_add(webview, bytes);
        ++count;
      } else if (name.find("WebKitGPUProces") != std::string::npos) {
        gpu = sat_add(gpu, bytes);
        webview = sat_add(webview, bytes);
        ++count;
      } else if (name.find("WebKitNetworkPr") != std::string::npos) {
        // The network process has no field of its own, so webview_mb can exceed the sum of the
        // content and GPU fields.
        webview = sat_add(webview, bytes);
        ++count;
      } else if (name.find("llama-server") != std::string::npos || name.find("whisper") != std::string::npos) {
        ai = sat_add(ai, bytes);
      }
    }
    ::closedir(d);
    f["webview_mb"] = webview >> 20;
    f["webview_process_count"] = count;
    f["webkit_webcontent_mb"] = content >> 20;
    f["webkit_gpu_mb"] = gpu >> 20;
    f["ai_child_mb"] = ai >> 20;
  }
  f["coalition_isolated"] = ::getppid() == 1;
  return f;
}

std::shared_ptr<ResourceHealth> ResourceHealth::start(SamplerOptions options) {
  auto h = std::make_shared<ResourceHealth>();
  // Nothing is pushed into this queue; it serves as a timed wait that close() can cut short.
  auto channel = std::make_shared<core::BoundedQueue<int>>(1);
  try {
    // The thread copies the channel and the options but not the handle. Holding the handle would
    // keep its count above zero, and the destructor that stops the thread would not run.
    std::thread t([channel, options] {
      core::set_current_thread_name("resource-health");
      auto wait_ends = [&](std::chrono::nanoseconds d) {
        auto msg = channel->pop(d, *options.clock);
        return msg.has_value() || channel->closed();
      };
      if (wait_ends(kFirstWait)) return;
      while (true) {
        runtime_journal::record("app", "resource_health", sample(options));
        // The interval starts when a snapshot ends, so one that spends 2 s on an unanswered ping
        // puts the next about 62 s after its own start.
        if (wait_ends(kInterval)) return;
      }
    });
    std::lock_guard lock(h->mu_);
    h->channel_ = channel;
    h->thread_ = std::move(t);
  } catch (const std::exception& e) {
    // channel_ is still null here, which makes stop() on the returned handle return at once.
    std::fprintf(stderr, "[app] resource health sampler unavailable: %s\n", e.what());
  }
  return h;
}

void ResourceHealth::stop() {
  std::lock_guard lock(mu_);
  if (!channel_) return;
  channel_->close();
  // Joining under mu_ cannot deadlock, because the sampling thread does not take it. The call may
  // last as long as a snapshot in progress.
  if (thread_.joinable()) thread_.join();
  channel_.reset();
}

// Destroying a std::thread that is still joinable ends the program, so the join has to come first.
ResourceHealth::~ResourceHealth() { stop(); }

}  // namespace resource_health
