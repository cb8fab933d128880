#pragma once
// The local translation engine: one passage between Chinese and English through the resident
// local model, with its language pair, the identity rule, the context budget, strict answer
// checks and one restart of a server found dead.
//
// Resident model (states): empty -> resident (a preparation or the first translation started
// its server) -> empty again on release(), on a failed attempt, or when the model changes
// (replaced). The resident lock serialises preparation and translations and is held for the
// whole of one translation; release() only tries it, so it never waits for a translation. The
// resident server's requests share one kept-open connection, dropped with the server.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "core/error.h"
#include "core/json.h"
#include "translation/model_request.h"

namespace translation {

inline constexpr uint64_t kResidentContextTokens = 4096;

// The model runtime below translation; implemented by the local model runtime and handed down at
// set-up.
class ModelRuntime {
 public:
  virtual ~ModelRuntime() = default;
  // Starts (or reuses) the server of the model with a 4096-token window. With `yield_to_live` the
  // start gives way to live recording with its own text; a set cancel flag ends it too.
  virtual core::Result<std::unique_ptr<ModelServer>> start_server(std::string_view model,
                                                                  const core::SharedCancelFlag& cancel,
                                                                  bool yield_to_live) = 0;
  virtual uint64_t live_session_count() = 0;
  virtual bool shutting_down() = 0;
};

struct TranslationOutput {
  std::string text;
  std::string source_language;
  std::string target_language;
  std::string model;  // "identity" when no model was asked
};

struct TranslationRequest {
  std::string_view text;
  std::string_view target;  // "zh", "en" or "auto"
  std::string_view model;
  std::string_view context;  // surrounding source text, may be empty
  bool live = false;         // the caller is live work holding a live-session guard
  core::SharedCancelFlag cancel;
};

class TranslationEngine {
 public:
  explicit TranslationEngine(ModelRuntime& runtime) : runtime_(runtime) {}

  core::Result<TranslationOutput> translate(const TranslationRequest& request);
  // Makes `model` resident (the warm-up); no yielding to live recording.
  core::Status prepare(std::string_view model);
  // Drops the resident server unless a preparation or translation holds the lock.
  void release();

  bool resident_ready() const { return resident_ready_.load(); }
  std::string resident_model_id() const;
  // The resident server's runtime description, null when none is resident.
  core::json::Value resident_runtime_descriptor();

 private:
  struct Resident {
    Resident(std::string model_id, std::unique_ptr<ModelServer> started)
        : model(std::move(model_id)), server(std::move(started)) {}
    std::string model;
    std::unique_ptr<ModelServer> server;
    // Closed before the server stops (members go in reverse order).
    ModelConnection connection;
  };
  core::Result<std::string> attempt(const TranslationRequest& request, std::string_view target, bool* server_dead);
  core::Result<core::json::Value> post(std::string_view path, const core::json::Value& body, std::chrono::seconds timeout,
                                       const TranslationRequest& request);
  bool must_give_way(const TranslationRequest& request);
  void drop_resident();  // with resident_mutex_ held

  ModelRuntime& runtime_;
  std::mutex resident_mutex_;
  std::optional<Resident> resident_;  // guarded by resident_mutex_
  mutable std::mutex id_mutex_;
  std::string resident_model_id_;  // guarded by id_mutex_
  std::atomic<bool> resident_ready_{false};
};

}  // namespace translation
