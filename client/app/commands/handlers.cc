/*
 * Wraps plain bodies, which return a result, into handlers that answer through a callback, and
 * keeps the one CommandHandlers of the application. answer_now runs the body on the calling
 * thread; the two answer_blocking forms move it to the blocking pool, where AnswerOnce makes sure
 * the page hears back.
 */
#include "commands/handlers.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "app_runtime/app.h"
#include "core/oneshot.h"

namespace commands {

// Catches nothing: an exception from the body goes up to run_command, which rejects the reply.
Handler answer_now(HandlerBody body) {
  return [body = std::move(body)](app::App& app, const app::CallArgs& args, app::AnswerLater done) {
    done(body(app, args));
  };
}

namespace {

// Answers exactly once: with the body's result, or, when it is destroyed unanswered (the pool
// dropped the job unrun), with the closed-channel text as the job's ending.
class AnswerOnce {
 public:
  explicit AnswerOnce(app::AnswerLater done, std::string unanswered = core::kReplyChannelClosedText)
      : done_(std::move(done)), unanswered_(std::move(unanswered)) {}
  AnswerOnce(AnswerOnce&& o) noexcept
      : done_(std::exchange(o.done_, nullptr)), unanswered_(std::move(o.unanswered_)) {}
  AnswerOnce& operator=(AnswerOnce&&) = delete;
  ~AnswerOnce() {
    if (done_) done_(core::fail(unanswered_));
  }
  void answer(core::Result<app::Json> result) {
    // done_ is cleared before the call, so the destructor cannot answer a second time.
    if (auto d = std::exchange(done_, nullptr)) d(std::move(result));
  }

 private:
  app::AnswerLater done_;
  std::string unanswered_;
};

core::Result<app::Json> run_caught(const HandlerBody& body, app::App& app, const app::CallArgs& args) {
  try {
    return body(app, args);
  } catch (const nlohmann::json::exception& e) {
    return core::fail(std::string("JSON error: ") + e.what());
  } catch (const std::exception& e) {
    return core::fail(e.what());
  } catch (...) {
    return core::fail("command failed");
  }
}

}  // namespace

Handler answer_blocking(HandlerBody body) {
  auto shared = std::make_shared<const HandlerBody>(std::move(body));
  return [shared](app::App& app, const app::CallArgs& args, app::AnswerLater done) {
    // The arguments are copied because the caller's end with its call; app is held by reference
    // and must outlive the job.
    app.tasks.spawn_blocking([&app, shared, args, once = AnswerOnce(std::move(done))]() mutable {
      once.answer(run_caught(*shared, app, args));
    });
  };
}

Handler answer_blocking(HandlerBody body, std::string ended_without_result) {
  auto shared = std::make_shared<const HandlerBody>(std::move(body));
  return [shared, ended = std::move(ended_without_result)](app::App& app, const app::CallArgs& args,
                                                           app::AnswerLater done) {
    app.tasks.spawn_blocking([&app, shared, args, ended, once = AnswerOnce(std::move(done), ended)]() mutable {
      // Unlike run_caught, this form hides the exception text and answers with the caller's fixed
      // one.
      core::Result<app::Json> result = core::fail(ended);
      try {
        result = (*shared)(app, args);
      } catch (...) {
        // Ended without a result: the fixed text stands.
      }
      once.answer(std::move(result));
    });
  };
}

CommandHandlers& handlers(app::App& app) {
  if (auto existing = app.state.get<CommandHandlers>()) return *existing;
  // Two first users may race: the one managed first wins and both use it.
  app.state.manage(std::make_shared<CommandHandlers>());
  // Read again because the object managed may be another thread's.
  return *app.state.get<CommandHandlers>();
}

}  // namespace commands
