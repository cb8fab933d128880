/*
 * Keeps a process-wide set of claimed ids behind one mutex, so a claim and a removal never
 * overlap.
 */
#include "workspace/upload_claims.h"

#include <mutex>
#include <set>
#include <string>

namespace workspace {

namespace {

std::mutex g_mu;

std::set<std::string, std::less<>>& claimed() {  // guarded by g_mu
  // Never deleted, so the set stays usable while other static objects are destroyed at exit.
  static auto* ids = new std::set<std::string, std::less<>>();
  return *ids;
}

}  // namespace

void claim_upload_folder(std::string_view id) {
  std::lock_guard lock(g_mu);
  claimed().emplace(id);
}

bool remove_unless_claimed(std::string_view id, const std::function<void()>& remove) {
  std::lock_guard lock(g_mu);
  if (claimed().contains(id)) return false;
  // Runs under the mutex, which is not recursive: `remove` must not call either function here.
  remove();
  return true;
}

}  // namespace workspace
