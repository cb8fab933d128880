#include "core/thread_names.h"

#include <pthread.h>

#include <map>
#include <mutex>

namespace core {
namespace {

constexpr size_t kKernelNameBytes = 15;

struct Registry {
  std::mutex mu;
  std::map<std::thread::id, std::string> names;  // guarded by mu
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may end after static destruction
  return *r;
}

// Drops the calling thread's entry when it ends, so a reused id never shows a stale name.
struct EntryOwner {
  bool registered = false;
  ~EntryOwner() {
    if (!registered) return;
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.names.erase(std::this_thread::get_id());
  }
};

thread_local EntryOwner t_entry;

}  // namespace

std::string kernel_thread_name(std::string_view full) {
  if (full.size() <= kKernelNameBytes) return std::string(full);
  size_t n = kKernelNameBytes;
  // Back up while the first dropped byte continues a sequence (10xxxxxx).
  while (n > 0 && (static_cast<unsigned char>(full[n]) & 0xC0) == 0x80) --n;
  return std::string(full.substr(0, n));
}

void set_current_thread_name(std::string full) {
  const std::string kernel = kernel_thread_name(full);
  pthread_setname_np(pthread_self(), kernel.c_str());
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.names.insert_or_assign(std::this_thread::get_id(), std::move(full));
  t_entry.registered = true;
}

std::string current_thread_name() {
  if (std::string whole = thread_name_of(std::this_thread::get_id()); !whole.empty()) return whole;
  char buf[kKernelNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

std::string thread_name_of(std::thread::id id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.names.find(id);
  return it == r.names.end() ? std::string() : it->second;
}

}  // namespace core
