#include "commands/dispatch.h"

#include <exception>

#include "commands/arguments.h"
#include "commands/bodies.h"
#include "commands/command_table.h"
#include "core/json.h"
#include "shell/page_bridge.h"

namespace commands {

namespace {

// Writes the result as the page's answer; a result that cannot be written fails as a JSON error.
void answer(shell::Reply& reply, const core::Result<app::Json>& result,
            std::string (*write_reply)(const app::Json&) = nullptr) {
  if (!result) return reply.reject(result.error().message);
  try {
    reply.resolve(write_reply ? write_reply(*result) : core::json::write_compact(*result));
  } catch (const nlohmann::json::exception& e) {
    reply.reject(std::string("JSON error: ") + e.what());
  } catch (const std::exception& e) {
    reply.reject(e.what());
  } catch (...) {
    reply.reject("command failed");
  }
}

// Reads the arguments, runs the body, answers. Every path answers exactly once. An operation
// that answers later gets the reply and answers from wherever it finishes, so the calling worker
// is free meanwhile.
void run_command(app::App& app, const CommandSpec& cmd, const shell::CommandRequest& request) {
  std::shared_ptr<shell::Reply> reply = request.reply;
  try {
    auto args = read_arguments(app, cmd, request);
    if (!args) return reply->reject(args.error().message);
    if (Body body = own_body(cmd.name)) return answer(*reply, body(app, *args));
    const Handler* handler = cmd.handler ? &(handlers(app).*cmd.handler) : nullptr;
    // A command whose module left its handler empty is not offered in this program.
    if (!handler || !*handler) return reply->reject(std::string(shell::kNotOfferedText));
    (*handler)(app, *args, [reply, write = cmd.write_reply](core::Result<app::Json> result) { answer(*reply, result, write); });
  } catch (const nlohmann::json::exception& e) {
    if (!reply->answered()) reply->reject(std::string("JSON error: ") + e.what());
  } catch (const std::exception& e) {
    if (!reply->answered()) reply->reject(e.what());
  } catch (...) {
    if (!reply->answered()) reply->reject("command failed");
  }
}

}  // namespace

bool dispatch_command(app::App& app, shell::CommandRequest request) {
  const CommandSpec* cmd = find_command(request.name);
  if (!cmd) return false;
  if (!request.reply) return true;  // nobody to answer
  switch (cmd->runs) {
    case Runs::Inline:
    case Runs::Sync:
      run_command(app, *cmd, request);
      break;
    case Runs::SyncStartsTask:
    case Runs::Task:
      // The join handle is not kept: nothing waits for the task.
      app.tasks.spawn([&app, cmd, request = std::move(request)]() mutable { run_command(app, *cmd, request); });
      break;
  }
  return true;
}

}  // namespace commands
