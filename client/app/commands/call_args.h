#pragma once
// What a command's handler is handed and how it answers: the arguments read for it (by key), the
// calling window's label when the command reads one, and the page's streaming channel when it
// takes one. The data really is JSON here: it comes from the page.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "shell/shell.h"

namespace app {

using Json = core::json::Value;

struct CallArgs {
  Json values = Json::object();
  std::string window;
  std::shared_ptr<shell::Channel> channel;
  // The texts in which the page sent half of a UTF-16 pair, as read (with U+FFFD).
  std::vector<std::string> replaced_texts;
};

// Gets the answer of a command that finishes later; called exactly once, on any thread.
using AnswerLater = std::move_only_function<void(core::Result<Json>)>;

}  // namespace app
