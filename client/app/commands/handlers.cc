#include "commands/handlers.h"

#include <memory>
#include <utility>

#include "app_runtime/app.h"

namespace commands {

Handler answer_now(std::function<core::Result<app::Json>(app::App&, const app::CallArgs&)> body) {
  return [body = std::move(body)](app::App& app, const app::CallArgs& args, app::AnswerLater done) {
    done(body(app, args));
  };
}

CommandHandlers& handlers(app::App& app) {
  if (auto existing = app.state.get<CommandHandlers>()) return *existing;
  // Two first users may race: the one managed first wins and both use it.
  app.state.manage(std::make_shared<CommandHandlers>());
  return *app.state.get<CommandHandlers>();
}

}  // namespace commands
