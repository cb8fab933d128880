#pragma once
// A real workspace in a temporary folder behind a real App over the HeadlessShell, with verbs for
// the workspace service tests: write a memo, read its stored rows, send a voice_api request.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app_runtime/app.h"
#include "core/journal.h"
#include "core/json.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"
#include "workspace/open_steps.h"
#include "workspace/router/router_ports.h"
#include "workspace/router/voice_api_router.h"
#include "workspace/workspace_state.h"

namespace wstest {

using Json = core::json::Value;

class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture();
  ~ServiceFixture() override;

  // The router's answer with the texts it carries written ahead read back, as the page reads it.
  workspace::Answer request(const std::string& method, const std::string& path, Json body = Json());
  // Saves the memo (kind "memo") under the writer lock.
  void write_memo(Json memo);
  void write_record(const std::string& kind, Json record);
  void exec(const std::string& sql);
  // The stored rows of a memo as text (meta part and body), for byte-identity checks.
  std::string stored_rows(const std::string& memo_id);
  Json load_memo(const std::string& memo_id);
  // Makes the router's owner `owner` answer `answer` and count its calls; before the requests.
  std::shared_ptr<std::atomic<int>> fake_owner(workspace::router::Owner workspace::router::RouterPorts::*owner,
                                               Json answer = Json{{"ok", true}});

  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
  app::App app_;
  std::shared_ptr<workspace::WorkspaceState> ws_;
  // The router's ports of app_ as the program wires them, installed before any request: a test
  // replaces an owner here before it sends its requests.
  std::shared_ptr<workspace::router::RouterPorts> ports_;
  std::shared_ptr<runtime_journal::MemorySink> journal_ = std::make_shared<runtime_journal::MemorySink>();
  std::shared_ptr<runtime_journal::Sink> previous_sink_;
  std::shared_ptr<const workspace::OpenSteps> saved_steps_;
};

Json memo(const std::string& id, Json extra = Json::object());

}  // namespace wstest
