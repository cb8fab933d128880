#include "core/fault.h"

#include <atomic>
#include <map>
#include <mutex>

namespace core::fault {
namespace {

struct Arming {
  int err = 0;
  int nth = 1;
  int times = 1;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Arming, std::less<>> armed;  // guarded by mu
  std::map<std::string, int, std::less<>> hits;     // guarded by mu
};

// Set while any point is armed; arrivals are counted only then, so production pays one relaxed load.
std::atomic<bool> g_active{false};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: hit() may run during static destruction
  return *r;
}

}  // namespace

std::optional<int> hit(std::string_view point) {
  if (!g_active.load(std::memory_order_acquire)) return std::nullopt;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto h = r.hits.find(point);
  if (h == r.hits.end()) h = r.hits.emplace(std::string(point), 0).first;
  const int arrival = ++h->second;
  auto a = r.armed.find(point);
  if (a == r.armed.end()) return std::nullopt;
  const Arming& arming = a->second;
  if (arrival >= arming.nth && arrival < arming.nth + arming.times) return arming.err;
  return std::nullopt;
}

void arm(std::string point, int err, int nth, int times) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.armed.insert_or_assign(std::move(point), Arming{err, nth < 1 ? 1 : nth, times < 0 ? 0 : times});
  g_active.store(true, std::memory_order_release);
}

void disarm_all() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.armed.clear();
  r.hits.clear();
  g_active.store(false, std::memory_order_release);
}

int hits(std::string_view point) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto h = r.hits.find(point);
  return h == r.hits.end() ? 0 : h->second;
}

}  // namespace core::fault
