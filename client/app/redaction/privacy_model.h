#pragma once
// The local privacy model: a local answer model asked, through the language-model server's chat
// interface, for (category, text) proposals. A proposal is only accepted when its text occurs
// verbatim in the scanned text; positions are always found by the program (term detection), never
// taken from the model. A run never fails as a call: every problem becomes the run's status.
//
// The run reaches the catalogue, the installed files, the inference queue and the server child
// through PrivacyModelHost, which the shell implements over the model runtime; tests hand in
// their own with a scripted loopback server.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "redaction/candidates.h"

namespace redaction {

inline constexpr size_t kPrivacyModelMaxChars = 12'000;

// A started server for one run; stopping happens when the last owner lets it go.
struct PrivacyModelServer {
  // The base address (without "/v1") while the child runs and owns its listener, else the
  // runtime's "could not start" error (the server is then marked dead).
  std::function<core::Result<std::string>()> ensure_alive;
  std::string access_key;
  bool dead = false;
  // Starts a replacement once; empty when none may be started.
  std::function<core::Result<std::shared_ptr<PrivacyModelServer>>()> restart;
  // What the start recorded of the child, for the journal before a restart; none when unknown.
  std::function<std::optional<core::json::Value>()> runtime_fields;
};

struct PrivacyModelHost {
  // Whether the id is a catalogue answer model (false for an embedding model); the catalogue's
  // error for an unknown id.
  std::function<core::Result<bool>(std::string_view model_id)> is_answer_model;
  // The installed, verified files of the model, or the text that says what is missing.
  std::function<core::Status(std::string_view model_id)> resolve_installed;
  // A ticket of the process-wide inference queue, held while the returned object lives.
  std::function<std::shared_ptr<void>()> acquire_queue;
  std::function<core::Result<std::shared_ptr<PrivacyModelServer>>(std::string_view model_id)> start_server;
};

struct PrivacyModelRun {
  std::vector<RedactionTerm> terms;  // accepted proposals, model order, repeats kept
  core::json::Value status;          // the PrivacyModelStatus record
};

// `host` null: no running application.
PrivacyModelRun run_privacy_model(const PrivacyModelHost* host, const core::json::Value& preferences,
                                  std::string_view text, std::u32string_view chars, bool no_queue);
PrivacyModelRun privacy_model_failed(std::string_view reason);

std::string privacy_model_prompt();
// One chat request: (content, finish reason).
core::Result<std::pair<std::string, std::string>> call_privacy_model(PrivacyModelServer& server,
                                                                     std::string_view model_id,
                                                                     std::string_view system_prompt,
                                                                     std::string_view user_text);
// The request with one restart of a server found dead: journalled as the runtime's other calls
// are, and the dead server dropped before its replacement starts.
core::Result<std::pair<std::string, std::string>> call_with_restart(std::shared_ptr<PrivacyModelServer>& server,
                                                                    std::string_view model_id,
                                                                    std::string_view user_text);
core::Result<std::vector<RedactionTerm>> parse_privacy_model_candidates(std::string_view content,
                                                                        std::string_view finish_reason,
                                                                        std::u32string_view chars);

// The selected model id from the preferences, trimmed; none when absent or blank.
std::optional<std::string> selected_privacy_model(const core::json::Value& preferences);

inline constexpr std::string_view kRuntimeCouldNotStart = "The local AI runtime could not start. Try again.";

}  // namespace redaction
