#pragma once
// A privacy-model host over the scripted stand-in language-model server: the catalogue and the
// installed files answer as the test says, and every start hands out the one loopback server.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "summary_generation/tests/fake_llm_support.h"
#include "redaction/privacy_model.h"

namespace redaction_test {

struct ScriptedHost {
  std::string base;  // the server's address without "/v1"
  bool answer_model = true;
  std::string catalogue_error;  // non-empty: the id is unknown
  std::string install_error;    // non-empty: the files are missing
  int starts = 0;
  int tickets_taken = 0;
  int tickets_held = 0;
  int alive_failures = 0;  // the first this many liveness checks find the server dead
  bool restartable = true;
  int live_servers = 0;                       // servers handed out and not yet dropped
  std::vector<int> live_when_restarted;       // live_servers as each restart began
  std::optional<core::json::Value> recorded;  // what each server's start recorded of its child

  redaction::PrivacyModelHost host();
};

// A chat answer whose content is `content` (finish reason "stop" unless given).
core::json::Value chat_answer(std::string_view content, std::string_view finish = "stop");
std::string base_of(const summary_test::FakeLlmServer& server);

}  // namespace redaction_test
