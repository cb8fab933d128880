#pragma once
// The name-keyed registry of the early builds: each name is now a JSON adapter over a module's
// typed function, kept for the few callers and tests that still use a name; it goes once they
// have moved. New code calls the typed functions (see the module headers) or fills a port.
//
// Thread-safe: set() and call() may race; a call uses the operation current when it started.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commands/call_args.h"
#include "core/error.h"
#include "core/json.h"
#include "shell/shell.h"

namespace app {

struct App;

// Success is the reply value (JSON null for nothing); failure is the service's message.
using ServiceOp = std::function<core::Result<Json>(App&, const CallArgs&)>;
// An operation that waits for something (a lock, a blocking task) without holding its caller's
// thread: it returns at once and hands its answer on when it has one.
using AsyncServiceOp = std::function<void(App&, const CallArgs&, AnswerLater)>;

class ServiceRegistry {
 public:
  // Every known operation starts as its placeholder.
  ServiceRegistry();

  void set(std::string_view name, ServiceOp op);
  // Replaces `name` with an operation that answers later; call() on it waits for that answer.
  void set_async(std::string_view name, AsyncServiceOp op);
  // An unknown name is a programming error and answers "no service operation <name>".
  core::Result<Json> call(std::string_view name, App& app, const CallArgs& args = {}) const;
  // Runs an operation without waiting for it: an asynchronous one answers `done` when it is
  // finished, any other one before this returns.
  void call_async(std::string_view name, App& app, const CallArgs& args, AnswerLater done) const;
  bool has(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  struct Entry {
    std::shared_ptr<const ServiceOp> op;
    std::shared_ptr<const AsyncServiceOp> async;  // set when the operation answers later
  };
  std::optional<Entry> find(std::string_view name) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> ops_;  // guarded by mu_
};

// True for the error of a placeholder (the subsystem is not in this build).
bool is_pending(const core::Error& error);

}  // namespace app
