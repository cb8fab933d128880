#pragma once
// The workspace service's events as the program sends them: through the shell to every window.
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "shell/shell.h"
#include "workspace/event_emitter.h"

namespace workspace {

class ShellEventEmitter final : public EventEmitter {
 public:
  explicit ShellEventEmitter(shell::Shell& shell) : shell_(shell) {}
  core::Status emit(const std::string& event, const core::json::Value& payload) override {
    return shell_.emit(event, payload);
  }

 private:
  shell::Shell& shell_;
};

}  // namespace workspace
