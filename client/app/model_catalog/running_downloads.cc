/*
 * Maps each running download's id to a shared cancel flag, all under one mutex. The downloading
 * side registers an id, keeps the returned flag and unregisters at the end; another thread cancels
 * by id through the same flag.
 */
#include "model_catalog/running_downloads.h"

#include <map>
#include <memory>
#include <mutex>

namespace model_catalog {

namespace {

struct Table {
  std::mutex mu;
  std::map<std::string, core::SharedCancelFlag, std::less<>> flags;
};

Table& table() {
  static Table* t = new Table();  // never destroyed: downloads may outlive static destruction
  return *t;
}

}  // namespace

// Replaces any flag already stored under the id: an earlier holder keeps its own flag, but
// request_cancel no longer reaches it.
core::SharedCancelFlag register_download(std::string id) {
  auto flag = std::make_shared<core::CancelFlag>();
  std::lock_guard lock(table().mu);
  table().flags[std::move(id)] = flag;
  return flag;
}

std::optional<core::SharedCancelFlag> try_register_download(std::string id) {
  // One lock covers both the test and the insertion, so of two threads starting the same id
  // exactly one gets a flag.
  std::lock_guard lock(table().mu);
  if (table().flags.contains(id)) return std::nullopt;
  auto flag = std::make_shared<core::CancelFlag>();
  table().flags.emplace(std::move(id), flag);
  return flag;
}

bool download_running(std::string_view id) {
  std::lock_guard lock(table().mu);
  return table().flags.contains(id);
}

void unregister_download(std::string_view id) {
  std::lock_guard lock(table().mu);
  if (auto it = table().flags.find(id); it != table().flags.end()) table().flags.erase(it);
}

bool request_cancel(std::string_view id) {
  core::SharedCancelFlag flag;
  {
    std::lock_guard lock(table().mu);
    auto it = table().flags.find(id);
    if (it == table().flags.end()) return false;
    // The copied pointer keeps the flag alive after the lock is released, even if the download
    // unregisters before cancel() runs.
    flag = it->second;
  }
  flag->cancel();
  return true;
}

bool is_cancel_requested(std::string_view id) {
  core::SharedCancelFlag flag;
  {
    std::lock_guard lock(table().mu);
    auto it = table().flags.find(id);
    if (it == table().flags.end()) return false;
    flag = it->second;
  }
  return flag->cancelled();
}

}  // namespace model_catalog
