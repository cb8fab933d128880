#pragma once
// Runs one command's typed handler as the dispatcher does and waits for its answer, for the tests
// of the modules that fill the handlers.
#include <future>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "commands/handlers.h"

namespace commands_test {

inline core::Result<app::Json> run_handler(app::App& app, commands::Handler commands::CommandHandlers::*member,
                                           app::Json values, std::string window = "main") {
  app::CallArgs args;
  args.values = std::move(values);
  args.window = std::move(window);
  const commands::Handler& handler = commands::handlers(app).*member;
  EXPECT_TRUE(handler) << "handler not installed";
  if (!handler) return core::fail("no handler");
  std::promise<core::Result<app::Json>> answer;
  handler(app, args, [&](core::Result<app::Json> r) { answer.set_value(std::move(r)); });
  return answer.get_future().get();
}

}  // namespace commands_test
