/*
 * Builds a PrivacyModelHost whose callbacks read a ScriptedHost at the moment they are called, so
 * a test can change the script between runs. The callbacks hold a pointer or reference to that
 * struct, which must therefore outlive the host and its servers.
 */
#include "privacy_model_support.h"

namespace redaction_test {

using core::json::Value;

namespace {

std::shared_ptr<redaction::PrivacyModelServer> make_server(ScriptedHost& s) {
  auto server = std::make_shared<redaction::PrivacyModelServer>();
  server->access_key = "test-key";
  ++s.live_servers;
  // Once this function returns, only the runtime_fields closure holds this, so the count falls
  // when the server and its callbacks are destroyed.
  std::shared_ptr<void> alive(nullptr, [&s](void*) { --s.live_servers; });
  server->runtime_fields = [&s, alive]() { return s.recorded; };
  server->ensure_alive = [&s]() -> core::Result<std::string> {
    if (s.alive_failures > 0) {
      --s.alive_failures;
      return core::fail(std::string(redaction::kRuntimeCouldNotStart));
    }
    return s.base;
  };
  // Otherwise the callback stays an empty std::function, and a failed liveness check has nothing
  // to fall back on.
  if (s.restartable)
    server->restart = [&s]() -> core::Result<std::shared_ptr<redaction::PrivacyModelServer>> {
      // Recorded before make_server raises the count, so 0 here means the dead server was already
      // released.
      s.live_when_restarted.push_back(s.live_servers);
      ++s.starts;
      return make_server(s);
    };
  return server;
}

}  // namespace

redaction::PrivacyModelHost ScriptedHost::host() {
  redaction::PrivacyModelHost h;
  h.is_answer_model = [this](std::string_view) -> core::Result<bool> {
    if (!catalogue_error.empty()) return core::fail(catalogue_error);
    return answer_model;
  };
  h.resolve_installed = [this](std::string_view) -> core::Status {
    if (!install_error.empty()) return core::fail(install_error);
    return {};
  };
  h.acquire_queue = [this]() -> std::shared_ptr<void> {
    ++tickets_taken;
    ++tickets_held;
    return std::shared_ptr<void>(nullptr, [this](void*) { --tickets_held; });
  };
  h.start_server = [this](std::string_view) -> core::Result<std::shared_ptr<redaction::PrivacyModelServer>> {
    ++starts;
    return make_server(*this);
  };
  return h;
}

Value chat_answer(std::string_view content, std::string_view finish) {
  const Value body{{"choices", Value::array({Value{{"message", Value{{"content", std::string(content)}}},
                                                    {"finish_reason", std::string(finish)}}})}};
  return Value{{"lines", Value::array({core::json::write_compact(body)})}};
}

std::string base_of(const summary_test::FakeLlmServer& server) {
  std::string url = server.base_url();
  // Cuts exactly three characters, so the URL must end in "/v1".
  return url.substr(0, url.size() - 3);
}

}  // namespace redaction_test
