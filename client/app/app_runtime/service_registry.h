#pragma once
// The one registration point for the services of subsystems that this build does not contain yet.
//
// Every operation the command surface and the setup sequence reach in another subsystem is looked
// up here by its name ("local_ai_models::disk_space_check"). Each starts as a placeholder that
// answers through `core::pending("subsystem N: ...")`; the issue that builds a subsystem replaces
// its operations with set() (and removes the markers). Tests replace operations the same way.
//
// Thread-safe: set() and call() may race; a call uses the operation current when it started.
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "shell/shell.h"

namespace app {

struct App;
using Json = core::json::Value;

// What an operation is handed: the arguments read for it (by key), the calling window's label when
// the command reads one, and the page's streaming channel when it takes one.
struct CallArgs {
  Json values = Json::object();
  std::string window;
  std::shared_ptr<shell::Channel> channel;
};

// Success is the reply value (JSON null for nothing); failure is the service's message.
using ServiceOp = std::function<core::Result<Json>(App&, const CallArgs&)>;

class ServiceRegistry {
 public:
  // Every known operation starts as its placeholder.
  ServiceRegistry();

  void set(std::string_view name, ServiceOp op);
  // An unknown name is a programming error and answers "no service operation <name>".
  core::Result<Json> call(std::string_view name, App& app, const CallArgs& args = {}) const;
  bool has(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const ServiceOp>, std::less<>> ops_;  // guarded by mu_
};

// True for the error of a placeholder (the subsystem is not in this build).
bool is_pending(const core::Error& error);

}  // namespace app
