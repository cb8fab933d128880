/*
 * Translates a passage by keeping one model server resident and sending it three requests in turn:
 * render the chat template, count its tokens, ask for the completion. translate() settles the
 * language pair, takes the resident lock and calls attempt(), which reuses or starts the server; a
 * failed attempt drops it and may be repeated once. Cancellation, live work and shutdown are
 * polled during a yielding start and handed to each request as a stop check.
 */
#include "translation/engine.h"

#include <thread>

#include "translation/language.h"

namespace translation {

using core::json::member;
using core::json::Value;

namespace {

constexpr std::chrono::seconds kSmallRequestTimeout{5};
constexpr std::chrono::seconds kCompletionTimeout{90};
constexpr std::chrono::milliseconds kStartWatchInterval{20};

}  // namespace

// Has its own lock, so a reader does not wait for a running translation. The id stays after the
// server is dropped; resident_ready() tells whether one is resident now.
std::string TranslationEngine::resident_model_id() const {
  std::lock_guard lock(id_mutex_);
  return resident_model_id_;
}

Value TranslationEngine::resident_runtime_descriptor() {
  std::lock_guard lock(resident_mutex_);
  return resident_ ? resident_->server->runtime_descriptor() : Value();
}

void TranslationEngine::drop_resident() {
  resident_.reset();
  resident_ready_.store(false);
}

// When the lock is busy the call is dropped, not remembered: the server stays resident after that
// translation.
void TranslationEngine::release() {
  std::unique_lock lock(resident_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  drop_resident();
}

core::Status TranslationEngine::prepare(std::string_view model) {
  std::lock_guard lock(resident_mutex_);
  if (resident_ && resident_->model == model) {
    if (resident_->server->ensure_alive()) {
      std::lock_guard id(id_mutex_);
      resident_model_id_ = std::string(model);
      resident_ready_.store(true);
      return {};
    }
  }
  // The old server goes before the new one starts, so the engine does not hold two at once; if the
  // start fails, nothing is resident.
  drop_resident();
  auto server = TRY(runtime_.start_server(model, std::make_shared<core::CancelFlag>(), false));
  resident_.emplace(std::string(model), std::move(server));
  {
    std::lock_guard id(id_mutex_);
    resident_model_id_ = std::string(model);
  }
  resident_ready_.store(true);
  return {};
}

// A live request ignores the live-session count because its caller holds one of those sessions and
// would otherwise yield to itself.
bool TranslationEngine::must_give_way(const TranslationRequest& request) {
  if (request.cancel && request.cancel->cancelled()) return true;
  if (!request.live && runtime_.live_session_count() != 0) return true;
  return runtime_.shutting_down();
}

// Needs resident_ to be set and resident_mutex_ held by the caller.
core::Result<Value> TranslationEngine::post(std::string_view path, const Value& body, std::chrono::seconds timeout,
                                            const TranslationRequest& request) {
  return send_translation_request(*resident_->server, path, body, timeout,
                                  [this, &request] { return must_give_way(request); }, resident_->connection);
}

// Leaves `server_dead` as the caller set it unless the start itself fails, which sets it to false
// and so rules out a retry.
core::Result<std::string> TranslationEngine::attempt(const TranslationRequest& request, std::string_view target,
                                                     bool* server_dead) {
  if (!(resident_ && resident_->model == request.model && resident_->server->ensure_alive())) {
    drop_resident();
    core::SharedCancelFlag cancel = request.cancel ? request.cancel : std::make_shared<core::CancelFlag>();
    core::Result<std::unique_ptr<ModelServer>> started = core::fail("");
    if (request.live) {
      started = runtime_.start_server(request.model, cancel, false);
    } else {
      // A private flag the watcher raises when the caller cancels or live work begins.
      auto own = std::make_shared<core::CancelFlag>();
      std::atomic<bool> started_done{false};
      std::thread watcher([&] {
        while (!started_done.load()) {
          if (must_give_way(request)) own->cancel();
          std::this_thread::sleep_for(kStartWatchInterval);
        }
      });
      started = runtime_.start_server(request.model, own, true);
      started_done.store(true);
      // The watcher uses locals by reference, so it must end before they go out of scope. The join
      // costs about one 20 ms interval at most.
      watcher.join();
    }
    if (!started) {
      *server_dead = false;
      return std::unexpected(started.error());
    }
    resident_.emplace(std::string(request.model), std::move(*started));
  }
  {
    std::lock_guard id(id_mutex_);
    resident_model_id_ = std::string(request.model);
  }
  resident_ready_.store(true);

  Value messages = translation_messages(request.text, target, request.context);
  // The rendered prompt is what gets counted, so the chat markup is part of the budget check and
  // not only the passage.
  Value templ = TRY(post("/apply-template",
                         Value{{"messages", messages},
                               {"add_generation_prompt", true},
                               {"chat_template_kwargs", Value{{"enable_thinking", false}}}},
                         kSmallRequestTimeout, request));
  auto prompt = core::json::as_string(member(templ, "prompt"));
  if (!prompt) return core::fail(std::string(kTemplateUnavailable));
  Value tokenized = TRY(post("/tokenize",
                             Value{{"content", std::string(*prompt)}, {"add_special", false}, {"parse_special", true}},
                             kSmallRequestTimeout, request));
  const Value& tokens = member(tokenized, "tokens");
  if (!tokens.is_array()) return core::fail(std::string(kTokenizerUnavailable));
  const size_t budget = output_budget(request.text);
  // The same `budget` goes out as max_tokens below, so prompt and longest allowed answer are
  // checked together before the slow request.
  TRY(check_context_budget(tokens.size(), budget, resident_->server->context_tokens()));
  Value reply = TRY(post("/v1/chat/completions",
                         Value{{"model", std::string(request.model)},
                               {"messages", std::move(messages)},
                               {"temperature", 0.0},
                               {"max_tokens", budget},
                               {"stream", false},
                               {"chat_template_kwargs", Value{{"enable_thinking", false}}}},
                         kCompletionTimeout, request));
  return check_translation_answer(reply, request.text, target);
}

core::Result<TranslationOutput> TranslationEngine::translate(const TranslationRequest& request) {
  const LanguagePair pair = TRY(resolve_language_pair(request.text, request.target));
  // Answered before the lock is taken: it neither waits for another translation nor starts a
  // server.
  if (is_identity_translation(request.text, pair))
    return TranslationOutput{std::string(request.text), pair.source, pair.target, "identity"};

  std::lock_guard lock(resident_mutex_);
  for (int attempt_number = 1;; ++attempt_number) {
    bool server_dead = true;
    auto answer = attempt(request, pair.target, &server_dead);
    if (answer) return TranslationOutput{std::move(*answer), pair.source, pair.target, std::string(request.model)};
    // A start error ends the call: nothing was resident to lose.
    if (!server_dead) return std::unexpected(answer.error());
    // Liveness has to be read before the drop destroys the server. A dead server on attempt 1
    // gives a second attempt with a fresh one; a failure on attempt 2 is returned. A server still
    // alive is dropped too, but its error is returned at once.
    const bool dead = resident_ && !resident_->server->ensure_alive();
    drop_resident();
    const bool may_retry = dead && attempt_number == 1 && !(request.cancel && request.cancel->cancelled()) &&
                           (request.live || runtime_.live_session_count() == 0) && !runtime_.shutting_down();
    if (!may_retry) return std::unexpected(answer.error());
  }
}

}  // namespace translation
