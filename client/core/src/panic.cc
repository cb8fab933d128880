/*
 * Reports a fatal condition and then aborts the process. The report goes to one process-wide hook,
 * made on the heap at first installation and guarded by a mutex; until then a plain line on stderr
 * serves. A thread-local flag marks a hook in progress, so a panic raised inside it on the same
 * thread falls back to that plain line instead of recursing.
 */
#include "core/panic.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace core {
namespace {

void default_report(const PanicInfo& info) {
  const std::string file(info.file.empty() ? std::string_view("unknown") : info.file);
  const std::string message(info.message);
  std::fprintf(stderr, "%s:%u: %s\n", file.c_str(), static_cast<unsigned>(info.line), message.c_str());
  std::fflush(stderr);
}

std::mutex g_mu;
PanicHook* g_hook = nullptr;  // guarded by g_mu; never freed (faults may come during exit)
thread_local bool t_in_hook = false;

}  // namespace

PanicHook take_panic_hook() {
  std::lock_guard lock(g_mu);
  if (!g_hook) return default_report;
  PanicHook out = std::move(*g_hook);
  *g_hook = default_report;
  return out;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_mu);
  if (!g_hook) g_hook = new PanicHook();
  *g_hook = hook ? std::move(hook) : PanicHook(default_report);
}

void run_panic_hook(const PanicInfo& info) {
  if (t_in_hook) {
    default_report(info);
    return;
  }
  t_in_hook = true;
  PanicHook hook;
  {
    // Copied under the lock but called outside it, so a hook may itself install or take hooks
    // without deadlock.
    std::lock_guard lock(g_mu);
    if (g_hook) hook = *g_hook;
  }
  if (hook) {
    hook(info);
  } else {
    default_report(info);
  }
  t_in_hook = false;
}

void panic(std::string_view message, std::source_location where) {
  run_panic_hook(PanicInfo{where.file_name(), static_cast<uint32_t>(where.line()), message});
  std::abort();
}

}  // namespace core
